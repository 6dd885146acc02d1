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
// Armadillo's console warnings (a matrix not exactly symmetric, say) stay silent here: the passes run
// in worker threads, which must not reach R's console, and a failed decomposition is a flagged
// result, not a message.
#define ARMA_WARN_LEVEL 0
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

// The exponent e by which a column whose largest magnitude is m > 0 is scaled (by 2^-e): that of
// m = f 2^e, f in [0.5, 1), beyond 2^+-kSafeExponent, and 0 within.
int scale_exponent(double m) {
  int e = 0;
  std::frexp(m, &e);
  return std::abs(e) > kSafeExponent ? e : 0;
}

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
  const int e = scale_exponent(m);
  if (e != 0) {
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
// (one result column holds nrow(C)^2 values, and a column's length is an int). With absorbed run
// intercepts the design has one more column per run. Returns nrow(C).
int check_contrasts(const Rcpp::NumericMatrix& C, int k, bool absorbed = false) {
  if (C.ncol() != k) {
    Rcpp::stop(absorbed ? "ncol(C) must equal ncol(X) + the number of runs" : "ncol(C) must equal ncol(X)");
  }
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
  // q' A^{-1} q = |L^{-1} D q|^2, for a q of k values; w holds k doubles of scratch.
  double inverse_quadratic(const double* q, double* w) const {
    double s = 0.0;
    for (int r = 0; r < k; ++r) {
      double v = 0.0;
      for (int m = 0; m <= r; ++m) v = v + linv(r, m) * (q[m] * d[m]);
      w[r] = v;
      s = s + v * v;
    }
    return s;
  }
};

// The design, each column scaled by a power of two (x_scale[a] = 2^-e[a] brings its largest value
// into [0.5, 1)), whitened by one model, and what a fit needs from it, in work memory sized once per
// call: xw (column-major, as the filter leaves it), Z (its kept rows, row-major and padded), the
// upper triangle of A = Xw'Xw over the kept rows, and A's factorisation.
//
// Absorbed run intercepts. A design with one intercept per run is as wide as the runs are many, and
// least squares on it would cost T k^2. With `absorb`, X holds only the other columns, and the
// intercepts enter as the whitened indicator of every run, dw (one vector: run r's indicator is dw
// on run r's rows, the filter restarting in every run). Their span is removed from the whitened
// columns run by run (Frisch-Waugh-Lovell): xw becomes M Xw, M the projection off every run's dw
// over the kept rows, proj[r * k + a] the coefficient of dw on column a in run r, and A = (M Xw)'(M
// Xw). The coefficients and their covariance are those of the full design: run r's intercept is
// m_r - proj_r . b (m_r the coefficient of dw in the data), and the diagonal of the full inverse
// cross-product matrix there is run_var[r] = 1 / dd[r] + proj_r' A^{-1} proj_r.
struct WhitenedDesign {
  const double* x;  // X, read in place (n_time x k)
  std::size_t n_time, kp;
  int k;
  bool avx;
  bool absorb;
  std::vector<int> exponent;
  std::vector<double> xw, Z, A;
  std::vector<int> first;
  GramFactor fac;
  std::vector<double> dw, dd, proj, run_var, norm2, qbuf;
  int n_kept = 0;
  bool ok = false;  // A non-singular and at least one residual degree of freedom
  vodnel::FilterModel model{};  // what the design is whitened with, and the rows it leaves out
  int burn = -1;
  vodnel::RunStart start;  // the exact start of `model`'s runs, when it has one

  WhitenedDesign(const Rcpp::NumericMatrix& X_, std::size_t n_runs, bool absorb_ = false)
      : x(X_.begin()), n_time(static_cast<std::size_t>(X_.nrow())), kp(padded_width(X_.ncol())),
        k(X_.ncol()), avx(vodnel::use_avx()), absorb(absorb_), exponent(k),
        xw(n_time * static_cast<std::size_t>(k)), Z(n_time * kp, 0.0),  // padding stays 0
        A(static_cast<std::size_t>(k) * k), first(n_runs), fac(k) {
    // Each column's exponent, found as for the columns of Y (the copy is made again by build()).
    for (int a = 0; a < k; ++a) {
      const std::size_t at = static_cast<std::size_t>(a) * n_time;
      exponent[a] = scaled_copy(x + at, n_time, false, false, xw.data() + at).exponent;
    }
    if (absorb) {
      dw.resize(n_time);
      dd.resize(n_runs);
      proj.resize(n_runs * static_cast<std::size_t>(k));
      run_var.resize(n_runs);
      norm2.resize(k);
      qbuf.resize(k);
    }
  }

  // Columns of the full design: X's, then one intercept per run when they are absorbed.
  int k_total() const { return k + (absorb ? static_cast<int>(first.size()) : 0); }

  // xw = X, each column scaled by 2^-exponent[a].
  void copy_scaled_design() {
    for (int a = 0; a < k; ++a) {
      const std::size_t at = static_cast<std::size_t>(a) * n_time;
      const double* src = x + at;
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
  // With `exact`, stationary (and invertible) models start every run exactly; `model` then carries
  // that start, and data whitened with `model` is whitened as the design is.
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
    if (n_kept - k_total() < 1) return;
    if (absorb && !absorb_intercepts(runs, m, poller)) return;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      for (int t = first[r]; t < runs.end[r]; ++t) {
        double* row = Z.data() + static_cast<std::size_t>(t) * kp;
        for (int a = 0; a < k; ++a) row[a] = column(a)[t];
      }
    }
    poller->add(static_cast<double>(n_kept) * k * k / 2);
    gram_upper(Z.data(), kp, k, runs, first.data(), A.data(), avx);
    ok = fac.factor(A.data(), poller);
    if (ok && absorb) {
      for (std::size_t r = 0; r < runs.size(); ++r) {
        run_var[r] = 1.0 / dd[r] + fac.inverse_quadratic(proj.data() + r * k, qbuf.data());
      }
    }
  }

  // Whitens the run indicators into dw and removes their span from xw over the kept rows, run by
  // run; every sum runs over the run's kept rows in order. False when a run's intercept is not
  // identified (its whitened indicator vanishes on the kept rows) or a column lies in the span of
  // the intercepts: what remains of it is below kPivotTolerance of its whitened size.
  bool absorb_intercepts(const RunTable& runs, const vodnel::FilterModel& m, vodnel::InterruptPoller* poller) {
    std::fill(dw.begin(), dw.end(), 1.0);
    vodnel::whiten_columns(dw.data(), n_time, 1, runs, m, false, poller);
    std::fill(norm2.begin(), norm2.end(), 0.0);
    for (std::size_t r = 0; r < runs.size(); ++r) {
      double s = 0.0;
      for (int t = first[r]; t < runs.end[r]; ++t) s = s + dw[t] * dw[t];
      dd[r] = s;
      if (!(s > 0.0) || !std::isfinite(s)) return false;
    }
    for (int a = 0; a < k; ++a) {
      double* col = xw.data() + static_cast<std::size_t>(a) * n_time;
      double before = 0.0, after = 0.0;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        double s = 0.0;
        for (int t = first[r]; t < runs.end[r]; ++t) {
          s = s + dw[t] * col[t];
          before = before + col[t] * col[t];
        }
        const double pr = s / dd[r];
        proj[r * k + a] = pr;
        for (int t = first[r]; t < runs.end[r]; ++t) {
          col[t] = col[t] - dw[t] * pr;
          after = after + col[t] * col[t];
        }
      }
      norm2[a] = before;
      if (!(after > kPivotTolerance * before)) return false;
    }
    poller->add(3.0 * n_kept * (k + 1));
    return true;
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

// The passes over the rows. The correction holds the design row-major, w values a row: its k
// columns and, with absorbed intercepts, the run column (ones, or dw whitened), padded with zeros
// to a multiple of kZLanes, so that a step of a lag sum, of the adjoint solve or of a cross product
// is a few vector operations for every column at once. Each element is one chain in a fixed order
// whatever the vector width, as for the fits' cross products.
//
// U_w = H_w X depends on the direction alone, not on the noise model, and the columns of a
// neighbourhood share W and so its directions: their U_w are kept from one column to the next.

// Directions swept over the rows together, so that their recursions overlap.
constexpr int kDirectionGroup = 4;

// The U_w of every direction are kept when there are at most kDirectionGroup directions or they take
// at most this many doubles; beyond, each group's are formed again for every column.
constexpr std::size_t kDirectionCache = std::size_t(1) << 21;

// Row t < p of a run under model m is s[t] (x_t - sum_i a[t, i] x_{t-i}): its exact start, or the
// filter's own rows.
void start_rows(const vodnel::FilterModel& m, std::vector<double>& a, std::vector<double>& s) {
  const int p = m.p;
  const bool exact = m.start != nullptr && m.start->active && m.start->q == 0;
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

// u = H_w x for the direction dir (p lags), rows of w values: -sum_i dir[i - 1] x[t - i] on a run's
// filter rows, 0 on its first p rows, which the exact start holds fixed.
template <typename V>
VODNEL_FORCE_INLINE void lag_rows_body(const double* x, std::size_t w, const RunTable& runs, int p,
                                       const double* dir, double* u) {
  constexpr int W = sizeof(V) / sizeof(double);
  const int nv = static_cast<int>(w) / W;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const int b = runs.start[r], e = runs.end[r], head = std::min(e, b + p);
    std::fill(u + static_cast<std::size_t>(b) * w, u + static_cast<std::size_t>(head) * w, 0.0);
    for (int t = head; t < e; ++t) {
      for (int h = 0; h < nv; ++h) {
        const std::size_t at = static_cast<std::size_t>(t) * w + W * h;
        V v, c, xv;
        splat_lanes(v, 0.0);
        for (int i = 1; i <= p; ++i) {
          splat_lanes(c, dir[i - 1]);
          load_lanes(xv, x + at - i * w);
          v = v - c * xv;
        }
        std::memcpy(u + at, &v, sizeof v);
      }
    }
  }
}

// Row t of y_d = H^-T H_w' g for n_dir directions (direction d at dirs + d * p, y_d at y + d * block),
// rows of w values, in run [b, e), once the rows after it are known. z = H_w' g is -sum_i dir[i - 1]
// g[t + i] over the run's filter rows t + i; H' y = z is solved from each run's last row back (H' is
// upper triangular).
template <typename V>
VODNEL_FORCE_INLINE void adjoint_row(int t, int b, int e, const double* g, std::size_t w, std::size_t block,
                                     const vodnel::FilterModel& m, const double* dirs, int n_dir,
                                     const double* a, const double* s, double* y) {
  constexpr int W = sizeof(V) / sizeof(double);
  const int nv = static_cast<int>(w) / W, p = m.p, head = std::min(p, e - b);
  const int lo = std::max(1, b + p - t), hi = std::min(p, e - 1 - t);
  for (int d = 0; d < n_dir; ++d) {
    const double* dir = dirs + static_cast<std::size_t>(d) * p;
    double* yd = y + d * block;
    for (int h = 0; h < nv; ++h) {
      const std::size_t at = static_cast<std::size_t>(t) * w + W * h;
      V v, c, x;
      splat_lanes(v, 0.0);
      for (int i = lo; i <= hi; ++i) {
        splat_lanes(c, dir[i - 1]);
        load_lanes(x, g + at + i * w);
        v = v - c * x;
      }
      if (t >= b + head) {  // filter rows: H[t + i, t] = -phi_i
        for (int i = 1; i <= hi; ++i) {
          splat_lanes(c, m.phi[i - 1]);
          load_lanes(x, yd + at + i * w);
          v = v + c * x;
        }
      } else {  // the start rows' block
        const int tt = t - b;
        for (int i = std::max(p - tt, 1); i <= hi; ++i) {  // rows t + i from b + p on
          splat_lanes(c, m.phi[i - 1]);
          load_lanes(x, yd + at + i * w);
          v = v + c * x;
        }
        for (int u = tt + 1; u < head; ++u) {
          splat_lanes(c, s[u] * a[static_cast<std::size_t>(u) * p + u - tt - 1]);
          load_lanes(x, yd + at + (u - tt) * w);
          v = v + c * x;
        }
        splat_lanes(c, s[tt]);
        v = v / c;
      }
      std::memcpy(yd + at, &v, sizeof v);
    }
  }
}

// The rows t = to - 1 down to from of a run whose rows t + 1 .. t + P all lie on its filter rows: the
// arithmetic of adjoint_row() for an order P known when compiled, so that the lags unroll. Row t
// waits on row t + 1, formed just before it: that term is added last, after everything the rows
// known earlier give, so the recursion waits on one product and one sum a row rather than on the
// whole chain. That is short enough to take one direction at a time, whose weights then stay in
// registers with the model's coefficients.
template <typename V, int P>
VODNEL_FORCE_INLINE void adjoint_inner_rows(int from, int to, const double* g, std::size_t w, std::size_t block,
                                            const double* phi, const double* dirs, int n_dir, double* y) {
  constexpr int W = sizeof(V) / sizeof(double);
  const int nv = static_cast<int>(w) / W;
  V ph[P];
  for (int i = 0; i < P; ++i) splat_lanes(ph[i], phi[i]);
  for (int d = 0; d < n_dir; ++d) {
    V dv[P];
    for (int i = 0; i < P; ++i) splat_lanes(dv[i], dirs[d * P + i]);
    double* yd = y + d * block;
    for (int t = to - 1; t >= from; --t) {
      for (int h = 0; h < nv; ++h) {
        const std::size_t at = static_cast<std::size_t>(t) * w + W * h;
        V v, x;
        splat_lanes(v, 0.0);
#pragma GCC unroll 16
        for (int i = 0; i < P; ++i) {
          load_lanes(x, g + at + (i + 1) * w);
          v = v - dv[i] * x;
        }
#pragma GCC unroll 16
        for (int i = P - 1; i >= 0; --i) {
          load_lanes(x, yd + at + (i + 1) * w);
          v = v + ph[i] * x;
        }
        std::memcpy(yd + at, &v, sizeof v);
      }
    }
  }
}

// y_d = H^-T H_w' g for n_dir directions (see adjoint_row()). The rows a run begins and ends with
// go through adjoint_row() for every direction together, so that their recursions, each waiting on
// its last row, overlap; the rows between, through the unrolled kernel, one direction at a time.
template <typename V>
VODNEL_FORCE_INLINE void adjoint_rows_body(const double* g, std::size_t w, std::size_t n_time,
                                           const RunTable& runs, const vodnel::FilterModel& m,
                                           const double* dirs, int n_dir, const double* a,
                                           const double* s, double* y) {
  const int p = m.p;
  const std::size_t block = n_time * w;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const int b = runs.start[r], e = runs.end[r];
    // Rows [b + p, e - p) have every lag of both sums: they go through the unrolled kernel.
    const int inner_from = b + p, inner_to = std::max(inner_from, e - p);
    int t = e - 1;
    for (; t >= inner_to; --t) adjoint_row<V>(t, b, e, g, w, block, m, dirs, n_dir, a, s, y);
    switch (p) {
      case 1: adjoint_inner_rows<V, 1>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 2: adjoint_inner_rows<V, 2>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 3: adjoint_inner_rows<V, 3>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 4: adjoint_inner_rows<V, 4>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 5: adjoint_inner_rows<V, 5>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 6: adjoint_inner_rows<V, 6>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 7: adjoint_inner_rows<V, 7>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      case 8: adjoint_inner_rows<V, 8>(inner_from, inner_to, g, w, block, m.phi, dirs, n_dir, y); break;
      default:
        for (; t >= inner_from; --t) adjoint_row<V>(t, b, e, g, w, block, m, dirs, n_dir, a, s, y);
        break;
    }
    t = std::min(t, inner_from - 1);
    for (; t >= b; --t) adjoint_row<V>(t, b, e, g, w, block, m, dirs, n_dir, a, s, y);
  }
}

// Chains M[a * w + b] = sum over rows t in [from, to) of f[t, a] g[t, b], in increasing row order
// from 0.0, for the rows a[0 .. R-1] of the tile and the NB * W columns from b0.
template <typename V, int R, int NB>
VODNEL_FORCE_INLINE void cross_rows_tile(const double* f, const double* g, std::size_t w, int from,
                                         int to, const int* a, int b0, double* M) {
  constexpr int W = sizeof(V) / sizeof(double);
  V acc[R][NB];
  for (int i = 0; i < R; ++i) {
    for (int h = 0; h < NB; ++h) splat_lanes(acc[i][h], 0.0);
  }
  for (int t = from; t < to; ++t) {
    const double* ft = f + static_cast<std::size_t>(t) * w;
    const double* gt = g + static_cast<std::size_t>(t) * w + b0;
    V x[R];
#pragma GCC unroll 4
    for (int i = 0; i < R; ++i) splat_lanes(x[i], ft[a[i]]);
#pragma GCC unroll 4
    for (int h = 0; h < NB; ++h) {
      V v;
      load_lanes(v, gt + W * h);
#pragma GCC unroll 4
      for (int i = 0; i < R; ++i) acc[i][h] += x[i] * v;
    }
  }
  for (int i = 0; i < R; ++i) std::memcpy(M + static_cast<std::size_t>(a[i]) * w + b0, acc[i], sizeof acc[i]);
}

// M = f'g over the rows [from, to) for f's first n_rows columns (M row-major, w x w): every M[a, b]
// for a < n_rows, or with `upper` (f = g) at least those with b >= a.
template <typename V>
VODNEL_FORCE_INLINE void cross_rows_body(const double* f, const double* g, std::size_t w, int from,
                                         int to, int n_rows, bool upper, double* M) {
  constexpr int W = sizeof(V) / sizeof(double);
  int a0 = 0;
  while (a0 < n_rows) {
    const int b_start = upper ? (a0 / W) * W : 0;
    const int n_vec = (static_cast<int>(w) - b_start) / W;
    const int R = (std::min(kTileVectors, n_vec) >= 3) ? 3 : 4;
    int a[4];
    for (int i = 0; i < 4; ++i) a[i] = std::min(a0 + i, n_rows - 1);
    for (int h0 = 0; h0 < n_vec; h0 += kTileVectors) {
      const int b0 = b_start + W * h0;
      const int nb = std::min(kTileVectors, n_vec - h0);
      if (R == 3) {
        switch (nb) {
          case 1: cross_rows_tile<V, 3, 1>(f, g, w, from, to, a, b0, M); break;
          case 2: cross_rows_tile<V, 3, 2>(f, g, w, from, to, a, b0, M); break;
          default: cross_rows_tile<V, 3, kTileVectors>(f, g, w, from, to, a, b0, M); break;
        }
      } else if (nb == 1) {
        cross_rows_tile<V, 4, 1>(f, g, w, from, to, a, b0, M);
      } else {
        cross_rows_tile<V, 4, 2>(f, g, w, from, to, a, b0, M);
      }
    }
    a0 += R;
  }
}

// V = U + V over all rows, with U = u0, or with absorbed intercepts (pi given) U = u0 - u Pi_r' on
// run r, u = u0's column k (H_w keeps to the runs and u = H_w 1, so this is H_w (Xs - D Pi)), written
// to u.
template <typename V>
VODNEL_FORCE_INLINE void direction_rows_body(const double* u0, const double* pi, int k, std::size_t w,
                                             const RunTable& runs, double* u, double* v) {
  constexpr int W = sizeof(V) / sizeof(double);
  const int nv = static_cast<int>(w) / W;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const double* pr = pi != nullptr ? pi + r * w : nullptr;
    for (int t = runs.start[r]; t < runs.end[r]; ++t) {
      const std::size_t at = static_cast<std::size_t>(t) * w;
      V ut;
      if (pr != nullptr) splat_lanes(ut, u0[at + k]);
      for (int h = 0; h < nv; ++h) {
        V x, y;
        load_lanes(x, u0 + at + W * h);
        if (pr != nullptr) {
          V c;
          load_lanes(c, pr + W * h);
          x = x - c * ut;
          std::memcpy(u + at + W * h, &x, sizeof x);
        }
        load_lanes(y, v + at + W * h);
        y = x + y;
        std::memcpy(v + at + W * h, &y, sizeof y);
      }
    }
  }
}

void lag_rows2(const double* x, std::size_t w, const RunTable& runs, int p, const double* dir, double* u) {
  lag_rows_body<vec2>(x, w, runs, p, dir, u);
}
void adjoint_rows2(const double* g, std::size_t w, std::size_t n_time, const RunTable& runs,
                   const vodnel::FilterModel& m, const double* dirs, int n_dir, const double* a,
                   const double* s, double* y) {
  adjoint_rows_body<vec2>(g, w, n_time, runs, m, dirs, n_dir, a, s, y);
}
void cross_rows2(const double* f, const double* g, std::size_t w, int from, int to, int n_rows,
                 bool upper, double* M) {
  cross_rows_body<vec2>(f, g, w, from, to, n_rows, upper, M);
}
void direction_rows2(const double* u0, const double* pi, int k, std::size_t w, const RunTable& runs,
                     double* u, double* v) {
  direction_rows_body<vec2>(u0, pi, k, w, runs, u, v);
}
#ifdef VODNEL_AVX
__attribute__((target("avx"))) void direction_rows4(const double* u0, const double* pi, int k, std::size_t w,
                                                    const RunTable& runs, double* u, double* v) {
  direction_rows_body<vec4>(u0, pi, k, w, runs, u, v);
}
__attribute__((target("avx"))) void lag_rows4(const double* x, std::size_t w, const RunTable& runs,
                                              int p, const double* dir, double* u) {
  lag_rows_body<vec4>(x, w, runs, p, dir, u);
}
__attribute__((target("avx"))) void adjoint_rows4(const double* g, std::size_t w, std::size_t n_time,
                                                  const RunTable& runs, const vodnel::FilterModel& m,
                                                  const double* dirs, int n_dir, const double* a,
                                                  const double* s, double* y) {
  adjoint_rows_body<vec4>(g, w, n_time, runs, m, dirs, n_dir, a, s, y);
}
__attribute__((target("avx"))) void cross_rows4(const double* f, const double* g, std::size_t w,
                                                int from, int to, int n_rows, bool upper, double* M) {
  cross_rows_body<vec4>(f, g, w, from, to, n_rows, upper, M);
}
#endif

void direction_rows(const double* u0, const double* pi, int k, std::size_t w, const RunTable& runs, double* u,
                    double* v, bool avx) {
#ifdef VODNEL_AVX
  if (avx) return direction_rows4(u0, pi, k, w, runs, u, v);
#endif
  (void)avx;
  direction_rows2(u0, pi, k, w, runs, u, v);
}

void lag_rows(const double* x, std::size_t w, const RunTable& runs, int p, const double* dir, double* u,
              bool avx) {
#ifdef VODNEL_AVX
  if (avx) return lag_rows4(x, w, runs, p, dir, u);
#endif
  (void)avx;
  lag_rows2(x, w, runs, p, dir, u);
}

void adjoint_rows(const double* g, std::size_t w, std::size_t n_time, const RunTable& runs,
                  const vodnel::FilterModel& m, const double* dirs, int n_dir, const double* a,
                  const double* s, double* y, bool avx) {
#ifdef VODNEL_AVX
  if (avx) return adjoint_rows4(g, w, n_time, runs, m, dirs, n_dir, a, s, y);
#endif
  (void)avx;
  adjoint_rows2(g, w, n_time, runs, m, dirs, n_dir, a, s, y);
}

void cross_rows(const double* f, const double* g, std::size_t w, int from, int to, int n_rows, bool upper,
                double* M, bool avx) {
#ifdef VODNEL_AVX
  if (avx) return cross_rows4(f, g, w, from, to, n_rows, upper, M);
#endif
  (void)avx;
  cross_rows2(f, g, w, from, to, n_rows, upper, M);
}

// The corrected covariance of one model's coefficients (unit sigma2, the design's scaled units):
// Phi, Phi_A and the G_w.
struct SmallSample {
  arma::mat Phi, PhiA;
  std::vector<arma::mat> G;
  bool ok = false;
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

// Where Phi + Phi acc Phi is not a covariance (a model so uncertain that the second-order terms
// swamp the plug-in covariance, as a per-series model of a very short series can be), PhiA keeps
// only what the correction adds, with acc's negative part dropped: always a valid covariance. When
// acc cannot be decomposed PhiA is left as it is.
void clamp_correction(const arma::mat& Phi, const arma::mat& acc, arma::mat& PhiA) {
  arma::vec ev;
  arma::mat V;
  if (acc.is_finite() && arma::eig_sym(ev, V, acc)) {
    PhiA = Phi + Phi * (V * arma::diagmat(arma::clamp(ev, 0.0, arma::datum::inf)) * V.t()) * Phi;
    PhiA = 0.5 * (PhiA + PhiA.t());
  }
}

// Whether the correction applies to a design under the model covariance W: an AR model (or the AR
// form of one), no rows left out, a usable W of the model's order.
bool corrects(const WhitenedDesign& design, const arma::mat& W) {
  return W.n_elem && design.model.q == 0 && design.burn == 0 && W.is_finite() &&
         W.n_rows == static_cast<arma::uword>(design.model.p) && W.is_square();
}

// The directions w of W = sum_w w w' that carry weight: the eigenvectors scaled by the roots of
// their eigenvalues; none when W cannot be decomposed.
std::vector<arma::vec> weighted_directions(const arma::mat& W) {
  std::vector<arma::vec> out;
  arma::vec lambda;
  arma::mat vecs;
  if (!arma::eig_sym(lambda, vecs, arma::symmatu(W))) return out;
  const double top = lambda.max();
  for (arma::uword r = 0; r < lambda.n_elem; ++r) {
    if (!(top > 0.0) || !(lambda[r] > kDirectionShare * top)) continue;
    out.push_back(vecs.col(r) * std::sqrt(lambda[r]));
  }
  return out;
}

// An arrow matrix: xx (k x k), xd (k x n_runs), dd (n_runs). Without absorbed intercepts (n_runs
// 0) it is its k x k block.
struct Arrow {
  arma::mat xx, xd;
  arma::vec dd;
  Arrow(int k, int n_runs) : xx(k, k, arma::fill::zeros), xd(k, n_runs, arma::fill::zeros), dd(n_runs, arma::fill::zeros) {}
};

// What the rows give for one direction w, with [U, u] = H_w [X', 1] and [Xw, dw] the whitened
// design (no run column without absorbed intercepts): ux = [U, u]'[Xw, dw] as an arrow (xd = U'dw,
// dd = u . dw, run by run), xu_d = Xw'u run by run (the xd block of [Xw, dw]'[U, u], whose other
// blocks are ux's), Q = V'V for [V, v] = [U, u] + H^-T H_w' [Xw, dw], and UU = [U, u]'[U, u].
struct DirectionProducts {
  Arrow ux{0, 0}, q{0, 0}, uu{0, 0};
  arma::mat xu_d;
};

// Work memory of the correction, sized once per call (the buffers of the directions' rows when they
// are first needed), and what a model covariance W gives whatever the noise model, kept while the
// columns' W stays the same: its directions, U0_w = H_w [Xs, 1] for each (Xs the scaled design, the
// ones only with absorbed intercepts), and without absorbed intercepts U0_w'U0_w (there U0_w is
// U_w). Rows of w values, w = padded_width(k, or k + 1 with absorbed intercepts).
struct DirectionWork {
  std::size_t n_time, w;
  int k;
  bool absorb, avx;
  std::vector<double> xs;  // [Xs, 1], row-major
  std::vector<double> g;   // [Xw, dw] of the design at hand, row-major
  std::vector<double> u;   // U of one direction, with absorbed intercepts
  std::vector<double> y;   // a group's H^-T H_w' [Xw, dw], then V
  std::vector<double> pi;  // Pi_r, run by run, in rows of w (0 beyond k)
  std::vector<double> ug, vv, uu;  // a direction's cross products over a run (w x w each)
  std::vector<double> a, s;
  std::vector<DirectionProducts> products;
  // From the last W:
  bool known = false;
  std::vector<double> w_values;
  int p = 0;
  std::vector<arma::vec> dirs;
  std::vector<double> dir_values;  // dirs, p values each
  bool kept = false;               // u0 holds every direction's rows (else a group's at a time)
  std::vector<double> u0;
  std::vector<std::vector<double>> uu0;  // without absorbed intercepts, when kept: U0_w'U0_w

  DirectionWork(const Rcpp::NumericMatrix& X, const std::vector<int>& exponent, bool absorb_, bool avx_)
      : n_time(static_cast<std::size_t>(X.nrow())), w(padded_width(X.ncol() + (absorb_ ? 1 : 0))),
        k(X.ncol()), absorb(absorb_), avx(avx_), xs(n_time * w, 0.0), g(n_time * w, 0.0) {
    for (int c = 0; c < k; ++c) {
      for (std::size_t t = 0; t < n_time; ++t) xs[t * w + c] = std::ldexp(X(t, c), -exponent[c]);
    }
    if (absorb) {
      for (std::size_t t = 0; t < n_time; ++t) xs[t * w + k] = 1.0;
      u.assign(n_time * w, 0.0);
    }
  }

  std::size_t block() const { return n_time * w; }

  // Takes the directions of W (p x p, of a model of order p), unless they are those already held.
  void use(const arma::mat& W, int p_, const RunTable& runs) {
    if (known && p_ == p && W.n_elem == w_values.size() &&
        std::memcmp(W.memptr(), w_values.data(), W.n_elem * sizeof(double)) == 0) {
      return;
    }
    known = true;
    p = p_;
    w_values.assign(W.begin(), W.end());
    dirs = weighted_directions(W);
    const int n_dir = static_cast<int>(dirs.size());
    dir_values.resize(static_cast<std::size_t>(n_dir) * p);
    for (int d = 0; d < n_dir; ++d) std::copy(dirs[d].begin(), dirs[d].end(), dir_values.begin() + d * p);
    kept = n_dir <= kDirectionGroup || static_cast<double>(n_dir) * block() <= kDirectionCache;
    uu0.clear();
    if (!kept) return;
    form_u0(0, n_dir, runs);
    if (absorb) return;
    uu0.resize(n_dir);
    for (int d = 0; d < n_dir; ++d) {
      uu0[d].resize(w * w);
      const double* U = u0.data() + d * block();
      cross_rows(U, U, w, 0, static_cast<int>(n_time), k, true, uu0[d].data(), avx);
    }
  }

  // U0 of directions [d0, d0 + n) into u0, from its start.
  void form_u0(int d0, int n, const RunTable& runs) {
    if (u0.size() < static_cast<std::size_t>(n) * block()) u0.resize(static_cast<std::size_t>(n) * block());
    for (int d = 0; d < n; ++d) {
      lag_rows(xs.data(), w, runs, p, dir_values.data() + static_cast<std::size_t>(d0 + d) * p,
               u0.data() + d * block(), avx);
    }
  }

  // The rows of U0 for directions [d0, d0 + n), n <= kDirectionGroup.
  const double* group_u0(int d0, int n, const RunTable& runs) {
    if (kept) return u0.data() + d0 * block();
    form_u0(d0, n, runs);
    return u0.data();
  }

  // [Xw, dw] of the design, row-major.
  void load(const WhitenedDesign& design) {
    for (int c = 0; c < k; ++c) {
      const double* col = design.column(c);
      for (std::size_t t = 0; t < n_time; ++t) g[t * w + c] = col[t];
    }
    if (absorb) {
      for (std::size_t t = 0; t < n_time; ++t) g[t * w + k] = design.dw[t];
    }
  }
};

// Adds the product M of run r's rows (w x w, row-major, F'G for F = [Fx, f] and G = [Gx, g]; with
// `upper` F = G and only the upper triangle is read) to the arrow A: Fx'Gx to its xx block, and with
// absorbed intercepts Fx'g to column r of xd, f . g to dd[r] and, when dx is given, Gx'f to column r
// of dx (k x n_runs, column-major).
void add_run_block(const double* M, std::size_t w, int r, bool upper, bool absorb, Arrow& A, double* dx) {
  const int k = A.xx.n_rows;
  double* xx = A.xx.memptr();
  for (int b = 0; b < k; ++b) {
    for (int a = 0; a < k; ++a) {
      xx[a + static_cast<std::size_t>(b) * k] += upper && a > b ? M[b * w + a] : M[a * w + b];
    }
  }
  if (!absorb) return;
  double* xd = A.xd.colptr(r);
  for (int a = 0; a < k; ++a) xd[a] = M[a * w + k];
  if (dx != nullptr) {
    for (int a = 0; a < k; ++a) dx[a + static_cast<std::size_t>(r) * k] = M[k * w + a];
  }
  A.dd[r] = M[k * w + k];
}

// The products of every direction of work.dirs for the design (work.products): the rows of a group
// of directions at a time.
void direction_products(const WhitenedDesign& design, const RunTable& runs, DirectionWork& work) {
  const vodnel::FilterModel& m = design.model;
  const int k = design.k, n_dir = static_cast<int>(work.dirs.size());
  const int n_runs = work.absorb ? static_cast<int>(runs.size()) : 0;
  const int n_blocks = work.absorb ? n_runs : 1;  // products over each run, or over all rows
  const int n_rows = k + (work.absorb ? 1 : 0);
  const std::size_t w = work.w, block = work.block(), ww = w * w;
  work.load(design);
  start_rows(m, work.a, work.s);
  const std::size_t group_size = static_cast<std::size_t>(std::min(n_dir, kDirectionGroup)) * block;
  if (work.y.size() < group_size) work.y.resize(group_size);
  for (std::vector<double>* b : {&work.ug, &work.vv, &work.uu}) b->resize(ww);
  if (work.absorb) {
    work.pi.assign(n_runs * w, 0.0);
    for (int r = 0; r < n_runs; ++r) {
      std::copy(design.proj.begin() + r * k, design.proj.begin() + (r + 1) * k, work.pi.begin() + r * w);
    }
  }
  work.products.resize(n_dir);
  for (int d0 = 0; d0 < n_dir; d0 += kDirectionGroup) {
    const int n = std::min(kDirectionGroup, n_dir - d0);
    const double* u0 = work.group_u0(d0, n, runs);
    adjoint_rows(work.g.data(), w, work.n_time, runs, m, work.dir_values.data() + static_cast<std::size_t>(d0) * m.p,
                 n, work.a.data(), work.s.data(), work.y.data(), work.avx);
    for (int j = 0; j < n; ++j) {
      double* V = work.y.data() + j * block;
      direction_rows(u0 + j * block, work.absorb ? work.pi.data() : nullptr, k, w, runs, work.u.data(), V, work.avx);
      const double* U = work.absorb ? work.u.data() : u0 + j * block;
      DirectionProducts& out = work.products[d0 + j];
      for (Arrow* A : {&out.ux, &out.q, &out.uu}) {
        A->xx.zeros(k, k);
        A->xd.set_size(k, n_runs);
        A->dd.set_size(n_runs);
      }
      out.xu_d.set_size(k, n_runs);
      // Each run's products go to the arrows as soon as they are formed: w x w numbers at a time,
      // however many runs.
      for (int r = 0; r < n_blocks; ++r) {
        const int from = work.absorb ? runs.start[r] : 0;
        const int to = work.absorb ? runs.end[r] : static_cast<int>(work.n_time);
        cross_rows(U, work.g.data(), w, from, to, n_rows, false, work.ug.data(), work.avx);
        cross_rows(V, V, w, from, to, n_rows, true, work.vv.data(), work.avx);
        const double* uu = work.uu.data();
        if (work.absorb || !work.kept) {
          cross_rows(U, U, w, from, to, n_rows, true, work.uu.data(), work.avx);
        } else {
          uu = work.uu0[d0 + j].data();
        }
        add_run_block(work.ug.data(), w, r, false, work.absorb, out.ux, out.xu_d.memptr());
        add_run_block(work.vv.data(), w, r, true, work.absorb, out.q, nullptr);
        add_run_block(uu, w, r, true, work.absorb, out.uu, nullptr);
      }
    }
  }
}

// Phi, Phi_A and the G_w of a design whose intercepts are not absorbed.
void small_sample_terms(const WhitenedDesign& design, const RunTable& runs, const arma::mat& W,
                        DirectionWork& work, SmallSample& out) {
  const int k = design.k;
  out.G.clear();
  out.ok = design.ok;
  if (!out.ok) return;
  // A over the rows kept, which are all of them wherever the correction applies.
  const arma::mat A = arma::symmatu(arma::mat(const_cast<double*>(design.A.data()), k, k, false, true));
  out.ok = A.is_finite() && arma::inv_sympd(out.Phi, A);
  if (!out.ok) return;
  arma::mat acc(k, k, arma::fill::zeros);
  if (corrects(design, W)) {
    work.use(W, design.model.p, runs);
    direction_products(design, runs, work);
    for (std::size_t d = 0; d < work.dirs.size(); ++d) {
      const DirectionProducts& dp = work.products[d];
      const arma::mat Pw = dp.ux.xx + dp.ux.xx.t();  // U'Xw + Xw'U
      acc += dp.q.xx - 2.0 * Pw * out.Phi * Pw + dp.uu.xx;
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
    clamp_correction(out.Phi, acc, out.PhiA);
  }
  out.ok = out.PhiA.is_finite();
}

// The per-coefficient correction of a fit: delta[a] added to the plug-in variance of coefficient a
// (unit sigma2, the design's scaled units), cv2[a] the squared coefficient of variation of the
// corrected variance due to the model (NA delta where it could not be formed).
void dense_correction(const SmallSample& ss, int k, double* delta, double* cv2) {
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
}

// ---- The correction with absorbed run intercepts ----
//
// The full design is [X, D] (D the run indicators), k + n_runs columns; every k x k-sized matrix of
// the correction is formed without anything of that size. Work in the basis X' = [X - D Pi, D] of
// the absorbed design (Pi = design.proj): its whitened columns are M Xw and dw, orthogonal, so the
// inverse cross-product matrix is block diagonal, Phi' = diag(S^-1, 1/dd) with S = (M Xw)'(M Xw).
// Every matrix F'G of two T x (k + n_runs) matrices whose run columns live on their own runs is an
// "arrow": a k x k block, a k x n_runs block, and a diagonal over the runs. P_w Phi' P_w is an arrow
// plus the rank-k term R_w S^-1 R_w' (R_w the first k columns of P_w), and so the correction
//   C' = Phi' acc Phi',  acc = sum_w Q_w + U_w'U_w - 2 P_w Phi' P_w,
// needs only k x k, k x n_runs and n_runs-long pieces. Back in the basis of the full design the
// covariance is T C' T' with T = [I 0; -Pi I], whose diagonal on run r is
//   c_rr - 2 Pi_r . C'_{X, r} + Pi_r C'_XX Pi_r'.

// The diagonal of T M T' on the run r (see above), from M's blocks.
double run_diagonal(const arma::mat& xx, const arma::mat& xd, double drr, const double* pi, int r) {
  const int k = xx.n_rows;
  double cross = 0.0, quad = 0.0;
  for (int a = 0; a < k; ++a) {
    cross = cross + pi[a] * xd(a, r);
    double v = 0.0;
    for (int b = 0; b < k; ++b) v = v + xx(a, b) * pi[b];
    quad = quad + pi[a] * v;
  }
  return drr - 2.0 * cross + quad;
}

// Whether the arrow N less sum_w R_w (2 S^-1) R_w' (R_w = [Rx_w; Rd_w]) is positive definite, from
// the matrix itself.
bool dense_definite(const Arrow& N, const std::vector<arma::mat>& Rx, const std::vector<arma::mat>& Rd,
                    const arma::mat& Sinv) {
  const arma::uword k = N.xx.n_rows, n = k + N.dd.n_elem;
  arma::mat M(n, n, arma::fill::zeros);
  M.submat(0, 0, k - 1, k - 1) = N.xx;
  if (n > k) {
    M.submat(0, k, k - 1, n - 1) = N.xd;
    M.submat(k, 0, n - 1, k - 1) = N.xd.t();
    M.submat(k, k, n - 1, n - 1).diag() = N.dd;
  }
  for (std::size_t i = 0; i < Rx.size(); ++i) {
    const arma::mat R = arma::join_cols(Rx[i], Rd[i]);
    M -= 2.0 * (R * Sinv * R.t());
  }
  M = 0.5 * (M + M.t());
  arma::mat RM;
  return M.is_finite() && arma::chol(RM, M);
}

// Whether A' + acc is positive definite, A' = diag(S, dd): acc is the arrow N minus sum_w R_w (2
// S^-1) R_w'. N must be (its run diagonal positive and its Schur complement on X positive
// definite), and then I - B' N^-1 B must be, B = [R_w C] over w with C C' = 2 S^-1: a matrix of
// the low-rank part's size, which keeps a design with many runs cheap. Where the design has fewer
// columns than that (few runs, a model of high order), the matrix itself is factored instead.
bool corrected_definite(const Arrow& N, const std::vector<arma::mat>& Rx, const std::vector<arma::mat>& Rd,
                        const arma::mat& Sinv) {
  if (!N.dd.is_finite() || arma::any(N.dd <= 0.0)) return false;
  if (N.xx.n_rows == 0) return true;  // only run intercepts: no low-rank part either
  if (N.xx.n_rows + N.dd.n_elem <= Rx.size() * N.xx.n_rows) return dense_definite(N, Rx, Rd, Sinv);
  const arma::mat NxdN = N.xd.each_row() / N.dd.t();
  arma::mat schur = N.xx - NxdN * N.xd.t();
  schur = 0.5 * (schur + schur.t());
  arma::mat Rs;
  if (!schur.is_finite() || !arma::chol(Rs, schur)) return false;
  if (Rx.empty()) return true;
  arma::mat C;
  if (!arma::chol(C, 2.0 * Sinv, "lower")) return false;
  const int k = N.xx.n_rows, w = static_cast<int>(Rx.size());
  // Every direction's block side by side: one solve and one product for all of them.
  arma::mat Bx(k, w * k), Bd(N.dd.n_elem, w * k);
  for (int i = 0; i < w; ++i) {
    Bx.cols(i * k, i * k + k - 1) = Rx[i] * C;
    Bd.cols(i * k, i * k + k - 1) = Rd[i] * C;
  }
  // N^-1 B: y_x = schur^-1 (b_x - N_xd (b_d / n_d)), y_d = (b_d - N_xd' y_x) / n_d. Rs is a
  // Cholesky factor that was found, so its diagonal is positive: no condition estimate.
  const arma::mat Yx = arma::solve(arma::trimatu(Rs), arma::solve(arma::trimatl(Rs.t()), Bx - NxdN * Bd, arma::solve_opts::fast),
                                   arma::solve_opts::fast);
  arma::mat Yd = Bd - N.xd.t() * Yx;
  Yd.each_col() /= N.dd;
  arma::mat K = -(Bx.t() * Yx + Bd.t() * Yd);
  K.diag() += 1.0;
  K = 0.5 * (K + K.t());
  arma::mat RK;
  return K.is_finite() && arma::chol(RK, K);
}

// The covariances of one model's coefficients that fits and tests need (unit sigma2, the design's
// scaled units), in the basis of the fit. With absorbed run intercepts that is the basis X' above,
// where each of them is an arrow and the correction an arrow less a low-rank term; without, it is
// the design's own, and each is its k x k block (no run part). phi is the plug-in covariance; the
// corrected one is phi + corr - 2 sum_w F_w Sinv F_w' (F_w = [Fx_w; Fd_w]), or phia_full, held in
// the full design's basis with phi_full next to it, where it had to be clamped (and always without
// absorbed intercepts, where the two bases are one). G holds the G_w.
struct ModelCovariance {
  Arrow phi{0, 0}, corr{0, 0};
  arma::mat Sinv;
  std::vector<arma::mat> Fx, Fd;
  std::vector<Arrow> G;
  arma::mat phi_full, phia_full;
  bool ok = false;

  // Empty, for k columns and n_runs absorbed intercepts, not ok.
  void reset(int k, int n_runs) {
    ok = false;
    phi = Arrow(k, n_runs);
    corr = Arrow(k, n_runs);
    Fx.clear();
    Fd.clear();
    G.clear();
    phi_full.reset();
    phia_full.reset();
  }
};

// The covariances of a design whose intercepts are not absorbed, from its correction.
void dense_covariance(const SmallSample& ss, int k, ModelCovariance& out) {
  out.reset(k, 0);
  if (!ss.ok) return;
  out.ok = true;
  out.phi.xx = ss.Phi;
  out.phia_full = ss.PhiA;
  for (const arma::mat& G : ss.G) {
    out.G.emplace_back(k, 0);
    out.G.back().xx = G;
  }
}

// The covariances of an absorbed design (see above), whose run r's intercept has the value
// values[r] in the full design; out.ok says whether they could be formed.
void absorbed_covariance(const WhitenedDesign& design, const RunTable& runs, const arma::mat& W,
                         const double* values, DirectionWork& w, ModelCovariance& out) {
  const int k = design.k, n_runs = static_cast<int>(runs.size()), kt = design.k_total();
  const vodnel::FilterModel& m = design.model;
  out.reset(k, n_runs);
  if (!design.ok) return;
  // S and dd over the rows kept, which are all of them wherever the correction applies.
  const arma::mat S = arma::symmatu(arma::mat(const_cast<double*>(design.A.data()), k, k, false, true));
  out.Sinv.set_size(k, k);
  if (k > 0 && (!S.is_finite() || !arma::inv_sympd(out.Sinv, S))) return;
  const arma::mat& Sinv = out.Sinv;
  const arma::vec dd(design.dd);
  const arma::vec delta_d = 1.0 / dd;
  out.phi.xx = Sinv;
  out.phi.dd = delta_d;
  out.ok = true;
  if (!corrects(design, W)) return;
  w.use(W, m.p, runs);
  if (w.dirs.empty()) return;
  direction_products(design, runs, w);
  const arma::mat Pi(const_cast<double*>(design.proj.data()), k, n_runs, false, true);  // column r: Pi_r
  Arrow acc(k, n_runs);
  std::vector<arma::mat> Rx, Rd;   // R_w = P_w's first k columns: its X rows and its run rows
  for (const DirectionProducts& dp : w.products) {
    // P_w = U'Xw + Xw'U.
    Arrow P(k, n_runs);
    P.xx = dp.ux.xx + dp.ux.xx.t();
    P.xd = dp.ux.xd + dp.xu_d;
    P.dd = 2.0 * dp.ux.dd;
    const Arrow& Q = dp.q;
    const Arrow& UU = dp.uu;
    // P Dg P with Dg = diag(0, 1 / dd): an arrow.
    const arma::mat PxdD = P.xd.each_row() % delta_d.t();
    acc.xx += Q.xx + UU.xx - 2.0 * (PxdD * P.xd.t());
    acc.xd += Q.xd + UU.xd - 2.0 * (P.xd.each_row() % (delta_d % P.dd).t());
    acc.dd += Q.dd + UU.dd - 2.0 * (P.dd % P.dd % delta_d);
    Rx.push_back(P.xx);
    Rd.push_back(P.xd.t());
    // G_w = Phi' P_w Phi': xx = S^-1 P_xx S^-1, xd = S^-1 P_xd Dg, dd = P_dd / dd^2.
    out.G.emplace_back(k, n_runs);
    Arrow& G = out.G.back();
    G.xx = Sinv * P.xx * Sinv;
    G.xd = Sinv * PxdD;
    G.dd = P.dd % delta_d % delta_d;
  }
  // C' = Phi' acc Phi', acc = the arrow minus 2 sum_w R_w S^-1 R_w'; with F_w = Phi' R_w (F_x =
  // S^-1 P_xx, F_d = Dg P_dx).
  out.corr.xx = Sinv * acc.xx * Sinv;
  out.corr.xd = Sinv * (acc.xd.each_row() % delta_d.t());
  out.corr.dd = acc.dd % delta_d % delta_d;
  for (std::size_t i = 0; i < Rx.size(); ++i) {
    out.Fx.push_back(Sinv * Rx[i]);
    out.Fd.push_back(Rd[i].each_col() % delta_d);
  }
  Arrow N(k, n_runs);
  N.xx = S + acc.xx;
  N.xd = acc.xd;
  N.dd = dd + acc.dd;
  N.xx = 0.5 * (N.xx + N.xx.t());
  if (corrected_definite(N, Rx, Rd, Sinv)) return;
  // As in the dense correction: keep only what the correction adds, with acc's negative part
  // dropped. That is not the same in every basis, so it is done in the full design's, as the
  // dense correction does it: Phi = T Phi' T', acc = T^-T acc' T^-1. Rare (a very uncertain
  // model), so the full matrices are formed here.
  const int n = kt;
  arma::mat Phi(n, n, arma::fill::zeros), accd(n, n, arma::fill::zeros), T(n, n, arma::fill::eye),
      Tinv(n, n, arma::fill::eye);
  if (k > 0) {
    Phi.submat(0, 0, k - 1, k - 1) = Sinv;
    accd.submat(0, 0, k - 1, k - 1) = acc.xx;
    accd.submat(0, k, k - 1, n - 1) = acc.xd;
    accd.submat(k, 0, n - 1, k - 1) = acc.xd.t();
    T.submat(k, 0, n - 1, k - 1) = -Pi.t();
    Tinv.submat(k, 0, n - 1, k - 1) = Pi.t();
  }
  for (int r = 0; r < n_runs; ++r) {
    Phi(k + r, k + r) = delta_d[r];
    accd(k + r, k + r) = acc.dd[r];
  }
  for (std::size_t i = 0; i < Rx.size(); ++i) {
    arma::mat R(n, k);
    if (k > 0) {
      R.rows(0, k - 1) = Rx[i];
      R.rows(k, n - 1) = Rd[i];
    }
    accd -= 2.0 * (R * Sinv * R.t());
  }
  // Dropping acc's negative part depends on the units of the columns: the full design's run r
  // column is its indicator times values[r], scaled as every column is (s[r]), and the part is
  // dropped in those units, where the dense correction drops it. In them the coefficients are the
  // indicators' divided by s, so Phi = Phi_ind / (s s') and acc = acc_ind (s s').
  arma::vec s(n, arma::fill::ones);
  for (int r = 0; r < n_runs; ++r) s[k + r] = std::ldexp(values[r], -scale_exponent(std::fabs(values[r])));
  const arma::mat ss = s * s.t();
  out.phi_full = T * Phi * T.t();
  const arma::mat PhiX = out.phi_full / ss;
  arma::mat accX = (Tinv.t() * accd * Tinv) % ss;
  accX = 0.5 * (accX + accX.t());
  arma::mat PhiA = PhiX + PhiX * accX * PhiX;
  PhiA = 0.5 * (PhiA + PhiA.t());
  clamp_correction(PhiX, accX, PhiA);
  out.phia_full = PhiA % ss;
}

// delta and cv2 (see dense_correction()) for the k + n_runs coefficients of the full design, X's
// first, from an absorbed design's covariances. False when they cannot be formed.
bool absorbed_correction(const ModelCovariance& cov, const WhitenedDesign& design, double* delta, double* cv2) {
  const int k = design.k, kt = design.k_total(), n_runs = kt - k;
  std::fill(delta, delta + kt, 0.0);
  std::fill(cv2, cv2 + kt, 0.0);
  if (!cov.ok) return false;
  if (cov.G.empty()) return true;  // no direction carries weight: nothing to correct
  const arma::mat& Sinv = cov.Sinv;
  const arma::vec& delta_d = cov.phi.dd;
  const arma::mat Pi(const_cast<double*>(design.proj.data()), k, n_runs, false, true);
  if (!cov.phia_full.is_empty()) {
    for (int a = 0; a < kt; ++a) delta[a] = cov.phia_full(a, a) - cov.phi_full(a, a);
  } else {
    arma::mat Cxx = cov.corr.xx, Cxd = cov.corr.xd;
    arma::vec cdd = cov.corr.dd;
    for (std::size_t i = 0; i < cov.Fx.size(); ++i) {
      const arma::mat& Fx = cov.Fx[i];
      const arma::mat& Fd = cov.Fd[i];
      const arma::mat FxS = Fx * Sinv;
      Cxx -= 2.0 * (FxS * Fx.t());
      Cxd -= 2.0 * (FxS * Fd.t());
      cdd -= 2.0 * arma::sum((Fd * Sinv) % Fd, 1);
    }
    Cxx = 0.5 * (Cxx + Cxx.t());
    for (int a = 0; a < k; ++a) delta[a] = Cxx(a, a);
    for (int r = 0; r < n_runs; ++r) delta[k + r] = run_diagonal(Cxx, Cxd, cdd[r], Pi.colptr(r), r);
  }
  // The coefficients of variation, with Phi's own diagonal in the full basis.
  for (int a = 0; a < kt; ++a) {
    // Phi's diagonal: S^-1 on X; 1 / dd_r + Pi_r' S^-1 Pi_r on run r (Phi' has no X-run block).
    double phi_aa = 0.0;
    if (a < k) {
      phi_aa = Sinv(a, a);
    } else {
      const arma::vec pi(const_cast<double*>(Pi.colptr(a - k)), k, false, true);
      phi_aa = delta_d[a - k] + arma::as_scalar(pi.t() * Sinv * pi);
    }
    const double total = phi_aa + delta[a];
    double g = 0.0;
    for (const Arrow& G : cov.G) {
      const double gd = a < k ? G.xx(a, a) : run_diagonal(G.xx, G.xd, G.dd[a - k], Pi.colptr(a - k), a - k);
      g += gd * gd;
    }
    cv2[a] = g / (total * total);
    if (!std::isfinite(delta[a]) || !std::isfinite(cv2[a])) return false;
  }
  return true;
}

// ---- Contrasts under a model's covariances ----
//
// Contrasts C of the full design's coefficients, m x (k + n_runs) (X's columns, then one per run
// when the intercepts are absorbed), are scaled as the design is. In the basis of a model's
// covariances they are C T = [E, Cd] with E = Cx - Cd Pi' (see above); Cd, the weights of the run
// indicators, is sparse: a contrast of regressors has none, the identity one per row. Everything
// the tests need is then of the size of the contrasts, never of the full design.
struct BasisContrasts {
  arma::mat Cx;     // m x k, X's weights, scaled
  arma::sp_mat Cd;  // m x n_runs, the weights of the run indicators (none without absorbed intercepts)
  arma::mat E;      // m x k, in the basis of the design last given to to_basis()

  // intercepts: each run's intercept value, or nullptr when they are not absorbed.
  BasisContrasts(const Rcpp::NumericMatrix& C, const std::vector<int>& exponent, const double* intercepts, int n_runs)
      : Cx(C.nrow(), exponent.size()) {
    const int m = C.nrow(), k = static_cast<int>(exponent.size());
    for (int a = 0; a < k; ++a) {
      for (int i = 0; i < m; ++i) Cx(i, a) = std::ldexp(C(i, a), -exponent[a]);
    }
    E = Cx;
    if (intercepts == nullptr) {
      Cd.set_size(m, 0);
      return;
    }
    // Run r's column of the full design is its indicator times intercepts[r].
    std::vector<arma::uword> at;
    std::vector<double> val;
    for (int r = 0; r < n_runs; ++r) {
      for (int i = 0; i < m; ++i) {
        const double v = C(i, k + r);
        if (v == 0.0) continue;
        at.push_back(i);
        at.push_back(r);
        val.push_back(v / intercepts[r]);
      }
    }
    if (val.empty()) {
      Cd.set_size(m, n_runs);
      return;
    }
    const arma::umat locations(at.data(), 2, val.size(), false, true);
    Cd = arma::sp_mat(locations, arma::vec(val), m, n_runs);
  }

  void to_basis(const WhitenedDesign& design) {
    if (Cd.n_cols == 0) return;
    const arma::mat Pi(const_cast<double*>(design.proj.data()), design.k, Cd.n_cols, false, true);
    E = Cx - arma::mat(Cd * Pi.t());
  }

  // C itself, m x (k + n_runs), for a covariance held in the full design's basis.
  arma::mat full() const { return Cd.n_cols ? arma::mat(arma::join_rows(Cx, arma::mat(Cd))) : Cx; }
};

// F V F': the m x m matrix, or with `diag` only its diagonal (m x 1).
arma::mat dense_form(const arma::mat& F, const arma::mat& V, bool diag) {
  const arma::mat FV = F * V;
  return diag ? arma::mat(arma::sum(FV % F, 1)) : arma::mat(FV * F.t());
}

// out += Cd diag(dd) Cd', over the pairs of nonzero weights of every run in turn: nothing of size
// m x n_runs, and for the identity, one term per row.
void add_run_form(const arma::sp_mat& Cd, const arma::vec& dd, double* out, arma::uword m) {
  Cd.sync();
  for (arma::uword r = 0; r < Cd.n_cols; ++r) {
    for (arma::uword x = Cd.col_ptrs[r]; x < Cd.col_ptrs[r + 1]; ++x) {
      const double vx = Cd.values[x] * dd[r];
      for (arma::uword y = Cd.col_ptrs[r]; y < Cd.col_ptrs[r + 1]; ++y) {
        out[Cd.row_indices[x] + Cd.row_indices[y] * m] += vx * Cd.values[y];
      }
    }
  }
}

// out += the diagonal of Cd diag(dd) Cd': each nonzero weight's square times its run's value.
void add_run_form_diagonal(const arma::sp_mat& Cd, const arma::vec& dd, double* out) {
  Cd.sync();
  for (arma::uword r = 0; r < Cd.n_cols; ++r) {
    for (arma::uword x = Cd.col_ptrs[r]; x < Cd.col_ptrs[r + 1]; ++x) {
      out[Cd.row_indices[x]] += Cd.values[x] * dd[r] * Cd.values[x];
    }
  }
}

// [E, Cd] M [E, Cd]' = E (M_xx E' + M_xd Cd') + (Cd M_xd') E' + Cd diag(M_dd) Cd' for an arrow M: the
// first two terms as left * right (m x 2k, 2k x m), appended to those given, so that one product
// forms all of them.
void append_arrow_factors(const Arrow& M, const BasisContrasts& c, arma::mat& left, arma::mat& right) {
  const arma::mat& E = c.E;
  arma::mat Y = M.xx * E.t();
  if (c.Cd.n_cols == 0) {
    left = arma::join_rows(left, E);
    right = arma::join_cols(right, Y);
    return;
  }
  Y += arma::mat(M.xd * c.Cd.t());
  left = arma::join_rows(left, E, arma::mat(c.Cd * M.xd.t()));
  right = arma::join_cols(right, Y, E.t());
}

// [E, Cd] M [E, Cd]' for an arrow M, whole or its diagonal.
arma::mat arrow_form(const Arrow& M, const BasisContrasts& c, bool diag) {
  const arma::mat& E = c.E;
  const arma::uword m = E.n_rows;
  if (!diag) {
    arma::mat left(m, 0), right(0, m);
    append_arrow_factors(M, c, left, right);
    arma::mat out = left * right;
    add_run_form(c.Cd, M.dd, out.memptr(), m);
    return out;
  }
  arma::mat out = dense_form(E, M.xx, true);
  // Over the nonzero weights only: a contrast of one row per time point stays cheap.
  for (arma::sp_mat::const_iterator it = c.Cd.begin(); it != c.Cd.end(); ++it) {
    const arma::uword i = it.row(), r = it.col();
    const double v = *it;
    out(i, 0) += 2.0 * v * arma::dot(E.row(i), M.xd.col(r)) + v * v * M.dd[r];
  }
  return out;
}

// The contrasts' form of the corrected covariance (see ModelCovariance), whole or its diagonal.
arma::mat corrected_form(const ModelCovariance& cov, const BasisContrasts& c, bool diag) {
  if (!cov.phia_full.is_empty()) return dense_form(c.full(), cov.phia_full, diag);
  Arrow A = cov.phi;
  A.xx += cov.corr.xx;
  A.xd += cov.corr.xd;
  A.dd += cov.corr.dd;
  const arma::uword m = c.E.n_rows;
  if (diag) {
    arma::mat out = arrow_form(A, c, true);
    for (std::size_t i = 0; i < cov.Fx.size(); ++i) {
      const arma::mat H = c.E * cov.Fx[i] + arma::mat(c.Cd * cov.Fd[i]);
      out -= 2.0 * dense_form(H, cov.Sinv, true);
    }
    return out;
  }
  // One product for the arrow and the low-rank terms: [left, -2 H_w S^-1] [right; H_w'].
  arma::mat left(m, 0), right(0, m);
  append_arrow_factors(A, c, left, right);
  for (std::size_t i = 0; i < cov.Fx.size(); ++i) {
    const arma::mat H = c.E * cov.Fx[i] + arma::mat(c.Cd * cov.Fd[i]);
    left = arma::join_rows(left, -2.0 * (H * cov.Sinv));
    right = arma::join_cols(right, H.t());
  }
  arma::mat out = left * right;
  add_run_form(c.Cd, A.dd, out.memptr(), m);
  return out;
}

// Per-column results of a pass, in the caller's units except the lag sums (see the top of the file).
// Worker threads write through the raw pointers, taken once here: each column's results are its own
// slots, so no two threads ever write the same value.
struct PassResults {
  Rcpp::NumericMatrix coefficients, std_errors, lag_sums, t_df;
  Rcpp::NumericVector sigma, log2_scale, resid_share;
  Rcpp::IntegerVector df;
  Rcpp::LogicalVector ok;
  int k, n_lag_rows;
  double *coef_p, *se_p, *lag_p, *tdf_p, *sigma_p, *scale_p, *share_p;
  int *df_p, *ok_p;
  // Left uninitialised: every value is written by the thread that fits its column, so the pages
  // of a wide result are first touched there, in parallel, not zeroed here on one thread first.
  PassResults(int k_, int n, int max_lag, bool corrected)
      : coefficients(Rcpp::no_init(k_, n)), std_errors(Rcpp::no_init(k_, n)),
        lag_sums(Rcpp::no_init(max_lag + 1, n)), t_df(Rcpp::no_init(corrected ? k_ : 0, n)),
        sigma(Rcpp::no_init(n)), log2_scale(Rcpp::no_init(n)), resid_share(Rcpp::no_init(n)),
        df(Rcpp::no_init(n)), ok(Rcpp::no_init(n)), k(k_), n_lag_rows(max_lag + 1),
        coef_p(coefficients.begin()), se_p(std_errors.begin()), lag_p(lag_sums.begin()),
        tdf_p(t_df.begin()), sigma_p(sigma.begin()), scale_p(log2_scale.begin()),
        share_p(resid_share.begin()), df_p(df.begin()), ok_p(ok.begin()) {}

  void fail(int j) {  // singular, no degrees of freedom, or non-finite: the whole column is NA
    const std::size_t jk = static_cast<std::size_t>(j) * k;
    std::fill(coef_p + jk, coef_p + jk + k, NA_REAL);
    std::fill(se_p + jk, se_p + jk + k, NA_REAL);
    if (t_df.nrow()) std::fill(tdf_p + jk, tdf_p + jk + k, NA_REAL);
    double* lj = lag_p + static_cast<std::size_t>(j) * n_lag_rows;
    std::fill(lj, lj + n_lag_rows, NA_REAL);
    sigma_p[j] = NA_REAL;
    share_p[j] = NA_REAL;
    df_p[j] = NA_INTEGER;
    ok_p[j] = false;
  }

  Rcpp::List list() const {
    return Rcpp::List::create(
        Rcpp::Named("coefficients") = coefficients, Rcpp::Named("std_errors") = std_errors,
        Rcpp::Named("sigma") = sigma, Rcpp::Named("df") = df, Rcpp::Named("lag_sums") = lag_sums,
        Rcpp::Named("log2_scale") = log2_scale, Rcpp::Named("resid_share") = resid_share,
        Rcpp::Named("ok") = ok, Rcpp::Named("t_df") = t_df);
  }
};

// What a pass fits: the design and the columns' models, and how.
struct PassSetup {
  const Rcpp::NumericMatrix& Y;
  const double* y;  // Y's values, read in place
  int first_col;
  const Rcpp::NumericMatrix& X;
  const ModelTable& models;
  const RunTable& runs;
  int max_lag;
  const double* centre;  // X's coefficients of the constant, or nullptr
  bool shares;
  const Rcpp::NumericMatrix* coef_cov;
  const Rcpp::NumericMatrix* kr_phi;
  const double* intercepts;  // absorbed run intercepts: each run's value, or nullptr
  const int* coef_index;     // the column of coef_cov of every column fitted (1-based), or nullptr: its own
};

// Columns centred run by run: y[t] -= the mean of its run (a sequential sum over the run's rows);
// mu[r] receives the mean. Returns the sum of squares of the centred column.
double centre_runs(double* y, const RunTable& runs, double* mu) {
  double q = 0.0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    double s = 0.0;
    for (int t = runs.start[r]; t < runs.end[r]; ++t) s = s + y[t];
    const double m = s / (runs.end[r] - runs.start[r]);
    mu[r] = m;
    for (int t = runs.start[r]; t < runs.end[r]; ++t) {
      y[t] = y[t] - m;
      q = q + y[t] * y[t];
    }
  }
  return q;
}

// One thread's fits: its whitened designs and work memory, sized once per call, so that nothing
// allocates per column.
class ColumnFitter {
 public:
  ColumnFitter(const PassSetup& s, bool active)
      : s_(s), T_(static_cast<std::size_t>(s.Y.nrow())), k_(s.X.ncol()),
        absorb_(s.intercepts != nullptr), n_runs_(static_cast<int>(s.runs.size())),
        kt_(k_ + (absorb_ ? n_runs_ : 0)), n_lags_(std::min(s.max_lag, s.runs.longest() - 1) + 1),
        design_(s.X, s.runs.size(), absorb_), yw_(T_), cvec_(k_), b_(k_), S_(n_lags_),
        lag_buf_(vodnel::run_lag_sums_buffer_size(s.runs.longest(), n_lags_)), delta_(kt_, 0.0),
        cv2_(kt_, 0.0), mu_(absorb_ ? n_runs_ : 0), m_(absorb_ ? n_runs_ : 0), poller_(active) {
    if (s.coef_cov != nullptr) {
      P_ = static_cast<int>(std::lround(std::sqrt(static_cast<double>(s.coef_cov->nrow()))));
      work_.reset(new DirectionWork(s.X, design_.exponent, absorb_, design_.avx));
    }
  }

  void fit(int j, PassResults& out) {
    const PassSetup& s = s_;
    const RunTable& runs = s.runs;
    const vodnel::FilterModel m = s.models.model(j);
    const int burn = s.models.burn(j);
    const bool rebuilt = design_.use(runs, m, burn, s.models.exact_first(), &poller_);
    if (s.coef_cov != nullptr && rebuilt) correction(j, m);
    poller_.add(static_cast<double>(T_) * (k_ + m.p + m.q + n_lags_ + 4));
    const double* y = s.y + static_cast<std::size_t>(s.first_col + j) * T_;
    const bool centred = s.centre != nullptr;
    ScaledColumn sc = scaled_copy(y, T_, centred, s.shares && !absorb_, yw_.data());
    if (absorb_) sc.sum_of_squares = centre_runs(yw_.data(), runs, mu_.data());
    const int e = sc.exponent;
    const double c = sc.centre;
    out.scale_p[j] = e;
    if (!design_.ok) {
      out.fail(j);
      return;
    }
    vodnel::whiten_columns(yw_.data(), T_, 1, runs, design_.model, false, nullptr);
    const std::vector<int>& first = design_.first;
    if (absorb_) {
      // The whitened intercepts' part of y, removed run by run as from the design.
      const double* dw = design_.dw.data();
      for (int r = 0; r < n_runs_; ++r) {
        double v = 0.0;
        for (int t = first[r]; t < runs.end[r]; ++t) v = v + dw[t] * yw_[t];
        m_[r] = v / design_.dd[r];
        for (int t = first[r]; t < runs.end[r]; ++t) yw_[t] = yw_[t] - dw[t] * m_[r];
      }
    }
    design_.cross(yw_.data(), runs, cvec_.data());
    design_.fac.solve(cvec_.data(), b_.data());
    // Residuals over the kept rows, formed explicitly (yw'yw - b'c would cancel when the fit is
    // nearly exact); each row's chain runs through the design columns in order, in place of yw.
    for (int a = 0; a < k_; ++a) {
      const double ba = b_[a];
      const double* x = design_.column(a);
      for (int r = 0; r < n_runs_; ++r) subtract_scaled(yw_.data(), x, ba, first[r], runs.end[r]);
    }
    const double ee = kept_sum_of_squares(yw_.data(), runs, first);
    const int dfj = design_.n_kept - kt_;
    const double sigma2 = ee / dfj;
    bool good = std::isfinite(sigma2);
    const bool corrected = s.coef_cov != nullptr;
    // Back to the caller's units: y = (y'' + c) 2^e, X[, a] = X''[, a] 2^e[a], and the constant is
    // sum_a X[, a] centre[a].
    double* cj = out.coef_p + static_cast<std::size_t>(j) * kt_;
    double* sej = out.se_p + static_cast<std::size_t>(j) * kt_;
    double* tj = corrected ? out.tdf_p + static_cast<std::size_t>(j) * kt_ : nullptr;
    for (int a = 0; a < k_; ++a) {
      const int ea = design_.exponent[a];
      const double shift = centred ? c * s.centre[a] : 0.0;
      cj[a] = std::ldexp(std::ldexp(b_[a], -ea) + shift, e);
      sej[a] = std::ldexp(std::sqrt((design_.fac.ainv_diag[a] + (corrected ? delta_[a] : 0.0)) * sigma2), e - ea);
      good = good && std::isfinite(b_[a]) && std::isfinite(sej[a]);
    }
    if (absorb_) {
      // Run r's intercept (value v_r on its rows): y's mean over the run, plus the whitened
      // intercept's share m_r of the centred data, less what the other columns take of it.
      for (int r = 0; r < n_runs_; ++r) {
        const double* pr = design_.proj.data() + static_cast<std::size_t>(r) * k_;
        double v = m_[r];
        for (int a = 0; a < k_; ++a) v = v - pr[a] * b_[a];
        const double vr = s.intercepts[r];
        const double var = design_.run_var[r] + (corrected ? delta_[k_ + r] : 0.0);
        cj[k_ + r] = std::ldexp(v + mu_[r], e) / vr;
        sej[k_ + r] = std::ldexp(std::sqrt(var * sigma2), e) / std::fabs(vr);
        good = good && std::isfinite(cj[k_ + r]) && std::isfinite(sej[k_ + r]);
      }
    }
    // Satterthwaite: the corrected variance's squared coefficient of variation is 2 / df from
    // sigma2 plus cv2 from the noise model; df = 2 / that.
    if (corrected) {
      for (int a = 0; a < kt_; ++a) tj[a] = 2.0 / (2.0 / dfj + cv2_[a]);
    }
    if (!good) {
      out.fail(j);
      return;
    }
    out.sigma_p[j] = std::ldexp(std::sqrt(sigma2), e);
    out.df_p[j] = dfj;
    out.share_p[j] = s.shares ? std::sqrt(ee / sc.sum_of_squares) : NA_REAL;
    out.ok_p[j] = true;
    double* lj = out.lag_p + static_cast<std::size_t>(j) * (s.max_lag + 1);
    // Rows beyond n_lags are 0: no pairs there.
    std::fill(lj, lj + s.max_lag + 1, 0.0);
    vodnel::run_lag_sums(yw_.data(), runs, burn, n_lags_, lj, S_.data(), lag_buf_.data());
  }

 private:
  // The small-sample correction of model j's fits (delta_, cv2_). For a model with an MA part it is
  // worked out on its autoregressive form, column j of kr_phi, whose whitening is the model's own
  // but for the start of each run, and added to the model's plug-in covariance.
  void correction(int j, const vodnel::FilterModel& m) {
    const PassSetup& s = s_;
    std::fill(delta_.begin(), delta_.end(), 0.0);
    std::fill(cv2_.begin(), cv2_.end(), 0.0);
    const bool ma = m.q > 0;
    const int order = ma ? (s.kr_phi != nullptr ? s.kr_phi->nrow() : 0) : m.p;
    const arma::mat W = model_coef_cov(*s.coef_cov, P_, order, s.coef_index != nullptr ? s.coef_index[j] - 1 : j);
    const WhitenedDesign* d = &design_;
    if (ma && W.n_elem) {
      if (!surrogate_) surrogate_.reset(new WhitenedDesign(s.X, s.runs.size(), absorb_));
      const vodnel::FilterModel ar = vodnel::filter_model(
          s.kr_phi->begin() + static_cast<std::size_t>(j) * order, order, nullptr, 0, true);
      surrogate_->use(s.runs, ar, 0, true, &poller_);
      d = surrogate_.get();
    }
    if (!(design_.ok && d->ok && W.n_elem)) return;
    if (absorb_) {
      absorbed_covariance(*d, s.runs, W, s.intercepts, *work_, cov_);
      if (!absorbed_correction(cov_, *d, delta_.data(), cv2_.data())) {
        std::fill(delta_.begin(), delta_.end(), NA_REAL);
      }
      poller_.add(static_cast<double>(T_) * k_ * (k_ + 4) * 4);
      return;
    }
    small_sample_terms(*d, s.runs, W, *work_, ss_);
    dense_correction(ss_, k_, delta_.data(), cv2_.data());
    poller_.add(static_cast<double>(T_) * k_ * k_ * (1 + 3 * ss_.G.size()));
  }

  const PassSetup& s_;
  const std::size_t T_;
  const int k_;
  const bool absorb_;
  const int n_runs_, kt_, n_lags_;
  int P_ = 0;
  WhitenedDesign design_;
  std::unique_ptr<WhitenedDesign> surrogate_;  // the autoregressive form of an ARMA model
  std::unique_ptr<DirectionWork> work_;
  SmallSample ss_;
  ModelCovariance cov_;
  std::vector<double> yw_, cvec_, b_, S_, lag_buf_, delta_, cv2_, mu_, m_;
  vodnel::InterruptPoller poller_;
};

// Columns per block of a pass: a block is a few milliseconds of work, and the blocks of a chunk
// spread over the threads.
constexpr int kPassBlock = 32;

// Fits the n_cols columns of Y from first_col on, column j under models.model(j): the column scaled
// (and centred when `centre` holds the design's coefficients of the constant; run by run when the
// run intercepts are absorbed), whitened, regressed on the whitened design over the kept rows, its
// residuals formed explicitly and their within-run lag sums taken; with `shares`, also the share of
// the column's norm left in the residuals.
// With `coef_cov` (the covariance of each model's AR coefficients, see gls_pass_cpp), the standard
// errors carry the small-sample correction and t_df holds each coefficient's degrees of freedom.
// With `intercepts`, one per run, the run intercepts are absorbed (see WhitenedDesign): the results
// have a row for each column of X and then one for each run.
// The columns are spread over `threads` threads in blocks; every column is fitted by one thread,
// from the same state whichever it is, so the results do not depend on the number of threads.
Rcpp::List fit_columns(const PassSetup& s, int n_cols, int threads) {
  const int k = s.X.ncol() + (s.intercepts != nullptr ? static_cast<int>(s.runs.size()) : 0);
  const std::size_t T = static_cast<std::size_t>(s.Y.nrow());
  PassResults out(k, n_cols, s.max_lag, s.coef_cov != nullptr);
  // No model can leave a residual degree of freedom: every column is NA, and none of the k x k
  // work arrays is allocated (for a wide design they would be gigabytes).
  if (static_cast<std::int64_t>(T) - k < 1) {
    for (int j = 0; j < n_cols; ++j) {
      out.scale_p[j] = 0.0;  // never scaled (the results are not initialised)
      out.fail(j);
    }
    return out.list();
  }
  const int n_threads = vodnel::block_threads(n_cols, kPassBlock, threads);
  std::vector<std::unique_ptr<ColumnFitter>> fitters;
  for (int i = 0; i < n_threads; ++i) fitters.emplace_back(new ColumnFitter(s, n_threads == 1));
  vodnel::for_blocks(n_cols, kPassBlock, n_threads, [&](int begin, int end, int slot) {
    for (int j = begin; j < end; ++j) fitters[slot]->fit(j, out);
  });
  return out.list();
}

// The absorbed run intercepts of a pass: NULL, or one nonzero finite value per run. Checked last.
// `intercepts` holds the values (a double vector of the caller's, kept alive by the caller).
const double* check_intercepts(bool given, const Rcpp::NumericVector& intercepts, const RunTable& runs,
                               const Rcpp::NumericVector& centre) {
  if (!given) return nullptr;
  if (static_cast<std::size_t>(intercepts.size()) != runs.size()) {
    Rcpp::stop("intercepts must be NULL or have one value per run");
  }
  for (const double v : intercepts) {
    if (!std::isfinite(v) || v == 0.0) Rcpp::stop("intercepts must be finite and nonzero");
  }
  if (centre.size() != 0) Rcpp::stop("centre must be empty when intercepts are absorbed");
  return intercepts.begin();
}

}  // namespace

// The run whose intercept each column of X is (1-based), or 0: a run's intercept is constant and
// nonzero on that run and zero on every other. A column that varies within a run is passed over at
// the first row that shows it, so a design is read about once. Checks: run_starts. Writes: only its
// result.
// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector run_intercepts_cpp(const Rcpp::NumericMatrix& X, const Rcpp::IntegerVector& run_starts) {
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), X.nrow(), vodnel::kFilterRunStarts);
  const RunTable runs(run_starts.begin(), run_starts.size(), X.nrow());
  const int n_runs = static_cast<int>(runs.size());
  Rcpp::IntegerVector run_of(X.ncol());
  for (int c = 0; c < X.ncol(); ++c) {
    const double* x = X.begin() + static_cast<std::size_t>(c) * X.nrow();
    int found = 0;
    bool ok = true;
    for (int r = 0; r < n_runs && ok; ++r) {
      const double v = x[runs.start[r]];
      for (int t = runs.start[r] + 1; t < runs.end[r] && ok; ++t) ok = x[t] == v;
      if (ok && v != 0.0) {
        ok = found == 0;
        found = r + 1;
      }
    }
    run_of[c] = ok ? found : 0;
  }
  return run_of;
}

// Least squares of every column on Q, an orthonormal basis of the design, with the within-run lag
// sums of the residuals up to max_lag. centre: Q's coefficients of the constant, when the design
// spans it (the columns are then centred first), or empty. resid_share is the norm of the residuals
// over that of the (centred) column: near rounding for a column the design fits exactly.
// intercepts: NULL, or one value per run when the design's run intercepts are absorbed: Q is then
// the basis of the other columns centred within runs, every column of Y is centred within runs, and
// the results have one more row per run, y's run means less Q's part in them (with intercepts of
// 1). The columns are spread over `threads` threads; the results do not depend on their number.
// Checks: first_col and n_cols, nrow(Q), run_starts, max_lag, length(centre), intercepts, in that
// order. Trusts: the data (a non-finite value gives NA for its own column only). Writes: only its
// result.
// [[Rcpp::export(rng = false)]]
Rcpp::List ols_pass_cpp(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                        const Rcpp::NumericMatrix& Q, const Rcpp::IntegerVector& run_starts,
                        int max_lag, const Rcpp::NumericVector& centre,
                        Rcpp::Nullable<Rcpp::NumericVector> intercepts = R_NilValue, int threads = 1) {
  check_columns(Y, first_col, n_cols);
  if (Q.nrow() != Y.nrow()) Rcpp::stop("nrow(Q) must equal nrow(Y)");
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), Y.nrow(), vodnel::kFilterRunStarts);
  check_max_lag(max_lag);
  if (centre.size() != 0 && centre.size() != Q.ncol()) Rcpp::stop("centre must be empty or have ncol(Q) values");
  const RunTable runs(run_starts.begin(), run_starts.size(), Y.nrow());
  const ModelTable white;
  const Rcpp::NumericVector iv = intercepts.isNotNull() ? Rcpp::NumericVector(intercepts.get()) : Rcpp::NumericVector(0);
  const PassSetup setup{Y, Y.begin(), first_col, Q, white, runs, max_lag, centre.size() ? centre.begin() : nullptr,
                        true, nullptr, nullptr, check_intercepts(intercepts.isNotNull(), iv, runs, centre), nullptr};
  return fit_columns(setup, n_cols, threads);
}

// Generalised least squares of every column: column j of Y (from first_col on) and the design X are
// whitened with model j (the first p[j] rows of column j of phi, the first q[j] of theta; with
// exact_first, stationary and invertible models start every run exactly), the first burn[j] rows
// of every run are left out, and the fit gives coefficients, standard errors, sigma, residual degrees of freedom
// and the within-run lag sums of the whitened residuals up to max_lag (resid_share is NA). centre:
// X's coefficients of the constant, or empty. coef_cov, when given: column j (with coef_index, column
// coef_index[j], 1-based, so that models sharing a covariance share its column) holds the covariance of
// model j's AR coefficients (its leading p[j] x p[j] block of a square matrix stored column-major),
// or for a model with an MA part that of the AR weights in column j of kr_phi; the standard errors
// then carry the small-sample correction and t_df the degrees of freedom of every coefficient's t
// test (Satterthwaite). intercepts: NULL, or the value of every run's intercept when they are
// absorbed (X then holds the other columns; the results have a row for each of X's columns, then
// one for each run's intercept, as the fit of the full design gives them). The columns are spread
// over `threads` threads; the results do not depend on their number.
// Checks: first_col and n_cols, nrow(X), the models, coef_cov, kr_phi, coef_index, run_starts,
// max_lag, length(centre), intercepts, in that order. Trusts: the data and coefficients (non-finite
// values give NA for their own column only). Writes: only its result; Y and X are only read.
// [[Rcpp::export(rng = false)]]
Rcpp::List gls_pass_cpp(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                        const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                        const Rcpp::NumericMatrix& theta, const Rcpp::IntegerVector& p,
                        const Rcpp::IntegerVector& q, const Rcpp::IntegerVector& burn,
                        bool exact_first, const Rcpp::IntegerVector& run_starts, int max_lag,
                        const Rcpp::NumericVector& centre,
                        Rcpp::Nullable<Rcpp::NumericMatrix> coef_cov = R_NilValue,
                        Rcpp::Nullable<Rcpp::NumericMatrix> kr_phi = R_NilValue,
                        Rcpp::Nullable<Rcpp::NumericVector> intercepts = R_NilValue,
                        Rcpp::Nullable<Rcpp::IntegerVector> coef_index = R_NilValue, int threads = 1) {
  check_columns(Y, first_col, n_cols);
  if (X.nrow() != Y.nrow()) Rcpp::stop("nrow(X) must equal nrow(Y)");
  check_models(phi, theta, p, q, burn, n_cols);
  const Rcpp::NumericMatrix W = coef_cov.isNotNull() ? Rcpp::NumericMatrix(coef_cov.get()) : Rcpp::NumericMatrix(0, 0);
  const Rcpp::NumericMatrix K = kr_phi.isNotNull() ? Rcpp::NumericMatrix(kr_phi.get()) : Rcpp::NumericMatrix(0, 0);
  const Rcpp::IntegerVector ci = coef_index.isNotNull() ? Rcpp::IntegerVector(coef_index.get()) : Rcpp::IntegerVector(0);
  if (coef_cov.isNotNull()) {
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(W.nrow()))));
    const bool columns_ok = coef_index.isNotNull() ? W.ncol() >= 1 : W.ncol() == n_cols;
    if (side * side != W.nrow() || !columns_ok || side < phi.nrow() || (kr_phi.isNotNull() && side < K.nrow())) {
      Rcpp::stop("coef_cov must hold one square matrix per column, at least as large as the models' orders");
    }
  }
  if (coef_index.isNotNull()) {
    if (!coef_cov.isNotNull()) Rcpp::stop("coef_index needs coef_cov");
    if (ci.size() != n_cols) Rcpp::stop("coef_index must have one value per column fitted");
    for (const int v : ci) {
      if (v < 1 || v > W.ncol()) Rcpp::stop("coef_index must hold column numbers of coef_cov");  // NA is INT_MIN
    }
  }
  if (kr_phi.isNotNull() && K.ncol() != n_cols) Rcpp::stop("kr_phi must have one column per column fitted");
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), Y.nrow(), vodnel::kFilterRunStarts);
  check_max_lag(max_lag);
  if (centre.size() != 0 && centre.size() != X.ncol()) Rcpp::stop("centre must be empty or have ncol(X) values");
  const RunTable runs(run_starts.begin(), run_starts.size(), Y.nrow());
  const ModelTable models(phi, theta, p, q, burn, exact_first);
  const Rcpp::NumericVector iv = intercepts.isNotNull() ? Rcpp::NumericVector(intercepts.get()) : Rcpp::NumericVector(0);
  const PassSetup setup{Y, Y.begin(), first_col, X, models, runs, max_lag, centre.size() ? centre.begin() : nullptr,
                        false, coef_cov.isNotNull() ? &W : nullptr, kr_phi.isNotNull() ? &K : nullptr,
                        check_intercepts(intercepts.isNotNull(), iv, runs, centre),
                        coef_index.isNotNull() ? ci.begin() : nullptr};
  return fit_columns(setup, n_cols, threads);
}

// Within-run lag sums of every column up to max_lag, each run centred on its own mean, with the
// column first scaled by 2^-log2_scale and centred (exact for the scaling; neither changes a ratio of
// lag sums). within_share is the norm of the within-run deviations over that of the centred column:
// near rounding for a column that is constant within every run. The columns are spread over
// `threads` threads; the results do not depend on their number.
// Checks: first_col and n_cols, run_starts, max_lag, in that order. Trusts: the data (NA, NaN and Inf
// give non-finite sums in their own column only). Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::List lag_sum_pass_cpp(const Rcpp::NumericMatrix& Y, int first_col, int n_cols,
                            const Rcpp::IntegerVector& run_starts, int max_lag, int threads = 1) {
  check_columns(Y, first_col, n_cols);
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), Y.nrow(), vodnel::kFilterRunStarts);
  check_max_lag(max_lag);
  const std::size_t T = static_cast<std::size_t>(Y.nrow());
  const RunTable runs(run_starts.begin(), run_starts.size(), Y.nrow());
  const int longest = runs.longest();
  const int n_lags = std::min(max_lag, longest - 1) + 1;
  Rcpp::NumericMatrix S_out(max_lag + 1, n_cols);  // zero-filled: every chain starts from 0.0
  Rcpp::NumericVector log2_scale(n_cols), within_share(n_cols);
  double* S_p = S_out.begin();
  double* scale_p = log2_scale.begin();
  double* share_p = within_share.begin();
  const double* Y_p = Y.begin();
  struct Scratch {
    std::vector<double> y, S, buf;
  };
  const int n_threads = vodnel::block_threads(n_cols, kPassBlock, threads);
  std::vector<Scratch> scratch(n_threads);
  for (Scratch& w : scratch) {
    w.y.resize(T);
    w.S.resize(n_lags);
    w.buf.resize(vodnel::run_lag_sums_buffer_size(longest, n_lags));
  }
  vodnel::for_blocks(n_cols, kPassBlock, n_threads, [&](int begin, int end, int slot) {
    Scratch& w = scratch[slot];
    for (int j = begin; j < end; ++j) {
      const ScaledColumn sc = scaled_copy(Y_p + static_cast<std::size_t>(first_col + j) * T, T, true, true, w.y.data());
      scale_p[j] = sc.exponent;
      double* dst = S_p + static_cast<std::size_t>(j) * (max_lag + 1);
      vodnel::run_lag_sums(w.y.data(), runs, 0, n_lags, dst, w.S.data(), w.buf.data());
      share_p[j] = std::sqrt(dst[0] / sc.sum_of_squares);
    }
  });
  return Rcpp::List::create(Rcpp::Named("lag_sums") = S_out, Rcpp::Named("log2_scale") = log2_scale,
                            Rcpp::Named("within_share") = within_share);
}

// C A_j^{-1} C' for every model j, A_j = Xw'Xw over the rows the model's fit keeps: the contrasts'
// covariance in units of the model's sigma^2, as an (m * m) x n_models matrix of column-major m x m
// blocks (m = nrow(C)); NA where the whitened design is singular or leaves no degree of freedom.
// With `diagonal`, only the variances (the blocks' diagonals), as an m x n_models matrix: one t test
// per row of C (predictions, say) needs no m x m block, which for many rows would be gigabytes.
// intercepts: NULL, or the value of every run's intercept when they are absorbed (see
// gls_pass_cpp): X then holds the design's other columns, and C has a column for each of them,
// then one for each run. The models are spread over `threads` threads; the results do not depend
// on their number.
// Checks: the models, run_starts, C's shape, then intercepts, in that order. Trusts: X, the
// coefficients and C. Writes: only its result; X is only read.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix contrast_gram_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                                      const Rcpp::NumericMatrix& theta,
                                      const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                                      const Rcpp::IntegerVector& burn, bool exact_first,
                                      const Rcpp::IntegerVector& run_starts,
                                      const Rcpp::NumericMatrix& C,
                                      Rcpp::Nullable<Rcpp::NumericVector> intercepts = R_NilValue,
                                      int threads = 1, bool diagonal = false) {
  const int n_time = X.nrow(), k = X.ncol(), n_models = phi.ncol();
  check_models(phi, theta, p, q, burn, n_models);
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n_time, vodnel::kFilterRunStarts);
  const RunTable runs(run_starts.begin(), run_starts.size(), n_time);
  const bool absorb = intercepts.isNotNull();
  const int n_runs = static_cast<int>(runs.size()), kt = k + (absorb ? n_runs : 0);
  const int n_con = check_contrasts(C, kt, absorb);
  const Rcpp::NumericVector iv = absorb ? Rcpp::NumericVector(intercepts.get()) : Rcpp::NumericVector(0);
  const double* values = check_intercepts(absorb, iv, runs, Rcpp::NumericVector(0));

  // Values per model: the whole block, or its diagonal.
  const std::size_t mm = diagonal ? static_cast<std::size_t>(n_con) : static_cast<std::size_t>(n_con) * n_con;
  Rcpp::NumericMatrix out(static_cast<int>(mm), n_models);
  if (n_time - kt < 1) {  // no degree of freedom under any model: nothing k x k is allocated
    std::fill(out.begin(), out.end(), NA_REAL);
    return out;
  }
  const ModelTable models(phi, theta, p, q, burn, exact_first);
  double* out_p = out.begin();
  // Per thread: the whitened design, the contrasts in its basis, L^{-1} D E' (column i: L^{-1} D
  // e_i) and the last model done.
  struct Worker {
    WhitenedDesign design;
    BasisContrasts con;
    std::vector<double> W;
    vodnel::InterruptPoller poller;
    int last = -1;
    Worker(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& C, const double* values, std::size_t n_runs,
           bool absorb, bool active)
        : design(X, n_runs, absorb), con(C, design.exponent, values, static_cast<int>(n_runs)),
          W(static_cast<std::size_t>(X.ncol()) * C.nrow()), poller(active) {}
  };
  const int n_threads = vodnel::block_threads(n_models, kPassBlock, threads);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < n_threads; ++i) {
    workers.emplace_back(new Worker(X, C, values, runs.size(), absorb, n_threads == 1));
  }
  vodnel::for_blocks(n_models, kPassBlock, n_threads, [&](int begin, int end, int slot) {
    Worker& w = *workers[slot];
    WhitenedDesign& design = w.design;
    const GramFactor& fac = design.fac;
    for (int j = begin; j < end; ++j) {
      double* oj = out_p + static_cast<std::size_t>(j) * mm;
      const bool rebuilt = design.use(runs, models.model(j), models.burn(j), exact_first, &w.poller);
      const int last = w.last;
      w.last = j;
      if (!rebuilt) {  // the same design as this thread's last model: the same matrix
        const double* prev = out_p + static_cast<std::size_t>(last) * mm;
        std::copy(prev, prev + mm, oj);
        continue;
      }
      if (!design.ok) {
        std::fill(oj, oj + mm, NA_REAL);
        continue;
      }
      // With the intercepts absorbed the covariance in the absorbed basis is diag(S^-1, 1 / dd),
      // and C A^{-1} C' = E S^-1 E' + Cd diag(1 / dd) Cd'; without, E = C and A = S.
      w.con.to_basis(design);
      const double* E = w.con.E.memptr();
      // E S^{-1} E' = (L^{-1} D E')' (L^{-1} D E'), as S^{-1} = D L^{-T} L^{-1} D.
      for (int i = 0; i < n_con; ++i) {
        double* wi = w.W.data() + static_cast<std::size_t>(i) * k;
        for (int r = 0; r < k; ++r) {  // forward substitution: L w = D e_i
          double v = E[i + static_cast<std::size_t>(r) * n_con] * fac.d[r];
          for (int a = 0; a < r; ++a) v = v - fac.l(r, a) * wi[a];
          wi[r] = v / fac.l(r, r);
        }
      }
      if (diagonal) {
        for (int i = 0; i < n_con; ++i) {
          const double* wi = w.W.data() + static_cast<std::size_t>(i) * k;
          double v = 0.0;
          for (int r = 0; r < k; ++r) v = v + wi[r] * wi[r];
          oj[i] = v;
        }
      } else {
        for (int i2 = 0; i2 < n_con; ++i2) {
          const double* w2 = w.W.data() + static_cast<std::size_t>(i2) * k;
          for (int i1 = 0; i1 <= i2; ++i1) {
            const double* w1 = w.W.data() + static_cast<std::size_t>(i1) * k;
            double v = 0.0;
            for (int r = 0; r < k; ++r) v = v + w1[r] * w2[r];
            oj[i1 + static_cast<std::size_t>(i2) * n_con] = v;  // symmetric by construction
            oj[i2 + static_cast<std::size_t>(i1) * n_con] = v;
          }
        }
      }
      if (absorb) {
        const arma::vec dd(design.dd.data(), n_runs);
        if (diagonal) {
          add_run_form_diagonal(w.con.Cd, 1.0 / dd, oj);
        } else {
          add_run_form(w.con.Cd, 1.0 / dd, oj, n_con);
        }
      }
    }
  });
  return out;
}

// For every AR model j (column j of phi, order p[j], every run started exactly) with the covariance
// of its coefficients in coef_cov (see gls_pass_cpp) and the contrasts C (m x k), the corrected
// covariance of the contrasts and what their tests need, in units of the model's sigma^2. With
// `joint` FALSE, per contrast row c: "var0" = c'Phi c, "var" = c'Phi_A c and "g2" = sum_w
// (c'G_w c)^2 (m x n_models each). With `joint` TRUE: "gram" = C Phi_A C' ((m * m) x n_models,
// column-major blocks) and, with f_terms and Theta = C'(C Phi_A C')^-1 C, "a1" = sum_w tr(Theta
// G_w)^2 and "a2" = sum_w tr(Theta G_w Theta G_w) (0 without f_terms: a covariance matrix alone
// does not need them). NA where the whitened design is singular. intercepts: as for
// contrast_gram_cpp. The models are spread over `threads` threads; the results do not depend on
// their number.
// Checks: the models, coef_cov's shape, run_starts, C's shape, then intercepts, in that order.
// Trusts: X, the coefficients and C. Writes: only its result; X is only read.
// [[Rcpp::export(rng = false)]]
Rcpp::List contrast_small_sample_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                                     const Rcpp::IntegerVector& p, const Rcpp::NumericMatrix& coef_cov,
                                     const Rcpp::IntegerVector& run_starts,
                                     const Rcpp::NumericMatrix& C, bool joint,
                                     Rcpp::Nullable<Rcpp::NumericVector> intercepts = R_NilValue,
                                     bool f_terms = true, int threads = 1) {
  const int n_time = X.nrow(), k = X.ncol(), n_models = phi.ncol(), P = phi.nrow();
  const Rcpp::NumericMatrix no_theta(0, n_models);
  const Rcpp::IntegerVector no_q(n_models), no_burn(n_models);
  check_models(phi, no_theta, p, no_q, no_burn, n_models);
  const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(coef_cov.nrow()))));
  if (side * side != coef_cov.nrow() || side < P || coef_cov.ncol() != n_models) {
    Rcpp::stop("coef_cov must hold one square matrix per model, at least as large as nrow(phi)");
  }
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n_time, vodnel::kFilterRunStarts);
  const RunTable runs(run_starts.begin(), run_starts.size(), n_time);
  const bool absorb = intercepts.isNotNull();
  const int n_runs = static_cast<int>(runs.size()), kt = k + (absorb ? n_runs : 0);
  const int n_con = check_contrasts(C, kt, absorb);
  const Rcpp::NumericVector iv = absorb ? Rcpp::NumericVector(intercepts.get()) : Rcpp::NumericVector(0);
  const double* values = check_intercepts(absorb, iv, runs, Rcpp::NumericVector(0));

  const std::size_t mm = static_cast<std::size_t>(n_con) * n_con;
  Rcpp::NumericMatrix var0(joint ? 0 : n_con, n_models), var(joint ? 0 : n_con, n_models),
      g2(joint ? 0 : n_con, n_models), gram(joint ? static_cast<int>(mm) : 0, n_models);
  Rcpp::NumericVector a1(joint ? n_models : 0), a2(joint ? n_models : 0);
  double *var0_p = var0.begin(), *var_p = var.begin(), *g2_p = g2.begin(), *gram_p = gram.begin(),
         *a1_p = a1.begin(), *a2_p = a2.begin();
  auto fail = [&](int j) {
    if (joint) {
      std::fill(gram_p + j * mm, gram_p + (j + 1) * mm, NA_REAL);
      a1_p[j] = a2_p[j] = NA_REAL;
    } else {
      for (double* M : {var0_p, var_p, g2_p}) std::fill(M + static_cast<std::size_t>(j) * n_con, M + static_cast<std::size_t>(j + 1) * n_con, NA_REAL);
    }
  };
  auto result = [&]() {
    return joint ? Rcpp::List::create(Rcpp::Named("gram") = gram, Rcpp::Named("a1") = a1, Rcpp::Named("a2") = a2)
                 : Rcpp::List::create(Rcpp::Named("var0") = var0, Rcpp::Named("var") = var, Rcpp::Named("g2") = g2);
  };
  if (n_time - kt < 1) {  // no degree of freedom under any model: nothing k x k is allocated
    for (int j = 0; j < n_models; ++j) fail(j);
    return result();
  }
  const ModelTable models(phi, no_theta, p, no_q, no_burn, true);
  const int* p_p = p.begin();
  // Per thread: the whitened design, the work memory of its correction (absorbed or not), the
  // model's covariances and the contrasts in their basis.
  struct Worker {
    WhitenedDesign design;
    DirectionWork work;
    SmallSample ss;
    ModelCovariance cov;
    BasisContrasts con;
    vodnel::InterruptPoller poller;
    Worker(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& C, const double* values, std::size_t n_runs,
           bool absorb, bool active)
        : design(X, n_runs, absorb), work(X, design.exponent, absorb, design.avx),
          con(C, design.exponent, values, static_cast<int>(n_runs)), poller(active) {}
  };
  const int n_threads = vodnel::block_threads(n_models, kPassBlock, threads);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < n_threads; ++i) {
    workers.emplace_back(new Worker(X, C, values, runs.size(), absorb, n_threads == 1));
  }
  vodnel::for_blocks(n_models, kPassBlock, n_threads, [&](int begin, int end, int slot) {
    Worker& w = *workers[slot];
    ModelCovariance& cov = w.cov;
    for (int j = begin; j < end; ++j) {
      w.design.use(runs, models.model(j), 0, true, &w.poller);
      const arma::mat W = model_coef_cov(coef_cov, side, p_p[j], j);
      if (absorb) {
        absorbed_covariance(w.design, runs, W, values, w.work, cov);
        w.poller.add(static_cast<double>(n_time) * k * (k + 4) * 4);
      } else {
        small_sample_terms(w.design, runs, W, w.work, w.ss);
        dense_covariance(w.ss, k, cov);
        w.poller.add(static_cast<double>(n_time) * k * k * (2 + 3 * w.ss.G.size()));
      }
      if (!cov.ok) {
        fail(j);
        continue;
      }
      w.con.to_basis(w.design);
      if (!joint) {
        const arma::mat v0 = arrow_form(cov.phi, w.con, true);
        const arma::mat v = corrected_form(cov, w.con, true);
        arma::mat g(n_con, 1, arma::fill::zeros);
        for (const Arrow& G : cov.G) g += arma::square(arrow_form(G, w.con, true));
        const std::size_t at = static_cast<std::size_t>(j) * n_con;
        std::copy(v0.begin(), v0.end(), var0_p + at);
        std::copy(v.begin(), v.end(), var_p + at);
        std::copy(g.begin(), g.end(), g2_p + at);
        continue;
      }
      arma::mat CPC = corrected_form(cov, w.con, false);
      CPC = 0.5 * (CPC + CPC.t());
      double s1 = 0.0, s2 = 0.0;
      if (f_terms) {
        // tr(Theta G_w) = tr(M_w), tr(Theta G_w Theta G_w) = tr(M_w M_w), M_w = (C Phi_A C')^-1 C G_w C'.
        arma::mat inv;
        if (!arma::inv_sympd(inv, CPC)) {
          fail(j);
          continue;
        }
        for (const Arrow& G : cov.G) {
          const arma::mat M = inv * arrow_form(G, w.con, false);
          const double tr = arma::trace(M);
          s1 += tr * tr;
          s2 += arma::accu(M % M.t());
        }
      }
      std::copy(CPC.begin(), CPC.end(), gram_p + j * mm);
      a1_p[j] = s1;
      a2_p[j] = s2;
    }
  });
  return result();
}
