// ARMA models: the polynomial checks and the root reflection every ARMA routine relies on, the
// Hannan-Rissanen fit of one series, and the Whittle fit of many autocovariance sequences.
//
// Model and sign convention (shared with the whitening filter):
//   x(t) = phi[0] x(t-1) + ... + phi[p-1] x(t-p) + e(t) + theta[0] e(t-1) + ... + theta[q-1] e(t-q)
// AR polynomial 1 - phi[0] z - ... - phi[p-1] z^p, MA polynomial 1 + theta[0] z + ... + theta[q-1] z^q.
//
// Console output: the only lines this file can print are Armadillo's own level-2 warnings from
// solve() about a singular or nearly singular design (the Hannan-Rissanen regression). RcppArmadillo
// leaves ARMA_WARN_LEVEL at Armadillo's default of 2 and routes ARMA_CERR_STREAM to Rcpp::Rcerr,
// i.e. REprintf, so they reach R's error console and are not R warnings. Level-3 messages such as
// "solve(): solution not found" stay silent at that level; a failed solve is reported through the
// failure result instead.
#include "vodnel.h"

#include <complex>
#include <cstdint>
#include <memory>

namespace vodnel {
namespace {

using cx = std::complex<double>;

// A root on or inside the unit circle is mirrored outside it and pushed this much further out, so
// the stabilised model is not left sitting on the boundary.
constexpr double kReflectStretch = 1.0001;
// Smallest constant term we normalise by; only degenerate input comes near it.
constexpr double kConstantTermFloor = 1e-12;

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

}  // namespace

// Levinson step-down (Schur-Cohn): the polynomial 1 + a[0] z + ... + a[k-1] z^k, a = sign * coef,
// has every root strictly outside the unit circle exactly when each reflection coefficient met on
// the way down has modulus below 1. NaN fails every test.
bool roots_outside(const double* coef, int k, double sign, double* scratch) {
  double* a = scratch;
  double* b = scratch + k;
  for (int i = 0; i < k; ++i) a[i] = sign * coef[i];
  for (int m = k - 1; m >= 0; --m) {
    const double r = a[m];
    if (!(std::fabs(r) < 1.0)) return false;
    const double d = 1.0 - r * r;
    for (int i = 0; i < m; ++i) b[i] = (a[i] - r * a[m - 1 - i]) / d;
    for (int i = 0; i < m; ++i) a[i] = b[i];
  }
  return true;
}

// Roots from Armadillo's companion-matrix root finder, which throws "roots(): eigen decomposition
// failed" for non-finite coefficients before anything is written.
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


}  // namespace vodnel

namespace {

// ---------------------------------------------------------------------------------------------
// Hannan-Rissanen

constexpr std::int64_t kMinSeriesLength = 10;
// Largest p, q, p_big or iter we accept. Every order a sensible rule would pick lies far below it
// (even sqrt(n) for a series of 2^31 values is about 46341), and so does any useful number of
// refinement passes, while it keeps hostile counts from asking for billions of zeros in the failure
// result, 2^31 autocovariances, an O(P^2) recursion or 2^31 regression passes.
constexpr std::int64_t kMaxCount = 100000;
// Default long-autoregression order: max(p + q + 5, 8), capped by n - 2 and by 40.
constexpr std::int64_t kLongArExtra = 5;
constexpr std::int64_t kLongArMin = 8;
constexpr std::int64_t kLongArMax = 40;
// The long autoregression as documented: the variance and the divisor floored at 1e-12 so that a
// constant or all-zero series never divides by zero, reflection coefficients clipped to
// +-0.999999 so that the filter stays stationary even for degenerate series, and each prediction
// error formed as gamma[k] minus one sum.
constexpr double kVarianceFloor = 1e-12;
constexpr vodnel::LevinsonRule kLongArRule{0.999999, 0.0, kVarianceFloor, kVarianceFloor, true, false};

// Innovations e(t) = x(t) - sum_k phi[k-1] x(t-k) - sum_k theta[k-1] e(t-k) of the whole series
// (values before its start taken as 0), into `e` (sized n): the whitening filter on one run.
void arma_residuals(const arma::vec& x, const arma::vec& phi, const arma::vec& theta, arma::vec& e,
                    vodnel::InterruptPoller* poller) {
  const int n = static_cast<int>(x.n_elem);
  std::copy(x.begin(), x.end(), e.begin());
  const int start = 0;
  const vodnel::RunTable one_run(&start, 1, n);
  const vodnel::FilterModel m{phi.memptr(), static_cast<int>(phi.n_elem), theta.memptr(),
                              static_cast<int>(theta.n_elem), 1.0};
  vodnel::whiten_columns(e.memptr(), static_cast<std::size_t>(n), 1, one_run, m, false, poller);
}

// Innovations of the long autoregression of order P, written into `e` (sized n), which also serves
// as scratch for the centred values while the autocovariances are formed.
void long_ar_innovations(const arma::vec& x, std::int64_t P, arma::vec& e,
                         vodnel::InterruptPoller* poller) {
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
    vodnel::raw_lag_sums(d, n, static_cast<int>(max_lag + 1), gamma.data(), poller);
    const double dn = static_cast<double>(n);
    for (std::int64_t j = 0; j <= max_lag; ++j) gamma[j] = gamma[j] / dn;
  }

  arma::vec a(static_cast<arma::uword>(P), arma::fill::zeros);
  const double v0 = (gamma[0] > kVarianceFloor) ? gamma[0] : kVarianceFloor;  // NaN -> floor
  vodnel::durbin_levinson(gamma.data(), static_cast<int>(P), v0, kLongArRule, a.memptr(), nullptr,
                          nullptr, nullptr, poller);
  const arma::vec no_ma;
  arma_residuals(x, a, no_ma, e, poller);
}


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

// Checks: p and q >= 0, series length >= 10 (and at most .Machine$integer.max), p, q, p_big and iter
// at most kMaxCount. Trusts: y (NA/NaN/Inf flow through the arithmetic and end in the failure
// result, or in a non-finite variance when p = q = 0). Writes: only its own result.
// [[Rcpp::export(rng = false)]]
Rcpp::List hr_arma_fit_cpp(const arma::vec& y, int p, int q, int p_big, int iter) {
  if (p < 0 || q < 0) Rcpp::stop("p and q must be >= 0");
  const std::int64_t n = y.n_elem;
  if (n < kMinSeriesLength) Rcpp::stop("series too short");
  // The innovation filter indexes rows with R integers.
  if (n > INT_MAX) Rcpp::stop("y must have length <= .Machine$integer.max");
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
  vodnel::InterruptPoller poller;
  if (q64 > 0 || iter < 0) long_ar_innovations(x, P, e, &poller);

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
      poller.add(static_cast<double>(N) * n_coef * n_coef);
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
      vodnel::reflect_roots_outside(phi, -1.0);
      vodnel::reflect_roots_outside(theta, 1.0);
      arma_residuals(x, phi, theta, e, &poller);
    }
  }

  // Over all n innovations, start-up values included. With no pass, these are still the long
  // autoregression's innovations and phi, theta are zeros.
  const double sigma2 = arma::mean(arma::square(e));
  return make_result(phi, theta, sigma2, P, iter, true);
}


// ---------------------------------------------------------------------------------------------
// ARMA fit from autocovariances
//
// Each column of autocovariances gamma(0..L) is turned into a spectral estimate by a long
// autoregression of order L, and the ARMA(p, q) model is the one whose inverse filter leaves the
// least innovation variance when applied to that spectrum:
//   s2(phi, theta) = mean_k f(w_k) |phi(e^{-i w_k})|^2 / |theta(e^{-i w_k})|^2,
// the Whittle likelihood profiled over sigma2. Working from autocovariances (rather than the
// series) lets the caller hand in autocovariances already corrected for the regression projection.
// Everything is done on rho = gamma / gamma(0), so a column scaled by c gives the same model and
// c times the variance.

namespace {

// Largest p or q: the search keeps a dense (p + q) x (p + q) quasi-Newton matrix and evaluates
// n_freq * (p + q) terms per step; orders beyond this are no ARMA model anyone fits by search.
constexpr int kMaxAcvfOrder = 100;
// Fewest and most frequencies: below 16 the spectrum of even a low-order model is sampled too
// coarsely; above 65536 the grid only costs time (and the angle table memory).
constexpr int kMinFreq = 16;
constexpr int kMaxFreq = 65536;
// Columns per block of the Whittle fits: each column is an optimisation of its own, so blocks are
// small, and threads that finish early take the next.
constexpr int kFitBlock = 8;
// The long autoregression stops before the first lag at which the autocorrelations stop being
// positive definite (no stationary process has them, so they are reported, and the spectrum is that
// of the lags before); reflection coefficients are clipped at +-0.999, so that a sequence close to
// singular still gives a stationary filter with a positive error variance.
constexpr vodnel::LevinsonRule kSpectrumRule{0.999, 0.0, -HUGE_VAL, 0.0, false, true};
// A starting point read off reflection coefficients keeps them inside +-0.99: atanh stays finite
// and the search does not start where tanh is flat.
constexpr vodnel::LevinsonRule kStartRule{0.99, 0.0, -HUGE_VAL, 0.0, false, false};
// First MA reflection coefficient of the two extra starts, one on each side of zero, so that a
// fit with two basins (an MA root of either sign, or AR and MA parts nearly cancelling) is
// searched from both.
constexpr double kMaStartPacf = 0.5;
// Each transformed parameter stays within +-12: tanh(12) = 1 - 7.6e-11, so a reflection
// coefficient never rounds to +-1 (tanh does beyond about 19) and the AR part stays strictly
// stationary, while an MA part pressed against its modulus bound gets within 1e-10 of it.
constexpr double kMaxTransformed = 12.0;
// Longest step in any transformed coordinate: tanh saturates, and one long step would land where
// the gradient has vanished.
constexpr double kMaxStep = 1.0;
// Quasi-Newton iterations per start. A start converges in a few dozen at most; the cap only
// matters for a flat objective (a near-cancelling model), where further steps change nothing.
constexpr int kMaxIter = 200;
// Converged when one step lowers s2 by less than this fraction: the objective is smooth and the
// convergence superlinear, so the coefficients are then settled to far below their sampling error.
constexpr double kRelTol = 1e-10;
// Sufficient-decrease fraction and halving limit of the backtracking line search.
constexpr double kArmijo = 1e-4;
constexpr int kMaxHalvings = 40;
// The MA bound counts as active when a root of the fitted MA polynomial lies within this
// relative distance of the bound.
constexpr double kAtBoundTol = 1e-3;
// Gradient-driven steps after the search stops on the value test, and how much a step may raise
// s2 (rounding noise of a mean of n_freq positive terms) and still count as no worse.
constexpr int kPolishSteps = 6;
constexpr double kPolishSlack = 1e-13;

// An AR and an MA inverse root closer than this may be a common factor: only then is the model one
// order lower in both parts fitted too, and it is kept only when it fits as well as the full one,
// s2 at most this much larger in relative terms (the search settles s2 to about 1e-10).
constexpr double kCommonRootGap = 0.1;
constexpr double kCommonFactorTol = 1e-8;

// Levinson step-up: coefficients c[0..k-1] of a polynomial from its reflection coefficients
// r[0..k-1]; step m sets c[m] = r[m] and c[i] += sign * r[m] * c[m-1-i] for i < m.
// sign = -1 builds 1 - c[0] z - ... (the AR form), sign = +1 builds 1 + c[0] z + ... (the MA form);
// either way every root lies outside the unit circle while all |r| < 1. hist (k x k, row m) keeps
// the coefficients before step m for the gradient.
void step_up(const double* r, int k, double sign, double* c, double* hist) {
  for (int m = 0; m < k; ++m) {
    double* h = hist + static_cast<std::size_t>(m) * k;
    for (int i = 0; i < m; ++i) h[i] = c[i];
    for (int i = 0; i < m; ++i) c[i] = h[i] + sign * r[m] * h[m - 1 - i];
    c[m] = r[m];
  }
}

// Reverse pass of step_up: turns the gradient with respect to c (in cbar, overwritten as scratch)
// into the gradient with respect to r (rbar).
void step_up_adjoint(const double* r, int k, double sign, const double* hist, double* cbar,
                     double* rbar, double* scratch) {
  for (int m = k - 1; m >= 0; --m) {
    const double* h = hist + static_cast<std::size_t>(m) * k;
    double acc = cbar[m];
    for (int i = 0; i < m; ++i) acc += cbar[i] * sign * h[m - 1 - i];
    rbar[m] = acc;
    for (int i = 0; i < m; ++i) scratch[i] = cbar[i] + sign * r[m] * cbar[m - 1 - i];
    for (int i = 0; i < m; ++i) cbar[i] = scratch[i];
  }
}

// Fits ARMA(p, q) models, or the same lower orders, to columns of autocovariances. Work arrays are
// sized once, for the largest orders; a column reuses them.
class AcvfArmaFitter {
 public:
  // active: whether the fitter may poll R for interrupts (not in a worker thread).
  AcvfArmaFitter(int L, int p, int q, double mu, int n_freq, bool active = true)
      : L_(L), p_max_(p), q_max_(q), p_(p), q_(q), d_(p + q), m_(std::max(p, q)), n_(n_freq),
        mu_(mu),
        cos_(4 * static_cast<std::size_t>(n_freq)), fhat_(n_freq), rho_(L + 1), long_a_(L),
        long_refl_(L), zc_(m_ + 1), zs_(m_ + 1), r_(p), s_(q), phi_(p), ttil_(q), theta_(q),
        hist_ar_(static_cast<std::size_t>(p) * p), hist_ma_(static_cast<std::size_t>(q) * q),
        gphi_(p), gtheta_(q), bar_(std::max(d_, 1)), scratch_(2 * std::max(m_, 1)),
        x_(d_), g_(d_), xt_(d_), gt_(d_), dir_(d_), sv_(d_), yv_(d_), hy_(d_),
        H_(static_cast<std::size_t>(d_) * d_), ar_start_(p), start_rho_(p + 1), best_phi_(p),
        best_ttil_(q), chosen_phi_(p), chosen_ttil_(q), poller_(active) {
    // cos(pi a / (2 n)) for a = 0..4n-1, built from the first quadrant by symmetry so that the
    // table is exact to the same bits in every quadrant; e^{-i w_k j} for w_k = pi (2k+1) / (2n)
    // is read at a = (2k+1) j mod 4n.
    const std::size_t n4 = cos_.size(), n1 = n_;
    const double pi = 3.141592653589793238462643383279502884;
    for (std::size_t a = 0; a <= n1; ++a) {
      cos_[a] = (2 * a <= n1) ? std::cos(pi * static_cast<double>(a) / (2.0 * n_))
                              : std::sin(pi * static_cast<double>(n1 - a) / (2.0 * n_));
    }
    cos_[n1] = 0.0;
    for (std::size_t a = n1 + 1; a <= 2 * n1; ++a) cos_[a] = -cos_[2 * n1 - a];
    for (std::size_t a = 2 * n1 + 1; a < n4; ++a) cos_[a] = cos_[n4 - a];
  }

  // Fits one column of autocovariances gamma(0 .. L). Returns false when it cannot: non-finite
  // values, gamma(0) <= 0, a lag-1 autocorrelation of modulus 1 or more, or arithmetic that
  // overflowed. Otherwise fills phi (p values), theta (q), sigma2 and at_bound. Autocovariances that
  // are not positive definite up to lag L describe no stationary process: *definite is set false,
  // and the spectrum is that of the lags before the first that breaks positive definiteness.
  //
  // An AR and an MA root in common cancel: the model then explains the spectrum no better than the
  // one without them, and the pair can sit anywhere on a ridge of equal fits, so the same spectrum
  // (or a rescaled copy) could land on different coefficients. Where the orders (p - 1, q - 1) fit
  // as well, within the search's resolution, that model is returned instead, its trailing
  // coefficients zero; and so on down.
  bool fit(const double* gamma, double* phi, double* theta, double* sigma2, bool* at_bound,
           bool* definite) {
    if (!spectrum(gamma, definite)) return false;
    set_orders(p_max_, q_max_);
    const double full = search();
    if (!std::isfinite(full)) return false;
    double chosen = full;
    keep_search_result();
    while (chosen_p_ > 0 && chosen_q_ > 0 && near_common_root()) {
      set_orders(chosen_p_ - 1, chosen_q_ - 1);
      const double lower = search();
      if (!(lower <= full * (1.0 + kCommonFactorTol))) break;
      chosen = lower;
      keep_search_result();
    }

    // Results: theta_m = mu^m theta~_m, sigma2 back on the caller's scale, zeros past the orders
    // kept.
    std::fill(phi, phi + p_max_, 0.0);
    std::fill(theta, theta + q_max_, 0.0);
    std::copy(chosen_phi_.begin(), chosen_phi_.begin() + chosen_p_, phi);
    double scale = 1.0;
    for (int m = 0; m < chosen_q_; ++m) {
      scale *= mu_;
      theta[m] = scale * chosen_ttil_[m];
    }
    *sigma2 = chosen * v_long_ * gamma[0];
    // The bound is active when theta~ has a root within 1 + tol of the unit circle, i.e. when
    // theta~((1 + tol) z) is no longer invertible.
    double grow = 1.0;
    for (int m = 0; m < chosen_q_; ++m) {
      grow *= 1.0 + kAtBoundTol;
      ttil_[m] = chosen_ttil_[m] * grow;
    }
    *at_bound = chosen_q_ > 0 && !vodnel::roots_outside(ttil_.data(), chosen_q_, 1.0, scratch_.data());
    for (int i = 0; i < p_max_; ++i) {
      if (!std::isfinite(phi[i])) return false;
    }
    for (int m = 0; m < q_max_; ++m) {
      if (!std::isfinite(theta[m])) return false;
    }
    return std::isfinite(*sigma2);
  }

 private:
  const int L_, p_max_, q_max_;
  int p_, q_, d_, m_;  // the orders being searched, at most the largest ones
  const int n_;
  const double mu_;
  double v_long_ = 0.0;
  int chosen_p_ = 0, chosen_q_ = 0;
  std::vector<double> cos_, fhat_, rho_, long_a_, long_refl_, zc_, zs_;
  std::vector<double> r_, s_, phi_, ttil_, theta_, hist_ar_, hist_ma_, gphi_, gtheta_, bar_,
      scratch_;
  std::vector<double> x_, g_, xt_, gt_, dir_, sv_, yv_, hy_, H_, ar_start_, start_rho_, best_phi_,
      best_ttil_, chosen_phi_, chosen_ttil_;
  std::vector<std::complex<double>> ar_roots_, ma_roots_;
  vodnel::InterruptPoller poller_;

  void set_orders(int p, int q) {
    p_ = p;
    q_ = q;
    d_ = p + q;
    m_ = std::max(p, q);
  }

  void keep_search_result() {
    chosen_p_ = p_;
    chosen_q_ = q_;
    std::copy(best_phi_.begin(), best_phi_.begin() + p_, chosen_phi_.begin());
    std::copy(best_ttil_.begin(), best_ttil_.begin() + q_, chosen_ttil_.begin());
  }

  // The spectrum of the long autoregression of the autocorrelations, up to the factor v_L kept
  // aside in v_long_: the search only needs the shape, and leaving v_L out keeps the objective near
  // 1 whatever the scale.
  bool spectrum(const double* gamma, bool* definite) {
    *definite = true;
    for (int k = 0; k <= L_; ++k) {
      if (!std::isfinite(gamma[k])) return false;
    }
    if (!(gamma[0] > 0.0)) return false;
    // A ratio that overflows (gamma(0) tiny, another lag huge) carries no usable correlation.
    for (int k = 0; k <= L_; ++k) {
      rho_[k] = gamma[k] / gamma[0];
      if (!std::isfinite(rho_[k])) return false;
    }
    int order = L_;
    v_long_ = vodnel::durbin_levinson(rho_.data(), L_, 1.0, kSpectrumRule, long_a_.data(),
                                      long_refl_.data(), nullptr, &order, &poller_);
    *definite = order == L_;
    if (order == 0 || !std::isfinite(v_long_)) return false;  // not even lag 1 is usable
    for (int k = 0; k < n_; ++k) {
      poller_.add(order);
      const std::size_t n4 = cos_.size(), step = 2 * static_cast<std::size_t>(k) + 1;
      double re = 1.0, im = 0.0;
      std::size_t a = 0;
      for (int i = 0; i < order; ++i) {
        a += step;
        if (a >= n4) a -= n4;
        re -= long_a_[i] * cos_[a];
        im += long_a_[i] * sin_at(a);
      }
      fhat_[k] = 1.0 / (re * re + im * im);
      if (!std::isfinite(fhat_[k])) return false;
    }
    return true;
  }

  // The ARMA(p_, q_) fit to the spectrum: s2 relative to v_L, the minimiser in best_phi_ and
  // best_ttil_; not finite when no start gave a finite value.
  double search() {
    // AR(p) start: Yule-Walker on the autocovariances of the long-AR spectrum on the same grid.
    // With q = 0 this is already the minimiser of the objective.
    if (p_ > 0) {
      std::vector<double>& c = zc_;  // needs p + 1 <= m + 1 values
      for (int j = 0; j <= p_; ++j) {
        double acc = 0.0;
        for (int k = 0; k < n_; ++k) acc += fhat_[k] * cos_at_lag(k, j);
        c[j] = acc / n_;
      }
      for (int j = 0; j <= p_; ++j) start_rho_[j] = c[j] / c[0];
      vodnel::durbin_levinson(start_rho_.data(), p_, 1.0, kStartRule, phi_.data(), r_.data(),
                              nullptr, nullptr, &poller_);
      for (int i = 0; i < p_; ++i) ar_start_[i] = std::atanh(r_[i]);
    }

    // Quasi-Newton search from several starts; the first strictly best is kept.
    double best = R_PosInf;
    const int n_starts = 1 + (p_ > 0 ? 1 : 0) + (q_ > 0 ? 2 : 0);
    for (int st = 0; st < n_starts; ++st) {
      std::fill(x_.begin(), x_.begin() + d_, 0.0);
      if (st >= 1) {
        for (int i = 0; i < p_; ++i) x_[i] = ar_start_[i];
      }
      const int ma_kind = st - (p_ > 0 ? 1 : 0);  // 1: theta~ starts at -0.5, 2: at +0.5
      if (ma_kind == 1) x_[p_] = std::atanh(-kMaStartPacf);
      if (ma_kind == 2) x_[p_] = std::atanh(kMaStartPacf);
      const double s2 = minimise();
      if (s2 < best) {
        best = s2;
        unpack(x_.data());
        std::copy(phi_.begin(), phi_.begin() + p_, best_phi_.begin());
        std::copy(ttil_.begin(), ttil_.begin() + q_, best_ttil_.begin());
      }
    }
    return best;
  }

  // Whether an inverse root of the chosen AR polynomial lies within kCommonRootGap of one of the
  // chosen MA polynomial: only then can a lower order fit as well, and is it tried.
  bool near_common_root() {
    inverse_roots(chosen_phi_.data(), chosen_p_, -1.0, ar_roots_);
    std::vector<double> theta(chosen_q_);
    double scale = 1.0;
    for (int m = 0; m < chosen_q_; ++m) {
      scale *= mu_;
      theta[m] = scale * chosen_ttil_[m];
    }
    inverse_roots(theta.data(), chosen_q_, 1.0, ma_roots_);
    for (const std::complex<double>& a : ar_roots_) {
      for (const std::complex<double>& b : ma_roots_) {
        if (std::abs(a - b) < kCommonRootGap) return true;
      }
    }
    return false;
  }

  // Inverse roots u (roots of u^k + sign (c[0] u^(k-1) + ... + c[k-1])) of the polynomial
  // 1 + sign (c[0] z + ... + c[k-1] z^k): in closed form up to degree 2, else from the companion
  // matrix.
  static void inverse_roots(const double* c, int k, double sign,
                            std::vector<std::complex<double>>& out) {
    out.clear();
    if (k == 1) {
      out.emplace_back(-sign * c[0], 0.0);
    } else if (k == 2) {
      const std::complex<double> b(sign * c[0], 0.0), disc = b * b - 4.0 * sign * c[1];
      const std::complex<double> root = std::sqrt(disc);
      out.push_back((-b + root) / 2.0);
      out.push_back((-b - root) / 2.0);
    } else if (k > 2) {
      arma::cx_vec poly(k + 1);
      poly[0] = 1.0;
      for (int i = 0; i < k; ++i) poly[i + 1] = sign * c[i];
      const arma::cx_vec r = arma::roots(poly);
      out.assign(r.begin(), r.end());
    }
  }

  // sin(pi a / (2n)) = cos(pi (a - n) / (2n)), read from the same table.
  double sin_at(std::size_t a) const {
    const std::size_t n4 = cos_.size(), n1 = n_;
    return cos_[a >= n1 ? a - n1 : a + n4 - n1];
  }
  double cos_at_lag(int k, int j) const {
    const std::size_t a = ((2 * static_cast<std::size_t>(k) + 1) * static_cast<std::size_t>(j)) % cos_.size();
    return cos_[a];
  }

  // Transformed parameters -> phi_ and ttil_ (reflection coefficients in r_, s_).
  void unpack(const double* x) {
    for (int i = 0; i < p_; ++i) r_[i] = std::tanh(x[i]);
    for (int m = 0; m < q_; ++m) s_[m] = std::tanh(x[p_ + m]);
    step_up(r_.data(), p_, -1.0, phi_.data(), hist_ar_.data());
    step_up(s_.data(), q_, 1.0, ttil_.data(), hist_ma_.data());
  }

  // Objective at x and its gradient with respect to x (into grad).
  double objective(const double* x, double* grad) {
    poller_.add(static_cast<double>(n_) * (m_ + 2 * d_ + 1));
    unpack(x);
    double scale = 1.0;
    for (int m = 0; m < q_; ++m) {
      scale *= mu_;
      theta_[m] = scale * ttil_[m];
    }
    std::fill(gphi_.begin(), gphi_.end(), 0.0);
    std::fill(gtheta_.begin(), gtheta_.end(), 0.0);
    const std::size_t n4 = cos_.size();
    double sum = 0.0;
    for (int k = 0; k < n_; ++k) {
      // e^{-i w_k j} = zc[j] - i zs[j]
      const std::size_t step = 2 * static_cast<std::size_t>(k) + 1;
      std::size_t a = 0;
      for (int j = 1; j <= m_; ++j) {
        a += step;
        if (a >= n4) a -= n4;
        zc_[j] = cos_[a];
        zs_[j] = sin_at(a);
      }
      double ar_re = 1.0, ar_im = 0.0, ma_re = 1.0, ma_im = 0.0;
      for (int j = 1; j <= p_; ++j) {
        ar_re -= phi_[j - 1] * zc_[j];
        ar_im += phi_[j - 1] * zs_[j];
      }
      for (int j = 1; j <= q_; ++j) {
        ma_re += theta_[j - 1] * zc_[j];
        ma_im -= theta_[j - 1] * zs_[j];
      }
      const double P = ar_re * ar_re + ar_im * ar_im;
      const double Q = ma_re * ma_re + ma_im * ma_im;
      const double fq = fhat_[k] / Q;
      sum += fq * P;
      // d|phi|^2 / d phi_j = -2 Re(conj(phi) e^{-i w j}); d|theta|^2 / d theta_j likewise, +2.
      for (int j = 1; j <= p_; ++j) gphi_[j - 1] += fq * (-2.0 * (ar_re * zc_[j] - ar_im * zs_[j]));
      const double fpq = fq * P / Q;
      for (int j = 1; j <= q_; ++j) gtheta_[j - 1] -= fpq * (2.0 * (ma_re * zc_[j] - ma_im * zs_[j]));
    }
    const double inv_n = 1.0 / n_;
    // Chain rule back to the transformed parameters: theta -> theta~ -> s -> v, phi -> r -> u.
    for (int i = 0; i < p_; ++i) gphi_[i] *= inv_n;
    scale = 1.0;
    for (int m = 0; m < q_; ++m) {
      scale *= mu_;
      gtheta_[m] *= inv_n * scale;
    }
    step_up_adjoint(r_.data(), p_, -1.0, hist_ar_.data(), gphi_.data(), bar_.data(), scratch_.data());
    for (int i = 0; i < p_; ++i) grad[i] = bar_[i] * (1.0 - r_[i] * r_[i]);
    step_up_adjoint(s_.data(), q_, 1.0, hist_ma_.data(), gtheta_.data(), bar_.data(), scratch_.data());
    for (int m = 0; m < q_; ++m) grad[p_ + m] = bar_[m] * (1.0 - s_[m] * s_[m]);
    return sum * inv_n;
  }

  // BFGS with a backtracking line search from x_; leaves the minimiser in x_ and returns s2
  // there (relative to v_L).
  double minimise() {
    const int d = d_;
    double f = objective(x_.data(), g_.data());
    if (!std::isfinite(f)) return R_PosInf;
    set_identity();
    bool fresh = true;  // H is the identity: no curvature learnt yet
    for (int it = 0; it < kMaxIter; ++it) {
      // Direction -H g; fall back to steepest descent if H has lost positive definiteness.
      const double slope = set_direction();
      if (!(slope < 0.0)) {
        if (fresh) break;  // zero gradient: nothing to do
        set_identity();
        fresh = true;
        for (int i = 0; i < d; ++i) dir_[i] = -g_[i];
      }
      double longest = 0.0;
      for (int i = 0; i < d; ++i) longest = std::max(longest, std::fabs(dir_[i]));
      if (longest > kMaxStep) {
        const double shrink = kMaxStep / longest;
        for (int i = 0; i < d; ++i) dir_[i] *= shrink;
      }

      double t = 1.0, ft = R_PosInf;
      bool accepted = false;
      for (int h = 0; h < kMaxHalvings; ++h, t *= 0.5) {
        double pred = 0.0;
        for (int i = 0; i < d; ++i) {
          xt_[i] = std::min(kMaxTransformed, std::max(-kMaxTransformed, x_[i] + t * dir_[i]));
          pred += g_[i] * (xt_[i] - x_[i]);
        }
        ft = objective(xt_.data(), gt_.data());
        if (ft < f && ft <= f + kArmijo * pred) {
          accepted = true;
          break;
        }
      }
      if (!accepted) {
        if (fresh) break;  // not even a short steepest-descent step helps: converged
        set_identity();  // stale curvature: retry from steepest descent
        fresh = true;
        continue;
      }

      double sy, yy;
      take_step(&sy, &yy);
      const double change = f - ft;
      f = ft;
      if (change <= kRelTol * f) break;

      update_inverse_hessian(sy, yy, fresh);
    }
    return polish(f, fresh);
  }

  // Close to the minimum s2 changes by less than its own rounding, so its value can no longer
  // tell a better point from a worse one, while the gradient still can. A few full quasi-Newton
  // steps, each kept only while it shrinks the gradient, settle the coefficients at rounding
  // level: inputs that differ in the last bit (a rescaled G) then give the same model to ~1e-12
  // instead of wherever the value test happened to stop.
  double polish(double f, bool fresh) {
    const int d = d_;
    double g_size = free_gradient_size(x_.data(), g_.data());
    for (int it = 0; it < kPolishSteps && g_size > 0.0; ++it) {
      if (!(set_direction() < 0.0)) break;
      for (int i = 0; i < d; ++i) {
        xt_[i] = std::min(kMaxTransformed, std::max(-kMaxTransformed, x_[i] + dir_[i]));
      }
      const double ft = objective(xt_.data(), gt_.data());
      const double gt_size = free_gradient_size(xt_.data(), gt_.data());
      if (!(gt_size < g_size && ft <= f + kPolishSlack * f)) break;
      double sy, yy;
      take_step(&sy, &yy);
      f = std::min(f, ft);  // within rounding of each other; never report the larger
      g_size = gt_size;
      update_inverse_hessian(sy, yy, fresh);
    }
    return f;
  }

  // Moves to the trial point: keeps the step s and the change of gradient y for the curvature
  // update, with s'y and y'y.
  void take_step(double* sy, double* yy) {
    *sy = 0.0;
    *yy = 0.0;
    for (int i = 0; i < d_; ++i) {
      sv_[i] = xt_[i] - x_[i];
      yv_[i] = gt_[i] - g_[i];
      *sy += sv_[i] * yv_[i];
      *yy += yv_[i] * yv_[i];
    }
    std::copy(xt_.begin(), xt_.end(), x_.begin());
    std::copy(gt_.begin(), gt_.end(), g_.begin());
  }

  // Largest gradient component among the coordinates free to move: one held at the +-12 limit
  // with the gradient pushing it further out cannot improve and is left out.
  double free_gradient_size(const double* x, const double* g) const {
    double out = 0.0;
    for (int i = 0; i < d_; ++i) {
      const bool held = std::fabs(x[i]) >= kMaxTransformed && g[i] * x[i] < 0.0;
      if (!held) out = std::max(out, std::fabs(g[i]));
    }
    return out;
  }

  // dir = -H g; returns the slope g . dir.
  double set_direction() {
    const int d = d_;
    double slope = 0.0;
    for (int i = 0; i < d; ++i) {
      double acc = 0.0;
      const double* h = H_.data() + static_cast<std::size_t>(i) * d;
      for (int j = 0; j < d; ++j) acc += h[j] * g_[j];
      dir_[i] = -acc;
      slope += g_[i] * dir_[i];
    }
    return slope;
  }

  // BFGS update of the inverse Hessian from the step in sv_ and the gradient change in yv_, skipped
  // unless the curvature condition s . y > 0 holds (otherwise H would lose positive definiteness).
  void update_inverse_hessian(double sy, double yy, bool& fresh) {
    if (!(sy > 0.0)) return;
    const int d = d_;
    if (fresh) {
      // Scale the identity to the curvature just seen before the first update.
      const double gamma_h = sy / yy;
      for (double& h : H_) h *= gamma_h;
      fresh = false;
    }
    // H <- (I - rho s y') H (I - rho y s') + rho s s'
    const double rho = 1.0 / sy;
    double yhy = 0.0;
    for (int i = 0; i < d; ++i) {
      double acc = 0.0;
      const double* h = H_.data() + static_cast<std::size_t>(i) * d;
      for (int j = 0; j < d; ++j) acc += h[j] * yv_[j];
      hy_[i] = acc;
      yhy += yv_[i] * acc;
    }
    const double c = rho * rho * yhy + rho;
    for (int i = 0; i < d; ++i) {
      double* h = H_.data() + static_cast<std::size_t>(i) * d;
      for (int j = 0; j < d; ++j) {
        h[j] = h[j] - rho * (hy_[i] * sv_[j] + sv_[i] * hy_[j]) + c * sv_[i] * sv_[j];
      }
    }
  }

  void set_identity() {
    std::fill(H_.begin(), H_.end(), 0.0);
    for (int i = 0; i < d_; ++i) H_[static_cast<std::size_t>(i) * d_ + i] = 1.0;
  }
};

}  // namespace

// Checks: p, q >= 0 and <= 100, p + q >= 1, nrow(G) in p + q + 1 .. 100001, max_ma_modulus in
// (0, 1), n_freq in 16..65536. Trusts: G (a column with NA/NaN/Inf, gamma(0) <= 0 or |rho(1)| >= 1
// gets the failure result: ok FALSE and NA; `definite` is FALSE for a column fitted to the lags
// before it stops being positive definite). Writes: only its own result. The columns are spread over
// `threads` threads; the results do not depend on their number.
// [[Rcpp::export(rng = false)]]
Rcpp::List arma_acvf_fit_cpp(const Rcpp::NumericMatrix& G, int p, int q, double max_ma_modulus,
                             int n_freq, int threads = 1) {
  if (p < 0) Rcpp::stop("p must be >= 0");
  if (q < 0) Rcpp::stop("q must be >= 0");
  if (p > kMaxAcvfOrder || q > kMaxAcvfOrder) Rcpp::stop("p and q must be <= 100");
  if (p + q < 1) Rcpp::stop("p + q must be >= 1");
  const std::int64_t n_lag = G.nrow();
  if (n_lag < static_cast<std::int64_t>(p) + q + 1) Rcpp::stop("G must have at least p + q + 1 rows");
  // One column's long autoregression costs L^2 + n_freq L.
  if (n_lag > 100001) Rcpp::stop("G must have at most 100001 rows");
  if (!(max_ma_modulus > 0.0 && max_ma_modulus < 1.0)) Rcpp::stop("max_ma_modulus must be in (0, 1)");
  if (n_freq < kMinFreq || n_freq > kMaxFreq) Rcpp::stop("n_freq must be between 16 and 65536");

  const int L = static_cast<int>(n_lag) - 1;
  const int n_series = G.ncol();
  Rcpp::NumericMatrix phi(p, n_series), theta(q, n_series);
  Rcpp::NumericVector sigma2(n_series);
  Rcpp::LogicalVector ok(n_series), at_bound(n_series), definite(n_series);
  double *phi_p = phi.begin(), *theta_p = theta.begin(), *sigma2_p = sigma2.begin();
  int *ok_p = ok.begin(), *bound_p = at_bound.begin(), *definite_p = definite.begin();
  const double* G_p = G.begin();
  // One fitter and its coefficient buffers per thread; a column is fitted by one thread alone.
  struct Worker {
    AcvfArmaFitter fitter;
    std::vector<double> phi_j, theta_j;
    Worker(int L, int p, int q, double bound, int n_freq, bool active)
        : fitter(L, p, q, bound, n_freq, active), phi_j(p), theta_j(q) {}
  };
  const int n_threads = vodnel::block_threads(n_series, kFitBlock, threads);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < n_threads; ++i) {
    workers.emplace_back(new Worker(L, p, q, max_ma_modulus, n_freq, n_threads == 1));
  }
  vodnel::for_blocks(n_series, kFitBlock, n_threads, [&](int begin, int end, int slot) {
    Worker& w = *workers[slot];
    for (int j = begin; j < end; ++j) {
      const double* col = G_p + static_cast<std::size_t>(j) * n_lag;  // (k, j) at k + j * n_lag
      double s2 = 0.0;
      bool bound = false, pd = true;
      const bool fitted = w.fitter.fit(col, w.phi_j.data(), w.theta_j.data(), &s2, &bound, &pd);
      definite_p[j] = fitted ? static_cast<int>(pd) : NA_LOGICAL;
      for (int i = 0; i < p; ++i) phi_p[i + static_cast<std::size_t>(j) * p] = fitted ? w.phi_j[i] : NA_REAL;
      for (int m = 0; m < q; ++m) theta_p[m + static_cast<std::size_t>(j) * q] = fitted ? w.theta_j[m] : NA_REAL;
      sigma2_p[j] = fitted ? s2 : NA_REAL;
      ok_p[j] = fitted;
      bound_p[j] = fitted ? static_cast<int>(bound) : NA_LOGICAL;
    }
  });
  return Rcpp::List::create(Rcpp::Named("phi") = phi, Rcpp::Named("theta") = theta,
                            Rcpp::Named("sigma2") = sigma2, Rcpp::Named("ok") = ok,
                            Rcpp::Named("at_bound") = at_bound, Rcpp::Named("definite") = definite);
}

// For every column of coef (k x n): whether the AR polynomial 1 - c[0] z - ... (ar TRUE) or the MA
// polynomial 1 + c[0] z + ... (ar FALSE) has every root strictly outside the unit circle.
// Checks: nothing. Trusts: coef (NaN gives FALSE). Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::LogicalVector roots_outside_cpp(const Rcpp::NumericMatrix& coef, bool ar) {
  const int k = coef.nrow(), n = coef.ncol();
  Rcpp::LogicalVector out(n);
  std::vector<double> scratch(2 * static_cast<std::size_t>(std::max(k, 1)));
  for (int j = 0; j < n; ++j) {
    out[j] = vodnel::roots_outside(coef.begin() + static_cast<std::size_t>(j) * k, k,
                                   ar ? -1.0 : 1.0, scratch.data());
  }
  return out;
}

// The coefficients with every root on or inside the unit circle reflected outside it, as the
// Hannan-Rissanen fit does in every pass: AR polynomial with ar TRUE, MA polynomial otherwise.
// Checks: nothing. Trusts: coef (a non-finite value raises the root finder's error). Writes: only
// its result.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector reflect_roots_cpp(const Rcpp::NumericVector& coef, bool ar) {
  arma::vec c(coef.begin(), coef.size());  // a copy: the reflection writes into it
  vodnel::reflect_roots_outside(c, ar ? -1.0 : 1.0);
  return Rcpp::NumericVector(c.begin(), c.end());
}
