// Autocovariances: the lag-sum kernel that every estimate of serial correlation is built on, the
// Durbin-Levinson recursion, and the routines R calls for them: Yule-Walker fits, run-averaged and
// segmented autocovariances, parcel means, and AR fits of many autocorrelation sequences at once.
//
// Every sum here is a plain sequential chain from 0.0 in a fixed order, so a result is the same to
// the last bit on every build. The fast paths keep several chains in flight at once (one per lag,
// one per column or run), but never reorder the terms of a chain and never give a chain a term it
// would not have had.
#include "vodnel.h"

namespace vodnel {
namespace {

// ---- Lag sums -----------------------------------------------------------------------------------
// The lag-k autocovariance sum is one chain: sum over t, in increasing t, of z[t + k] * z[t]. A
// single chain waits for each addition to finish before the next can start, so we sweep the data
// once for a whole block of lags, each lag in its own accumulator (a lane), and the additions of
// different lags overlap. Lanes are packed into vectors; IEEE arithmetic on one lane of a vector is
// exactly the scalar arithmetic, and products are never fused with the additions (the pragma in
// vodnel.h, and no FMA in the instruction sets used), so the bits are those of the one-lag-at-a-time
// loop.

// Time points centred per refill of the deviation buffer: 16 KiB, stays in L1 and bounds the buffer
// for long series.
constexpr std::ptrdiff_t kChunk = 2048;

// Most lanes per sweep: the accumulators, the current value and the loads must fit the 16 vector
// registers, or the accumulators spill to memory. Seven accumulators is what GCC keeps in registers
// with SSE2 (checked in the generated code): 14 lanes, or 28 in AVX's wider vectors.
constexpr int kMaxLanes2 = 14;
#ifdef VODNEL_AVX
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

#ifdef VODNEL_AVX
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

}  // namespace

void accumulate_lags(const double* z, std::ptrdiff_t count, std::ptrdiff_t avail, int n_lags,
                     double* S) {
#ifdef VODNEL_AVX
  if (use_avx()) {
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
                      double* buf, InterruptPoller* poller) {
  constexpr int W = sizeof(vec2) / sizeof(double);
  for (std::ptrdiff_t t0 = 0; t0 < len; t0 += kChunk) {
    const std::ptrdiff_t count = std::min(kChunk, len - t0);
    if (poller != nullptr) poller->add(static_cast<double>(count) * n_lags);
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


// Read in chunks, so that a long series can be interrupted between them.
void raw_lag_sums(const double* y, std::ptrdiff_t len, int n_lags, double* S,
                  InterruptPoller* poller) {
  for (std::ptrdiff_t t0 = 0; t0 < len; t0 += kChunk) {
    const std::ptrdiff_t count = std::min(kChunk, len - t0);
    if (poller != nullptr) poller->add(static_cast<double>(count) * n_lags);
    accumulate_lags(y + t0, count, len - t0, n_lags, S);
  }
}

std::size_t run_lag_sums_buffer_size(int longest, int n_lags) {
  return longest > 0 ? deviation_buffer_size(longest, std::min(n_lags, longest)) : 0;
}

void run_lag_sums(const double* col, const RunTable& runs, int skip, int n_lags, double* out,
                  double* S, double* buf) {
  for (std::size_t k = 0; k < runs.size(); ++k) {
    const int run_len = runs.end[k] - runs.start[k];
    if (skip >= run_len) continue;  // compared before adding: start + skip could pass INT_MAX
    const int first = runs.start[k] + skip;
    const int len = runs.end[k] - first;
    const double* x = col + first;
    double mu = 0.0;
    for (int t = 0; t < len; ++t) mu += x[t];
    mu /= len;
    const int nl = std::min(n_lags, len);  // lags 0 .. len-1 have pairs in this run
    std::fill(S, S + nl, 0.0);
    centred_lag_sums(x, len, mu, nl, S, buf, nullptr);
    for (int l = 0; l < nl; ++l) out[l] = out[l] + S[l];
  }
}

// ---- Durbin-Levinson ------------------------------------------------------------------------------

double durbin_levinson(const double* gamma, int p, double v0, const LevinsonRule& rule, double* a,
                       double* refl, double* v_order, int* definite_order, InterruptPoller* poller) {
  double v = v0;
  if (v_order != nullptr) v_order[0] = v;
  if (definite_order != nullptr) *definite_order = p;
  for (int k = 1; k <= p; ++k) {
    if (poller != nullptr) poller->add(k);
    // Prediction error of gamma[k] by the order-(k-1) coefficients, lag 1 first.
    double acc;
    if (rule.subtract_sum) {
      double s = 0.0;
      for (int i = 0; i <= k - 2; ++i) s += a[i] * gamma[k - 1 - i];
      acc = gamma[k] - s;
    } else {
      acc = gamma[k];
      for (int i = 0; i <= k - 2; ++i) acc = acc - gamma[k - 1 - i] * a[i];
    }
    // A NaN v fails the comparison and gives kappa = 0.
    double kappa = (std::fabs(v) > rule.min_divisor) ? acc / v : 0.0;
    // |kappa| >= 1 (or NaN) cannot come from a positive definite sequence.
    if (!(std::fabs(kappa) < 1.0) && definite_order != nullptr && *definite_order == p) {
      *definite_order = k - 1;
      if (rule.stop_indefinite) return v;
    }
    if (kappa > rule.max_partial) {
      kappa = rule.max_partial;
    } else if (kappa < -rule.max_partial) {
      kappa = -rule.max_partial;
    }
    // a[i] - a[k-2-i] * kappa for i = 0 .. k-2, updated pairwise in place (the same values as with
    // a copy of the old coefficients).
    for (int i = 0, j = k - 2; i <= j; ++i, --j) {
      const double ai = a[i], aj = a[j];
      a[i] = ai - aj * kappa;
      if (i != j) a[j] = aj - ai * kappa;
    }
    a[k - 1] = kappa;
    if (refl != nullptr) refl[k - 1] = kappa;
    v = (1.0 - kappa * kappa) * v;
    if (v < rule.floor_below) v = rule.variance_floor;  // a NaN v is never below: it stays NaN
    if (v_order != nullptr) v_order[k] = v;
  }
  return v;
}

}  // namespace vodnel

namespace {

// Yule-Walker as documented: a variance at or below kVarianceFloor is no variance at all (order > 0
// returns zeros); a reflection coefficient of modulus >= 1 drives the variance to zero or below,
// where it is replaced by the floor so the recursion can go on; below 1e-20 no division is made.
constexpr double kVarianceFloor = 1e-12;
constexpr vodnel::LevinsonRule kYuleWalkerRule{
    HUGE_VAL, 1e-20, std::numeric_limits<double>::denorm_min(),  // below the least positive: <= 0
    kVarianceFloor, false, false};

// The noise models' rule: reflection coefficients are kept inside +-0.999, so that autocorrelations
// that are not positive definite (bias-corrected estimates can be) still give a stationary model
// with a positive innovation variance; nothing else is guarded.
constexpr vodnel::LevinsonRule kNoiseModelRule{0.999, 0.0, -HUGE_VAL, 0.0, false, false};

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


}  // namespace

// Checks: p, then gamma's length. Trusts: gamma's values (NaN/Inf flow). Writes: only its result.
// [[Rcpp::export(rng = false)]]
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
  // No usable variance: the white-noise model, reported with variance 0 rather than as an error.
  if (!R_finite(g[0]) || g[0] <= kVarianceFloor) {
    return Rcpp::List::create(Rcpp::Named("phi") = Rcpp::NumericVector(p),
                              Rcpp::Named("sigma2") = Rcpp::NumericVector::create(0.0));
  }
  std::vector<double> a(p);
  vodnel::InterruptPoller poller;
  const double v = vodnel::durbin_levinson(g, p, g[0], kYuleWalkerRule, a.data(), nullptr, nullptr,
                                           nullptr, &poller);
  return Rcpp::List::create(Rcpp::Named("phi") = Rcpp::NumericVector(a.begin(), a.end()),
                            Rcpp::Named("sigma2") = Rcpp::NumericVector::create(v));
}

// Checks: max_lag. Trusts: x (NA/NaN/Inf flow through). Writes: only its result.
// [[Rcpp::export(rng = false)]]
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
  std::vector<double> buf(vodnel::deviation_buffer_size(n, n_lags));
  vodnel::InterruptPoller poller;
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
      vodnel::centred_lag_sums(col[i], n, mean[i], n_lags, S.data(), buf.data(), &poller);
    }
  }

  // Divisor: the number of lag-k pairs over all columns, formed in double (n * m can pass 2^31).
  for (int k = 0; k < n_lags; ++k) {
    r[k] = S[k] / (static_cast<double>(n - k) * static_cast<double>(m));
  }
  return r;
}

// Checks: y, max_lag, run_starts, in that order. Trusts: y's values. Writes: only its result.
// [[Rcpp::export(rng = false)]]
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
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n, vodnel::kSegmentRunStarts);

  const vodnel::RunTable runs(run_starts.begin(), run_starts.size(), n);
  const std::size_t n_runs = runs.size();
  const int longest = runs.longest();
  // Lags at or beyond the longest run have no pairs in any run: they stay 0 and need no count.
  const int lag_cap = std::min(max_lag, longest - 1);

  // R allocates the result before any work array exists, so a failure there leaks nothing.
  Rcpp::NumericVector r(max_lag + 1);
  double* rp = r.begin();
  std::vector<double> c(lag_cap + 1, 0.0), S(lag_cap + 1);
  std::vector<double> buf(demean ? vodnel::deviation_buffer_size(longest, lag_cap + 1) : 0);
  vodnel::InterruptPoller poller;
  const double* yp = y.begin();
  double T = 0.0;
  for (std::size_t i0 = 0; i0 < n_runs; i0 += kSumGroup) {
    const int g = static_cast<int>(std::min<std::size_t>(kSumGroup, n_runs - i0));
    const double* run[kSumGroup];
    std::ptrdiff_t len[kSumGroup];
    double mu[kSumGroup] = {0.0, 0.0, 0.0, 0.0};  // demean false: mu = 0
    for (int i = 0; i < g; ++i) {
      run[i] = yp + runs.start[i0 + i];
      len[i] = runs.end[i0 + i] - runs.start[i0 + i];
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
        vodnel::centred_lag_sums(run[i], n_len, mu[i], n_lags, S.data(), buf.data(), &poller);
      } else {
        vodnel::raw_lag_sums(run[i], n_len, n_lags, S.data(), &poller);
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
// [[Rcpp::export(rng = false)]]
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

  vodnel::InterruptPoller poller;
  if (!na_rm) {
    std::vector<int> count(K, 0);
    for (int i = 0; i < n_series; ++i) {
      poller.add(static_cast<double>(T));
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
      poller.add(static_cast<double>(T));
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

// AR(p) fits of every column of an autocorrelation matrix (row 1 the lag-0 value, 1), under
// kNoiseModelRule. Returns the order-p coefficients (p x n) and
// the innovation variance, as a share of the variance, of every order 0 .. p ((p + 1) x n); a column
// with a non-finite value among its first p + 1 rows gets NA throughout.
// Checks: p, then nrow(rho). Trusts: rho's first row. Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::List levinson_columns_cpp(const Rcpp::NumericMatrix& rho, int p) {
  if (p < 0) Rcpp::stop("p must be >= 0");
  if (rho.nrow() < static_cast<R_xlen_t>(p) + 1) Rcpp::stop("rho must have at least p + 1 rows");
  const int n = rho.ncol();
  const std::size_t n_lag = rho.nrow();
  Rcpp::NumericMatrix phi(p, n), s2(p + 1, n);
  vodnel::InterruptPoller poller;
  for (int j = 0; j < n; ++j) {
    const double* r = rho.begin() + static_cast<std::size_t>(j) * n_lag;
    double* a = phi.begin() + static_cast<std::size_t>(j) * p;
    double* v = s2.begin() + static_cast<std::size_t>(j) * (p + 1);
    if (!std::all_of(r, r + p + 1, [](double x) { return std::isfinite(x); })) {
      std::fill(a, a + p, NA_REAL);
      std::fill(v, v + p + 1, NA_REAL);
      continue;
    }
    vodnel::durbin_levinson(r, p, 1.0, kNoiseModelRule, a, nullptr, v, nullptr, &poller);
  }
  return Rcpp::List::create(Rcpp::Named("phi") = phi, Rcpp::Named("s2") = s2);
}

// The second-order bias of autocorrelations estimated as ratios of lag sums, r_l = c_l / c_0, from n
// samples of a series with autocorrelations r (lags 0 .. L), written to out[0 .. L]:
//   out[l] = (2 / n) (r_l sum_m r_m^2 - sum_m r_m r_{m-l}),  l = 1 .. L (out[0] = 0),
// sums over all integer m with r_{-m} = r_m, taken as zero beyond L. sum_m r_m^2 adds r_0^2
// and then 2 r_m^2 for m = 1 .. L; the cross sum runs over m = l - L .. L in order, from 0.
static void ratio_bias_column(const double* r, int L, double two_n, double* out) {
  out[0] = 0.0;
  double sum_sq = r[0] * r[0];
  for (int m = 1; m <= L; ++m) sum_sq = sum_sq + 2.0 * (r[m] * r[m]);
  for (int l = 1; l <= L; ++l) {
    double cross = 0.0;
    for (int m = l - L; m <= L; ++m) cross = cross + r[std::abs(m)] * r[std::abs(m - l)];
    out[l] = two_n * (r[l] * sum_sq - cross);
  }
}

constexpr int kBiasBlock = 256;  // columns per block: each costs about L^2 multiply-adds

// ratio_bias_column() of every column of rho (lags 0 .. L down the rows, one column per series).
// Checks: nothing. Trusts: rho (NA and NaN flow into their own column). Writes: only its result.
// The columns are spread over `threads` threads; the results do not depend on their number.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix ratio_bias_cpp(const Rcpp::NumericMatrix& rho, double n, int threads = 1) {
  const int n_lag = rho.nrow(), n_series = rho.ncol(), L = n_lag - 1;
  Rcpp::NumericMatrix out(n_lag, n_series);  // zero-filled: lag 0, and every lag when L = 0
  if (L <= 0) return out;
  const double* rho_p = rho.begin();
  double* out_p = out.begin();
  const double two_n = 2.0 / n;
  vodnel::for_blocks(n_series, kBiasBlock, threads, [&](int begin, int end, int) {
    for (int j = begin; j < end; ++j) {
      ratio_bias_column(rho_p + static_cast<std::size_t>(j) * n_lag, L, two_n,
                        out_p + static_cast<std::size_t>(j) * n_lag);
    }
  });
  return out;
}

// Autocorrelations at lags 0 .. L of every series from its within-run lag sums S (lags 0 .. at
// least L down the rows; only the first L + 1 are read, one column per series), in one pass:
//   - the autocovariances: unbias %*% S[0 .. L] with the inverse of the fit's bias matrix, or
//     S[0 .. L] / n_time when `unbias` is empty (the runs are too short for the correction);
//   - divided by the lag-0 value;
//   - less the ratio bias (ratio_bias_column()) of the result clamped to [-1, 1], with n_eff
//     samples.
// A series whose autocovariances are not all finite, or whose variance is not positive, is not
// valid: NA throughout, its variance as computed. Returns rho ((L + 1) x N), the variances g0 and
// `valid`.
// Checks: the dimensions. Trusts: S. Writes: only its result. The columns are spread over
// `threads` threads; the results do not depend on their number.
// [[Rcpp::export(rng = false)]]
Rcpp::List corrected_autocorrelations_cpp(const Rcpp::NumericMatrix& S, const Rcpp::NumericMatrix& unbias,
                                          double n_time, double n_eff, int threads = 1) {
  const bool correct = unbias.nrow() > 0;
  const int n_lag = correct ? unbias.nrow() : static_cast<int>(S.nrow()), L = n_lag - 1;
  if (correct && unbias.ncol() != n_lag) Rcpp::stop("unbias must be square");
  if (n_lag < 1 || S.nrow() < n_lag) Rcpp::stop("S must have a row for every lag of the correction");
  const int n_series = S.ncol();
  const std::size_t s_rows = S.nrow();
  Rcpp::NumericMatrix rho(Rcpp::no_init(n_lag, n_series));
  Rcpp::NumericVector g0(Rcpp::no_init(n_series));
  Rcpp::LogicalVector valid(Rcpp::no_init(n_series));
  const double* s_p = S.begin();
  const double* u_p = correct ? unbias.begin() : nullptr;
  double* rho_p = rho.begin();
  double* g0_p = g0.begin();
  int* valid_p = valid.begin();
  const double two_n = 2.0 / n_eff;
  const int threads_used = vodnel::block_threads(n_series, kBiasBlock, threads);
  // Per thread: the clamped autocorrelations and their bias.
  std::vector<double> scratch(static_cast<std::size_t>(threads_used) * 2 * n_lag);
  vodnel::for_blocks(n_series, kBiasBlock, threads, [&](int begin, int end, int slot) {
    double* clamped = scratch.data() + static_cast<std::size_t>(slot) * 2 * n_lag;
    double* bias = clamped + n_lag;
    for (int j = begin; j < end; ++j) {
      const double* s = s_p + static_cast<std::size_t>(j) * s_rows;
      double* r = rho_p + static_cast<std::size_t>(j) * n_lag;
      bool finite = true;
      for (int l = 0; l < n_lag; ++l) {
        double g;
        if (correct) {
          g = 0.0;
          for (int m = 0; m < n_lag; ++m) g = g + u_p[l + static_cast<std::size_t>(m) * n_lag] * s[m];
        } else {
          g = s[l] / n_time;
        }
        r[l] = g;
        finite = finite && std::isfinite(g);
      }
      const double var = r[0];
      g0_p[j] = var;
      if (!finite || !(var > 0.0)) {
        valid_p[j] = FALSE;
        std::fill(r, r + n_lag, NA_REAL);
        continue;
      }
      valid_p[j] = TRUE;
      for (int l = 0; l < n_lag; ++l) {
        r[l] = r[l] / var;
        clamped[l] = std::min(1.0, std::max(-1.0, r[l]));
      }
      if (L > 0) {
        ratio_bias_column(clamped, L, two_n, bias);
        for (int l = 0; l < n_lag; ++l) r[l] = r[l] - bias[l];
      }
    }
  });
  return Rcpp::List::create(Rcpp::Named("rho") = rho, Rcpp::Named("g0") = g0, Rcpp::Named("valid") = valid);
}

// Residual autocorrelations and Ljung-Box statistics from within-run lag sums S (lags 0 .. L down
// the first L + 1 rows, L the rows of `expect`; one column per series; further rows are not read).
// Column j belongs to group[j] (0-based; -1: no statistics, NA),
// whose lag-l autocorrelation of white noise is expect(l - 1, g) and whose statistic weighs the
// squared autocorrelation at lag l by weight(l - 1, g) (n (n + 2) / n_l, 0 where a lag has no pairs,
// whose autocorrelation is reported as 0). acf(l - 1, j) = S(l, j) / S(0, j) - expect(l - 1, g); q(j)
// is the weighted sum of their squares. A column with a non-finite sum gets NA throughout.
// `acf_names`, when given, become acf's dimnames (given here, not set on the result in R, where
// naming it would copy it).
// Checks: the dimensions and group indices. Trusts: S. Writes: only its result. The columns are
// spread over `threads` threads; the results do not depend on their number.
// [[Rcpp::export(rng = false)]]
Rcpp::List ljung_box_cpp(const Rcpp::NumericMatrix& S, const Rcpp::IntegerVector& group,
                         const Rcpp::NumericMatrix& expect, const Rcpp::NumericMatrix& weight, int threads = 1,
                         Rcpp::Nullable<Rcpp::List> acf_names = R_NilValue) {
  const int L = expect.nrow(), N = S.ncol(), G = expect.ncol();
  const std::size_t s_rows = S.nrow();
  if (L < 1) Rcpp::stop("expect must have at least one row");
  if (S.nrow() < L + 1) Rcpp::stop("S must have a row for lag 0 and every lag of expect");
  if (group.size() != N) Rcpp::stop("group must have one value per column of S");
  if (weight.nrow() != L || weight.ncol() != G) {
    Rcpp::stop("expect and weight must have one row per lag and one column per group");
  }
  for (const int g : group) {
    if (g < -1 || g >= G) Rcpp::stop("group indices must be -1 or below the number of groups");
  }
  if (acf_names.isNotNull()) {
    const SEXP dn = acf_names.get();
    const auto fits = [](SEXP x, R_xlen_t n) { return Rf_isNull(x) || (TYPEOF(x) == STRSXP && XLENGTH(x) == n); };
    if (TYPEOF(dn) != VECSXP || XLENGTH(dn) != 2 || !fits(VECTOR_ELT(dn, 0), L) || !fits(VECTOR_ELT(dn, 1), N)) {
      Rcpp::stop("acf_names must be a list of the lags' and the series' names (or NULL)");
    }
  }
  Rcpp::NumericMatrix acf(Rcpp::no_init(L, N));
  Rcpp::NumericVector q(Rcpp::no_init(N));
  const double* s_p = S.begin();
  const double* e_p = expect.begin();
  const double* w_p = weight.begin();
  const int* g_p = group.begin();
  double* a_p = acf.begin();
  double* q_p = q.begin();
  constexpr int kLjungBlock = 1024;  // columns per block: each costs a few operations per lag
  vodnel::for_blocks(N, kLjungBlock, threads, [&](int begin, int end, int) {
    for (int j = begin; j < end; ++j) {
      const double* s = s_p + static_cast<std::size_t>(j) * s_rows;
      double* a = a_p + static_cast<std::size_t>(j) * L;
      const int g = g_p[j];
      bool finite = g >= 0;
      for (int l = 0; l <= L && finite; ++l) finite = std::isfinite(s[l]);
      if (!finite) {
        std::fill(a, a + L, NA_REAL);
        q_p[j] = NA_REAL;
        continue;
      }
      const double* e = e_p + static_cast<std::size_t>(g) * L;
      const double* w = w_p + static_cast<std::size_t>(g) * L;
      double sum = 0.0;
      for (int l = 0; l < L; ++l) {
        const double r = w[l] > 0.0 ? s[l + 1] / s[0] - e[l] : 0.0;
        a[l] = r;
        sum = sum + r * r * w[l];
      }
      q_p[j] = sum;
    }
  });
  if (acf_names.isNotNull()) acf.attr("dimnames") = acf_names.get();
  return Rcpp::List::create(Rcpp::Named("acf") = acf, Rcpp::Named("q") = q);
}
