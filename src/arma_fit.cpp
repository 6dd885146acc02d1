// Hannan-Rissanen ARMA fit, its innovation filter and root reflection.
//
// Model and sign convention (shared with the whitening filter):
//   x(t) = phi[0] x(t-1) + ... + phi[p-1] x(t-p) + e(t) + theta[0] e(t-1) + ... + theta[q-1] e(t-q)
// AR polynomial 1 - phi[0] z - ... - phi[p-1] z^p, MA polynomial 1 + theta[0] z + ... + theta[q-1] z^q.
//
// Console output: the only lines this file can print are Armadillo's own level-2 warnings from
// solve() about a singular or nearly singular design ("\nwarning: solve(): system is singular;
// attempting approx solution\n" and the "close to singular; rcond: ..." variant). RcppArmadillo
// leaves ARMA_WARN_LEVEL at Armadillo's default of 2 and routes ARMA_CERR_STREAM to Rcpp::Rcerr,
// i.e. REprintf, so they reach R's error console and are not R warnings. Level-3 messages such as
// "solve(): solution not found" stay silent at that level; a failed solve is reported through the
// failure result instead.
#include <RcppArmadillo.h>
#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

namespace {

using cx = std::complex<double>;

constexpr std::int64_t kMinSeriesLength = 10;
// Largest p, q, p_big or iter we accept. Every order a sensible rule would pick lies far below it
// (even sqrt(n) for a series of 2^31 values is about 46341), and so does any useful number of
// refinement passes, while it keeps hostile counts from asking for billions of zeros in the failure
// result, 2^31 autocovariances, an O(P^2) recursion or 2^31 regression passes: the fit cannot be
// interrupted, so any of these would take the user's session down or hold it for hours.
constexpr std::int64_t kMaxCount = 100000;
// Default long-autoregression order: max(p + q + 5, 8), capped by n - 2 and by 40.
constexpr std::int64_t kLongArExtra = 5;
constexpr std::int64_t kLongArMin = 8;
constexpr std::int64_t kLongArMax = 40;
// Floor for the prediction-error variance of the recursion and for its divisor: a constant or
// all-zero series must not divide by zero.
constexpr double kVarianceFloor = 1e-12;
// Partial autocorrelations are kept strictly inside (-1, 1) so the long autoregression stays
// stationary and its error variance positive even for degenerate series.
constexpr double kMaxPartialCorr = 0.999999;
// A root on or inside the unit circle is mirrored outside it and pushed this much further out, so
// the stabilised model is not left sitting on the boundary.
constexpr double kReflectStretch = 1.0001;
// Smallest constant term we normalise by; only degenerate input comes near it.
constexpr double kConstantTermFloor = 1e-12;

// ---------------------------------------------------------------------------------------------
// Root reflection

// Coefficients of prod_i (z - r[i]), highest power first: m + 1 entries, leading entry 1.
arma::cx_vec poly_from_roots(const arma::cx_vec& r) {
  arma::cx_vec poly(1);
  poly[0] = cx(1.0, 0.0);
  for (arma::uword i = 0; i < r.n_elem; ++i) {
    arma::cx_vec next(poly.n_elem + 1, arma::fill::zeros);
    for (arma::uword j = 0; j < poly.n_elem; ++j) {
      next[j] += poly[j];
      next[j + 1] -= r[i] * poly[j];
    }
    poly.swap(next);
  }
  return poly;
}

// Shared by both polynomials. `sign` is -1 for AR (1 - phi z - ...) and +1 for MA (1 + theta z + ...).
// Leaves `coef` untouched unless a root had to move; throws Armadillo's
// "roots(): eigen decomposition failed" for non-finite coefficients before anything is written.
void reflect_roots_outside(arma::vec& coef, double sign) {
  const arma::uword k = coef.n_elem;
  if (k == 0) return;

  // Descending powers: c[0] multiplies z^k, c[k] is the constant term 1.
  arma::cx_vec c(k + 1);
  for (arma::uword j = 0; j < k; ++j) c[j] = cx(sign * coef[k - 1 - j], 0.0);
  c[k] = cx(1.0, 0.0);

  // roots() drops leading zero coefficients first, so a zero highest-lag coefficient yields fewer
  // roots, and an all-zero vector yields none.
  arma::cx_vec r = arma::roots(c);

  bool changed = false;
  for (arma::uword i = 0; i < r.n_elem; ++i) {
    if (std::hypot(r[i].real(), r[i].imag()) <= 1.0) {  // on the circle counts as inside
      const cx mirrored = cx(1.0, 0.0) / std::conj(r[i]);
      r[i] = cx(mirrored.real() * kReflectStretch, mirrored.imag() * kReflectStretch);
      changed = true;
    }
  }
  if (!changed) return;  // bit for bit what the caller passed

  arma::cx_vec poly = poly_from_roots(r);
  const arma::uword m = r.n_elem;
  const cx c0 = poly[m];
  if (std::hypot(c0.real(), c0.imag()) < kConstantTermFloor) return;
  for (arma::uword j = 0; j <= m; ++j) poly[j] = poly[j] / c0;

  // The imaginary parts are rounding noise: reflected roots of a real polynomial still pair up.
  for (arma::uword j = 1; j <= k; ++j) {
    const double a = (j <= m) ? poly[m - j].real() : 0.0;
    coef[j - 1] = sign * a;
  }
}

// Makes 1 - phi[0] z - ... - phi[k-1] z^k have every root outside the unit circle.
void enforce_stationarity(arma::vec& phi) { reflect_roots_outside(phi, -1.0); }

// Makes 1 + theta[0] z + ... + theta[k-1] z^k have every root outside the unit circle.
void enforce_invertibility(arma::vec& theta) { reflect_roots_outside(theta, 1.0); }

// ---------------------------------------------------------------------------------------------
// Innovation filter

// e(t) = x(t) - sum_k phi[k-1] x(t-k) - sum_k theta[k-1] e(t-k), with values before the start of
// the series taken as 0. Writes all n innovations into `e` (already sized n); `e` must not alias x.
// Each e(t) is one chain of subtractions in the stated order, AR lags first, lag 1 first.
void arma_residuals(const arma::vec& x, const arma::vec& phi, const arma::vec& theta, arma::vec& e) {
  const std::int64_t n = x.n_elem;
  const std::int64_t p = phi.n_elem, q = theta.n_elem;
  const double* xp = x.memptr();
  const double* ph = phi.memptr();
  const double* th = theta.memptr();
  double* ep = e.memptr();

  // Start-up: the missing past still enters as an explicit 0 so that every time point goes
  // through the same arithmetic (a non-finite coefficient times 0 is NaN, as it should be).
  const std::int64_t warmup = std::min<std::int64_t>(std::max(p, q), n);
  std::int64_t t = 0;
  for (; t < warmup; ++t) {
    double v = xp[t];
    for (std::int64_t k = 1; k <= p; ++k) v = v - ph[k - 1] * (t - k >= 0 ? xp[t - k] : 0.0);
    for (std::int64_t k = 1; k <= q; ++k) v = v - th[k - 1] * (t - k >= 0 ? ep[t - k] : 0.0);
    ep[t] = v;
  }
  if (q == 0) {
    // Pure AR (the long autoregression): time points do not feed each other, so four chains run
    // side by side instead of one waiting on the latency of the last. Each chain keeps its order.
    for (; t + 3 < n; t += 4) {
      double v0 = xp[t], v1 = xp[t + 1], v2 = xp[t + 2], v3 = xp[t + 3];
      for (std::int64_t k = 1; k <= p; ++k) {
        const double c = ph[k - 1];
        const double* xk = xp + (t - k);
        v0 = v0 - c * xk[0];
        v1 = v1 - c * xk[1];
        v2 = v2 - c * xk[2];
        v3 = v3 - c * xk[3];
      }
      ep[t] = v0;
      ep[t + 1] = v1;
      ep[t + 2] = v2;
      ep[t + 3] = v3;
    }
  }
  // Steady state: the whole past is available, no branches in the inner loops.
  if (q == 0) {
    for (; t < n; ++t) {
      double v = xp[t];
      for (std::int64_t k = 1; k <= p; ++k) v = v - ph[k - 1] * xp[t - k];
      ep[t] = v;
    }
  } else if (t < n) {
    // e(t-1) is the one value each step waits for; it stays in a register instead of making a
    // round trip through memory. The terms are still subtracted in the stated order.
    double prev = ep[t - 1];
    for (; t < n; ++t) {
      double v = xp[t];
      for (std::int64_t k = 1; k <= p; ++k) v = v - ph[k - 1] * xp[t - k];
      v = v - th[0] * prev;
      for (std::int64_t k = 2; k <= q; ++k) v = v - th[k - 1] * ep[t - k];
      ep[t] = v;
      prev = v;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Long autoregression

// out[j] = sum_{i=0}^{n-1-j} d[i+j] * d[i] for j = 0..max_lag (max_lag < n), each sum accumulated
// from 0.0 with i ascending. Four lags share one sweep over i so that four independent additions
// are in flight; each lag still sees its terms in ascending order, then finishes its own tail.
void autocov_sums(const double* d, std::int64_t n, std::int64_t max_lag, double* out) {
  std::int64_t j = 0;
  for (; j + 3 <= max_lag; j += 4) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    const std::int64_t common = n - (j + 3);  // i below this has a pair at all four lags
    const double* d0 = d + j;
    std::int64_t i = 0;
    for (; i < common; ++i) {
      const double di = d[i];
      s0 += d0[i] * di;
      s1 += d0[i + 1] * di;
      s2 += d0[i + 2] * di;
      s3 += d0[i + 3] * di;
    }
    for (std::int64_t k = i; k < n - j; ++k) s0 += d0[k] * d[k];
    for (std::int64_t k = i; k < n - j - 1; ++k) s1 += d0[k + 1] * d[k];
    for (std::int64_t k = i; k < n - j - 2; ++k) s2 += d0[k + 2] * d[k];
    out[j] = s0;
    out[j + 1] = s1;
    out[j + 2] = s2;
    out[j + 3] = s3;
  }
  for (; j <= max_lag; ++j) {
    double acc = 0.0;
    for (std::int64_t i = 0; i + j < n; ++i) acc += d[i + j] * d[i];
    out[j] = acc;
  }
}

// Innovations of the long autoregression of order P, written into `e` (sized n), which also
// serves as scratch for the centred values while the autocovariances are formed.
void long_ar_innovations(const arma::vec& x, std::int64_t P, arma::vec& e) {
  const std::int64_t n = x.n_elem;

  // Sample autocovariances at lags 0..P, divisor n. The centred series is centred once more on its
  // own mean, zero up to rounding, so that rounding does not enter the products.
  std::vector<double> gamma(static_cast<std::size_t>(P) + 1, 0.0);
  {
    const double m = arma::mean(x);
    double* d = e.memptr();
    const double* xp = x.memptr();
    for (std::int64_t i = 0; i < n; ++i) d[i] = xp[i] - m;
    const std::int64_t max_lag = std::min(P, n - 1);  // lags >= n have no pairs: gamma stays 0
    const double dn = static_cast<double>(n);
    autocov_sums(d, n, max_lag, gamma.data());
    for (std::int64_t j = 0; j <= max_lag; ++j) gamma[j] = gamma[j] / dn;
  }

  // Long autoregression a[0..P-1] by a Durbin-Levinson recursion, regularised: the error variance
  // is floored and the partial autocorrelations clamped so degenerate series still give a finite,
  // stationary filter.
  arma::vec a(static_cast<arma::uword>(P), arma::fill::zeros);
  {
    double* ap = a.memptr();
    double v = (gamma[0] > kVarianceFloor) ? gamma[0] : kVarianceFloor;  // NaN -> floor
    double acc = gamma[1];
    for (std::int64_t k = 1; k <= P; ++k) {
      const double denom = (v > kVarianceFloor) ? v : kVarianceFloor;  // NaN -> floor
      double kappa = acc / denom;
      if (kappa > kMaxPartialCorr) {
        kappa = kMaxPartialCorr;
      } else if (kappa < -kMaxPartialCorr) {
        kappa = -kMaxPartialCorr;
      }
      // a[i] - a[k-2-i] * kappa for i = 0..k-2, updated pairwise in place (same values as with a
      // copy of the old coefficients).
      for (std::int64_t i = 0, j = k - 2; i <= j; ++i, --j) {
        const double ai = ap[i], aj = ap[j];
        ap[i] = ai - aj * kappa;
        if (i != j) ap[j] = aj - ai * kappa;
      }
      ap[k - 1] = kappa;
      v = (1.0 - kappa * kappa) * v;
      if (v < kVarianceFloor) v = kVarianceFloor;  // NaN stays NaN
      if (k < P) {
        double s = 0.0;
        for (std::int64_t i = 0; i < k; ++i) s += ap[i] * gamma[k - i];
        acc = gamma[k + 1] - s;
      }
    }
  }

  const arma::vec no_ma;
  arma_residuals(x, a, no_ma, e);
}

// ---------------------------------------------------------------------------------------------
// Results

Rcpp::List make_result(const arma::vec& phi, const arma::vec& theta, double sigma2, std::int64_t P,
                       int iter, bool ok) {
  // arma::vec converts to a one-column matrix, also when it is empty (0 x 1).
  return Rcpp::List::create(Rcpp::Named("phi") = phi, Rcpp::Named("theta") = theta,
                            Rcpp::Named("sigma2") = sigma2,
                            Rcpp::Named("p_big") = static_cast<int>(P),
                            Rcpp::Named("iter") = iter, Rcpp::Named("ok") = ok);
}

// A fit that cannot be computed is a flagged result, not an error: zeros, NA variance, ok = FALSE.
Rcpp::List failure_result(std::int64_t p, std::int64_t q, std::int64_t P, int iter) {
  const arma::vec phi(static_cast<arma::uword>(p), arma::fill::zeros);
  const arma::vec theta(static_cast<arma::uword>(q), arma::fill::zeros);
  return make_result(phi, theta, R_NaReal, P, iter, false);
}

}  // namespace

// Checks: p and q >= 0, series length >= 10, p, q, p_big and iter at most kMaxCount.
// Trusts: y (NA/NaN/Inf flow through the arithmetic and end in the failure result, or in a
// non-finite variance when p = q = 0). Writes: only its own result.
// [[Rcpp::export]]
Rcpp::List hr_arma_fit_cpp(const arma::vec& y, int p, int q, int p_big, int iter) {
  if (p < 0 || q < 0) Rcpp::stop("p and q must be >= 0");
  const std::int64_t n = y.n_elem;
  if (n < kMinSeriesLength) Rcpp::stop("series too short");
  if (p > kMaxCount || q > kMaxCount || p_big > kMaxCount || iter > kMaxCount) {
    Rcpp::stop("p, q, p_big and iter must be <= 100000");
  }
  // Orders and counts are combined in 64 bits: no sum of R integers can overflow.
  const std::int64_t p64 = p, q64 = q;

  // Centre the series (a copy: y is the caller's memory).
  const double mu = arma::mean(y);
  arma::vec x = y - mu;

  // Order of the long autoregression.
  std::int64_t P;
  if (p_big > 0) {
    P = p_big;  // the caller's choice, even when it reaches or exceeds n
  } else {
    P = std::min({std::max(p64 + q64 + kLongArExtra, kLongArMin), n - 2, kLongArMax});
  }

  const std::int64_t s = std::max(p64, q64);
  const std::int64_t N = n - s;  // usable regression rows
  const std::int64_t n_coef = p64 + q64;
  if (N <= n_coef) return failure_result(p64, q64, P, iter);

  if (n_coef == 0) {  // pure noise: the long autoregression plays no part
    const arma::vec empty;
    return make_result(empty, empty, arma::mean(arma::square(x)), P, iter, true);
  }

  // Innovations: from the long autoregression until the first pass replaces them. A pure AR fit
  // with at least one pass never reads them (no MA columns; the pass overwrites them), so the
  // long autoregression is skipped there: the result is the same.
  arma::vec e(static_cast<arma::uword>(n), arma::fill::none);
  if (q64 > 0 || iter < 0) long_ar_innovations(x, P, e);

  arma::vec phi(static_cast<arma::uword>(p64), arma::fill::zeros);
  arma::vec theta(static_cast<arma::uword>(q64), arma::fill::zeros);

  if (iter >= 0) {
    // Work arrays for all passes, allocated once. Row r of the design belongs to time t = s + r;
    // the AR columns (lags of x) never change, so they are filled once, and each pass refreshes
    // only the MA columns from the previous pass's innovations. The first row is t = s, so the
    // start-up innovations of the filter are used as they are.
    arma::mat X(static_cast<arma::uword>(N), static_cast<arma::uword>(n_coef), arma::fill::none);
    const arma::vec z = x.tail(static_cast<arma::uword>(N));
    arma::vec beta;
    const std::size_t col_bytes = static_cast<std::size_t>(N) * sizeof(double);
    for (std::int64_t j = 1; j <= p64; ++j) {
      std::memcpy(X.colptr(static_cast<arma::uword>(j - 1)), x.memptr() + (s - j), col_bytes);
    }

    for (std::int64_t pass = 0; pass <= iter; ++pass) {  // iter + 1 passes, counted in 64 bits
      for (std::int64_t i = 1; i <= q64; ++i) {
        std::memcpy(X.colptr(static_cast<arma::uword>(p64 + i - 1)), e.memptr() + (s - i), col_bytes);
      }
      // Least squares; a singular or nearly singular design gets Armadillo's console notice and
      // its approximate solution. Only a design with no solution at all (e.g. NaN or Inf in it)
      // fails, and then earlier passes are discarded too.
      if (!arma::solve(beta, X, z)) return failure_result(p64, q64, P, iter);
      if (static_cast<std::int64_t>(beta.n_elem) != n_coef) return failure_result(p64, q64, P, iter);
      if (p64 > 0) std::memcpy(phi.memptr(), beta.memptr(), static_cast<std::size_t>(p64) * sizeof(double));
      if (q64 > 0) std::memcpy(theta.memptr(), beta.memptr() + p64, static_cast<std::size_t>(q64) * sizeof(double));

      // Stabilise before filtering, so the innovations (and the next pass) come from a
      // stationary, invertible model.
      enforce_stationarity(phi);
      enforce_invertibility(theta);
      arma_residuals(x, phi, theta, e);
    }
  }

  // Over all n innovations, start-up values included. With no pass, these are still the long
  // autoregression's innovations and phi, theta are zeros.
  const double sigma2 = arma::mean(arma::square(e));
  return make_result(phi, theta, sigma2, P, iter, true);
}
