// ARMA whitening filter: prewhitens a data and a design matrix run by run, in place.
#include <RcppArmadillo.h>
#include <algorithm>
#include <cmath>
#include <cstddef>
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

namespace {

constexpr int kPollEvery = 64;  // columns between interrupt polls: cheap, but not free

// Columns filtered side by side. The MA recursion is a chain of dependent
// multiply-subtracts down each column; interleaving independent columns lets
// the chain of one column run while the others compute. Pure AR filters have
// no such chain and gain nothing from it.
constexpr int kArBlock = 1;
constexpr int kArmaBlock = 4;
static_assert(kPollEvery % kArBlock == 0 && kPollEvery % kArmaBlock == 0,
              "blocks must not straddle an interrupt poll");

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

// Filter state of one column: the last P unfiltered and the last Q filtered
// values of the current run, most recent first, zero before the run start.
template <int P, int Q>
struct History {
  double x[P > 0 ? P : 1];
  double y[Q > 0 ? Q : 1];
};

// One element, in this order:
//   y = x;  y -= phi[i] * xhist[i] (i = 0..P-1);  first row of a run: y *= c;
//   y -= theta[m] * yhist[m] (m = 0..Q-1).
// The histories are zeroed at a run start and the same operations still run:
// a zero entry still multiplies (0 * Inf is NaN, and -0 - phi * 0 depends on
// the sign of phi), so the first row takes no shortcut.
template <int P, int Q>
inline void filter_one(History<P, Q>& h, double* col, int t, const double* phi,
                       const double* theta, bool scale, double c) {
  const double x = col[t];
  double y = x;
  for (int i = 0; i < P; ++i) y = y - phi[i] * h.x[i];
  if (scale) y = y * c;
  for (int m = 0; m < Q; ++m) y = y - theta[m] * h.y[m];
  for (int i = P - 1; i > 0; --i) h.x[i] = h.x[i - 1];
  if (P > 0) h.x[0] = x;  // AR terms look back at unfiltered values
  for (int m = Q - 1; m > 0; --m) h.y[m] = h.y[m - 1];
  if (Q > 0) h.y[0] = y;  // MA terms look back at filtered values
  col[t] = y;
}

// Row t of B columns, spelled out at compile time so that every history
// index is a constant and the compiler can keep the histories in registers.
template <int P, int Q, int B>
struct Rows {
  static inline void filter(History<P, Q>* h, double* const* col, int t, const double* phi,
                            const double* theta, bool scale, double c) {
    Rows<P, Q, B - 1>::filter(h, col, t, phi, theta, scale, c);
    filter_one<P, Q>(h[B - 1], col[B - 1], t, phi, theta, scale, c);
  }
};
template <int P, int Q>
struct Rows<P, Q, 0> {
  static inline void filter(History<P, Q>*, double* const*, int, const double*, const double*,
                            bool, double) {}
};

// Whitens B columns side by side, run by run, with compile-time orders.
template <int P, int Q, int B>
void whiten_block(double* const* cols, const RunTable& runs, const double* phi_in,
                  const double* theta_in, double c) {
  double phi[P > 0 ? P : 1] = {0.0}, theta[Q > 0 ? Q : 1] = {0.0};
  for (int i = 0; i < P; ++i) phi[i] = phi_in[i];
  for (int m = 0; m < Q; ++m) theta[m] = theta_in[m];
  double* col[B];
  for (int b = 0; b < B; ++b) col[b] = cols[b];
  const bool scale = (c != 1.0);

  History<P, Q> h[B];
  const std::size_t n_runs = runs.start.size();
  for (std::size_t k = 0; k < n_runs; ++k) {
    for (int b = 0; b < B; ++b) h[b] = History<P, Q>();  // zero state at every run start
    const int s = runs.start[k], e = runs.end[k];
    Rows<P, Q, B>::filter(h, col, s, phi, theta, scale, c);
    for (int t = s + 1; t < e; ++t) Rows<P, Q, B>::filter(h, col, t, phi, theta, false, c);
  }
}

template <int P, int Q>
void whiten_fixed(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                  const double* phi, const double* theta, double c) {
  constexpr int B = (Q == 0) ? kArBlock : kArmaBlock;
  double* cols[B];
  int j = 0;
  for (; j + B <= n_series; j += B) {
    if (j % kPollEvery == 0) Rcpp::checkUserInterrupt();  // B divides kPollEvery
    for (int b = 0; b < B; ++b) cols[b] = data + static_cast<std::size_t>(j + b) * n_time;
    whiten_block<P, Q, B>(cols, runs, phi, theta, c);
  }
  for (; j < n_series; ++j) {
    if (j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    cols[0] = data + static_cast<std::size_t>(j) * n_time;
    whiten_block<P, Q, 1>(cols, runs, phi, theta, c);
  }
}

// Any order: one column at a time, histories in heap arrays shifted per row.
void whiten_generic(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                    const double* phi, int p, const double* theta, int q, double c) {
  std::vector<double> xh(std::max(p, 1)), yh(std::max(q, 1));
  const bool scale = (c != 1.0);
  const std::size_t n_runs = runs.start.size();
  for (int j = 0; j < n_series; ++j) {
    if (j % kPollEvery == 0) Rcpp::checkUserInterrupt();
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
                             const double*, double);
constexpr int kMaxFixedP = 4, kMaxFixedQ = 2;
constexpr FixedKernel kFixed[kMaxFixedP + 1][kMaxFixedQ + 1] = {
    {nullptr, whiten_fixed<0, 1>, whiten_fixed<0, 2>},
    {whiten_fixed<1, 0>, whiten_fixed<1, 1>, whiten_fixed<1, 2>},
    {whiten_fixed<2, 0>, whiten_fixed<2, 1>, whiten_fixed<2, 2>},
    {whiten_fixed<3, 0>, whiten_fixed<3, 1>, whiten_fixed<3, 2>},
    {whiten_fixed<4, 0>, whiten_fixed<4, 1>, whiten_fixed<4, 2>},
};

// Whitens one matrix in place. The caller has validated `starts` against
// M's row count, so the runs are non-empty and cover every row.
void arma_whiten_matrix(Rcpp::NumericMatrix M, const arma::vec& phi, const arma::vec& theta,
                        const std::vector<int>& starts, bool exact_first) {
  const int n_series = M.ncol();
  const int n_time = M.nrow();
  const int p = static_cast<int>(phi.n_elem), q = static_cast<int>(theta.n_elem);
  if (p == 0 && q == 0) return;
  const RunTable runs(starts, n_time);
  const double c = (exact_first && p == 1 && q == 0) ? ar1_first_scale(phi[0]) : 1.0;
  double* data = M.begin();  // writes land in the caller's object when it held doubles
  if (p <= kMaxFixedP && q <= kMaxFixedQ) {
    kFixed[p][q](data, static_cast<std::size_t>(n_time), n_series, runs, phi.memptr(),
                 theta.memptr(), c);
  } else {
    whiten_generic(data, static_cast<std::size_t>(n_time), n_series, runs, phi.memptr(), p,
                   theta.memptr(), q, c);
  }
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
