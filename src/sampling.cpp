// Series simulated for the measured sampling covariance of the noise models' estimates.

#include "vodnel.h"

// n series (the columns of z, standard normal innovations, runs starting at run_starts) of the
// stationary AR model phi: in every run, the first p rows are start %*% (their innovations)
// (start: the lower Cholesky factor of the stationary covariance of p consecutive values, p x p),
// and every later row is its innovation plus sum_a phi[a] times the value a rows before it. The
// sums are taken in that order, term by term. The columns are spread over `threads` threads; every
// column is made by one thread, so the result does not depend on their number.
// Checks: start is p x p, run_starts. Writes: only its result.
// [[Rcpp::export]]
Rcpp::NumericMatrix simulate_ar_cpp(const Rcpp::NumericMatrix& z, const Rcpp::NumericVector& phi,
                                    const Rcpp::NumericMatrix& start, const Rcpp::IntegerVector& run_starts,
                                    int threads = 1) {
  const int p = static_cast<int>(phi.size());
  if (start.nrow() != p || start.ncol() != p) Rcpp::stop("start must be length(phi) x length(phi)");
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), z.nrow(), vodnel::kFilterRunStarts);
  const vodnel::RunTable runs(run_starts.begin(), run_starts.size(), z.nrow());
  const std::size_t T = static_cast<std::size_t>(z.nrow());
  const int n = z.ncol();
  Rcpp::NumericMatrix x(Rcpp::no_init(z.nrow(), n));
  const double* zp = z.begin();
  const double* f = phi.begin();
  const double* L = start.begin();
  double* xp = x.begin();
  vodnel::for_blocks(n, 64, threads, [&](int begin, int end, int) {
    for (int j = begin; j < end; ++j) {
      const double* zj = zp + static_cast<std::size_t>(j) * T;
      double* xj = xp + static_cast<std::size_t>(j) * T;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const int from = runs.start[r];
        const int len = runs.end[r] - from;
        const double* zr = zj + from;
        double* xr = xj + from;
        const int head = std::min(p, len);
        for (int s = 0; s < head; ++s) {
          double acc = L[s] * zr[0];  // column-major: start[s, i] is L[s + i * p]
          for (int i = 1; i <= s; ++i) acc = acc + L[s + static_cast<std::size_t>(i) * p] * zr[i];
          xr[s] = acc;
        }
        for (int t = head; t < len; ++t) {
          double acc = zr[t];
          for (int a = 0; a < p; ++a) acc = acc + f[a] * xr[t - 1 - a];
          xr[t] = acc;
        }
      }
    }
  });
  return x;
}
