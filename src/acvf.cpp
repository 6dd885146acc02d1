// Autocovariances, Yule-Walker AR fits and parcel means.
//
// Every sum here is a plain sequential chain from 0.0 in a fixed order, so a result is the same to
// the last bit on every build. The fast paths keep several chains in flight at once (one per lag,
// one per column or run), but never reorder the terms of a chain and never give a chain a term it
// would not have had.
#include <RcppArmadillo.h>  // brings Rcpp; including Rcpp.h first is a compile error
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

// Yule-Walker: a variance at or below this is treated as no variance at all (order > 0 returns
// zeros), and it replaces a prediction error variance that a reflection coefficient of modulus >= 1
// drove to zero or below, so the recursion can go on.
constexpr double kVarianceFloor = 1e-12;
// Yule-Walker: the smallest |v| we divide by; below it the reflection coefficient is taken as 0.
constexpr double kDivisionFloor = 1e-20;

constexpr int kPollEvery = 64;  // columns between interrupt polls: cheap, but not free

// ---- Lag sums -----------------------------------------------------------------------------------
// The lag-k autocovariance sum is one chain: sum over t, in increasing t, of z[t + k] * z[t]. A
// single chain waits for each addition to finish before the next can start, so we sweep the data
// once for a whole block of lags, each lag in its own accumulator (a lane), and the additions of
// different lags overlap. Lanes are packed into vectors; IEEE arithmetic on one lane of a vector is
// exactly the scalar arithmetic, and products are never fused with the additions (pragma above, and
// no FMA in the instruction sets used), so the bits are those of the one-lag-at-a-time loop.

// Time points centred per refill of the deviation buffer: 16 KiB, stays in L1 and bounds the buffer
// for long series.
constexpr std::ptrdiff_t kChunk = 2048;

#if defined(__GNUC__)
// GCC's and clang's vector extensions: SSE2 on x86-64, NEON on arm64, plain code elsewhere.
typedef double vec2 __attribute__((vector_size(16)));
#define VODNEL_FORCE_INLINE inline __attribute__((always_inline))
#else
typedef double vec2;  // no vector extension: one lane at a time, the same arithmetic
#define VODNEL_FORCE_INLINE inline
#endif

#if defined(__GNUC__) && defined(__x86_64__)
// Every x86-64 has SSE2 (2 lanes), most have AVX (4 lanes). R packages are built without -mavx, so
// the 4-lane sweep is compiled for AVX on its own and chosen at run time when the CPU has it. AVX
// brings no FMA, so both sweeps do the same two roundings per term.
#define VODNEL_AVX_SWEEP 1
typedef double vec4 __attribute__((vector_size(32)));
#endif

// Most lanes per sweep: the accumulators, the current value and the loads must fit the 16 vector
// registers, or the accumulators spill to memory. Seven accumulators is what GCC keeps in registers
// with SSE2 (checked in the generated code): 14 lanes, or 28 in AVX's wider vectors.
constexpr int kMaxLanes2 = 14;
#ifdef VODNEL_AVX_SWEEP
constexpr int kMaxLanes4 = 28;
#endif

// Appends to the chains S[k0], ..., S[k0 + kb - 1] (kb <= B) the products z[t + k] * z[t] for t =
// 0, 1, ..., count - 1 in this order, skipping t once t + k reaches avail (z holds avail values).
// The block runs B lanes in vectors of type V; lanes kb .. B-1 only exist because the lane count
// must be a compile-time constant. They are computed on data that is really there and then dropped,
// so no real chain ever gains a term (padding a chain with zeros is not harmless: 0 * Inf is NaN).
template <int B, typename V>
VODNEL_FORCE_INLINE void lag_block_body(const double* z, std::ptrdiff_t count, std::ptrdiff_t avail,
                                        int k0, int kb, double* S) {
  constexpr int W = sizeof(V) / sizeof(double);
  static_assert(B % W == 0, "a block is a whole number of vectors");
  double acc[B];
  for (int b = 0; b < B; ++b) acc[b] = (b < kb) ? S[k0 + b] : 0.0;
  const double* zk = z + k0;
  // Every lane, the spare ones included, has its term while t + k0 + B - 1 < avail.
  const std::ptrdiff_t full = std::max<std::ptrdiff_t>(0, std::min(avail - (k0 + B - 1), count));
  V v[B / W];
  for (int h = 0; h < B / W; ++h) std::memcpy(&v[h], acc + W * h, sizeof(V));
  for (std::ptrdiff_t t = 0; t < full; ++t) {
    const double zt = z[t];
#pragma GCC unroll 16
    for (int h = 0; h < B / W; ++h) {
      V lagged;
      std::memcpy(&lagged, zk + t + W * h, sizeof(V));  // unaligned load of lags k0 + W*h, ...
      v[h] += lagged * zt;
    }
  }
  for (int h = 0; h < B / W; ++h) std::memcpy(acc + W * h, &v[h], sizeof(V));
  // Near the end of the data the longer lags run out of partners one after another.
  const std::ptrdiff_t stop = std::min(count, avail - k0);
  for (std::ptrdiff_t t = full; t < stop; ++t) {
    const double zt = z[t];
    for (int b = 0; b < kb; ++b) {
      if (t + k0 + b < avail) acc[b] += zk[t + b] * zt;
    }
  }
  for (int b = 0; b < kb; ++b) S[k0 + b] = acc[b];
}

template <int B>
void lag_block2(const double* z, std::ptrdiff_t count, std::ptrdiff_t avail, int k0, int kb,
                double* S) {
  lag_block_body<B, vec2>(z, count, avail, k0, kb, S);
}

#ifdef VODNEL_AVX_SWEEP
template <int B>
__attribute__((target("avx"))) void lag_block4(const double* z, std::ptrdiff_t count,
                                               std::ptrdiff_t avail, int k0, int kb, double* S) {
  lag_block_body<B, vec4>(z, count, avail, k0, kb, S);
}
#endif

// Lags per sweep: as few sweeps as the registers allow, lags shared evenly between them so that few
// spare lanes are computed (with 14 lanes: 11 lags take one sweep of 12 lanes, 21 lags two of 12).
int lags_per_sweep(int n_lags, int max_lanes) {
  const int n_sweeps = (n_lags + max_lanes - 1) / max_lanes;
  return (n_lags + n_sweeps - 1) / n_sweeps;
}

// Chains S[0 .. n_lags-1] gain z[t + k] * z[t] for t in [0, count) with t + k < avail, t
// increasing.
void accumulate_lags(const double* z, std::ptrdiff_t count, std::ptrdiff_t avail, int n_lags,
                     double* S) {
#ifdef VODNEL_AVX_SWEEP
  if (__builtin_cpu_supports("avx")) {
    const int per_sweep = lags_per_sweep(n_lags, kMaxLanes4);
    for (int k0 = 0; k0 < n_lags; k0 += per_sweep) {
      const int kb = std::min(per_sweep, n_lags - k0);
      switch ((per_sweep + 3) / 4) {  // the fewest 4-lane vectors that hold the sweep
        case 1: lag_block4<4>(z, count, avail, k0, kb, S); break;
        case 2: lag_block4<8>(z, count, avail, k0, kb, S); break;
        case 3: lag_block4<12>(z, count, avail, k0, kb, S); break;
        case 4: lag_block4<16>(z, count, avail, k0, kb, S); break;
        case 5: lag_block4<20>(z, count, avail, k0, kb, S); break;
        case 6: lag_block4<24>(z, count, avail, k0, kb, S); break;
        default: lag_block4<kMaxLanes4>(z, count, avail, k0, kb, S); break;
      }
    }
    return;
  }
#endif
  const int per_sweep = lags_per_sweep(n_lags, kMaxLanes2);
  for (int k0 = 0; k0 < n_lags; k0 += per_sweep) {
    const int kb = std::min(per_sweep, n_lags - k0);
    switch ((per_sweep + 1) / 2) {  // the fewest 2-lane vectors that hold the sweep
      case 1: lag_block2<2>(z, count, avail, k0, kb, S); break;
      case 2: lag_block2<4>(z, count, avail, k0, kb, S); break;
      case 3: lag_block2<6>(z, count, avail, k0, kb, S); break;
      case 4: lag_block2<8>(z, count, avail, k0, kb, S); break;
      case 5: lag_block2<10>(z, count, avail, k0, kb, S); break;
      case 6: lag_block2<12>(z, count, avail, k0, kb, S); break;
      default: lag_block2<kMaxLanes2>(z, count, avail, k0, kb, S); break;
    }
  }
}

// Chains S[0 .. n_lags-1] (n_lags <= len) gain (y[t + k] - mu) * (y[t] - mu) for t = 0 .. len-1-k
// in order. The deviations are formed chunk by chunk in buf (deviation_buffer_size doubles); each
// chunk also holds the n_lags - 1 values its last time points pair with. A deviation is the same
// double whichever chunk forms it.
void centred_lag_sums(const double* y, std::ptrdiff_t len, double mu, int n_lags, double* S,
                      double* buf) {
  constexpr int W = sizeof(vec2) / sizeof(double);
  for (std::ptrdiff_t t0 = 0; t0 < len; t0 += kChunk) {
    const std::ptrdiff_t count = std::min(kChunk, len - t0);
    const std::ptrdiff_t avail = std::min(count + n_lags - 1, len - t0);
    const double* src = y + t0;
    std::ptrdiff_t i = 0;
    for (; i + W <= avail; i += W) {
      vec2 d;
      std::memcpy(&d, src + i, sizeof d);
      d -= mu;
      std::memcpy(buf + i, &d, sizeof d);
    }
    for (; i < avail; ++i) buf[i] = src[i] - mu;
    accumulate_lags(buf, count, avail, n_lags, S);
  }
}

std::size_t deviation_buffer_size(std::ptrdiff_t len, int n_lags) {
  return static_cast<std::size_t>(std::min<std::ptrdiff_t>(len, kChunk + n_lags - 1));
}

// ---- Means --------------------------------------------------------------------------------------
// Series whose sums are taken side by side: each sum is still one chain, but four independent
// chains overlap their additions where a single chain waits for each one.
constexpr int kSumGroup = 4;

// out[i] = x[i][0] + x[i][1] + ... + x[i][len[i] - 1], one sequential chain from 0.0 per series,
// for g <= kSumGroup series.
void side_by_side_sums(const double* const* x, const std::ptrdiff_t* len, int g, double* out) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::ptrdiff_t common = 0;
  if (g == kSumGroup) {
    common = *std::min_element(len, len + g);
    const double *x0 = x[0], *x1 = x[1], *x2 = x[2], *x3 = x[3];
    for (std::ptrdiff_t t = 0; t < common; ++t) {
      s0 += x0[t];
      s1 += x1[t];
      s2 += x2[t];
      s3 += x3[t];
    }
  }
  const double s[kSumGroup] = {s0, s1, s2, s3};
  for (int i = 0; i < g; ++i) {  // each chain goes on where the shared loop left it
    double si = s[i];
    for (std::ptrdiff_t t = common; t < len[i]; ++t) si += x[i][t];
    out[i] = si;
  }
}

// dst[t] = dst[t] + src[t] for t = 0 .. n-1: every element its own chain, two at a time.
void add_into(double* dst, const double* src, std::ptrdiff_t n) {
  constexpr int W = sizeof(vec2) / sizeof(double);
  std::ptrdiff_t t = 0;
  for (; t + W <= n; t += W) {
    vec2 a, b;
    std::memcpy(&a, dst + t, sizeof a);
    std::memcpy(&b, src + t, sizeof b);
    a = a + b;
    std::memcpy(dst + t, &a, sizeof a);
  }
  for (; t < n; ++t) dst[t] = dst[t] + src[t];
}

// ---- Checks -------------------------------------------------------------------------------------

// The run starts of a segmented series, checked in one pass in index order (the first element that
// fails either test decides the message), then the start at 0.
void check_segment_starts(const Rcpp::IntegerVector& run_starts, int n) {
  const int* s = run_starts.begin();
  const R_xlen_t n_runs = run_starts.size();
  for (R_xlen_t i = 0; i < n_runs; ++i) {
    if (s[i] < 0 || s[i] >= n) Rcpp::stop("run_starts out of bounds");  // NA is INT_MIN: lands here
    if (i > 0 && s[i - 1] >= s[i]) Rcpp::stop("run_starts must be strictly increasing");
  }
  if (n_runs == 0 || s[0] != 0) Rcpp::stop("run_starts must start at 0");
}

}  // namespace

// ---- Per-column lag sums, shared with the GLS fit ------------------------------------------------
// These two have external linkage: the prewhitened fit in whiten.cpp forms the lag sums of its
// residuals with exactly this arithmetic, so its diagnostics match column_lag_sums_cpp to the bit.

// Doubles of work memory run_lag_sums needs for runs of at most `longest` rows.
std::size_t run_lag_sums_buffer_size(int longest, int n_lags);
std::size_t run_lag_sums_buffer_size(int longest, int n_lags) {
  return longest > 0 ? deviation_buffer_size(longest, std::min(n_lags, longest)) : 0;
}

// out[l] (l < n_lags, chains the caller started) gains, run by run in order, the lag-l sum of the
// rows [start + skip, end) of each run, centred on their own mean; a run with no such rows, and a
// lag with no pairs in a run, adds nothing. Within a run every lag is a fresh chain, as in
// segmented_acvf_cpp, so a column gives that routine's sums to the bit. S holds n_lags doubles of
// scratch, buf run_lag_sums_buffer_size() doubles.
void run_lag_sums(const double* col, const int* starts, int n_runs, int n_time, int skip,
                  int n_lags, double* out, double* S, double* buf);
void run_lag_sums(const double* col, const int* starts, int n_runs, int n_time, int skip,
                  int n_lags, double* out, double* S, double* buf) {
  for (int k = 0; k < n_runs; ++k) {
    const int end = (k + 1 < n_runs) ? starts[k + 1] : n_time;
    const int run_len = end - starts[k];
    if (skip >= run_len) continue;  // compared before adding: start + skip could pass INT_MAX
    const int first = starts[k] + skip;
    const int len = end - first;
    const double* x = col + first;
    double mu = 0.0;
    for (int t = 0; t < len; ++t) mu += x[t];
    mu /= len;
    const int nl = std::min(n_lags, len);  // lags 0 .. len-1 have pairs in this run
    std::fill(S, S + nl, 0.0);
    centred_lag_sums(x, len, mu, nl, S, buf);
    for (int l = 0; l < nl; ++l) out[l] = out[l] + S[l];
  }
}

// Checks: p, then gamma's length. Trusts: gamma's values (NaN/Inf flow). Writes: only its result.
// [[Rcpp::export]]
Rcpp::List yw_from_acvf_cpp(const Rcpp::NumericVector& gamma, int p) {
  if (p < 0) Rcpp::stop("p must be >= 0");
  if (static_cast<R_xlen_t>(gamma.size()) < static_cast<R_xlen_t>(p) + 1) {
    Rcpp::stop("gamma must have length >= p+1");
  }
  const double* g = gamma.begin();

  // Order 0: the variance is the innovation variance, whatever it is.
  if (p == 0) {
    return Rcpp::List::create(Rcpp::Named("phi") = Rcpp::NumericVector(0),
                              Rcpp::Named("sigma2") = Rcpp::NumericVector::create(g[0]));
  }

  double v = g[0];
  // No usable variance: the white-noise model, reported with variance 0 rather than as an error.
  if (!R_finite(v) || v <= kVarianceFloor) {
    return Rcpp::List::create(Rcpp::Named("phi") = Rcpp::NumericVector(p),
                              Rcpp::Named("sigma2") = Rcpp::NumericVector::create(0.0));
  }

  // Durbin-Levinson: a[0 .. k-1] holds the order-k coefficients after step k.
  std::vector<double> a(p, 0.0), scratch(p, 0.0);
  for (int k = 1; k <= p; ++k) {
    double acc = g[k];
    for (int m = 0; m <= k - 2; ++m) acc = acc - g[k - 1 - m] * a[m];
    // A NaN v fails the comparison too and gives kappa = 0.
    const double kappa = (std::fabs(v) > kDivisionFloor) ? acc / v : 0.0;
    for (int m = 0; m <= k - 2; ++m) scratch[m] = a[m] - a[k - 2 - m] * kappa;
    scratch[k - 1] = kappa;
    std::copy(scratch.begin(), scratch.begin() + k, a.begin());
    v = (1.0 - kappa * kappa) * v;
    // |kappa| >= 1 leaves no positive variance; floor it and carry on (a NaN v is not <= 0, stays
    // NaN).
    if (v <= 0.0) v = kVarianceFloor;
  }
  return Rcpp::List::create(Rcpp::Named("phi") = Rcpp::NumericVector(a.begin(), a.end()),
                            Rcpp::Named("sigma2") = Rcpp::NumericVector::create(v));
}

// Checks: max_lag. Trusts: x (NA/NaN/Inf flow through). Writes: only its result.
// [[Rcpp::export]]
Rcpp::NumericVector run_avg_acvf_cpp(const Rcpp::NumericMatrix& x, int max_lag) {
  const int n = x.nrow(), m = x.ncol();
  if (max_lag < 0) Rcpp::stop("max_lag must be >= 0");
  if (n == 0 || m == 0) {
    // max_lag + 1 entries: INT_MAX + 1 does not fit the count a result length is held in.
    if (max_lag == INT_MAX) Rcpp::stop("max_lag must be < .Machine$integer.max");
    return Rcpp::NumericVector(max_lag + 1);
  }
  const int L = std::min(max_lag, n - 1);
  const int n_lags = L + 1;
  Rcpp::NumericVector r(n_lags);

  // One chain per lag runs through the columns in order. A column is read from memory once, for its
  // mean, and then swept for all lags from cache.
  std::vector<double> S(n_lags, 0.0);
  std::vector<double> buf(deviation_buffer_size(n, n_lags));
  const double* base = x.begin();
  for (int j0 = 0; j0 < m; j0 += kSumGroup) {
    const int g = std::min(kSumGroup, m - j0);
    const double* col[kSumGroup];
    std::ptrdiff_t len[kSumGroup];
    double mean[kSumGroup];
    for (int i = 0; i < g; ++i) {
      col[i] = base + static_cast<std::ptrdiff_t>(j0 + i) * n;  // (t, j) at t + j * n, in 64 bits
      len[i] = n;
    }
    side_by_side_sums(col, len, g, mean);
    for (int i = 0; i < g; ++i) {
      mean[i] /= n;
      centred_lag_sums(col[i], n, mean[i], n_lags, S.data(), buf.data());
    }
  }

  // Divisor: the number of lag-k pairs over all columns, formed in double (n * m can pass 2^31).
  for (int k = 0; k < n_lags; ++k) {
    r[k] = S[k] / (static_cast<double>(n - k) * static_cast<double>(m));
  }
  return r;
}

// Checks: y, max_lag, run_starts, in that order. Trusts: y's values. Writes: only its result.
// [[Rcpp::export]]
Rcpp::NumericVector segmented_acvf_cpp(const Rcpp::NumericVector& y,
                                       const Rcpp::IntegerVector& run_starts,
                                       int max_lag, bool unbiased, bool demean) {
  const R_xlen_t n_long = y.size();
  if (n_long == 0) Rcpp::stop("y is empty");
  // Run starts are R integers and so is every index we form from them; a longer y cannot be split.
  if (n_long > INT_MAX) Rcpp::stop("y must have length <= .Machine$integer.max");
  const int n = static_cast<int>(n_long);
  if (max_lag < 0) Rcpp::stop("max_lag must be >= 0");
  // The result always has max_lag + 1 entries, and INT_MAX + 1 does not fit that count.
  if (max_lag == INT_MAX) Rcpp::stop("max_lag must be < .Machine$integer.max");
  check_segment_starts(run_starts, n);

  const int* starts = run_starts.begin();
  const R_xlen_t n_runs = run_starts.size();
  auto run_end = [&](R_xlen_t i) { return (i + 1 < n_runs) ? starts[i + 1] : n; };
  int longest = 0;
  for (R_xlen_t i = 0; i < n_runs; ++i) longest = std::max(longest, run_end(i) - starts[i]);
  // Lags at or beyond the longest run have no pairs in any run: they stay 0 and need no count.
  const int lag_cap = std::min(max_lag, longest - 1);

  // R allocates the result before any work array exists, so a failure there leaks nothing.
  Rcpp::NumericVector r(max_lag + 1);
  double* rp = r.begin();
  std::vector<double> c(lag_cap + 1, 0.0), S(lag_cap + 1);
  std::vector<double> buf(demean ? deviation_buffer_size(longest, lag_cap + 1) : 0);
  const double* yp = y.begin();
  double T = 0.0;
  for (R_xlen_t i0 = 0; i0 < n_runs; i0 += kSumGroup) {
    const int g = static_cast<int>(std::min<R_xlen_t>(kSumGroup, n_runs - i0));
    const double* run[kSumGroup];
    std::ptrdiff_t len[kSumGroup];
    double mu[kSumGroup] = {0.0, 0.0, 0.0, 0.0};  // demean false: mu = 0
    for (int i = 0; i < g; ++i) {
      run[i] = yp + starts[i0 + i];
      len[i] = run_end(i0 + i) - starts[i0 + i];
    }
    if (demean) {
      side_by_side_sums(run, len, g, mu);
      for (int i = 0; i < g; ++i) mu[i] /= len[i];
    }
    for (int i = 0; i < g; ++i) {
      const int n_len = static_cast<int>(len[i]);
      T = T + n_len;
      const int n_lags = std::min(max_lag, n_len - 1) + 1;
      std::fill(S.begin(), S.begin() + n_lags, 0.0);  // a fresh chain per run and lag
      if (demean) {
        centred_lag_sums(run[i], n_len, mu[i], n_lags, S.data(), buf.data());
      } else {
        // y - 0.0 is y itself, so the raw values are multiplied as they stand.
        accumulate_lags(run[i], n_len, n_len, n_lags, S.data());
      }
      for (int j = 0; j < n_lags; ++j) {
        rp[j] = rp[j] + S[j];
        c[j] = c[j] + (n_len - j);
      }
    }
  }

  for (int j = 0; j <= max_lag; ++j) {
    double d;
    if (unbiased) {
      d = (j <= lag_cap && c[j] > 0.0) ? c[j] : 1.0;
    } else {
      d = (T > 0.0) ? T : 1.0;
    }
    rp[j] = rp[j] / d;
  }
  return r;
}

// Checks: parcels' length, K, parcel numbers. Trusts: resid's values. Writes: only its result.
// [[Rcpp::export]]
Rcpp::NumericMatrix parcel_means_cpp(const Rcpp::NumericMatrix& resid,
                                     const Rcpp::IntegerVector& parcels, int K,
                                     bool na_rm) {
  const int n_time = resid.nrow(), n_series = resid.ncol();
  if (static_cast<R_xlen_t>(n_series) != parcels.size()) {
    Rcpp::stop("parcels length must equal ncol(resid)");
  }
  const int* id_of = parcels.begin();
  if (K <= 0) {
    if (n_series == 0) Rcpp::stop("invalid K");
    // An NA parcel number is INT_MIN: never the largest unless all are NA.
    K = *std::max_element(id_of, id_of + n_series);
    if (K <= 0) Rcpp::stop("invalid K");
  }

  Rcpp::NumericMatrix out(n_time, K);  // zero-filled; its length T * K is formed in R_xlen_t
  double* res = out.begin();
  const double* x = resid.begin();
  const std::ptrdiff_t T = n_time;

  if (T == 0) {
    // Nothing to sum or divide. The parcel numbers are checked all the same, but no per-parcel counts
    // are made: K of them could be gigabytes of work memory for an empty result.
    for (int i = 0; i < n_series; ++i) {
      if (id_of[i] < 1 || id_of[i] > K) Rcpp::stop("parcel id out of range");
    }
    return out;
  }

  if (!na_rm) {
    std::vector<int> count(K, 0);
    for (int i = 0; i < n_series; ++i) {
      const int id = id_of[i];
      if (id < 1 || id > K) Rcpp::stop("parcel id out of range");
      const double* col = x + static_cast<std::ptrdiff_t>(i) * T;
      double* dst = res + static_cast<std::ptrdiff_t>(id - 1) * T;
      add_into(dst, col, T);
      ++count[id - 1];
    }
    for (int k = 0; k < K; ++k) {
      const double d = count[k] > 0 ? static_cast<double>(count[k]) : 1.0;
      double* dst = res + static_cast<std::ptrdiff_t>(k) * T;
      for (std::ptrdiff_t t = 0; t < T; ++t) dst[t] = dst[t] / d;
    }
  } else {
    std::vector<int> count(static_cast<std::size_t>(T) * static_cast<std::size_t>(K), 0);
    for (int i = 0; i < n_series; ++i) {
      const int id = id_of[i];
      if (id < 1 || id > K) Rcpp::stop("parcel id out of range");
      const double* col = x + static_cast<std::ptrdiff_t>(i) * T;
      double* dst = res + static_cast<std::ptrdiff_t>(id - 1) * T;
      int* cnt = count.data() + static_cast<std::ptrdiff_t>(id - 1) * T;
      for (std::ptrdiff_t t = 0; t < T; ++t) {
        const double v = col[t];
        // Skip exactly NA and NaN (R's NA is a NaN): the same test as R_isnancpp, made inline.
        const bool keep = !std::isnan(v);
        dst[t] = keep ? v + dst[t] : dst[t];
        cnt[t] += keep;
      }
    }
    const std::size_t n_out = static_cast<std::size_t>(T) * static_cast<std::size_t>(K);
    for (std::size_t e = 0; e < n_out; ++e) {
      const double d = count[e] > 0 ? static_cast<double>(count[e]) : 1.0;
      res[e] = res[e] / d;
    }
  }
  return out;
}

// Checks: max_lag, skip, the column range, run_starts, then max_lag's size, in that order. Trusts:
// Y's values (NA/NaN/Inf flow through, within their column). Writes: only its result. Takes the
// n_cols columns of Y from first_col (0-based) on, all the rest when n_cols is negative, so a
// chunk of a matrix needs no copy of its own.
// [[Rcpp::export]]
Rcpp::NumericMatrix column_lag_sums_cpp(const Rcpp::NumericMatrix& Y,
                                        const Rcpp::IntegerVector& run_starts, int max_lag,
                                        int skip, int first_col = 0, int n_cols = -1) {
  const int n_time = Y.nrow();
  if (max_lag < 0) Rcpp::stop("max_lag must be >= 0");
  if (skip < 0) Rcpp::stop("skip must be >= 0");
  if (first_col < 0 || first_col > Y.ncol()) Rcpp::stop("first_col must be between 0 and ncol(Y)");
  if (n_cols > Y.ncol() - first_col) Rcpp::stop("n_cols must not exceed ncol(Y) - first_col");
  const int n_series = n_cols < 0 ? Y.ncol() - first_col : n_cols;
  check_segment_starts(run_starts, n_time);
  // The result has max_lag + 1 rows, and INT_MAX + 1 does not fit that count.
  if (max_lag == INT_MAX) Rcpp::stop("max_lag must be < .Machine$integer.max");

  const int* starts = run_starts.begin();
  const int n_runs = static_cast<int>(run_starts.size());
  int longest = 0;
  for (int k = 0; k < n_runs; ++k) {
    const int end = (k + 1 < n_runs) ? starts[k + 1] : n_time;
    longest = std::max(longest, end - starts[k]);
  }
  // Lags at or beyond the longest run have no pairs anywhere: their rows stay 0 and need no scratch.
  const int n_lags = std::min(max_lag, longest - 1) + 1;

  Rcpp::NumericMatrix out(max_lag + 1, n_series);  // zero-filled: every chain starts from 0.0
  std::vector<double> S(n_lags), buf(run_lag_sums_buffer_size(longest, n_lags));
  const double* base = Y.begin() + static_cast<std::ptrdiff_t>(first_col) * n_time;
  for (int j = 0; j < n_series; ++j) {
    if (j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    const double* col = base + static_cast<std::ptrdiff_t>(j) * n_time;  // 64-bit offset
    double* dst = out.begin() + static_cast<std::ptrdiff_t>(j) * (static_cast<std::ptrdiff_t>(max_lag) + 1);
    run_lag_sums(col, starts, n_runs, n_time, skip, n_lags, dst, S.data(), buf.data());
  }
  return out;
}
