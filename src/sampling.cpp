// Series simulated for the measured sampling covariance of the noise models' estimates.

#include "vodnel.h"
#include <cstdint>
#include <boost/random/normal_distribution.hpp>
#include <boost/random/xoshiro.hpp>

namespace {

// Series are drawn in blocks of this many columns per thread.
constexpr int kSeriesBlock = 16;

// n standard normals for simulated series number `series` into out: every series has a generator of
// its own (xoshiro256++, seeded through splitmix64 from `seed` and the series' number), so its
// draws do not depend on the blocks the series are simulated in, nor on the threads drawing them.
// The normals come from Boost's ziggurat, the same on every platform.
void draw_normals(double* out, std::size_t n, int seed, std::uint64_t series) {
  const std::uint64_t base = static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed)) << 32;
  boost::random::xoshiro256pp gen(base + series);
  boost::random::normal_distribution<double> normal;
  for (std::size_t t = 0; t < n; ++t) out[t] = normal(gen);
}

// One series of the stationary AR model f (p coefficients) from its innovations z: in every run the
// first p rows are L %*% (their innovations) (L: p x p lower Cholesky factor of the stationary
// covariance of p consecutive values, column-major), every later row its innovation plus
// sum_a f[a] times the value a rows before it, summed in that order, term by term.
void ar_series(const double* z, double* x, const double* f, int p, const double* L, const vodnel::RunTable& runs) {
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const int from = runs.start[r];
    const int len = runs.end[r] - from;
    const double* zr = z + from;
    double* xr = x + from;
    const int head = std::min(p, len);
    for (int s = 0; s < head; ++s) {
      double acc = L[s] * zr[0];  // column-major: L[s, i] is L[s + i * p]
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

// The residual map of the fit applied to one series e (T rows) into r: the low-rank part of the
// least-squares fit (U and V: T x k, column-major) taken off, r = e - U (V' e), then every run
// centred on its own mean. w holds k doubles of scratch.
void map_series(const double* e, double* r, std::size_t T, const double* U, const double* V, int k,
                const vodnel::RunTable& runs, double* w) {
  for (int c = 0; c < k; ++c) {
    const double* vc = V + static_cast<std::size_t>(c) * T;
    double acc = 0.0;
    for (std::size_t t = 0; t < T; ++t) acc += vc[t] * e[t];
    w[c] = acc;
  }
  if (r != e) std::copy(e, e + T, r);
  for (int c = 0; c < k; ++c) {
    const double* uc = U + static_cast<std::size_t>(c) * T;
    const double wc = w[c];
    for (std::size_t t = 0; t < T; ++t) r[t] -= uc[t] * wc;
  }
  for (std::size_t q = 0; q < runs.size(); ++q) {
    const int from = runs.start[q];
    const int to = runs.end[q];
    if (to <= from) continue;
    double sum = 0.0;
    for (int t = from; t < to; ++t) sum += r[t];
    const double mean = sum / static_cast<double>(to - from);
    for (int t = from; t < to; ++t) r[t] -= mean;
  }
}

// The map's matrices U and V (both given or both NULL, T x k each); k = 0 without them.
struct MapMatrices {
  const double* U = nullptr;
  const double* V = nullptr;
  int k = 0;
};

MapMatrices map_matrices(const Rcpp::Nullable<Rcpp::NumericMatrix>& U, const Rcpp::Nullable<Rcpp::NumericMatrix>& V,
                         std::size_t T) {
  MapMatrices m;
  if (U.isNull() != V.isNull()) Rcpp::stop("U and V must both be given or both be NULL");
  if (U.isNull()) return m;
  // Pointers into the caller's own arguments: a matrix of another type would be converted into a
  // copy that dies with this function, so it is refused instead.
  if (TYPEOF(U.get()) != REALSXP || TYPEOF(V.get()) != REALSXP) Rcpp::stop("U and V must be double matrices");
  Rcpp::NumericMatrix Um(U.get());
  Rcpp::NumericMatrix Vm(V.get());
  if (static_cast<std::size_t>(Um.nrow()) != T || Vm.nrow() != Um.nrow() || Vm.ncol() != Um.ncol())
    Rcpp::stop("U and V must both have one row per simulated row and the same columns");
  m.U = Um.begin();
  m.V = Vm.begin();
  m.k = Um.ncol();
  return m;
}

void check_series(int n_rows, int first_series, int n_series) {
  if (n_rows < 0 || n_series < 0 || first_series < 0) Rcpp::stop("n_rows, first_series and n_series must not be negative");
  if (static_cast<double>(n_rows) * static_cast<double>(n_series) > static_cast<double>(R_XLEN_T_MAX))
    Rcpp::stop("too many draws");
}

}  // namespace

// Standard normal draws, n_rows for each of the simulated series first_series, first_series + 1,
// ... (one column each), each from a generator of its own (see draw_normals()); R's generator and
// the session's random numbers are not touched. Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix normal_draws_cpp(int n_rows, int first_series, int n_series, int seed, int threads = 1) {
  check_series(n_rows, first_series, n_series);
  Rcpp::NumericMatrix z(Rcpp::no_init(n_rows, n_series));
  double* zp = z.begin();
  const std::size_t T = static_cast<std::size_t>(n_rows);
  vodnel::for_blocks(n_series, kSeriesBlock, threads, [&](int begin, int end, int) {
    for (int j = begin; j < end; ++j) draw_normals(zp + static_cast<std::size_t>(j) * T, T, seed, static_cast<std::uint64_t>(first_series) + j);
  });
  return z;
}

// n series (the columns of z, standard normal innovations, runs starting at run_starts) of the
// stationary AR model phi: in every run, the first p rows are start %*% (their innovations)
// (start: the lower Cholesky factor of the stationary covariance of p consecutive values, p x p),
// and every later row is its innovation plus sum_a phi[a] times the value a rows before it. The
// sums are taken in that order, term by term. The columns are spread over `threads` threads; every
// column is made by one thread, so the result does not depend on their number.
// Checks: start is p x p, run_starts. Writes: only its result.
// [[Rcpp::export(rng = false)]]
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
      ar_series(zp + static_cast<std::size_t>(j) * T, xp + static_cast<std::size_t>(j) * T, f, p, L, runs);
    }
  });
  return x;
}

// The simulated series e (one column each) through the residual map of the fit: r = C (I - U V') e,
// the low-rank part of the least-squares fit (U and V: n_rows x k, or absent) taken off, then every
// run (starting at run_starts) centred on its own mean. Each column is done by one thread in a fixed
// order, so the result does not depend on the number of threads.
// Checks: dimensions, run_starts. Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix residual_map_columns_cpp(const Rcpp::NumericMatrix& e, Rcpp::Nullable<Rcpp::NumericMatrix> U,
                                             Rcpp::Nullable<Rcpp::NumericMatrix> V,
                                             const Rcpp::IntegerVector& run_starts, int threads = 1) {
  const std::size_t T = static_cast<std::size_t>(e.nrow());
  const int n = e.ncol();
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), e.nrow(), vodnel::kFilterRunStarts);
  const vodnel::RunTable runs(run_starts.begin(), run_starts.size(), e.nrow());
  const MapMatrices m = map_matrices(U, V, T);
  Rcpp::NumericMatrix r(Rcpp::no_init(e.nrow(), n));
  const double* ep = e.begin();
  double* rp = r.begin();
  vodnel::for_blocks(n, kSeriesBlock, threads, [&](int begin, int end, int) {
    std::vector<double> w(static_cast<std::size_t>(m.k));
    for (int j = begin; j < end; ++j) {
      map_series(ep + static_cast<std::size_t>(j) * T, rp + static_cast<std::size_t>(j) * T, T, m.U, m.V, m.k, runs,
                 w.data());
    }
  });
  return r;
}

// The within-run lag sums (lags 0 to max_lag, each run centred on its own mean: as the lag-sum pass
// over the data computes them) of the simulated series first_series, ..., first_series + n_series - 1
// of the stationary AR model phi, passed through the fit's residual map (U, V): draws, recursion,
// map and lag sums in one pass per series (see draw_normals(), ar_series(), map_series()), with
// n_rows of scratch per thread instead of three matrices of all the series. Rows: run_starts' runs.
// The series are spread over `threads` threads; the result does not depend on their number.
// Checks: start, run_starts, the series, U and V, max_lag. Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix simulated_lag_sums_cpp(const Rcpp::NumericVector& phi, const Rcpp::NumericMatrix& start,
                                           int n_rows, const Rcpp::IntegerVector& run_starts,
                                           Rcpp::Nullable<Rcpp::NumericMatrix> U, Rcpp::Nullable<Rcpp::NumericMatrix> V,
                                           int first_series, int n_series, int seed, int max_lag, int threads = 1) {
  const int p = static_cast<int>(phi.size());
  if (start.nrow() != p || start.ncol() != p) Rcpp::stop("start must be length(phi) x length(phi)");
  check_series(n_rows, first_series, n_series);
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n_rows, vodnel::kFilterRunStarts);
  const vodnel::RunTable runs(run_starts.begin(), run_starts.size(), n_rows);
  const std::size_t T = static_cast<std::size_t>(n_rows);
  const MapMatrices m = map_matrices(U, V, T);
  if (max_lag == NA_INTEGER || max_lag < 0) Rcpp::stop("max_lag must be >= 0");
  if (max_lag == INT_MAX) Rcpp::stop("max_lag must be < .Machine$integer.max");
  const int longest = runs.longest();
  const int n_lags = std::min(max_lag, longest - 1) + 1;
  Rcpp::NumericMatrix S_out(max_lag + 1, n_series);  // zero-filled: every chain starts from 0.0
  double* S_p = S_out.begin();
  const double* f = phi.begin();
  const double* L = start.begin();
  struct Scratch {
    std::vector<double> z, x, w, S, buf;
  };
  const int n_threads = vodnel::block_threads(n_series, kSeriesBlock, threads);
  std::vector<Scratch> scratch(static_cast<std::size_t>(n_threads));
  for (Scratch& s : scratch) {
    s.z.resize(T);
    s.x.resize(T);
    s.w.resize(static_cast<std::size_t>(m.k));
    s.S.resize(static_cast<std::size_t>(std::max(1, n_lags)));
    s.buf.resize(vodnel::run_lag_sums_buffer_size(longest, n_lags));
  }
  vodnel::for_blocks(n_series, kSeriesBlock, n_threads, [&](int begin, int end, int slot) {
    Scratch& s = scratch[static_cast<std::size_t>(slot)];
    for (int j = begin; j < end; ++j) {
      draw_normals(s.z.data(), T, seed, static_cast<std::uint64_t>(first_series) + j);
      ar_series(s.z.data(), s.x.data(), f, p, L, runs);
      map_series(s.x.data(), s.x.data(), T, m.U, m.V, m.k, runs, s.w.data());
      if (n_lags > 0) {
        vodnel::run_lag_sums(s.x.data(), runs, 0, n_lags, S_p + static_cast<std::size_t>(j) * (max_lag + 1), s.S.data(),
                             s.buf.data());
      }
    }
  });
  return S_out;
}
