// ARMA whitening filter: prewhitens a data and a design matrix run by run, in place.
#include <RcppArmadillo.h>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

// Every element's arithmetic must run in the written order so results are
// reproducible bit for bit; a fused multiply-add would round differently.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Prais-Winsten scale of a run's first observation under AR(1): the stationary
// variance of x is sigma2 / (1 - phi^2), so sqrt(1 - phi^2) * x(s) has the
// innovation variance. Without a stationary variance (|phi| >= 1, NaN) it is 1.
double ar1_first_scale(double phi);
double ar1_first_scale(double phi) {
  const double d = 1.0 - phi * phi;
  return (d > 0.0) ? std::sqrt(d) : 1.0;
}

// Lag sums of a column's runs, defined with the other lag-sum kernels in acvf.cpp.
std::size_t run_lag_sums_buffer_size(int longest, int n_lags);
void run_lag_sums(const double* col, const int* starts, int n_runs, int n_time, int skip,
                  int n_lags, double* out, double* S, double* buf);

namespace {

constexpr int kPollEvery = 64;  // columns between interrupt polls: cheap, but not free

// Columns filtered side by side. The MA recursion is a chain of dependent
// multiply-subtracts down each column; with several independent columns in
// flight the chain of one runs while the others compute, and pairs of columns
// share one SIMD instruction. Each column still gets its own operations in its
// own order, so the results do not depend on the grouping.
constexpr int kBlock = 4;
static_assert(kPollEvery % kBlock == 0, "a block of columns must not straddle an interrupt poll");

// Fixed order, fixed text; runs before anything is written.
void check_run_starts(const std::vector<int>& starts, int n_time) {
  if (starts.empty()) Rcpp::stop("run_starts must contain at least one index (0)");
  if (starts[0] != 0) Rcpp::stop("run_starts must be 0-based with first element equal to 0");
  int prev = -1;
  for (const int v : starts) {
    if (v < 0 || v >= n_time) Rcpp::stop("run_starts value out of bounds");
    if (v <= prev) Rcpp::stop("run_starts must be strictly increasing");
    prev = v;
  }
}

// Run k covers rows start[k] <= t < end[k]; the last run ends at this matrix's last row.
struct RunTable {
  std::vector<int> start, end;
  RunTable(const std::vector<int>& starts, int n_time) : start(starts), end(starts.size()) {
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) end[k] = starts[k + 1];
    end.back() = n_time;
  }
};

// Two columns' values at one row. Arithmetic on a pair is element by element
// with IEEE rounding, exactly as on two doubles.
#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
inline Pair pair_of(double a, double b) { return Pair{a, b}; }
inline double lane(const Pair& v, int i) { return v[i]; }
#else
struct Pair {
  double v[2];
};
inline Pair pair_of(double a, double b) { return Pair{{a, b}}; }
inline double lane(const Pair& v, int i) { return v.v[i]; }
inline Pair operator-(const Pair& a, const Pair& b) {
  return pair_of(a.v[0] - b.v[0], a.v[1] - b.v[1]);
}
inline Pair operator*(const Pair& a, const Pair& b) {
  return pair_of(a.v[0] * b.v[0], a.v[1] * b.v[1]);
}
#endif

// Loads, stores and broadcasts for one column (double) or two (Pair).
template <typename V>
struct Lanes;
template <>
struct Lanes<double> {
  static constexpr int width = 1;
  static double splat(double a) { return a; }
  static double load(double* const* col, int t) { return col[0][t]; }
  static void store(double* const* col, int t, double y) { col[0][t] = y; }
};
template <>
struct Lanes<Pair> {
  static constexpr int width = 2;
  static Pair splat(double a) { return pair_of(a, a); }
  static Pair load(double* const* col, int t) { return pair_of(col[0][t], col[1][t]); }
  static void store(double* const* col, int t, const Pair& y) {
    col[0][t] = lane(y, 0);
    col[1][t] = lane(y, 1);
  }
};

// Asks for the cache line holding *p ahead of a write; only a hint.
inline void prefetch_for_write(const double* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

// Calls f(0), f(1), ..., f(N - 1). After inlining every index is a constant,
// so small arrays indexed by it (the histories) can stay in registers; a plain
// loop is not always unrolled at -O2.
template <int N>
struct Unrolled {
  template <typename F>
  static void run(F& f) {
    Unrolled<N - 1>::run(f);
    f(N - 1);
  }
};
template <>
struct Unrolled<0> {
  template <typename F>
  static void run(F&) {}
};

// Filter state of one column (or pair): the last P unfiltered and the last Q
// filtered values of the current run, most recent first, zero before the run start.
template <int P, int Q, typename V>
struct History {
  V x[P > 0 ? P : 1];
  V y[Q > 0 ? Q : 1];
};

// One element, in this order:
//   y = x;  y = y - phi[i] * xhist[i] (i = 0..P-1);  first row of a run: y = y * c;
//   y = y - theta[m] * yhist[m] (m = 0..Q-1).
// The histories are zeroed at a run start and the same operations still run:
// a zero entry still multiplies (0 * Inf is NaN, and -0 - phi * 0 depends on
// the sign of phi), so the first row takes no shortcut.
template <int P, int Q, typename V>
inline V filter_value(History<P, Q, V>& h, const V x, const V* phi, const V* theta, bool scale,
                      const V c) {
  V y = x;
  auto ar_term = [&](int i) { y = y - phi[i] * h.x[i]; };
  Unrolled<P>::run(ar_term);
  if (scale) y = y * c;
  auto ma_term = [&](int m) { y = y - theta[m] * h.y[m]; };
  Unrolled<Q>::run(ma_term);
  // Age both histories by one row, oldest entry first.
  auto age_x = [&](int i) { h.x[P - 1 - i] = h.x[P - 2 - i]; };
  Unrolled<(P > 1 ? P - 1 : 0)>::run(age_x);
  auto age_y = [&](int m) { h.y[Q - 1 - m] = h.y[Q - 2 - m]; };
  Unrolled<(Q > 1 ? Q - 1 : 0)>::run(age_y);
  if (P > 0) h.x[0] = x;  // AR terms look back at unfiltered values
  if (Q > 0) h.y[0] = y;  // MA terms look back at filtered values
  return y;
}

// Whitens the L * Lanes<V>::width columns in `cols` side by side, run by run,
// with compile-time orders. When `ahead` holds as many other columns, their
// rows are fetched into cache along the way: the hardware prefetcher finds a
// new column only after a few misses, and the next block starts at a new column.
template <int P, int Q, typename V, int L>
void whiten_block(double* const* cols, const RunTable& runs, const double* phi_in,
                  const double* theta_in, double c_in, double* const* ahead) {
  constexpr int W = Lanes<V>::width;
  V phi[P > 0 ? P : 1], theta[Q > 0 ? Q : 1];
  for (int i = 0; i < P; ++i) phi[i] = Lanes<V>::splat(phi_in[i]);
  for (int m = 0; m < Q; ++m) theta[m] = Lanes<V>::splat(theta_in[m]);
  const V c = Lanes<V>::splat(c_in);
  const bool scale = (c_in != 1.0);
  double* col[W * L];
  for (int b = 0; b < W * L; ++b) col[b] = cols[b];

  History<P, Q, V> h[L];
  const std::size_t n_runs = runs.start.size();
  for (std::size_t k = 0; k < n_runs; ++k) {
    const int s = runs.start[k], e = runs.end[k];
    auto reset = [&](int l) { h[l] = History<P, Q, V>(); };  // zero state at every run start
    Unrolled<L>::run(reset);
    auto first_row = [&](int l) {
      Lanes<V>::store(col + W * l, s,
                      filter_value(h[l], Lanes<V>::load(col + W * l, s), phi, theta, scale, c));
    };
    Unrolled<L>::run(first_row);
    for (int t = s + 1; t < e; ++t) {
      if (ahead != nullptr && t % 8 == 0) {  // one request per 64-byte line
        for (int b = 0; b < W * L; ++b) prefetch_for_write(ahead[b] + t);
      }
      auto next_row = [&](int l) {
        Lanes<V>::store(col + W * l, t,
                        filter_value(h[l], Lanes<V>::load(col + W * l, t), phi, theta, false, c));
      };
      Unrolled<L>::run(next_row);
    }
  }
}

// Columns in blocks of kBlock (two pairs), then the last few. With `poll` set the
// user may interrupt between columns; a caller whitening small work buffers polls on its own.
template <int P, int Q>
void whiten_fixed(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                  const double* phi, const double* theta, double c, bool poll) {
  double* cols[kBlock];
  double* ahead[kBlock];
  int j = 0;
  for (; j + kBlock <= n_series; j += kBlock) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();  // kBlock divides kPollEvery
    for (int b = 0; b < kBlock; ++b) {
      cols[b] = data + static_cast<std::size_t>(j + b) * n_time;
      ahead[b] = cols[b] + kBlock * n_time;  // the next block, used only if it is whole
    }
    const bool next_whole = (j + 2 * kBlock <= n_series);
    whiten_block<P, Q, Pair, kBlock / 2>(cols, runs, phi, theta, c, next_whole ? ahead : nullptr);
  }
  // The last few: a pair still shares one instruction, and a lone column waits on its own chain.
  for (; j + 2 <= n_series; j += 2) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();  // j is even, as is kPollEvery
    cols[0] = data + static_cast<std::size_t>(j) * n_time;
    cols[1] = cols[0] + n_time;
    whiten_block<P, Q, Pair, 1>(cols, runs, phi, theta, c, nullptr);
  }
  for (; j < n_series; ++j) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    cols[0] = data + static_cast<std::size_t>(j) * n_time;
    whiten_block<P, Q, double, 1>(cols, runs, phi, theta, c, nullptr);
  }
}

// Any order: one column at a time, histories in heap arrays shifted per row.
void whiten_generic(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                    const double* phi, int p, const double* theta, int q, double c, bool poll) {
  std::vector<double> xh(std::max(p, 1)), yh(std::max(q, 1));
  const bool scale = (c != 1.0);
  const std::size_t n_runs = runs.start.size();
  for (int j = 0; j < n_series; ++j) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    double* col = data + static_cast<std::size_t>(j) * n_time;
    for (std::size_t k = 0; k < n_runs; ++k) {
      std::fill(xh.begin(), xh.end(), 0.0);
      std::fill(yh.begin(), yh.end(), 0.0);
      for (int t = runs.start[k]; t < runs.end[k]; ++t) {
        const double x = col[t];
        double y = x;
        for (int i = 0; i < p; ++i) y = y - phi[i] * xh[i];
        if (scale && t == runs.start[k]) y = y * c;
        for (int m = 0; m < q; ++m) y = y - theta[m] * yh[m];
        if (p > 0) {
          std::copy_backward(xh.begin(), xh.end() - 1, xh.end());
          xh[0] = x;
        }
        if (q > 0) {
          std::copy_backward(yh.begin(), yh.end() - 1, yh.end());
          yh[0] = y;
        }
        col[t] = y;
      }
    }
  }
}

using FixedKernel = void (*)(double*, std::size_t, int, const RunTable&, const double*,
                             const double*, double, bool);
// Orders with a compiled kernel: AR up to 8 lags, MA up to 4, any mix.
constexpr int kMaxFixedP = 8, kMaxFixedQ = 4;
constexpr FixedKernel kFixed[kMaxFixedP + 1][kMaxFixedQ + 1] = {
    {nullptr, whiten_fixed<0, 1>, whiten_fixed<0, 2>,
     whiten_fixed<0, 3>, whiten_fixed<0, 4>},
    {whiten_fixed<1, 0>, whiten_fixed<1, 1>, whiten_fixed<1, 2>,
     whiten_fixed<1, 3>, whiten_fixed<1, 4>},
    {whiten_fixed<2, 0>, whiten_fixed<2, 1>, whiten_fixed<2, 2>,
     whiten_fixed<2, 3>, whiten_fixed<2, 4>},
    {whiten_fixed<3, 0>, whiten_fixed<3, 1>, whiten_fixed<3, 2>,
     whiten_fixed<3, 3>, whiten_fixed<3, 4>},
    {whiten_fixed<4, 0>, whiten_fixed<4, 1>, whiten_fixed<4, 2>,
     whiten_fixed<4, 3>, whiten_fixed<4, 4>},
    {whiten_fixed<5, 0>, whiten_fixed<5, 1>, whiten_fixed<5, 2>,
     whiten_fixed<5, 3>, whiten_fixed<5, 4>},
    {whiten_fixed<6, 0>, whiten_fixed<6, 1>, whiten_fixed<6, 2>,
     whiten_fixed<6, 3>, whiten_fixed<6, 4>},
    {whiten_fixed<7, 0>, whiten_fixed<7, 1>, whiten_fixed<7, 2>,
     whiten_fixed<7, 3>, whiten_fixed<7, 4>},
    {whiten_fixed<8, 0>, whiten_fixed<8, 1>, whiten_fixed<8, 2>,
     whiten_fixed<8, 3>, whiten_fixed<8, 4>},
};

// The scale of a run's first row: the exact AR(1) start when asked for and the model is AR(1),
// else 1 (no scaling).
double first_row_scale(bool exact_first, const double* phi, int p, int q) {
  return (exact_first && p == 1 && q == 0) ? ar1_first_scale(phi[0]) : 1.0;
}

// Whitens n_series columns of n_time rows at `data` in place with an ARMA(p, q) model: the
// compiled kernel of that order where there is one, the generic loop otherwise. Both do the same
// operations in the same order, so every caller gets the same bits for the same column.
void whiten_columns(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                    const double* phi, int p, const double* theta, int q, double c, bool poll) {
  if (p == 0 && q == 0) return;
  if (p <= kMaxFixedP && q <= kMaxFixedQ) {
    kFixed[p][q](data, n_time, n_series, runs, phi, theta, c, poll);
  } else {
    whiten_generic(data, n_time, n_series, runs, phi, p, theta, q, c, poll);
  }
}

// Whitens one matrix in place. The caller has validated `starts` against
// M's row count, so the runs are non-empty and cover every row.
void arma_whiten_matrix(Rcpp::NumericMatrix M, const arma::vec& phi, const arma::vec& theta,
                        const std::vector<int>& starts, bool exact_first) {
  const int n_series = M.ncol();
  const int n_time = M.nrow();
  const int p = static_cast<int>(phi.n_elem), q = static_cast<int>(theta.n_elem);
  if (p == 0 && q == 0) return;
  const RunTable runs(starts, n_time);
  const double c = first_row_scale(exact_first, phi.memptr(), p, q);
  double* data = M.begin();  // writes land in the caller's object when it held doubles
  whiten_columns(data, static_cast<std::size_t>(n_time), n_series, runs, phi.memptr(), p,
                 theta.memptr(), q, c, true);
}

// Checks the run starts against both matrices before either is written, so a
// call that fails validation leaves the caller's Y and X as they were.
void arma_whiten_both(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X, const arma::vec& phi,
                      const arma::vec& theta, const Rcpp::IntegerVector& run_starts,
                      bool exact_first) {
  const std::vector<int> starts(run_starts.begin(), run_starts.end());
  if (phi.n_elem == 0 && theta.n_elem == 0) return;  // nothing to filter, nothing to check
  check_run_starts(starts, Y.nrow());
  check_run_starts(starts, X.nrow());
  arma_whiten_matrix(Y, phi, theta, starts, exact_first);
  arma_whiten_matrix(X, phi, theta, starts, exact_first);
}

// ---- Per-column generalised least squares -------------------------------------------------------

// A whitened design is declared singular when a pivot of the Cholesky factorisation of its
// equilibrated cross-product matrix (unit diagonal) falls to this: that column's part not explained
// by the earlier ones has a squared norm below 1e-10 of its own, so its coefficient would be driven
// by rounding. Forming the cross products costs about 1e-16 relative, far below the threshold, and
// real designs sit far above it.
constexpr double kPivotTolerance = 1e-10;

// Column j's model as the GLS routines take them: the first p (q) entries of column j of phi
// (theta), burn rows left out at the start of every run, and the scale of a run's first row.
struct ColumnModel {
  const double* phi;
  int p;
  const double* theta;
  int q;
  int burn;
  double c;
};

ColumnModel column_model(const Rcpp::NumericMatrix& phi, const Rcpp::NumericMatrix& theta,
                         const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                         const Rcpp::IntegerVector& burn, bool exact_first, int j) {
  ColumnModel m;
  m.phi = phi.begin() + static_cast<std::size_t>(j) * phi.nrow();
  m.p = p[j];
  m.theta = theta.begin() + static_cast<std::size_t>(j) * theta.nrow();
  m.q = q[j];
  m.burn = burn[j];
  m.c = first_row_scale(exact_first, m.phi, m.p, m.q);
  return m;
}

// Same coefficients to the bit (so the whitened design is the same), same rows kept.
bool same_model(const ColumnModel& a, const ColumnModel& b) {
  if (a.p != b.p || a.q != b.q || a.burn != b.burn) return false;
  if (std::memcmp(&a.c, &b.c, sizeof(double)) != 0) return false;
  if (a.p > 0 && std::memcmp(a.phi, b.phi, sizeof(double) * a.p) != 0) return false;
  if (a.q > 0 && std::memcmp(a.theta, b.theta, sizeof(double) * a.q) != 0) return false;
  return true;
}

// Checks shared by the GLS routines, in this order: the model orders against the coefficient
// matrices, then the burn-in. The lengths have been checked by the caller.
void check_model_orders(const Rcpp::NumericMatrix& phi, const Rcpp::NumericMatrix& theta,
                        const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                        const Rcpp::IntegerVector& burn) {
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

// The rows a fit keeps: [first[k], end[k]) of every run k, empty where the burn-in covers the
// whole run. Returns how many rows that is.
int kept_rows(const RunTable& runs, int burn, std::vector<int>& first) {
  int n_kept = 0;
  for (std::size_t k = 0; k < runs.start.size(); ++k) {
    const int len = runs.end[k] - runs.start[k];
    first[k] = runs.start[k] + std::min(burn, len);  // min first: start + burn may pass INT_MAX
    n_kept += runs.end[k] - first[k];
  }
  return n_kept;
}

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

#if defined(__GNUC__)
#define VODNEL_FORCE_INLINE inline __attribute__((always_inline))
typedef double vec2 __attribute__((vector_size(16)));
#else
#define VODNEL_FORCE_INLINE inline
typedef double vec2;  // no vector extension: one lane at a time, the same arithmetic
#endif
#if defined(__GNUC__) && defined(__x86_64__)
// R packages are built for SSE2; the four-lane sweep is compiled for AVX on its own and chosen at
// run time when the CPU has it (AVX brings no FMA, so the roundings are those of SSE2).
#define VODNEL_AVX_GRAM 1
typedef double vec4 __attribute__((vector_size(32)));
#endif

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
  for (std::size_t r = 0; r < runs.start.size(); ++r) {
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
  for (std::size_t r = 0; r < runs.start.size(); ++r) {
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
#ifdef VODNEL_AVX_GRAM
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

// Whether this CPU runs the four-lane sweeps; asked once per call.
bool use_avx() {
#ifdef VODNEL_AVX_GRAM
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

void gram_upper(const double* Z, std::size_t kp, int k, const RunTable& runs, const int* first,
                double* A, bool avx) {
#ifdef VODNEL_AVX_GRAM
  if (avx) return gram_upper4(Z, kp, k, runs, first, A);
#endif
  (void)avx;
  gram_upper2(Z, kp, k, runs, first, A);
}

void cross_kept(const double* Z, std::size_t kp, int k, const double* y, const RunTable& runs,
                const int* first, double* out, bool avx) {
#ifdef VODNEL_AVX_GRAM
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
  bool factor(const double* A) {
    for (int a = 0; a < k; ++a) {
      const double g = A[a + static_cast<std::size_t>(a) * k];
      if (!(g > 0.0) || !std::isfinite(g)) return false;
      d[a] = 1.0 / std::sqrt(g);
    }
    for (int c = 0; c < k; ++c) {  // Cholesky by columns, L[r + c * k] for r >= c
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

// Copies the n_cols columns of src (n_time rows each) into the work buffer and whitens them there
// with model m; the caller's matrix is only read.
void copy_and_whiten(const double* src, double* work, std::size_t n_time, int n_cols,
                     const RunTable& runs, const ColumnModel& m) {
  std::copy(src, src + n_time * static_cast<std::size_t>(n_cols), work);
  whiten_columns(work, n_time, n_cols, runs, m.phi, m.p, m.theta, m.q, m.c, false);
}

// The whitened design of one model and what a fit needs from it, in work memory sized once per
// call: xw (column-major, as the filter leaves it), Z (its kept rows, row-major and padded), the
// upper triangle of A = Xw'Xw over the kept rows, and A's factorisation.
struct WhitenedDesign {
  std::size_t n_time, kp;
  int k;
  bool avx;
  std::vector<double> xw, Z, A;
  std::vector<int> first;
  GramFactor fac;
  int n_kept = 0;
  bool ok = false;  // A non-singular and at least one residual degree of freedom

  WhitenedDesign(int n_time_, int k_, std::size_t n_runs)
      : n_time(static_cast<std::size_t>(n_time_)), kp(padded_width(k_)), k(k_), avx(use_avx()),
        xw(n_time * static_cast<std::size_t>(k_)), Z(n_time * kp, 0.0),  // padding stays 0
        A(static_cast<std::size_t>(k_) * k_), first(n_runs), fac(k_) {}

  const double* column(int a) const { return xw.data() + static_cast<std::size_t>(a) * n_time; }

  // Whitens X with model m, forms A over the kept rows and factors it.
  void build(const Rcpp::NumericMatrix& X, const RunTable& runs, const ColumnModel& m) {
    copy_and_whiten(X.begin(), xw.data(), n_time, k, runs, m);
    n_kept = kept_rows(runs, m.burn, first);
    ok = false;
    if (n_kept - k < 1) return;
    for (std::size_t r = 0; r < runs.start.size(); ++r) {
      for (int t = first[r]; t < runs.end[r]; ++t) {
        double* row = Z.data() + static_cast<std::size_t>(t) * kp;
        for (int a = 0; a < k; ++a) row[a] = column(a)[t];
      }
    }
    gram_upper(Z.data(), kp, k, runs, first.data(), A.data(), avx);
    ok = fac.factor(A.data());
  }

  // out[b] = Xw[, b]' y over the kept rows.
  void cross(const double* y, const RunTable& runs, double* out) const {
    cross_kept(Z.data(), kp, k, y, runs, first.data(), out, avx);
  }
};

}  // namespace

// Checks: run_starts against Y, then X. Trusts: phi, theta, data (non-finite
// values flow through). Writes: Y and X in place (the caller's objects when they
// held doubles), columns in order; an interrupt leaves a whitened prefix.
// [[Rcpp::export]]
Rcpp::List arma_whiten_inplace(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X,
                               const arma::vec& phi, const arma::vec& theta,
                               Rcpp::IntegerVector run_starts, bool exact_first,
                               bool reserved_flag) {
  (void)reserved_flag;  // accepted for the interface; changes nothing
  arma_whiten_both(Y, X, phi, theta, run_starts, exact_first);
  return Rcpp::List::create(Rcpp::Named("Y") = Y, Rcpp::Named("X") = X);
}

// Checks, trusts and writes as arma_whiten_inplace; returns nothing, so the
// writes are visible only through double matrices the caller holds.
// [[Rcpp::export]]
void arma_whiten_void(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X, const arma::vec& phi,
                      const arma::vec& theta, Rcpp::IntegerVector run_starts,
                      bool exact_first, bool reserved_flag) {
  (void)reserved_flag;
  arma_whiten_both(Y, X, phi, theta, run_starts, exact_first);
}

// Checks: nrow(X), first_col, the number of models against the columns of Y after first_col,
// the lengths of theta, p, q and burn against ncol(phi), the orders, burn, run_starts, max_lag,
// in that order. Trusts: the data and coefficients (non-finite values give NA for their own
// column only). Writes: only its result; Y and X are only read. Fits the ncol(phi) columns of Y
// from first_col (0-based) on, so a chunk of a matrix needs no copy of its own.
// [[Rcpp::export]]
Rcpp::List gls_columns_cpp(const Rcpp::NumericMatrix& Y, const Rcpp::NumericMatrix& X,
                           const Rcpp::NumericMatrix& phi, const Rcpp::NumericMatrix& theta,
                           const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                           const Rcpp::IntegerVector& burn, const Rcpp::IntegerVector& run_starts,
                           bool exact_first, int max_lag, int first_col = 0) {
  const int n_time = Y.nrow(), n_series = phi.ncol(), k = X.ncol();
  if (X.nrow() != n_time) Rcpp::stop("nrow(X) must equal nrow(Y)");
  if (first_col < 0 || first_col > Y.ncol()) Rcpp::stop("first_col must be between 0 and ncol(Y)");
  if (n_series > Y.ncol() - first_col) Rcpp::stop("ncol(phi) must not exceed ncol(Y) - first_col");
  if (theta.ncol() != n_series) Rcpp::stop("ncol(theta) must equal ncol(phi)");
  if (p.size() != n_series) Rcpp::stop("length(p) must equal ncol(phi)");
  if (q.size() != n_series) Rcpp::stop("length(q) must equal ncol(phi)");
  if (burn.size() != n_series) Rcpp::stop("length(burn) must equal ncol(phi)");
  check_model_orders(phi, theta, p, q, burn);
  const std::vector<int> starts(run_starts.begin(), run_starts.end());
  check_run_starts(starts, n_time);
  if (max_lag < 0) Rcpp::stop("max_lag must be >= 0");
  // The lag sums have max_lag + 1 rows, and INT_MAX + 1 does not fit that count.
  if (max_lag == INT_MAX) Rcpp::stop("max_lag must be < .Machine$integer.max");

  const RunTable runs(starts, n_time);
  const int n_runs = static_cast<int>(starts.size());
  int longest = 0;
  for (int r = 0; r < n_runs; ++r) longest = std::max(longest, runs.end[r] - runs.start[r]);
  const int n_lags = std::min(max_lag, longest - 1) + 1;  // longer lags have no pairs anywhere
  const std::size_t T = static_cast<std::size_t>(n_time);
  const std::size_t n_rows_lag = static_cast<std::size_t>(max_lag) + 1;

  Rcpp::NumericMatrix coef(k, n_series), se(k, n_series), lag_sums(max_lag + 1, n_series);
  Rcpp::NumericVector sigma(n_series);
  Rcpp::IntegerVector df(n_series);
  Rcpp::LogicalVector ok(n_series);

  // Work memory for the whole call: the whitened design, and the whitened y (then its
  // residuals). Nothing below allocates per column.
  WhitenedDesign design(n_time, k, starts.size());
  std::vector<double> yw(T), cvec(k), b(k), S(n_lags);
  std::vector<double> lag_buf(run_lag_sums_buffer_size(longest, n_lags));
  const std::vector<int>& first = design.first;
  const GramFactor& fac = design.fac;

  // Columns that share a model (white noise, or a model pooled before the call) share the
  // whitened design and its factorisation: it is redone only when the model changes.
  ColumnModel current{};
  bool have_design = false;
  for (int j = 0; j < n_series; ++j) {
    if (j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    const ColumnModel m = column_model(phi, theta, p, q, burn, exact_first, j);
    if (!have_design || !same_model(m, current)) {
      design.build(X, runs, m);
      current = m;
      have_design = true;
    }
    const int dfj = design.n_kept - k;
    double* cj = coef.begin() + static_cast<std::size_t>(j) * k;
    double* sej = se.begin() + static_cast<std::size_t>(j) * k;
    double* lj = lag_sums.begin() + static_cast<std::size_t>(j) * n_rows_lag;
    bool good = design.ok;
    if (good) {
      copy_and_whiten(Y.begin() + static_cast<std::size_t>(first_col + j) * T, yw.data(), T, 1, runs,
                      m);
      design.cross(yw.data(), runs, cvec.data());
      fac.solve(cvec.data(), b.data());
      // Residuals over the kept rows, formed explicitly (yw'yw - b'c would cancel when the fit is
      // nearly exact); each row's chain runs through the design columns in order, in place of yw.
      for (int a = 0; a < k; ++a) {
        const double ba = b[a];
        const double* x = design.column(a);
        for (int r = 0; r < n_runs; ++r) subtract_scaled(yw.data(), x, ba, first[r], runs.end[r]);
      }
      double ee = 0.0;
      for (int r = 0; r < n_runs; ++r) {
        for (int t = first[r]; t < runs.end[r]; ++t) ee += yw[t] * yw[t];
      }
      const double sigma2 = ee / dfj;
      good = std::isfinite(sigma2);
      for (int a = 0; a < k; ++a) {
        cj[a] = b[a];
        sej[a] = std::sqrt(fac.ainv_diag[a] * sigma2);
        good = good && std::isfinite(cj[a]) && std::isfinite(sej[a]);
      }
      if (good) {
        sigma[j] = std::sqrt(sigma2);
        df[j] = dfj;
        ok[j] = true;
        run_lag_sums(yw.data(), starts.data(), n_runs, n_time, m.burn, n_lags, lj, S.data(),
                     lag_buf.data());  // rows beyond n_lags keep their 0: no pairs there
      }
    }
    if (!good) {  // singular, no degrees of freedom, or non-finite: the whole column is NA
      std::fill(cj, cj + k, NA_REAL);
      std::fill(sej, sej + k, NA_REAL);
      std::fill(lj, lj + n_rows_lag, NA_REAL);
      sigma[j] = NA_REAL;
      df[j] = NA_INTEGER;
      ok[j] = false;
    }
  }
  return Rcpp::List::create(Rcpp::Named("coefficients") = coef, Rcpp::Named("std_errors") = se,
                            Rcpp::Named("sigma") = sigma, Rcpp::Named("df") = df,
                            Rcpp::Named("lag_sums") = lag_sums, Rcpp::Named("ok") = ok);
}

// Checks: the lengths of theta, p, q and burn against ncol(phi), the orders, burn, run_starts,
// then C's shape, in that order. Trusts: X, the coefficients and C (non-finite values give NA for
// their own model). Writes: only its result; X is only read.
// [[Rcpp::export]]
Rcpp::NumericMatrix gls_gram_cpp(const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& phi,
                                 const Rcpp::NumericMatrix& theta, const Rcpp::IntegerVector& p,
                                 const Rcpp::IntegerVector& q, const Rcpp::IntegerVector& burn,
                                 const Rcpp::IntegerVector& run_starts, bool exact_first,
                                 const Rcpp::NumericMatrix& C) {
  const int n_time = X.nrow(), k = X.ncol(), n_models = phi.ncol();
  if (theta.ncol() != n_models) Rcpp::stop("ncol(theta) must equal ncol(phi)");
  if (p.size() != n_models) Rcpp::stop("length(p) must equal ncol(phi)");
  if (q.size() != n_models) Rcpp::stop("length(q) must equal ncol(phi)");
  if (burn.size() != n_models) Rcpp::stop("length(burn) must equal ncol(phi)");
  check_model_orders(phi, theta, p, q, burn);
  const std::vector<int> starts(run_starts.begin(), run_starts.end());
  check_run_starts(starts, n_time);
  if (C.ncol() != k) Rcpp::stop("ncol(C) must equal ncol(X)");
  const int n_con = C.nrow();
  if (n_con < 1) Rcpp::stop("C must have at least one row");
  // One result column holds nrow(C)^2 values, and a column's length is an int.
  if (n_con > 46340) Rcpp::stop("nrow(C) must be <= 46340");

  const RunTable runs(starts, n_time);
  const std::size_t T = static_cast<std::size_t>(n_time);
  const std::size_t mm = static_cast<std::size_t>(n_con) * n_con;
  Rcpp::NumericMatrix out(static_cast<int>(mm), n_models);

  WhitenedDesign design(n_time, k, starts.size());
  const GramFactor& fac = design.fac;
  std::vector<double> W(static_cast<std::size_t>(k) * n_con);  // column i: L^{-1} D c_i
  const double* cp = C.begin();

  ColumnModel current{};
  bool have_design = false;
  for (int j = 0; j < n_models; ++j) {
    if (j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    const ColumnModel m = column_model(phi, theta, p, q, burn, exact_first, j);
    double* oj = out.begin() + static_cast<std::size_t>(j) * mm;
    if (have_design && same_model(m, current)) {  // the same design: the same matrix
      std::copy(oj - mm, oj, oj);
      continue;
    }
    current = m;
    have_design = true;
    design.build(X, runs, m);
    if (!design.ok) {
      std::fill(oj, oj + mm, NA_REAL);
      continue;
    }
    // C A^{-1} C' = (L^{-1} D C')' (L^{-1} D C'), as A^{-1} = D L^{-T} L^{-1} D.
    for (int i = 0; i < n_con; ++i) {
      double* w = W.data() + static_cast<std::size_t>(i) * k;
      for (int r = 0; r < k; ++r) {  // forward substitution: L w = D c_i
        double v = cp[i + static_cast<std::size_t>(r) * n_con] * fac.d[r];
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
