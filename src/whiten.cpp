// The ARMA whitening filter, run by run, in place. Every routine that prewhitens data or a design
// (the whitening entry points, the regression passes, the innovations of the Hannan-Rissanen fit)
// goes through whiten_columns(), so the filter and the way a run starts live here only.
#include "vodnel.h"

// Prais-Winsten scale of a run's first observation under AR(1): the stationary variance of x is
// sigma2 / (1 - phi^2), so sqrt(1 - phi^2) * x(s) has the innovation variance. Without a stationary
// variance (|phi| >= 1, NaN) it is 1.
double ar1_first_scale(double phi) {
  const double d = 1.0 - phi * phi;
  return (d > 0.0) ? std::sqrt(d) : 1.0;
}

namespace vodnel {
namespace {

// Columns filtered side by side. The MA recursion is a chain of dependent multiply-subtracts down
// each column; with several independent columns in flight the chain of one runs while the others
// compute, and pairs of columns share one SIMD instruction. Each column still gets its own
// operations in its own order, so the results do not depend on the grouping.
constexpr int kBlock = 4;
static_assert(kPollEvery % kBlock == 0, "a block of columns must not straddle an interrupt poll");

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

// Columns in blocks of kBlock (two pairs), then the last few. With `poll` set the user may interrupt
// before every kPollEvery-th column; a poller is told the work of every block instead.
template <int P, int Q>
void whiten_fixed(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                  const double* phi, const double* theta, double c, bool poll,
                  InterruptPoller* poller) {
  double* cols[kBlock];
  double* ahead[kBlock];
  const double work = static_cast<double>(n_time) * (P + Q + 1);  // per column
  int j = 0;
  for (; j + kBlock <= n_series; j += kBlock) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();  // kBlock divides kPollEvery
    if (poller != nullptr) poller->add(kBlock * work);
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
    if (poller != nullptr) poller->add(2 * work);
    cols[0] = data + static_cast<std::size_t>(j) * n_time;
    cols[1] = cols[0] + n_time;
    whiten_block<P, Q, Pair, 1>(cols, runs, phi, theta, c, nullptr);
  }
  for (; j < n_series; ++j) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    if (poller != nullptr) poller->add(work);
    cols[0] = data + static_cast<std::size_t>(j) * n_time;
    whiten_block<P, Q, double, 1>(cols, runs, phi, theta, c, nullptr);
  }
}

// Any order: one column at a time, histories in heap arrays shifted per row. A poller is told the
// work row by row, so even a single long column of a high-order model can be stopped.
void whiten_generic(double* data, std::size_t n_time, int n_series, const RunTable& runs,
                    const double* phi, int p, const double* theta, int q, double c, bool poll,
                    InterruptPoller* poller) {
  std::vector<double> xh(std::max(p, 1)), yh(std::max(q, 1));
  const bool scale = (c != 1.0);
  const std::size_t n_runs = runs.size();
  for (int j = 0; j < n_series; ++j) {
    if (poll && j % kPollEvery == 0) Rcpp::checkUserInterrupt();
    double* col = data + static_cast<std::size_t>(j) * n_time;
    for (std::size_t k = 0; k < n_runs; ++k) {
      std::fill(xh.begin(), xh.end(), 0.0);
      std::fill(yh.begin(), yh.end(), 0.0);
      for (int t = runs.start[k]; t < runs.end[k]; ++t) {
        if (poller != nullptr) poller->add(p + q + 1);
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
                             const double*, double, bool, InterruptPoller*);
// Orders with a compiled kernel: AR up to 8 lags, MA up to 4, any mix.
constexpr int kMaxFixedP = 8, kMaxFixedQ = 4;
constexpr FixedKernel kFixed[kMaxFixedP + 1][kMaxFixedQ + 1] = {
    {nullptr, whiten_fixed<0, 1>, whiten_fixed<0, 2>, whiten_fixed<0, 3>, whiten_fixed<0, 4>},
    {whiten_fixed<1, 0>, whiten_fixed<1, 1>, whiten_fixed<1, 2>, whiten_fixed<1, 3>, whiten_fixed<1, 4>},
    {whiten_fixed<2, 0>, whiten_fixed<2, 1>, whiten_fixed<2, 2>, whiten_fixed<2, 3>, whiten_fixed<2, 4>},
    {whiten_fixed<3, 0>, whiten_fixed<3, 1>, whiten_fixed<3, 2>, whiten_fixed<3, 3>, whiten_fixed<3, 4>},
    {whiten_fixed<4, 0>, whiten_fixed<4, 1>, whiten_fixed<4, 2>, whiten_fixed<4, 3>, whiten_fixed<4, 4>},
    {whiten_fixed<5, 0>, whiten_fixed<5, 1>, whiten_fixed<5, 2>, whiten_fixed<5, 3>, whiten_fixed<5, 4>},
    {whiten_fixed<6, 0>, whiten_fixed<6, 1>, whiten_fixed<6, 2>, whiten_fixed<6, 3>, whiten_fixed<6, 4>},
    {whiten_fixed<7, 0>, whiten_fixed<7, 1>, whiten_fixed<7, 2>, whiten_fixed<7, 3>, whiten_fixed<7, 4>},
    {whiten_fixed<8, 0>, whiten_fixed<8, 1>, whiten_fixed<8, 2>, whiten_fixed<8, 3>, whiten_fixed<8, 4>},
};

}  // namespace

FilterModel filter_model(const double* phi, int p, const double* theta, int q, bool exact_first) {
  const double c = (exact_first && p == 1 && q == 0) ? ar1_first_scale(phi[0]) : 1.0;
  return FilterModel{phi, p, theta, q, c, nullptr};
}

namespace {

// Autocovariances gamma(0 .. n_lags) of a stationary ARMA model with unit innovation variance, and
// its first q + 1 psi weights (x_t = sum_j psi_j eps_{t-j}). gamma(0 .. p) solve the linear
// equations gamma(k) - sum_i phi_i gamma(|k - i|) = sum_{j=k..q} theta_j psi_{j-k}; later lags
// follow by the recursion. False when the equations are singular.
bool arma_autocovariances(const double* phi, int p, const double* theta, int q, int n_lags,
                          std::vector<double>& gamma, std::vector<double>& psi) {
  psi.assign(q + 1, 0.0);
  psi[0] = 1.0;
  for (int j = 1; j <= q; ++j) {
    double v = theta[j - 1];
    for (int i = 1; i <= std::min(j, p); ++i) v = v + phi[i - 1] * psi[j - i];
    psi[j] = v;
  }
  const int n = std::max(n_lags, p);
  std::vector<double> rhs(n + 1, 0.0);
  for (int k = 0; k <= q; ++k) {
    double v = 0.0;
    for (int j = k; j <= q; ++j) v = v + (j == 0 ? 1.0 : theta[j - 1]) * psi[j - k];
    rhs[k] = v;
  }
  gamma.assign(n + 1, 0.0);
  arma::mat A(p + 1, p + 1, arma::fill::eye);
  arma::vec b(p + 1), g;
  for (int k = 0; k <= p; ++k) {
    b[k] = rhs[k];
    for (int i = 1; i <= p; ++i) A(k, std::abs(k - i)) -= phi[i - 1];
  }
  if (!arma::solve(g, A, b, arma::solve_opts::no_approx) || !g.is_finite() || !(g[0] > 0.0)) {
    return false;
  }
  for (int k = 0; k <= p; ++k) gamma[k] = g[k];
  for (int k = p + 1; k <= n; ++k) {
    double v = rhs[k];
    for (int i = 1; i <= p; ++i) v = v + phi[i - 1] * gamma[k - i];
    gamma[k] = v;
  }
  return true;
}

}  // namespace

void RunStart::build(const FilterModel& m, bool exact) {
  active = false;
  p = m.p;
  q = m.q;
  rows = 0;
  reach = 0;
  theta = m.theta;
  if (!exact || (q == 0 && p < 2)) return;
  std::vector<double> scratch(2 * std::max(p, q) + 2);
  if (p > 0 && !roots_outside(m.phi, p, -1.0, scratch.data())) return;  // not stationary (or NaN)
  if (q > 0 && !roots_outside(m.theta, q, 1.0, scratch.data())) return;  // not invertible
  if (q == 0) {
    const std::size_t pp = static_cast<std::size_t>(p);
    a.assign(pp * pp, 0.0);
    scale.assign(pp, 0.0);
    std::vector<double> c(m.phi, m.phi + p), prev(pp), kappa(pp);  // order-k coefficients, k = p down
    for (int k = p; k >= 1; --k) {
      const double kk = c[k - 1];
      if (!(std::fabs(kk) < 1.0)) return;
      kappa[k - 1] = kk;
      if (k < p) {
        for (int i = 1; i <= k; ++i) a[static_cast<std::size_t>(k) * p + i - 1] = c[i - 1];
      }
      const double d = 1.0 - kk * kk;
      std::copy(c.begin(), c.begin() + k, prev.begin());
      for (int i = 1; i < k; ++i) c[i - 1] = (prev[i - 1] + kk * prev[k - i - 1]) / d;
    }
    double prod = 1.0;
    for (int t = p - 1; t >= 0; --t) {
      prod = prod * (1.0 - kappa[t] * kappa[t]);
      scale[t] = std::sqrt(prod);
    }
    rows = p;
    active = true;
    return;
  }
  build_innovations(m);
}

// The innovations algorithm (see RunStart) on the covariance kappa(i, j) of w, row by row until
// its coefficients agree with the filter's.
void RunStart::build_innovations(const FilterModel& m) {
  const int m0 = std::max(p, q);
  std::vector<double> gamma, psi;
  if (!arma_autocovariances(m.phi, p, m.theta, q, m0, gamma, psi)) return;
  auto th = [&](int r) { return r == 0 ? 1.0 : m.theta[r - 1]; };
  auto kappa = [&](int i, int j) {  // i >= j
    const int h = i - j;
    if (i < m0) return gamma[h];
    if (h > q) return 0.0;
    double v = 0.0;
    if (j < m0) {
      for (int r = h; r <= q; ++r) v = v + th(r) * psi[r - h];
    } else {
      for (int r = 0; r + h <= q; ++r) v = v + th(r) * th(r + h);
    }
    return v;
  };
  std::vector<double> theta_n, v;  // theta_{n, j} (j = 1..width[n]) at offset[n]; v_n
  width.clear();
  offset.clear();
  for (int n = 0; n < kMaxStartRows; ++n) {
    const int w = (n < m0) ? n : q;
    const int off = static_cast<int>(theta_n.size());
    theta_n.resize(off + w, 0.0);
    width.push_back(w);
    offset.push_back(off);
    auto coef = [&](int row, int j) {
      return (j <= width[row]) ? theta_n[offset[row] + j - 1] : 0.0;
    };
    // theta_{n, n-k} for k = n - w .. n - 1, oldest first: each uses the ones before it.
    for (int k = n - w; k < n; ++k) {
      double s = kappa(n, k);
      for (int j = std::max(n - w, k - width[k]); j < k; ++j) {
        s = s - coef(k, k - j) * coef(n, n - j) * v[j];
      }
      theta_n[off + (n - k) - 1] = s / v[k];
    }
    double vn = kappa(n, n);
    for (int j = n - w; j < n; ++j) vn = vn - coef(n, n - j) * coef(n, n - j) * v[j];
    if (!(vn > 0.0) || !std::isfinite(vn)) return;
    v.push_back(vn);
    if (n >= m0) {
      double err = std::fabs(vn - 1.0);
      for (int j = 1; j <= q; ++j) err = std::max(err, std::fabs(coef(n, j) - m.theta[j - 1]));
      if (err <= kStartTolerance) {
        rows = n;
        break;
      }
    }
  }
  if (rows == 0) return;  // converged too slowly
  width.resize(rows);
  offset.resize(rows);
  scale.assign(rows, 0.0);
  c.assign(offset.empty() ? 0 : (offset.back() + width.back()), 0.0);
  for (int t = 0; t < rows; ++t) {
    scale[t] = 1.0 / std::sqrt(v[t]);
    for (int j = 1; j <= width[t]; ++j) {
      c[offset[t] + j - 1] = theta_n[offset[t] + j - 1] * std::sqrt(v[t - j]);
    }
  }
  // How far the difference d_t = -sum_j theta_j d_{t-j} must be carried: until the impulse
  // response of the recursion, over its last q values, is below the rounding of a double.
  std::vector<double> g(1, 1.0);
  for (int k = 1; k <= kMaxStartReach; ++k) {
    double gk = 0.0;
    for (int j = 1; j <= std::min(k, q); ++j) gk = gk - m.theta[j - 1] * g[k - j];
    g.push_back(gk);
    if (k >= q) {
      double tail = 0.0;
      for (int i = 0; i < q; ++i) tail = tail + std::fabs(g[k - i]);
      if (tail < 1e-17) {
        reach = k;
        break;
      }
    }
  }
  if (reach == 0) return;  // decays too slowly
  active = true;
}

double RunStart::row(int t, const double* x, const double* y, const double* phi) const {
  if (q == 0) {
    double v = x[t];
    for (int i = 1; i <= t; ++i) v = v - a[static_cast<std::size_t>(t) * p + i - 1] * x[t - i];
    return v * scale[t];
  }
  double w = x[t];
  if (t >= std::max(p, q)) {
    for (int i = 1; i <= p; ++i) w = w - phi[i - 1] * x[t - i];
  }
  const double* ct = c.data() + offset[t];
  for (int j = 1; j <= width[t]; ++j) w = w - ct[j - 1] * y[t - j];
  return w * scale[t];
}

namespace {

// The filter's kernel for the columns at `data`: the compiled one of the model's order where there
// is one, the generic loop otherwise.
void run_kernel(double* data, std::size_t n_time, int n_cols, const RunTable& runs,
                const FilterModel& m, bool poll_columns, InterruptPoller* poller) {
  if (m.p <= kMaxFixedP && m.q <= kMaxFixedQ) {
    kFixed[m.p][m.q](data, n_time, n_cols, runs, m.phi, m.theta, m.first_scale, poll_columns,
                     poller);
  } else {
    whiten_generic(data, n_time, n_cols, runs, m.phi, m.p, m.theta, m.q, m.first_scale,
                   poll_columns, poller);
  }
}

// Replaces the filter's values at the start of every run of one column (y, whitened from zero) by
// the exact start's, from the column's raw start rows h; with an MA part, carries the difference
// on.
void apply_start(const RunStart& st, const FilterModel& m, const RunTable& runs, const double* h,
                 double* y) {
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const int s = runs.start[r], len = runs.end[r] - s;
    const int head = std::min(st.rows, len);
    double* yr = y + s;
    double* d = st.diff.data();
    for (int t = 0; t < head; ++t) {
      const double v = st.row(t, h, yr, m.phi);
      d[t] = v - yr[t];
      yr[t] = v;
    }
    h += head;
    if (st.q == 0) continue;
    const int last = std::min(len, st.rows + st.reach);
    for (int t = head; t < last; ++t) {
      double v = 0.0;
      for (int j = 1; j <= st.q; ++j) v = v - st.theta[j - 1] * d[t - j];
      d[t] = v;
      yr[t] = yr[t] + v;
    }
  }
}

}  // namespace

// The filter's kernel, run from zero in every run; both kernels do the same operations in the same
// order, so every caller gets the same bits for the same column. With an exact start, the raw
// start rows of every run are kept aside, a group of columns at a time (a small buffer however many
// columns there are), and the filter's values there replaced by the exact ones.
void whiten_columns(double* data, std::size_t n_time, int n_cols, const RunTable& runs,
                    const FilterModel& m, bool poll_columns, InterruptPoller* poller) {
  if (m.p == 0 && m.q == 0) return;
  const RunStart* st = (m.start != nullptr && m.start->active) ? m.start : nullptr;
  if (st == nullptr) {
    run_kernel(data, n_time, n_cols, runs, m, poll_columns, poller);
    return;
  }
  std::size_t per_column = 0;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    per_column += static_cast<std::size_t>(std::min(st->rows, runs.end[r] - runs.start[r]));
  }
  st->diff.resize(static_cast<std::size_t>(st->rows) + st->reach);
  // Groups of kPollEvery columns: the kernel polls at the first column of each, as it would at
  // every kPollEvery-th column of the whole.
  for (int j0 = 0; j0 < n_cols; j0 += kPollEvery) {
    const int n_group = std::min(kPollEvery, n_cols - j0);
    double* group = data + static_cast<std::size_t>(j0) * n_time;
    st->heads.resize(per_column * n_group);
    for (int j = 0; j < n_group; ++j) {
      const double* x = group + static_cast<std::size_t>(j) * n_time;
      double* h = st->heads.data() + j * per_column;
      for (std::size_t r = 0; r < runs.size(); ++r) {
        const int len = std::min(st->rows, runs.end[r] - runs.start[r]);
        h = std::copy(x + runs.start[r], x + runs.start[r] + len, h);
      }
    }
    run_kernel(group, n_time, n_group, runs, m, poll_columns, poller);
    for (int j = 0; j < n_group; ++j) {
      double* col = group + static_cast<std::size_t>(j) * n_time;
      apply_start(*st, m, runs, st->heads.data() + j * per_column, col);
    }
  }
}

}  // namespace vodnel

namespace {

// Checks the run starts against both matrices before either is written, so a call that fails
// validation leaves the caller's Y and X as they were; then whitens Y completely, then X.
void whiten_both(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X, const arma::vec& phi,
                 const arma::vec& theta, const Rcpp::IntegerVector& run_starts, bool exact_first) {
  const int p = static_cast<int>(phi.n_elem), q = static_cast<int>(theta.n_elem);
  if (p == 0 && q == 0) return;  // nothing to filter, nothing to check
  const std::vector<int> starts(run_starts.begin(), run_starts.end());
  for (const int n_time : {Y.nrow(), X.nrow()}) {
    vodnel::check_run_starts(starts.data(), starts.size(), n_time, vodnel::kFilterRunStarts);
  }
  const vodnel::FilterModel m = vodnel::filter_model(phi.memptr(), p, theta.memptr(), q, exact_first);
  for (Rcpp::NumericMatrix M : {Y, X}) {
    const vodnel::RunTable runs(starts.data(), starts.size(), M.nrow());
    // Writes land in the caller's object when it held doubles.
    vodnel::whiten_columns(M.begin(), static_cast<std::size_t>(M.nrow()), M.ncol(), runs, m, true,
                           nullptr);
  }
}

}  // namespace

// Checks: run_starts against Y, then X. Trusts: phi, theta, data (non-finite values flow through).
// Writes: Y and X in place (the caller's objects when they held doubles), columns in order; an
// interrupt leaves a whitened prefix.
// [[Rcpp::export(rng = false)]]
Rcpp::List arma_whiten_inplace(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X,
                               const arma::vec& phi, const arma::vec& theta,
                               Rcpp::IntegerVector run_starts, bool exact_first,
                               bool reserved_flag) {
  (void)reserved_flag;  // accepted for the interface; changes nothing
  whiten_both(Y, X, phi, theta, run_starts, exact_first);
  return Rcpp::List::create(Rcpp::Named("Y") = Y, Rcpp::Named("X") = X);
}

// Checks, trusts and writes as arma_whiten_inplace; returns nothing, so the writes are visible only
// through double matrices the caller holds.
// [[Rcpp::export(rng = false)]]
void arma_whiten_void(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X, const arma::vec& phi,
                      const arma::vec& theta, Rcpp::IntegerVector run_starts,
                      bool exact_first, bool reserved_flag) {
  (void)reserved_flag;
  whiten_both(Y, X, phi, theta, run_starts, exact_first);
}

// The rows that start every run under the refit's whitening of a model: row t < rows is
// scale[t] (x_t - sum_{i<=t} coef[t, i] x_{t-i}) (coef a rows x rows matrix); with an MA part the
// rows after them differ from the filter's by a difference carried `reach` rows on through the MA
// recursion (see RunStart). `exact` is FALSE when the model has no exact start: the rows are then
// the filter's own for an AR model (scale 1, coef[t, i] = phi_i; for AR(1) the filter's first-row
// scale) and none for a model with an MA part. Checks nothing: phi and theta are plain
// coefficient vectors.
// [[Rcpp::export(rng = false)]]
Rcpp::List run_start_rows_cpp(const Rcpp::NumericVector& phi, const Rcpp::NumericVector& theta) {
  const int p = phi.size(), q = theta.size();
  const vodnel::FilterModel m = vodnel::filter_model(phi.begin(), p, theta.begin(), q, true);
  vodnel::RunStart start;
  start.build(m, true);
  const int rows = start.active ? start.rows : (q == 0 ? p : 0);
  Rcpp::NumericMatrix coef(rows, rows);
  Rcpp::NumericVector scale(rows);
  if (start.active) {
    // The start applied to the unit vectors: E[t, i], the weight of x_i in row t; E[t, t] =
    // scale[t].
    std::vector<double> x(rows), y(rows);
    for (int i = 0; i < rows; ++i) {
      std::fill(x.begin(), x.end(), 0.0);
      x[i] = 1.0;
      for (int t = 0; t < rows; ++t) y[t] = start.row(t, x.data(), y.data(), phi.begin());
      for (int t = i; t < rows; ++t) {
        if (t == i) scale[t] = y[t];
        else coef(t, t - i - 1) = -y[t] / start.scale[t];
      }
    }
  } else {
    for (int t = 0; t < rows; ++t) {
      scale[t] = (t == 0 ? m.first_scale : 1.0);
      for (int i = 1; i <= t; ++i) coef(t, i - 1) = phi[i - 1];
    }
  }
  const bool exact = start.active || (p == 1 && q == 0 && m.first_scale != 1.0);
  return Rcpp::List::create(Rcpp::Named("coef") = coef, Rcpp::Named("scale") = scale,
                            Rcpp::Named("reach") = start.active ? start.reach : 0,
                            Rcpp::Named("exact") = exact);
}

// For each model (column j: phi[, j] to order p[j], theta[, j] to order q[j]): `exact`, whether it
// starts every run exactly under the refit's whitening, so that it leaves no row out, and
// `log_det`, the log-determinant of that whitening over runs of the given lengths (the filter has
// a unit diagonal; the exact start scales the first rows of every run). Checks: the orders against
// the coefficient matrices. Trusts: the coefficients and the lengths.
// [[Rcpp::export(rng = false)]]
Rcpp::List run_start_columns_cpp(const Rcpp::NumericMatrix& phi, const Rcpp::NumericMatrix& theta,
                                 const Rcpp::IntegerVector& p, const Rcpp::IntegerVector& q,
                                 const Rcpp::IntegerVector& lengths) {
  const int n = p.size();
  if (q.size() != n || phi.ncol() != n || theta.ncol() != n) {
    Rcpp::stop("phi, theta, p and q must describe the same number of models");
  }
  for (int j = 0; j < n; ++j) {
    if (p[j] == NA_INTEGER || q[j] == NA_INTEGER || p[j] < 0 || q[j] < 0 || p[j] > phi.nrow() ||
        q[j] > theta.nrow()) {
      Rcpp::stop("every order must lie between 0 and the rows of its coefficient matrix");
    }
  }
  Rcpp::LogicalVector exact(n);
  Rcpp::NumericVector log_det(n);
  vodnel::RunStart start;
  for (int j = 0; j < n; ++j) {
    const double* pj = phi.nrow() ? phi.begin() + static_cast<std::size_t>(j) * phi.nrow() : nullptr;
    const double* tj = theta.nrow() ? theta.begin() + static_cast<std::size_t>(j) * theta.nrow() : nullptr;
    const vodnel::FilterModel m = vodnel::filter_model(pj, p[j], tj, q[j], true);
    start.build(m, true);
    exact[j] = start.active || m.first_scale != 1.0;
    double ld = 0.0;
    for (const int len : lengths) {
      if (start.active) {
        for (int t = 0; t < std::min(len, start.rows); ++t) ld = ld + std::log(start.scale[t]);
      } else if (len > 0) {
        ld = ld + std::log(m.first_scale);
      }
    }
    log_det[j] = ld;
  }
  return Rcpp::List::create(Rcpp::Named("exact") = exact, Rcpp::Named("log_det") = log_det);
}

// A whitened copy of Z, filtered run by run as the regression's refit filters data and design:
// every run started exactly where the model has an exact start, from zero otherwise. Checks:
// run_starts. Trusts: the coefficients and Z. Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix whiten_refit_cpp(const Rcpp::NumericMatrix& Z, const Rcpp::NumericVector& phi,
                                     const Rcpp::NumericVector& theta,
                                     const Rcpp::IntegerVector& run_starts) {
  const int n_time = Z.nrow();
  vodnel::check_run_starts(run_starts.begin(), run_starts.size(), n_time, vodnel::kFilterRunStarts);
  const vodnel::RunTable runs(run_starts.begin(), run_starts.size(), n_time);
  vodnel::FilterModel m = vodnel::filter_model(phi.begin(), phi.size(), theta.begin(), theta.size(), true);
  vodnel::RunStart start;
  start.build(m, true);
  m.start = &start;
  Rcpp::NumericMatrix out = Rcpp::clone(Z);
  vodnel::whiten_columns(out.begin(), static_cast<std::size_t>(n_time), out.ncol(), runs, m, true, nullptr);
  return out;
}
