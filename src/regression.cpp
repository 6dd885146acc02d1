// The passes of the prewhitened regression over the columns of Y, one native call per chunk of
// columns: least squares on an orthonormal basis of the design, within-run lag sums, and generalised
// least squares after whitening with each column's model; and the Gram matrices of contrasts.
//
// Units. Every column of Y whose values are extreme (beyond 2^+-100) is scaled by a power of two,
// which is exact, so that its largest value lies in [0.5, 1), and every column is centred on its
// mean (by the fits only when the design spans the constant), before any sum of squares is formed;
// the columns of the design are scaled the same way. Sums of squares then neither
// overflow nor underflow, whatever the units, and an offset far larger than the variation (Y + 1e12)
// cancels exactly instead of swamping it. Coefficients, standard errors and sigma are returned in
// the caller's units; lag sums stay in the column's scaled units (log2_scale says which), because
// only their ratios are used and their squares of the caller's units may not be representable.
#include "vodnel.h"

#include <memory>

namespace {

using vodnel::RunTable;

// ---- Units --------------------------------------------------------------------------------------

// Multiplication by 2^e, exact for every result that is not subnormal. 2^e itself is not a double
// for e beyond about +-1023, so the factor is kept as two powers of two.
struct PowerOfTwo {
  double a = 1.0, b = 1.0;
  explicit PowerOfTwo(int e = 0) {
    const int ea = std::max(-1000, std::min(1000, e));
    a = std::ldexp(1.0, ea);
    b = std::ldexp(1.0, e - ea);
  }
  double operator()(double x) const { return x * a * b; }
};

// Columns whose largest magnitude lies within 2^+-kSafeExponent are left in their units: no sum of
// squares of theirs, even over 2^31 rows, can overflow, and values that underflow when squared are
// negligible next to the largest one. Beyond it a column is scaled by a power of two.
constexpr int kSafeExponent = 100;

// A column of Y as the passes use it: out = y 2^-e - c, e the exponent of the largest magnitude
// (max = f 2^e, f in [0.5, 1)) when it lies beyond 2^+-kSafeExponent and 0 otherwise, c the mean of
// y 2^-e when centring (else 0), and the sum of squares of out when asked for. y 2^-e is exact, and values near the mean cancel exactly (Sterbenz), so
// neither the units nor an offset cost precision. A column of zeros, or one with NaN or +-Inf, is
// left as it is (e = 0, c = 0), and the non-finite values flow on. Two sweeps over the column (three
// when it is scaled); each sum runs in four interleaved chains added at the end, a fixed order for
// a given column, so results do not depend on the chunks.
struct ScaledColumn {
  int exponent = 0;
  double centre = 0.0, sum_of_squares = 0.0;
};

ScaledColumn scaled_copy(const double* y, std::size_t n, bool centre, bool squares, double* out) {
  ScaledColumn col;
  const std::size_t n4 = n - n % 4;  // four chains over the first n4 values, the rest in chain 0
  // Sweep 1: copy, largest magnitude, finiteness, and the sum (used unless the column is scaled).
  double m0 = 0.0, m1 = 0.0, m2 = 0.0, m3 = 0.0, z0 = 0.0, z1 = 0.0, z2 = 0.0, z3 = 0.0;
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t t = 0; t < n4; t += 4) {
    const double v0 = y[t], v1 = y[t + 1], v2 = y[t + 2], v3 = y[t + 3];
    out[t] = v0;
    out[t + 1] = v1;
    out[t + 2] = v2;
    out[t + 3] = v3;
    m0 = std::max(m0, std::fabs(v0));
    m1 = std::max(m1, std::fabs(v1));
    m2 = std::max(m2, std::fabs(v2));
    m3 = std::max(m3, std::fabs(v3));
    z0 += 0.0 * v0;  // 0 for every finite value, NaN for NaN and +-Inf
    z1 += 0.0 * v1;
    z2 += 0.0 * v2;
    z3 += 0.0 * v3;
    s0 += v0;
    s1 += v1;
    s2 += v2;
    s3 += v3;
  }
  for (std::size_t t = n4; t < n; ++t) {
    out[t] = y[t];
    m0 = std::max(m0, std::fabs(y[t]));
    z0 += 0.0 * y[t];
    s0 += y[t];
  }
  const double m = std::max(std::max(m0, m1), std::max(m2, m3));
  if (!((z0 + z1) + (z2 + z3) == 0.0) || m == 0.0) return col;
  int e = 0;
  std::frexp(m, &e);
  if (std::abs(e) > kSafeExponent) {
    // Sweep 2, for extreme values only: scale, and sum again (the first sum may have overflowed).
    col.exponent = e;
    const PowerOfTwo down(-e);
    s0 = s1 = s2 = s3 = 0.0;
    for (std::size_t t = 0; t < n4; t += 4) {
      for (int i = 0; i < 4; ++i) out[t + i] = down(out[t + i]);
      s0 += out[t];
      s1 += out[t + 1];
      s2 += out[t + 2];
      s3 += out[t + 3];
    }
    for (std::size_t t = n4; t < n; ++t) {
      out[t] = down(out[t]);
      s0 += out[t];
    }
  }
  if (centre) col.centre = ((s0 + s1) + (s2 + s3)) / static_cast<double>(n);
  if (!centre && !squares) return col;
  // Sweep 3: centre, and the sum of squares.
  const double c = col.centre;
  double q0 = 0.0, q1 = 0.0, q2 = 0.0, q3 = 0.0;
  for (std::size_t t = 0; t < n4; t += 4) {
    const double d0 = out[t] - c, d1 = out[t + 1] - c, d2 = out[t + 2] - c, d3 = out[t + 3] - c;
    out[t] = d0;
    out[t + 1] = d1;
    out[t + 2] = d2;
    out[t + 3] = d3;
    q0 += d0 * d0;
    q1 += d1 * d1;
    q2 += d2 * d2;
    q3 += d3 * d3;
  }
  for (std::size_t t = n4; t < n; ++t) {
    out[t] = out[t] - c;
    q0 += out[t] * out[t];
  }
  col.sum_of_squares = (q0 + q1) + (q2 + q3);
  return col;
}

// ---- Checks ---------------------------------------------------------------------------------------

// A count from R: an NA integer arrives as the most negative int and gets its own message.
void check_count(int v, const char* is_na, const char* negative) {
  if (v == NA_INTEGER) Rcpp::stop(is_na);
  if (v < 0) Rcpp::stop(negative);
}

// The columns first_col .. first_col + n_cols - 1 of Y, checked in this order.
void check_columns(const Rcpp::NumericMatrix& Y, int first_col, int n_cols) {
  check_count(first_col, "first_col is NA", "first_col must be >= 0");
  check_count(n_cols, "n_cols is NA", "n_cols must be >= 0");
  if (first_col > Y.ncol() || n_cols > Y.ncol() - first_col) {
    Rcpp::stop("first_col + n_cols must not exceed ncol(Y)");
  }
}

void check_max_lag(int max_lag) {
  check_count(max_lag, "max_lag is NA", "max_lag must be >= 0");
  // The lag sums have max_lag + 1 rows, and INT_MAX + 1 does not fit that count.
  if (max_lag == INT_MAX) Rcpp::stop("max_lag must be < .Machine$integer.max");
}

// ---- Models ---------------------------------------------------------------------------------------

// Column j's model as the passes take them: the first p[j] (q[j]) entries of column j of phi
// (theta), burn[j] rows left out at the start of every run. Without coefficient matrices every
// column is white noise and keeps every row (least squares).
class ModelTable {
 public:
  ModelTable() = default;
  ModelTable(const Rcpp::NumericMatrix& phi, const Rcpp::NumericMatrix& theta,
             const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
             const Rcpp::IntegerVector& burn, bool exact_first)
      : phi_(phi.begin()), theta_(theta.begin()), p_(p.begin()), q_(q.begin()),
        burn_(burn.begin()), ld_phi_(phi.nrow()), ld_theta_(theta.nrow()),
        exact_first_(exact_first) {}

  vodnel::FilterModel model(int j) const {
    if (p_ == nullptr) return vodnel::FilterModel{nullptr, 0, nullptr, 0, 1.0};
    return vodnel::filter_model(phi_ + static_cast<std::size_t>(j) * ld_phi_, p_[j],
                                theta_ + static_cast<std::size_t>(j) * ld_theta_, q_[j],
                                exact_first_);
  }
  int burn(int j) const { return burn_ == nullptr ? 0 : burn_[j]; }
  bool exact_first() const { return exact_first_; }

 private:
  const double* phi_ = nullptr;
  const double* theta_ = nullptr;
  const int* p_ = nullptr;
  const int* q_ = nullptr;
  const int* burn_ = nullptr;
  std::size_t ld_phi_ = 0, ld_theta_ = 0;
  bool exact_first_ = false;
};

// Checks of the models, in this order: the number of models against ncol(phi), the orders against
// the coefficient matrices, then the burn-in.
void check_models(const Rcpp::NumericMatrix& phi, const Rcpp::NumericMatrix& theta,
                  const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                  const Rcpp::IntegerVector& burn, int n_models) {
  if (phi.ncol() != n_models) Rcpp::stop("ncol(phi) must equal the number of columns fitted");
  if (theta.ncol() != n_models) Rcpp::stop("ncol(theta) must equal ncol(phi)");
  if (p.size() != n_models) Rcpp::stop("length(p) must equal ncol(phi)");
  if (q.size() != n_models) Rcpp::stop("length(q) must equal ncol(phi)");
  if (burn.size() != n_models) Rcpp::stop("length(burn) must equal ncol(phi)");
  const int P = phi.nrow(), Q = theta.nrow();
  for (const int v : p) {
    if (v < 0 || v > P) Rcpp::stop("p must be within [0, nrow(phi)]");  // NA is INT_MIN
  }
  for (const int v : q) {
    if (v < 0 || v > Q) Rcpp::stop("q must be within [0, nrow(theta)]");
  }
  for (const int v : burn) {
    if (v < 0) Rcpp::stop("burn must be >= 0");
  }
}

// Checks of contrasts C for a design of k columns, in this order: their columns, then their number
// (one result column holds nrow(C)^2 values, and a column's length is an int). Returns nrow(C).
int check_contrasts(const Rcpp::NumericMatrix& C, int k) {
  if (C.ncol() != k) Rcpp::stop("ncol(C) must equal ncol(X)");
  const int n_con = C.nrow();
  if (n_con < 1) Rcpp::stop("C must have at least one row");
  if (n_con > 46340) Rcpp::stop("nrow(C) must be <= 46340");
  return n_con;
}

// Same coefficients to the bit (so the whitened design is the same), same rows kept.
bool same_model(const vodnel::FilterModel& a, int burn_a, const vodnel::FilterModel& b, int burn_b) {
  if (a.p != b.p || a.q != b.q || burn_a != burn_b) return false;
  if (std::memcmp(&a.first_scale, &b.first_scale, sizeof(double)) != 0) return false;
  if (a.p > 0 && std::memcmp(a.phi, b.phi, sizeof(double) * a.p) != 0) return false;
  if (a.q > 0 && std::memcmp(a.theta, b.theta, sizeof(double) * a.q) != 0) return false;
  return true;
}

// The rows a fit keeps: [first[k], end[k]) of every run k, empty where the burn-in covers the whole
// run. Returns how many rows that is.
int kept_rows(const RunTable& runs, int burn, std::vector<int>& first) {
  int n_kept = 0;
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const int len = runs.end[k] - runs.start[k];
    first[k] = runs.start[k] + std::min(burn, len);  // min first: start + burn may pass INT_MAX
    n_kept += runs.end[k] - first[k];
  }
  return n_kept;
}

// A whitened design is declared singular when a pivot of the Cholesky factorisation of its
// equilibrated cross-product matrix (unit diagonal) falls to this: that column's part not explained
// by the earlier ones has a squared norm below 1e-10 of its own, so its coefficient would be driven
// by rounding. Forming the cross products costs about 1e-16 relative, far below the threshold, and
// real designs sit far above it.
constexpr double kPivotTolerance = 1e-10;

// ---- Cross products over the kept rows ----
// Every cross product is one chain: the sum over the kept rows, in increasing row order, of the
// two columns' products, from 0.0. The design is read from a row-major copy Z (row t holds the k
// whitened regressors, padded with zeros to a multiple of kZLanes), so one vector load brings
// several regressors of a row, and each lane of an accumulator is the chain of one pair. Lanes for
// pairs nobody asked for (below the diagonal, or a padding column) are computed on data that is
// there and dropped. IEEE arithmetic on a lane is the scalar arithmetic and the file forbids fused
// multiply-adds, so every path (two lanes, four lanes, none) gives the same bits.

// The padded width of a row of Z: a whole number of the widest vectors used below.
constexpr int kZLanes = 4;
// Vectors of regressors per sweep over the rows: a tile of three rows of the triangle by three
// vectors keeps 9 accumulators, three broadcasts and a load in the 16 vector registers, and four
// rows by two vectors 8, four and a load.
constexpr int kTileVectors = 3;

// Vectors go in and out by reference: passed by value, a four-lane vector would change the calling
// convention between the two builds of a helper.
template <typename V>
VODNEL_FORCE_INLINE void load_lanes(V& v, const double* x) {
  std::memcpy(&v, x, sizeof(V));  // unaligned load
}
template <typename V>
VODNEL_FORCE_INLINE void splat_lanes(V& v, double x) {
  constexpr int W = sizeof(V) / sizeof(double);
  double a[W];
  for (int i = 0; i < W; ++i) a[i] = x;
  load_lanes(v, a);
}

// Rows a[0..R-1] of the triangle against the NB * W regressors from b0: chains A[a, b] for
// b0 <= b < b0 + NB * W, kept where a <= b < k. A row may be listed twice (the last tile of the
// triangle), and then gets the same chain twice.
template <typename V, int R, int NB>
VODNEL_FORCE_INLINE void gram_tile(const double* Z, std::size_t kp, const RunTable& runs,
                                   const int* first, const int* a, int b0, int k, double* A) {
  constexpr int W = sizeof(V) / sizeof(double);
  V acc[R][NB];
  for (int i = 0; i < R; ++i) {
    for (int h = 0; h < NB; ++h) splat_lanes(acc[i][h], 0.0);
  }
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (int t = first[r]; t < runs.end[r]; ++t) {
      const double* row = Z + static_cast<std::size_t>(t) * kp;
      V z[R];
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) splat_lanes(z[i], row[a[i]]);
#pragma GCC unroll 4
      for (int h = 0; h < NB; ++h) {
        V v;
        load_lanes(v, row + b0 + W * h);
#pragma GCC unroll 4
        for (int i = 0; i < R; ++i) acc[i][h] += z[i] * v;
      }
    }
  }
  for (int i = 0; i < R; ++i) {
    double out[NB * W];
    std::memcpy(out, acc[i], sizeof out);
    for (int l = 0; l < NB * W && b0 + l < k; ++l) {
      const int b = b0 + l;
      if (b >= a[i]) A[a[i] + static_cast<std::size_t>(b) * k] = out[l];
    }
  }
}

template <typename V, int R>
VODNEL_FORCE_INLINE void gram_tiles(const double* Z, std::size_t kp, const RunTable& runs,
                                    const int* first, const int* a, int b_start, int n_vec, int k,
                                    double* A) {
  constexpr int W = sizeof(V) / sizeof(double);
  for (int h0 = 0; h0 < n_vec; h0 += kTileVectors) {
    const int b0 = b_start + W * h0;
    switch (std::min(kTileVectors, n_vec - h0)) {
      case 1: gram_tile<V, R, 1>(Z, kp, runs, first, a, b0, k, A); break;
      case 2: gram_tile<V, R, 2>(Z, kp, runs, first, a, b0, k, A); break;
      default: gram_tile<V, R, kTileVectors>(Z, kp, runs, first, a, b0, k, A); break;
    }
  }
}

// The upper triangle of A = Z'Z over the kept rows, A[a + b * k] for a <= b. Each sweep over the
// rows takes a tile of consecutive rows of the triangle, from the first vector that holds one of
// their pairs: enough rows to keep eight or nine chains in flight (each addition waits for
// the previous one of its chain, so a sweep with few chains idles), at most four.
template <typename V>
VODNEL_FORCE_INLINE void gram_upper_body(const double* Z, std::size_t kp, int k,
                                         const RunTable& runs, const int* first, double* A) {
  constexpr int W = sizeof(V) / sizeof(double);
  int a0 = 0;
  while (a0 < k) {
    const int b_start = (a0 / W) * W;
    const int n_vec = (static_cast<int>(kp) - b_start) / W;
    const int R = (std::min(kTileVectors, n_vec) >= 3) ? 3 : 4;
    int a[4];
    for (int i = 0; i < 4; ++i) a[i] = std::min(a0 + i, k - 1);
    if (R == 3) {
      gram_tiles<V, 3>(Z, kp, runs, first, a, b_start, n_vec, k, A);
    } else {
      gram_tiles<V, 4>(Z, kp, runs, first, a, b_start, n_vec, k, A);
    }
    a0 += R;
  }
}

// out[b] = the chain of y[t] * Z[t, b] over the kept rows, for b < k.
template <typename V, int NB>
VODNEL_FORCE_INLINE void cross_tile(const double* Z, std::size_t kp, const double* y,
                                    const RunTable& runs, const int* first, int b0, int k,
                                    double* out) {
  constexpr int W = sizeof(V) / sizeof(double);
  V acc[NB];
  for (int h = 0; h < NB; ++h) splat_lanes(acc[h], 0.0);
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (int t = first[r]; t < runs.end[r]; ++t) {
      const double* row = Z + static_cast<std::size_t>(t) * kp;
      V yt;
      splat_lanes(yt, y[t]);
#pragma GCC unroll 8
      for (int h = 0; h < NB; ++h) {
        V v;
        load_lanes(v, row + b0 + W * h);
        acc[h] += yt * v;
      }
    }
  }
  double o[NB * W];
  std::memcpy(o, acc, sizeof acc);
  for (int i = 0; i < NB * W && b0 + i < k; ++i) out[b0 + i] = o[i];
}

template <typename V>
VODNEL_FORCE_INLINE void cross_body(const double* Z, std::size_t kp, int k, const double* y,
                                    const RunTable& runs, const int* first, double* out) {
  constexpr int W = sizeof(V) / sizeof(double);
  constexpr int NB = 8;  // one broadcast per row: 8 accumulators, a broadcast and a load
  const int n_vec = static_cast<int>(kp) / W;
  for (int h0 = 0; h0 < n_vec; h0 += NB) {
    const int b0 = W * h0;
    switch (std::min(NB, n_vec - h0)) {
      case 1: cross_tile<V, 1>(Z, kp, y, runs, first, b0, k, out); break;
      case 2: cross_tile<V, 2>(Z, kp, y, runs, first, b0, k, out); break;
      case 3: cross_tile<V, 3>(Z, kp, y, runs, first, b0, k, out); break;
      case 4: cross_tile<V, 4>(Z, kp, y, runs, first, b0, k, out); break;
      case 5: cross_tile<V, 5>(Z, kp, y, runs, first, b0, k, out); break;
      case 6: cross_tile<V, 6>(Z, kp, y, runs, first, b0, k, out); break;
      case 7: cross_tile<V, 7>(Z, kp, y, runs, first, b0, k, out); break;
      default: cross_tile<V, NB>(Z, kp, y, runs, first, b0, k, out); break;
    }
  }
}

void gram_upper2(const double* Z, std::size_t kp, int k, const RunTable& runs, const int* first,
                 double* A) {
  gram_upper_body<vec2>(Z, kp, k, runs, first, A);
}
void cross2(const double* Z, std::size_t kp, int k, const double* y, const RunTable& runs,
            const int* first, double* out) {
  cross_body<vec2>(Z, kp, k, y, runs, first, out);
}
#ifdef VODNEL_AVX
__attribute__((target("avx"))) void gram_upper4(const double* Z, std::size_t kp, int k,
                                                const RunTable& runs, const int* first,
                                                double* A) {
  gram_upper_body<vec4>(Z, kp, k, runs, first, A);
}
__attribute__((target("avx"))) void cross4(const double* Z, std::size_t kp, int k, const double* y,
                                           const RunTable& runs, const int* first, double* out) {
  cross_body<vec4>(Z, kp, k, y, runs, first, out);
}
#endif

void gram_upper(const double* Z, std::size_t kp, int k, const RunTable& runs, const int* first,
                double* A, bool avx) {
#ifdef VODNEL_AVX
  if (avx) return gram_upper4(Z, kp, k, runs, first, A);
#endif
  (void)avx;
  gram_upper2(Z, kp, k, runs, first, A);
}

void cross_kept(const double* Z, std::size_t kp, int k, const double* y, const RunTable& runs,
                const int* first, double* out, bool avx) {
#ifdef VODNEL_AVX
  if (avx) return cross4(Z, kp, k, y, runs, first, out);
#endif
  (void)avx;
  cross2(Z, kp, k, y, runs, first, out);
}

// y[t] = y[t] - x[t] * s for t in [from, to): every element its own chain, a vector at a time.
void subtract_scaled(double* y, const double* x, double s, int from, int to) {
  constexpr int W = sizeof(vec2) / sizeof(double);
  vec2 sv;
  splat_lanes(sv, s);
  int t = from;
  for (; t + W <= to; t += W) {
    vec2 a, b;
    load_lanes(a, y + t);
    load_lanes(b, x + t);
    a = a - b * sv;
    std::memcpy(y + t, &a, sizeof a);
  }
  for (; t < to; ++t) y[t] = y[t] - x[t] * s;
}

// The sum of y[t]^2 over the kept rows, one chain in increasing row order. A function of its own, kept
// out of line, so that the chain stays in a register rather than in the large frame of its caller.
VODNEL_NOINLINE double kept_sum_of_squares(const double* y, const RunTable& runs, const std::vector<int>& first) {
  double ee = 0.0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (int t = first[r]; t < runs.end[r]; ++t) ee += y[t] * y[t];
  }
  return ee;
}

// Z's row length for k regressors.
std::size_t padded_width(int k) {
  return static_cast<std::size_t>((k + kZLanes - 1) / kZLanes) * kZLanes;
}

// The factorisation a fit needs from its cross-product matrix A. Scaling row and column a of A by
// d[a] = 1 / sqrt(A[a, a]) gives a unit diagonal, so the pivot test measures collinearity, not the
// units of the design's columns; the equilibrated matrix is factored as L L'. Linv = L^{-1}, and
// ainv_diag = diag(A^{-1}) = d^2 * diag(L^{-T} L^{-1}). All arrays are sized once per call.
struct GramFactor {
  int k;
  std::vector<double> d, L, Linv, ainv_diag;
  explicit GramFactor(int k_) : k(k_), d(k_), L(static_cast<std::size_t>(k_) * k_),
                                Linv(static_cast<std::size_t>(k_) * k_), ainv_diag(k_) {}

  // Factors the A whose upper triangle is given; false when A is singular (a zero, negative or
  // non-finite diagonal element, or a pivot at or below kPivotTolerance; NaN fails every test).
  bool factor(const double* A, vodnel::InterruptPoller* poller) {
    for (int a = 0; a < k; ++a) {
      const double g = A[a + static_cast<std::size_t>(a) * k];
      if (!(g > 0.0) || !std::isfinite(g)) return false;
      d[a] = 1.0 / std::sqrt(g);
    }
    for (int c = 0; c < k; ++c) {  // Cholesky by columns, L[r + c * k] for r >= c
      poller->add(static_cast<double>(c) * (k - c) + k);
      double piv = 1.0;
      for (int m = 0; m < c; ++m) piv = piv - l(c, m) * l(c, m);
      if (!(piv > kPivotTolerance)) return false;
      const double lcc = std::sqrt(piv);
      l(c, c) = lcc;
      for (int r = c + 1; r < k; ++r) {
        double v = A[c + static_cast<std::size_t>(r) * k] * d[c] * d[r];
        for (int m = 0; m < c; ++m) v = v - l(r, m) * l(c, m);
        l(r, c) = v / lcc;
      }
    }
    for (int c = 0; c < k; ++c) {  // L^{-1}, lower triangular, column by column
      poller->add(static_cast<double>(k - c) * (k - c) / 2 + k);
      linv(c, c) = 1.0 / l(c, c);
      for (int r = c + 1; r < k; ++r) {
        double v = 0.0;
        for (int m = c; m < r; ++m) v = v + l(r, m) * linv(m, c);
        linv(r, c) = -v / l(r, r);
      }
    }
    for (int a = 0; a < k; ++a) {
      double s = 0.0;
      for (int r = a; r < k; ++r) s = s + linv(r, a) * linv(r, a);
      ainv_diag[a] = d[a] * d[a] * s;
    }
    return true;
  }

  // b = A^{-1} c by substitution: A = D^{-1} L L' D^{-1}, so b = D (L L')^{-1} D c.
  void solve(const double* cvec, double* b) const {
    for (int r = 0; r < k; ++r) {  // forward: L z = D c
      double v = cvec[r] * d[r];
      for (int m = 0; m < r; ++m) v = v - l(r, m) * b[m];
      b[r] = v / l(r, r);
    }
    for (int r = k - 1; r >= 0; --r) {  // back: L' w = z
      double v = b[r];
      for (int m = r + 1; m < k; ++m) v = v - l(m, r) * b[m];
      b[r] = v / l(r, r);
    }
    for (int r = 0; r < k; ++r) b[r] = b[r] * d[r];
  }

  double& l(int r, int c) { return L[r + static_cast<std::size_t>(c) * k]; }
  double l(int r, int c) const { return L[r + static_cast<std::size_t>(c) * k]; }
  double& linv(int r, int c) { return Linv[r + static_cast<std::size_t>(c) * k]; }
  double linv(int r, int c) const { return Linv[r + static_cast<std::size_t>(c) * k]; }
};


// The design, each column scaled by a power of two (x_scale[a] = 2^-e[a] brings its largest value
// into [0.5, 1)), whitened by one model, and what a fit needs from it, in work memory sized once per
// call: xw (column-major, as the filter leaves it), Z (its kept rows, row-major and padded), the
// upper triangle of A = Xw'Xw over the kept rows, and A's factorisation.
struct WhitenedDesign {
  const Rcpp::NumericMatrix& X;
  std::size_t n_time, kp;
  int k;
  bool avx;
  std::vector<int> exponent;
  std::vector<double> xw, Z, A;
  std::vector<int> first;
  GramFactor fac;
  int n_kept = 0;
  bool ok = false;  // A non-singular and at least one residual degree of freedom
  vodnel::FilterModel model{};  // what the design is whitened with, and the rows it leaves out
  int burn = -1;
  vodnel::ArStart start;  // the exact start of `model`'s runs, when it has one

  WhitenedDesign(const Rcpp::NumericMatrix& X_, std::size_t n_runs)
      : X(X_), n_time(static_cast<std::size_t>(X_.nrow())), kp(padded_width(X_.ncol())),
        k(X_.ncol()), avx(vodnel::use_avx()), exponent(k),
        xw(n_time * static_cast<std::size_t>(k)), Z(n_time * kp, 0.0),  // padding stays 0
        A(static_cast<std::size_t>(k) * k), first(n_runs), fac(k) {
    // Each column's exponent, found as for the columns of Y (the copy is made again by build()).
    for (int a = 0; a < k; ++a) {
      const std::size_t at = static_cast<std::size_t>(a) * n_time;
      exponent[a] = scaled_copy(X.begin() + at, n_time, false, false, xw.data() + at).exponent;
    }
  }

  // xw = X, each column scaled by 2^-exponent[a].
  void copy_scaled_design() {
    for (int a = 0; a < k; ++a) {
      const std::size_t at = static_cast<std::size_t>(a) * n_time;
      const double* src = X.begin() + at;
      double* dst = xw.data() + at;
      if (exponent[a] == 0) {
        std::copy(src, src + n_time, dst);
        continue;
      }
      const PowerOfTwo down(-exponent[a]);
      for (std::size_t t = 0; t < n_time; ++t) dst[t] = down(src[t]);
    }
  }

  const double* column(int a) const { return xw.data() + static_cast<std::size_t>(a) * n_time; }

  // Makes this the design of model m with `burn_m` rows left out, unless it is already: columns
  // that share a model (white noise, or a model pooled before the call) share the whitened design
  // and its factorisation. Returns whether it was rebuilt.
  // With `exact`, stationary AR models start every run exactly; `model` then carries that start, and
  // data whitened with `model` is whitened as the design is.
  bool use(const RunTable& runs, const vodnel::FilterModel& m, int burn_m, bool exact,
           vodnel::InterruptPoller* poller) {
    if (burn >= 0 && same_model(m, burn_m, model, burn)) return false;
    model = m;
    start.build(m, exact);
    model.start = &start;
    burn = burn_m;
    build(runs, model, burn_m, poller);
    return true;
  }

  // Whitens the scaled X with model m, forms A over the rows kept after `burn_m` and factors it.
  void build(const RunTable& runs, const vodnel::FilterModel& m, int burn_m,
             vodnel::InterruptPoller* poller) {
    copy_scaled_design();
    vodnel::whiten_columns(xw.data(), n_time, k, runs, m, false, poller);
    n_kept = kept_rows(runs, burn_m, first);
    ok = false;
    if (n_kept - k < 1) return;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      for (int t = first[r]; t < runs.end[r]; ++t) {
        double* row = Z.data() + static_cast<std::size_t>(t) * kp;
        for (int a = 0; a < k; ++a) row[a] = column(a)[t];
      }
    }
    poller->add(static_cast<double>(n_kept) * k * k / 2);
    gram_upper(Z.data(), kp, k, runs, first.data(), A.data(), avx);
    ok = fac.factor(A.data(), poller);
  }

  // out[b] = Xw[, b]' y over the kept rows.
  void cross(const double* y, const RunTable& runs, double* out) const {
    cross_kept(Z.data(), kp, k, y, runs, first.data(), out, avx);
  }
};

// ---- Small-sample correction for estimated noise models ----------------------------------------
//
// A series' coefficients are fitted with a noise model that was itself estimated, and the plug-in
// covariance sigma2 A^-1 (A = Xw'Xw) treats it as known: the estimate moves with the model, and the
// plug-in covariance is biased low. With W the covariance of the AR coefficients' estimate, Kenward
// and Roger's corrected covariance is
//   Phi_A = Phi + Phi [sum_w Q_w - 2 P_w Phi P_w + U_w'U_w] Phi,   Phi = A^-1 (unit sigma2),
// summed over directions w with W = sum_w w w'. With H the whitening filter and H_w its derivative
// along w (on the filter's rows, minus the lag filter of w; the exact start rows are held fixed):
//   U_w = H_w X,  P_w = U_w'Xw + Xw'U_w,  Q_w = V_w'V_w,  V_w = U_w + H^-T H_w' Xw.
// P_w is the derivative of A along w, Q_w = X' dOmega Sigma dOmega X with Sigma = (H'H)^-1 the
// model's covariance (H is square: every run starts exactly), and U_w'U_w half the second
// derivative of A. The matrices G_w = Phi P_w Phi give the variance of the plug-in covariance, from
// which the degrees of freedom of the tests follow. Everything is in the design's scaled units.

// Eigenvalues of W below this share of the largest carry no weight worth a pass over the design.
constexpr double kDirectionShare = 1e-3;

// Row t < p of a run under model m is s[t] (x_t - sum_i a[t, i] x_{t-i}): its exact start, or the
// filter's own rows.
void start_rows(const vodnel::FilterModel& m, std::vector<double>& a, std::vector<double>& s) {
  const int p = m.p;
  const bool exact = m.start != nullptr && m.start->active;
  a.assign(static_cast<std::size_t>(p) * p, 0.0);
  s.assign(p, 1.0);
  for (int t = 0; t < p; ++t) {
    if (exact) s[t] = m.start->scale[t];
    for (int i = 1; i <= t; ++i) {
      a[static_cast<std::size_t>(t) * p + i - 1] = exact ? m.start->a[static_cast<std::size_t>(t) * p + i - 1] : m.phi[i - 1];
    }
  }
  if (p >= 1 && !exact) s[0] = m.first_scale;
}

// out = H^-T z for one column, run by run: H' is upper triangular, so from each run's last row back.
void solve_adjoint(const double* z, double* out, const RunTable& runs, const vodnel::FilterModel& m,
                   const std::vector<double>& a, const std::vector<double>& s) {
  const int p = m.p;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const int b = runs.start[r], e = runs.end[r];
    const int head = std::min(p, e - b);
    for (int t = e - 1; t >= b + head; --t) {  // filter rows: H[t + i, t] = -phi_i
      double v = z[t];
      for (int i = 1; i <= p && t + i < e; ++i) v = v + m.phi[i - 1] * out[t + i];
      out[t] = v;
    }
    for (int t = b + head - 1; t >= b; --t) {  // the start rows' block
      const int tt = t - b;
      double v = z[t];
      for (int u = std::max(b + p, t + 1); u <= t + p && u < e; ++u) v = v + m.phi[u - t - 1] * out[u];
      for (int u = tt + 1; u < head; ++u) v = v + s[u] * a[static_cast<std::size_t>(u) * p + u - tt - 1] * out[b + u];
      out[t] = v / s[tt];
    }
  }
}

// The corrected covariance of one model's coefficients (unit sigma2, the design's scaled units):
// Phi, Phi_A and the G_w.
struct SmallSample {
  arma::mat Phi, PhiA;
  std::vector<arma::mat> G;
  bool ok = false;
};

// Work memory of the correction, sized once per call: the scaled design and three T x k buffers.
struct SmallSampleWork {
  arma::mat Xs, U, Z, Y;
  std::vector<double> a, s;
  SmallSampleWork(const Rcpp::NumericMatrix& X, const std::vector<int>& exponent)
      : Xs(X.nrow(), X.ncol()), U(X.nrow(), X.ncol()), Z(X.nrow(), X.ncol()), Y(X.nrow(), X.ncol()) {
    for (int c = 0; c < X.ncol(); ++c) {
      for (int t = 0; t < X.nrow(); ++t) Xs(t, c) = std::ldexp(X(t, c), -exponent[c]);
    }
  }
};

// The model's coefficient covariance: the leading p x p block of column j of coef_cov (P x P
// values); empty when there is none or it is all zero (a model as good as known).
arma::mat model_coef_cov(const Rcpp::NumericMatrix& coef_cov, int P, int p, int j) {
  if (p == 0 || coef_cov.nrow() == 0) return arma::mat();
  const arma::mat full(const_cast<double*>(coef_cov.begin()) + static_cast<std::size_t>(j) * P * P, P, P,
                       false, true);
  arma::mat W = full.submat(0, 0, p - 1, p - 1);
  if (!arma::any(arma::vectorise(W) != 0.0)) return arma::mat();
  return W;
}

void small_sample_terms(const WhitenedDesign& design, const RunTable& runs, const arma::mat& W,
                        SmallSampleWork& w, SmallSample& out) {
  const vodnel::FilterModel& m = design.model;
  const int k = design.k;
  out.G.clear();
  out.ok = design.ok;
  if (!out.ok) return;
  const arma::mat Xw(const_cast<double*>(design.xw.data()), design.n_time, k, false, true);
  const arma::mat A = Xw.t() * Xw;
  out.ok = A.is_finite() && arma::inv_sympd(out.Phi, A);
  if (!out.ok) return;
  arma::mat acc(k, k, arma::fill::zeros);
  arma::vec lambda;
  arma::mat vecs;
  if (W.n_elem && m.q == 0 && design.burn == 0 && W.is_finite() &&
      arma::eig_sym(lambda, vecs, arma::symmatu(W))) {
    start_rows(m, w.a, w.s);
    const double top = lambda.max();
    for (arma::uword r = 0; r < lambda.n_elem; ++r) {
      if (!(top > 0.0) || !(lambda[r] > kDirectionShare * top)) continue;
      const arma::vec dir = vecs.col(r) * std::sqrt(lambda[r]);
      w.U.zeros();
      for (int c = 0; c < k; ++c) {
        const double* x = w.Xs.colptr(c);
        const double* xw = Xw.colptr(c);
        double* u = w.U.colptr(c);
        double* z = w.Z.colptr(c);
        for (std::size_t rr = 0; rr < runs.size(); ++rr) {
          const int b = runs.start[rr], e = runs.end[rr];
          for (int t = b + m.p; t < e; ++t) {  // U = H_w X on the filter's rows
            double v = 0.0;
            for (int i = 1; i <= m.p; ++i) v = v - dir[i - 1] * x[t - i];
            u[t] = v;
          }
          for (int t = b; t < e; ++t) {  // Z = H_w' Xw
            double v = 0.0;
            for (int i = std::max(1, b + m.p - t); i <= m.p && t + i < e; ++i) v = v - dir[i - 1] * xw[t + i];
            z[t] = v;
          }
        }
        solve_adjoint(z, w.Y.colptr(c), runs, m, w.a, w.s);
      }
      const arma::mat V = w.U + w.Y;
      const arma::mat Pw = w.U.t() * Xw + Xw.t() * w.U;
      acc += V.t() * V - 2.0 * Pw * out.Phi * Pw + w.U.t() * w.U;
      out.G.push_back(out.Phi * Pw * out.Phi);
    }
  }
  acc = 0.5 * (acc + acc.t());
  out.PhiA = out.Phi + out.Phi * acc * out.Phi;
  out.PhiA = 0.5 * (out.PhiA + out.PhiA.t());
  arma::mat R;
  if (!out.PhiA.is_finite() || !arma::chol(R, out.PhiA)) {
    // A model so uncertain that the second-order terms swamp the plug-in covariance (a per-series
    // model of a very short series): keep only what the correction adds, which is always a valid
    // covariance.
    arma::vec ev;
    arma::mat V;
    if (acc.is_finite() && arma::eig_sym(ev, V, acc)) {
      out.PhiA = out.Phi + out.Phi * (V * arma::diagmat(arma::clamp(ev, 0.0, arma::datum::inf)) * V.t()) * out.Phi;
      out.PhiA = 0.5 * (out.PhiA + out.PhiA.t());
    }
  }
  out.ok = out.PhiA.is_finite();
}

// Per-column results of a pass, in the caller's units except the lag sums (see the top of the file).
struct PassResults {
  Rcpp::NumericMatrix coefficients, std_errors, lag_sums, t_df;
  Rcpp::NumericVector sigma, log2_scale, resid_share;
  Rcpp::IntegerVector df;
  Rcpp::LogicalVector ok;
  PassResults(int k, int n, int max_lag, bool corrected)
      : coefficients(k, n), std_errors(k, n), lag_sums(max_lag + 1, n), t_df(corrected ? k : 0, n),
        sigma(n), log2_scale(n), resid_share(n), df(n), ok(n) {}

  void fail(int j) {  // singular, no degrees of freedom, or non-finite: the whole column is NA
    for (Rcpp::NumericMatrix M : {coefficients, std_errors, lag_sums}) {
      std::fill(M.column(j).begin(), M.column(j).end(), NA_REAL);
    }
    if (t_df.nrow()) std::fill(t_df.column(j).begin(), t_df.column(j).end(), NA_REAL);
    sigma[j] = NA_REAL;
    resid_share[j] = NA_REAL;
    df[j] = NA_INTEGER;
    ok[j] = false;
  }

  Rcpp::List list() const {
    return Rcpp::List::create(
        Rcpp::Named("coefficients") = coefficients, Rcpp::Named("std_errors") = std_errors,
        Rcpp::Named("sigma") = sigma, Rcpp::Named("df") = df, Rcpp::Named("lag_sums") = lag_sums,
        Rcpp::Named("log2_scale") = log2_scale, Rcpp::Named("resid_share") = resid_share,
        Rcpp::Named("ok") = ok, Rcpp::Named("t_df") = t_df);
  }
};

// Fits the n_cols columns of Y from first_col on, column j under models.model(j): the column scaled
// (and centred when `centre` holds the design's coefficients of the constant), whitened, regressed
// on the whitened design over the kept rows, its residuals formed explicitly and their within-run
// lag sums taken; with `shares`, also the share of the column's norm left in the residuals.
// With `coef_cov` (the covariance of each model's AR coefficients, see gls_pass_cpp), the standard
// errors carry the small-sample correction and t_df holds each coefficient's degrees of freedom.
// For a model with an MA part the correction is worked out on its autoregressive form, `kr_phi`
// (column j: the model's first nrow(kr_phi) AR weights), whose whitening is the model's own but for
// the start of each run, and added to the model's plug-in covariance.
Rcpp::List fit_columns(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                       const Rcpp::NumericMatrix& X, const ModelTable& models, const RunTable& runs,
                       int max_lag, const Rcpp::NumericVector& centre, bool shares,
                       const Rcpp::NumericMatrix* coef_cov = nullptr,
                       const Rcpp::NumericMatrix* kr_phi = nullptr) {
  const int k = X.ncol();
  const std::size_t T = static_cast<std::size_t>(Y.nrow());
  const bool corrected = coef_cov != nullptr;
  PassResults out(k, n_cols, max_lag, corrected);
  // No model can leave a residual degree of freedom: every column is NA, and none of the k x k
  // work arrays is allocated (for a wide design they would be gigabytes).
  if (static_cast<std::int64_t>(T) - k < 1) {
    for (int j = 0; j < n_cols; ++j) out.fail(j);
    return out.list();
  }
  const int n_runs = static_cast<int>(runs.size());
  const int longest = runs.longest();
  const int n_lags = std::min(max_lag, longest - 1) + 1;  // longer lags have no pairs anywhere
  const bool centred = centre.size() > 0;

  // Work memory for the whole call: the whitened design, and the scaled and whitened y (then its
  // residuals). Nothing below allocates per column.
  WhitenedDesign design(X, runs.size());
  std::vector<double> yw(T), cvec(k), b(k), S(n_lags);
  std::vector<double> lag_buf(vodnel::run_lag_sums_buffer_size(longest, n_lags));
  const std::vector<int>& first = design.first;
  const GramFactor& fac = design.fac;
  vodnel::InterruptPoller poller;
  // Per model: the factor on each coefficient's plug-in variance, and the squared coefficient of
  // variation of the corrected variance due to the model.
  std::unique_ptr<SmallSampleWork> work;
  std::unique_ptr<WhitenedDesign> surrogate;  // the autoregressive form of an ARMA model
  if (corrected) work.reset(new SmallSampleWork(X, design.exponent));
  const int P = corrected ? static_cast<int>(std::lround(std::sqrt(static_cast<double>(coef_cov->nrow())))) : 0;
  SmallSample ss;
  std::vector<double> delta(k, 0.0), cv2(k, 0.0);

  for (int j = 0; j < n_cols; ++j) {
    if (j % vodnel::kPollEvery == 0) Rcpp::checkUserInterrupt();
    const vodnel::FilterModel m = models.model(j);
    const int burn = models.burn(j);
    const bool rebuilt = design.use(runs, m, burn, models.exact_first(), &poller);
    if (corrected && rebuilt) {
      std::fill(delta.begin(), delta.end(), 0.0);
      std::fill(cv2.begin(), cv2.end(), 0.0);
      const bool ma = m.q > 0;
      const int order = ma ? (kr_phi != nullptr ? kr_phi->nrow() : 0) : m.p;
      const arma::mat W = model_coef_cov(*coef_cov, P, order, j);
      const WhitenedDesign* d = &design;
      if (ma && W.n_elem) {
        if (!surrogate) surrogate.reset(new WhitenedDesign(X, runs.size()));
        const vodnel::FilterModel ar = vodnel::filter_model(
            kr_phi->begin() + static_cast<std::size_t>(j) * order, order, nullptr, 0, true);
        surrogate->use(runs, ar, 0, true, &poller);
        d = surrogate.get();
      }
      if (design.ok && d->ok && W.n_elem) {
        small_sample_terms(*d, runs, W, *work, ss);
        for (int a = 0; a < k; ++a) {
          if (!ss.ok) {
            delta[a] = NA_REAL;
            continue;
          }
          delta[a] = ss.PhiA(a, a) - ss.Phi(a, a);
          double g = 0.0;
          for (const arma::mat& G : ss.G) g += G(a, a) * G(a, a);
          cv2[a] = g / (ss.PhiA(a, a) * ss.PhiA(a, a));
        }
        poller.add(static_cast<double>(T) * k * k * (1 + 3 * ss.G.size()));
      }
    }
    poller.add(static_cast<double>(T) * (k + m.p + m.q + n_lags + 4));
    const double* y = Y.begin() + static_cast<std::size_t>(first_col + j) * T;
    const ScaledColumn sc = scaled_copy(y, T, centred, shares, yw.data());
    const int e = sc.exponent;
    const double c = sc.centre;
    out.log2_scale[j] = e;
    if (!design.ok) {
      out.fail(j);
      continue;
    }
    vodnel::whiten_columns(yw.data(), T, 1, runs, design.model, false, nullptr);
    design.cross(yw.data(), runs, cvec.data());
    fac.solve(cvec.data(), b.data());
    // Residuals over the kept rows, formed explicitly (yw'yw - b'c would cancel when the fit is
    // nearly exact); each row's chain runs through the design columns in order, in place of yw.
    for (int a = 0; a < k; ++a) {
      const double ba = b[a];
      const double* x = design.column(a);
      for (int r = 0; r < n_runs; ++r) subtract_scaled(yw.data(), x, ba, first[r], runs.end[r]);
    }
    const double ee = kept_sum_of_squares(yw.data(), runs, first);
    const int dfj = design.n_kept - k;
    const double sigma2 = ee / dfj;
    bool good = std::isfinite(sigma2);
    // Back to the caller's units: y = (y'' + c) 2^e, X[, a] = X''[, a] 2^e[a], and the constant is
    // sum_a X[, a] centre[a].
    double* cj = out.coefficients.begin() + static_cast<std::size_t>(j) * k;
    double* sej = out.std_errors.begin() + static_cast<std::size_t>(j) * k;
    for (int a = 0; a < k; ++a) {
      const int ea = design.exponent[a];
      const double shift = centred ? c * centre[a] : 0.0;
      cj[a] = std::ldexp(std::ldexp(b[a], -ea) + shift, e);
      sej[a] = std::ldexp(std::sqrt((fac.ainv_diag[a] + (corrected ? delta[a] : 0.0)) * sigma2), e - ea);
      good = good && std::isfinite(b[a]) && std::isfinite(sej[a]);
      // Satterthwaite: the corrected variance's squared coefficient of variation is 2 / df from
      // sigma2 plus cv2 from the noise model; df = 2 / that.
      if (corrected) out.t_df(a, j) = 2.0 / (2.0 / dfj + cv2[a]);
    }
    if (!good) {
      out.fail(j);
      continue;
    }
    out.sigma[j] = std::ldexp(std::sqrt(sigma2), e);
    out.df[j] = dfj;
    out.resid_share[j] = shares ? std::sqrt(ee / sc.sum_of_squares) : NA_REAL;
    out.ok[j] = true;
    double* lj = out.lag_sums.begin() + static_cast<std::size_t>(j) * (max_lag + 1);
    // Rows beyond n_lags keep their 0: no pairs there.
    vodnel::run_lag_sums(yw.data(), runs, burn, n_lags, lj, S.data(), lag_buf.data());
  }
  return out.list();
}

}  // namespace

// Least squares of every column on Q, an orthonormal basis of the design, with the within-run lag
// sums of the residuals up to max_lag. centre: Q's coefficients of the constant, when the design
// spans it (the columns are then centred first), or empty. resid_share is the norm of the residuals
// over that of the (centred) column: near rounding for a column the design fits exactly.
// Checks: first_col and n_cols, nrow(Q), run_starts, max_lag, length(centre), in that order.
// Trusts: the data (a non-finite value gives NA for its own column only). Writes: only its result.
// [[Rcpp::export]]
Rcpp::List ols_pass_cpp(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                        const Rcpp::NumericMatrix& Q, const Rcpp::IntegerVector& run_starts,
                        int max_lag, const Rcpp::NumericVector& centre) {
  check_columns(Y, first_col, n_cols);
  if (Q.nrow() != Y.nrow()) Rcpp::stop("nrow(Q) must equal nrow(Y)");
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), Y.nrow(), vodnel::kFilterRunStarts);
  check_max_lag(max_lag);
  if (centre.size() != 0 && centre.size() != Q.ncol()) Rcpp::stop("centre must be empty or have ncol(Q) values");
  const RunTable runs(run_starts.begin(), run_starts.size(), Y.nrow());
  return fit_columns(Y, first_col, n_cols, Q, ModelTable(), runs, max_lag, centre, true);
}

// Generalised least squares of every column: column j of Y (from first_col on) and the design X are
// whitened with model j (the first p[j] rows of column j of phi, the first q[j] of theta; with
// exact_first, stationary AR models start every run exactly), the first burn[j] rows of every run
// are left out, and the fit gives coefficients, standard errors, sigma, residual degrees of freedom
// and the within-run lag sums of the whitened residuals up to max_lag (resid_share is NA). centre:
// X's coefficients of the constant, or empty. coef_cov, when given: column j holds the covariance of
// model j's AR coefficients (its leading p[j] x p[j] block of a square matrix stored column-major),
// or for a model with an MA part that of the AR weights in column j of kr_phi; the standard errors
// then carry the small-sample correction and t_df the degrees of freedom of every coefficient's t
// test (Satterthwaite).
// Checks: first_col and n_cols, nrow(X), the models, run_starts, max_lag, length(centre), in that
// order. Trusts: the data and coefficients (non-finite values give NA for their own column only).
// Writes: only its result; Y and X are only read.
// [[Rcpp::export]]
Rcpp::List gls_pass_cpp(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                        const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                        const Rcpp::NumericMatrix& theta, const Rcpp::IntegerVector& p,
                        const Rcpp::IntegerVector& q, const Rcpp::IntegerVector& burn,
                        bool exact_first, const Rcpp::IntegerVector& run_starts, int max_lag,
                        const Rcpp::NumericVector& centre,
                        Rcpp::Nullable<Rcpp::NumericMatrix> coef_cov = R_NilValue,
                        Rcpp::Nullable<Rcpp::NumericMatrix> kr_phi = R_NilValue) {
  check_columns(Y, first_col, n_cols);
  if (X.nrow() != Y.nrow()) Rcpp::stop("nrow(X) must equal nrow(Y)");
  check_models(phi, theta, p, q, burn, n_cols);
  const Rcpp::NumericMatrix W = coef_cov.isNotNull() ? Rcpp::NumericMatrix(coef_cov.get()) : Rcpp::NumericMatrix(0, 0);
  const Rcpp::NumericMatrix K = kr_phi.isNotNull() ? Rcpp::NumericMatrix(kr_phi.get()) : Rcpp::NumericMatrix(0, 0);
  if (coef_cov.isNotNull()) {
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(W.nrow()))));
    if (side * side != W.nrow() || W.ncol() != n_cols || side < phi.nrow() || (kr_phi.isNotNull() && side < K.nrow())) {
      Rcpp::stop("coef_cov must hold one square matrix per column, at least as large as the models' orders");
    }
  }
  if (kr_phi.isNotNull() && K.ncol() != n_cols) Rcpp::stop("kr_phi must have one column per column fitted");
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), Y.nrow(), vodnel::kFilterRunStarts);
  check_max_lag(max_lag);
  if (centre.size() != 0 && centre.size() != X.ncol()) Rcpp::stop("centre must be empty or have ncol(X) values");
  const RunTable runs(run_starts.begin(), run_starts.size(), Y.nrow());
  const ModelTable models(phi, theta, p, q, burn, exact_first);
  return fit_columns(Y, first_col, n_cols, X, models, runs, max_lag, centre, false,
                     coef_cov.isNotNull() ? &W : nullptr, kr_phi.isNotNull() ? &K : nullptr);
}

// Within-run lag sums of every column up to max_lag, each run centred on its own mean, with the
// column first scaled by 2^-log2_scale and centred (exact for the scaling; neither changes a ratio of
// lag sums). within_share is the norm of the within-run deviations over that of the centred column:
// near rounding for a column that is constant within every run.
// Checks: first_col and n_cols, run_starts, max_lag, in that order. Trusts: the data (NA, NaN and Inf
// give non-finite sums in their own column only). Writes: only its result.
// [[Rcpp::export]]
Rcpp::List lag_sum_pass_cpp(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                            const Rcpp::IntegerVector& run_starts, int max_lag) {
  check_columns(Y, first_col, n_cols);
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), Y.nrow(), vodnel::kFilterRunStarts);
  check_max_lag(max_lag);
  const std::size_t T = static_cast<std::size_t>(Y.nrow());
  const RunTable runs(run_starts.begin(), run_starts.size(), Y.nrow());
  const int longest = runs.longest();
  const int n_lags = std::min(max_lag, longest - 1) + 1;
  Rcpp::NumericMatrix S_out(max_lag + 1, n_cols);  // zero-filled: every chain starts from 0.0
  Rcpp::NumericVector log2_scale(n_cols), within_share(n_cols);
  std::vector<double> y(T), S(n_lags), buf(vodnel::run_lag_sums_buffer_size(longest, n_lags));
  vodnel::InterruptPoller poller;
  for (int j = 0; j < n_cols; ++j) {
    if (j % vodnel::kPollEvery == 0) Rcpp::checkUserInterrupt();
    poller.add(static_cast<double>(T) * (n_lags + 4));
    const ScaledColumn sc = scaled_copy(Y.begin() + static_cast<std::size_t>(first_col + j) * T, T, true,
                                        true, y.data());
    log2_scale[j] = sc.exponent;
    double* dst = S_out.begin() + static_cast<std::size_t>(j) * (max_lag + 1);
    vodnel::run_lag_sums(y.data(), runs, 0, n_lags, dst, S.data(), buf.data());
    within_share[j] = std::sqrt(dst[0] / sc.sum_of_squares);
  }
  return Rcpp::List::create(Rcpp::Named("lag_sums") = S_out, Rcpp::Named("log2_scale") = log2_scale,
                            Rcpp::Named("within_share") = within_share);
}

// C A_j^{-1} C' for every model j, A_j = Xw'Xw over the rows the model's fit keeps: the contrasts'
// covariance in units of the model's sigma^2, as an (m * m) x n_models matrix of column-major m x m
// blocks (m = nrow(C)); NA where the whitened design is singular or leaves no degree of freedom.
// Checks: the models, run_starts, then C's shape, in that order. Trusts: X, the coefficients and C.
// Writes: only its result; X is only read.
// [[Rcpp::export]]
Rcpp::NumericMatrix contrast_gram_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                                      const Rcpp::NumericMatrix& theta,
                                      const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                                      const Rcpp::IntegerVector& burn, bool exact_first,
                                      const Rcpp::IntegerVector& run_starts,
                                      const Rcpp::NumericMatrix& C) {
  const int n_time = X.nrow(), k = X.ncol(), n_models = phi.ncol();
  check_models(phi, theta, p, q, burn, n_models);
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n_time, vodnel::kFilterRunStarts);
  const int n_con = check_contrasts(C, k);

  const RunTable runs(run_starts.begin(), run_starts.size(), n_time);
  const std::size_t mm = static_cast<std::size_t>(n_con) * n_con;
  Rcpp::NumericMatrix out(static_cast<int>(mm), n_models);
  if (n_time - k < 1) {  // no degree of freedom under any model: nothing k x k is allocated
    std::fill(out.begin(), out.end(), NA_REAL);
    return out;
  }
  const ModelTable models(phi, theta, p, q, burn, exact_first);
  WhitenedDesign design(X, runs.size());
  const GramFactor& fac = design.fac;
  // With X = X'' 2^e (column by column), C A^{-1} C' = (C 2^-e) A''^{-1} (C 2^-e)'.
  std::vector<double> Cs(static_cast<std::size_t>(n_con) * k);
  for (int a = 0; a < k; ++a) {
    for (int i = 0; i < n_con; ++i) {
      const std::size_t at = i + static_cast<std::size_t>(a) * n_con;
      Cs[at] = std::ldexp(C[at], -design.exponent[a]);
    }
  }
  std::vector<double> W(static_cast<std::size_t>(k) * n_con);  // column i: L^{-1} D c_i
  vodnel::InterruptPoller poller;

  for (int j = 0; j < n_models; ++j) {
    if (j % vodnel::kPollEvery == 0) Rcpp::checkUserInterrupt();
    double* oj = out.begin() + static_cast<std::size_t>(j) * mm;
    if (!design.use(runs, models.model(j), models.burn(j), exact_first, &poller)) {
      std::copy(oj - mm, oj, oj);  // the same design: the same matrix
      continue;
    }
    if (!design.ok) {
      std::fill(oj, oj + mm, NA_REAL);
      continue;
    }
    // C A^{-1} C' = (L^{-1} D C')' (L^{-1} D C'), as A^{-1} = D L^{-T} L^{-1} D.
    for (int i = 0; i < n_con; ++i) {
      double* w = W.data() + static_cast<std::size_t>(i) * k;
      for (int r = 0; r < k; ++r) {  // forward substitution: L w = D c_i
        double v = Cs[i + static_cast<std::size_t>(r) * n_con] * fac.d[r];
        for (int a = 0; a < r; ++a) v = v - fac.l(r, a) * w[a];
        w[r] = v / fac.l(r, r);
      }
    }
    for (int i2 = 0; i2 < n_con; ++i2) {
      const double* w2 = W.data() + static_cast<std::size_t>(i2) * k;
      for (int i1 = 0; i1 <= i2; ++i1) {
        const double* w1 = W.data() + static_cast<std::size_t>(i1) * k;
        double v = 0.0;
        for (int r = 0; r < k; ++r) v = v + w1[r] * w2[r];
        oj[i1 + static_cast<std::size_t>(i2) * n_con] = v;  // symmetric by construction
        oj[i2 + static_cast<std::size_t>(i1) * n_con] = v;
      }
    }
  }
  return out;
}

// For every AR model j (column j of phi, order p[j], every run started exactly) with the covariance
// of its coefficients in coef_cov (see gls_pass_cpp) and the contrasts C (m x k), the corrected
// covariance of the contrasts and what their tests need, in units of the model's sigma^2. With
// `joint` FALSE, per contrast row c: "var0" = c'Phi c, "var" = c'Phi_A c and "g2" = sum_w
// (c'G_w c)^2 (m x n_models each). With `joint` TRUE: "gram" = C Phi_A C' ((m * m) x n_models,
// column-major blocks) and, with Theta = C'(C Phi_A C')^-1 C, "a1" = sum_w tr(Theta G_w)^2 and "a2" =
// sum_w tr(Theta G_w Theta G_w). NA where the whitened design is singular.
// Checks: the models, coef_cov's shape, run_starts, then C's shape, in that order. Trusts: X, the
// coefficients and C. Writes: only its result; X is only read.
// [[Rcpp::export]]
Rcpp::List contrast_small_sample_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                                     const Rcpp::IntegerVector& p, const Rcpp::NumericMatrix& coef_cov,
                                     const Rcpp::IntegerVector& run_starts,
                                     const Rcpp::NumericMatrix& C, bool joint) {
  const int n_time = X.nrow(), k = X.ncol(), n_models = phi.ncol(), P = phi.nrow();
  const Rcpp::NumericMatrix no_theta(0, n_models);
  const Rcpp::IntegerVector no_q(n_models), no_burn(n_models);
  check_models(phi, no_theta, p, no_q, no_burn, n_models);
  const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(coef_cov.nrow()))));
  if (side * side != coef_cov.nrow() || side < P || coef_cov.ncol() != n_models) {
    Rcpp::stop("coef_cov must hold one square matrix per model, at least as large as nrow(phi)");
  }
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n_time, vodnel::kFilterRunStarts);
  const int n_con = check_contrasts(C, k);

  const RunTable runs(run_starts.begin(), run_starts.size(), n_time);
  const std::size_t mm = static_cast<std::size_t>(n_con) * n_con;
  Rcpp::NumericMatrix var0(joint ? 0 : n_con, n_models), var(joint ? 0 : n_con, n_models),
      g2(joint ? 0 : n_con, n_models), gram(joint ? static_cast<int>(mm) : 0, n_models);
  Rcpp::NumericVector a1(joint ? n_models : 0), a2(joint ? n_models : 0);
  auto fail = [&](int j) {
    if (joint) {
      std::fill(gram.column(j).begin(), gram.column(j).end(), NA_REAL);
      a1[j] = a2[j] = NA_REAL;
    } else {
      for (Rcpp::NumericMatrix M : {var0, var, g2}) std::fill(M.column(j).begin(), M.column(j).end(), NA_REAL);
    }
  };
  if (n_time - k < 1) {  // no degree of freedom under any model: nothing k x k is allocated
    for (int j = 0; j < n_models; ++j) fail(j);
    return joint ? Rcpp::List::create(Rcpp::Named("gram") = gram, Rcpp::Named("a1") = a1, Rcpp::Named("a2") = a2)
                 : Rcpp::List::create(Rcpp::Named("var0") = var0, Rcpp::Named("var") = var, Rcpp::Named("g2") = g2);
  }
  const ModelTable models(phi, no_theta, p, no_q, no_burn, true);
  WhitenedDesign design(X, runs.size());
  // With X = X'' 2^e (column by column), contrasts of the scaled fit are C 2^-e.
  arma::mat Cs(n_con, k);
  for (int a = 0; a < k; ++a) {
    for (int i = 0; i < n_con; ++i) Cs(i, a) = std::ldexp(C(i, a), -design.exponent[a]);
  }
  SmallSampleWork work(X, design.exponent);
  SmallSample ss;
  vodnel::InterruptPoller poller;
  for (int j = 0; j < n_models; ++j) {
    if (j % vodnel::kPollEvery == 0) Rcpp::checkUserInterrupt();
    design.use(runs, models.model(j), 0, true, &poller);
    small_sample_terms(design, runs, model_coef_cov(coef_cov, side, p[j], j), work, ss);
    poller.add(static_cast<double>(n_time) * k * k * (2 + 3 * ss.G.size()));
    if (!ss.ok) {
      fail(j);
      continue;
    }
    if (!joint) {
      for (int i = 0; i < n_con; ++i) {
        const arma::rowvec c = Cs.row(i);
        var0(i, j) = arma::as_scalar(c * ss.Phi * c.t());
        var(i, j) = arma::as_scalar(c * ss.PhiA * c.t());
        double g = 0.0;
        for (const arma::mat& G : ss.G) {
          const double h = arma::as_scalar(c * G * c.t());
          g += h * h;
        }
        g2(i, j) = g;
      }
      continue;
    }
    const arma::mat CPC = Cs * ss.PhiA * Cs.t();
    arma::mat inv;
    if (!arma::inv_sympd(inv, arma::symmatu(CPC))) {
      fail(j);
      continue;
    }
    const arma::mat Theta = Cs.t() * inv * Cs;
    std::copy(CPC.begin(), CPC.end(), gram.column(j).begin());
    double s1 = 0.0, s2 = 0.0;
    for (const arma::mat& G : ss.G) {
      const arma::mat TG = Theta * G;
      const double tr = arma::trace(TG);
      s1 += tr * tr;
      s2 += arma::trace(TG * TG);
    }
    a1[j] = s1;
    a2[j] = s2;
  }
  if (joint) return Rcpp::List::create(Rcpp::Named("gram") = gram, Rcpp::Named("a1") = a1, Rcpp::Named("a2") = a2);
  return Rcpp::List::create(Rcpp::Named("var0") = var0, Rcpp::Named("var") = var, Rcpp::Named("g2") = g2);
}
