// Shared by every native source of vodnel: build settings, vector types, the run table and its
// checks, interrupt polling, and the declarations of the kernels that more than one source calls.
// A kernel is defined once, in the source of its concern, and declared here only, so that a
// changed signature is a compile error in every caller.
#ifndef VODNEL_H
#define VODNEL_H

// Armadillo stays on the thread that calls it: the package spreads work over columns itself (see
// for_blocks() below), and an Armadillo operation that started threads of its own inside a worker
// would oversubscribe the cores.
#define ARMA_DONT_USE_OPENMP 1
#include <RcppArmadillo.h>  // brings Rcpp; including Rcpp.h first is a compile error
#ifdef _OPENMP
#include <omp.h>
#endif
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <exception>
#include <limits>
#include <vector>

// Every element's arithmetic runs in the written order, so results are reproducible bit for bit:
// a fused multiply-add would round differently. Included first, this covers each whole file.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#endif

// Vectors of doubles: GCC's and clang's vector extensions (SSE2 on x86-64, NEON on arm64, plain code
// elsewhere). IEEE arithmetic on one lane is exactly the scalar arithmetic, so a kernel gives the
// same bits whichever width it runs at.
#if defined(__GNUC__)
typedef double vec2 __attribute__((vector_size(16)));
#define VODNEL_FORCE_INLINE inline __attribute__((always_inline))
#define VODNEL_NOINLINE __attribute__((noinline))
#else
typedef double vec2;  // no vector extension: one lane at a time, the same arithmetic
#define VODNEL_FORCE_INLINE inline
#define VODNEL_NOINLINE
#endif
#if defined(__GNUC__) && defined(__x86_64__)
// R packages are built for SSE2; four-lane kernels are compiled for AVX on their own and chosen at
// run time when the CPU has it. AVX brings no FMA, so the roundings are those of SSE2.
#define VODNEL_AVX 1
typedef double vec4 __attribute__((vector_size(32)));
#endif

namespace vodnel {

// Whether this CPU runs the four-lane kernels.
inline bool use_avx() {
#ifdef VODNEL_AVX
  return __builtin_cpu_supports("avx");
#else
  return false;
#endif
}

constexpr int kPollEvery = 64;  // columns between interrupt polls: cheap, but not free

// ---- Interrupts ---------------------------------------------------------------------------------

// Polls R for a user interrupt once enough work has been done since the last poll: about a
// millisecond of arithmetic, so a long loop stops soon after the user asks, and a short call never
// pays for a poll. Work is counted in multiply-adds (or steps of similar cost). A pending interrupt
// throws Rcpp's InterruptedException, which leaves through the usual exits and frees everything.
// A poller made for a worker thread (active = false) only counts: R may be called from the main
// thread alone, and for_blocks() polls there between blocks.
class InterruptPoller {
 public:
  explicit InterruptPoller(bool active = true) : active_(active) {}
  void add(double units) {
    work_ += units;
    if (active_ && work_ >= kPollWork) {
      work_ = 0.0;
      Rcpp::checkUserInterrupt();
    }
  }

 private:
  static constexpr double kPollWork = 1e6;
  double work_ = 0.0;
  bool active_;
};

// ---- Threads ------------------------------------------------------------------------------------

// The number of threads a routine runs with: what R asked for (at least 1), or 1 in a build
// without OpenMP (macOS clang, say), where every routine runs on R's thread alone.
inline int usable_threads(int requested) {
#ifdef _OPENMP
  return std::max(1, requested);
#else
  (void)requested;
  return 1;
#endif
}

// The threads for_blocks() uses on n items in blocks of `block`: no more than there are blocks. A
// routine sizes its per-thread scratch by it.
inline int block_threads(int n, int block, int threads) {
  const int n_blocks = n <= 0 ? 0 : (n - 1) / std::max(1, block) + 1;
  return std::max(1, std::min(usable_threads(threads), n_blocks));
}

// Runs body(begin, end, slot) on the consecutive blocks [begin, end) of `block` items that cover
// [0, n), on `threads` threads; slot (0 .. threads - 1) names the thread, so that each thread
// works in its own scratch. Each item is computed entirely inside one call, by one thread, in the
// same order whichever thread it is: with every item's result written to its own place, results
// are the same to the last bit for any number of threads.
//   The body must not call R or Rcpp (neither is thread-safe): it reads and writes plain memory.
// With one thread it runs here, with a poll for a user interrupt before every block. With more,
// one parallel region takes the blocks in turn (a thread that finishes early takes the next, and
// no thread waits for the others until the end: on a machine shared with other work, threads
// that wait at every step spin away the cores). Slot 0 is R's own thread, and it polls for an
// interrupt before each block it takes. The first exception a body throws (or the interrupt)
// stops the others at their next block and is rethrown after the join; the rest are dropped, as
// one failure ends the call.
// ThreadSanitizer does not see the synchronisation at the start and end of a parallel region when
// the OpenMP runtime is not instrumented (libgomp as shipped): these annotations tell it that
// what R's thread did before a region happens before every thread's work in it, and that every
// thread's work happens before what R's thread does after it. Races between the threads of one
// region are still reported. They compile to nothing without ThreadSanitizer.
#if defined(__SANITIZE_THREAD__)
#define VODNEL_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VODNEL_TSAN 1
#endif
#endif
#ifdef VODNEL_TSAN
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
#define VODNEL_TSAN_ACQUIRE(addr) __tsan_acquire(addr)
#define VODNEL_TSAN_RELEASE(addr) __tsan_release(addr)
#else
#define VODNEL_TSAN_ACQUIRE(addr) ((void)0)
#define VODNEL_TSAN_RELEASE(addr) ((void)0)
#endif

template <typename Body>
void for_blocks(int n, int block, int threads, Body&& body) {
  if (n <= 0) return;
  block = std::max(1, block);
  const int n_blocks = (n - 1) / block + 1;
  threads = block_threads(n, block, threads);
  auto run = [&](int b, int slot) {
    const int begin = b * block;
    body(begin, (n - begin > block) ? begin + block : n, slot);
  };
  if (threads <= 1) {
    for (int b = 0; b < n_blocks; ++b) {
      Rcpp::checkUserInterrupt();
      run(b, 0);
    }
    return;
  }
#ifdef _OPENMP
  std::exception_ptr error;
  int next = 0;
  bool stop = false;
  VODNEL_TSAN_RELEASE(&next);
#pragma omp parallel num_threads(threads)
  {
    VODNEL_TSAN_ACQUIRE(&next);
    const int slot = omp_get_thread_num();
    for (;;) {
      int b;
      bool halt;
#pragma omp atomic read
      halt = stop;
      if (halt) break;
#pragma omp atomic capture
      b = next++;
      if (b >= n_blocks) break;
      try {
        if (slot == 0) Rcpp::checkUserInterrupt();  // R's thread: throws when the user interrupted
        run(b, slot);
      } catch (...) {
#pragma omp critical(vodnel_block_error)
        if (!error) error = std::current_exception();
#pragma omp atomic write
        stop = true;
      }
    }
    VODNEL_TSAN_RELEASE(&error);
  }
  VODNEL_TSAN_ACQUIRE(&error);
  if (error) std::rethrow_exception(error);
#endif
}

// ---- Runs ---------------------------------------------------------------------------------------

// Run k covers rows start[k] <= t < end[k]; the last run ends at the last row. Built from run starts
// that passed check_run_starts(), so runs are never empty and cover every row.
struct RunTable {
  std::vector<int> start, end;
  RunTable(const int* starts, std::size_t n_runs, int n_time)
      : start(starts, starts + n_runs), end(n_runs) {
    for (std::size_t k = 0; k + 1 < n_runs; ++k) end[k] = start[k + 1];
    if (n_runs > 0) end.back() = n_time;
  }
  std::size_t size() const { return start.size(); }
  int longest() const {
    int out = 0;
    for (std::size_t k = 0; k < size(); ++k) out = std::max(out, end[k] - start[k]);
    return out;
  }
};

// What a routine says about run starts it cannot use, and in which order it looks: the filters
// check the first element before walking the vector, the segmented autocovariance walks it first.
struct RunStartsMessages {
  const char* empty;
  const char* first_not_zero;
  const char* out_of_bounds;
  const char* not_increasing;
  bool walk_first;
};
// The whitening filter's words; the passes of the regression speak them too.
constexpr RunStartsMessages kFilterRunStarts{
    "run_starts must contain at least one index (0)",
    "run_starts must be 0-based with first element equal to 0", "run_starts value out of bounds",
    "run_starts must be strictly increasing", false};
constexpr RunStartsMessages kSegmentRunStarts{"run_starts must start at 0", "run_starts must start at 0",
                                              "run_starts out of bounds",
                                              "run_starts must be strictly increasing", true};

// Valid run starts begin with 0, increase strictly and stay below n_time. The walk tests each
// element's bounds before its order, and the first element that fails decides; an R NA is the most
// negative int and fails the bounds test. Runs before anything is allocated or written.
inline void check_run_starts(const int* s, R_xlen_t n_runs, int n_time, const RunStartsMessages& m) {
  auto head = [&]() {
    if (n_runs == 0) Rcpp::stop(m.empty);
    if (s[0] != 0) Rcpp::stop(m.first_not_zero);
  };
  if (!m.walk_first) head();
  for (R_xlen_t i = 0; i < n_runs; ++i) {
    if (s[i] < 0 || s[i] >= n_time) Rcpp::stop(m.out_of_bounds);
    if (i > 0 && s[i] <= s[i - 1]) Rcpp::stop(m.not_increasing);
  }
  if (m.walk_first) head();
}

// ---- Lag sums (acvf.cpp) ------------------------------------------------------------------------

// Chains S[0 .. n_lags-1] gain z[t + k] * z[t] for t in [0, count) with t + k < avail, t increasing.
void accumulate_lags(const double* z, std::ptrdiff_t count, std::ptrdiff_t avail, int n_lags,
                     double* S);
// Chains S[0 .. n_lags-1] (n_lags <= len) gain (y[t + k] - mu) * (y[t] - mu) for t = 0 .. len-1-k in
// order; buf holds deviation_buffer_size(len, n_lags) doubles.
void centred_lag_sums(const double* y, std::ptrdiff_t len, double mu, int n_lags, double* S,
                      double* buf, InterruptPoller* poller);
std::size_t deviation_buffer_size(std::ptrdiff_t len, int n_lags);
// Chains S[0 .. n_lags-1] (n_lags <= len) gain y[t + k] * y[t] for t = 0 .. len-1-k in order: the
// raw products, read from y itself.
void raw_lag_sums(const double* y, std::ptrdiff_t len, int n_lags, double* S, InterruptPoller* poller);
// out[l] (l < n_lags) gains, run by run, the lag-l sum of the rows [start + skip, end) of each run,
// centred on their own mean; every run and lag is a fresh chain. S holds n_lags doubles of scratch,
// buf run_lag_sums_buffer_size() doubles.
void run_lag_sums(const double* col, const RunTable& runs, int skip, int n_lags, double* out,
                  double* S, double* buf);
std::size_t run_lag_sums_buffer_size(int longest, int n_lags);

// ---- Durbin-Levinson (acvf.cpp) -------------------------------------------------------------------

// The guards one use of the recursion puts on autocovariances that are not positive definite, where
// a reflection coefficient reaches 1 in modulus and the prediction error variance would vanish.
struct LevinsonRule {
  double max_partial;     // reflection coefficients clipped into [-max_partial, max_partial]
  double min_divisor;     // kappa = acc / v only while |v| exceeds this; otherwise kappa = 0
  double floor_below;     // a new variance below this ...
  double variance_floor;  // ... is replaced by this
  bool subtract_sum;      // acc = gamma[k] - (the sum of a[i] gamma[k-1-i]), not term by term
  bool stop_indefinite;   // stop before the first step whose kappa, unclipped, has modulus >= 1
};

// Order-p AR coefficients a[0 .. p-1] from gamma[1 .. p] and the variance v0 that stands for
// gamma[0]. Step k forms acc from gamma[k] and the order-(k-1) coefficients (lag 1 first), kappa =
// acc / v, the new coefficients a[i] - a[k-2-i] kappa (pairwise in place) and a[k-1] = kappa, and
// v = (1 - kappa^2) v, under `rule`. Optional outputs: refl[0 .. k-1] the reflection coefficients
// used, v_order[0 .. k] the variance after each order, and *definite_order the number of steps made
// before one met a kappa of modulus >= 1 (or NaN) before clipping, p when none did: gamma[0 ..
// definite_order] is positive definite. Returns the variance of the last order reached.
double durbin_levinson(const double* gamma, int p, double v0, const LevinsonRule& rule, double* a,
                       double* refl, double* v_order, int* definite_order, InterruptPoller* poller);

// ---- Whitening filter (whiten.cpp) --------------------------------------------------------------

struct RunStart;

// An ARMA(p, q) whitening model: phi[0 .. p-1], theta[0 .. q-1], the factor applied to the first
// row of every run (1: none), and, when set, the exact start of a stationary model's runs. The
// model owns nothing; the coefficients and the start outlive it.
struct FilterModel {
  const double* phi;
  int p;
  const double* theta;
  int q;
  double first_scale;
  const RunStart* start = nullptr;
};

// The exact start of every run under a stationary (and, with an MA part, invertible) model. The
// filter started from zero leaves the first rows of a run with a variance above the innovation
// variance and correlated with the rows after them; the exact start whitens the first `rows` rows
// so that the whitened run has identity covariance under the model, and none need be left out.
//
// AR(p), p >= 2 (`q` 0, `rows` p): row t < p is scale[t] (x_t - sum_{i<=t} a_t[i] x_{t-i}), the
// error of the best prediction of x_t from the run's t earlier rows (a_t the order-t Yule-Walker
// coefficients) scaled to the innovation variance by scale[t] = sqrt(prod_{k>t} (1 - kappa_k^2)),
// kappa the partial autocorrelations: the inverse Cholesky factor of the stationary covariance of
// the run's first p values. From row p on the filter is exact as it stands. AR(1) keeps its
// first-row scale in the filter (the same value).
//
// ARMA(p, q), q >= 1: the innovations algorithm on w_t = x_t (t < max(p, q)) and w_t = x_t -
// sum_i phi_i x_{t-i} (later rows), whose covariance is banded after the first max(p, q) rows.
// Row t < rows is y_t = scale[t] (w_t - sum_{j=1..width[t]} c_t[j] y_{t-j}), scale[t] = 1 /
// sqrt(v_t), v_t the one-step prediction variance in units of the innovation variance. Past row
// max(p, q) the coefficients c_t[j] converge to theta_j and v_t to 1, the zero-state filter's own
// recursion; `rows` is where they have done so within kStartTolerance, and from there on the run
// continues with the filter's recursion from the exact start's values. The filter itself ran from
// zero, so its values there differ by d_t = -sum_j theta_j d_{t-j}, which decays as the MA part's
// inverse: it is carried `reach` rows on, until it is below the rounding of the values.
//
// A model that is not stationary, or (with an MA part) not invertible, or whose start converges too
// slowly has no exact start (`active` FALSE) and keeps the filter's rows.
struct RunStart {
  bool active = false;
  int p = 0, q = 0;
  int rows = 0;   // leading rows of a run that the start replaces
  int reach = 0;  // rows after those through which the difference to the filter is carried (MA)
  std::vector<double> a;      // AR: row t < p: a[t * p + i - 1] = a_t[i], i = 1..t
  std::vector<double> scale;  // scale[t], t < rows
  std::vector<int> width, offset;  // MA: row t uses c[offset[t] .. offset[t] + width[t] - 1]
  std::vector<double> c;
  const double* theta = nullptr;     // MA: the model's, for carrying the difference on
  mutable std::vector<double> heads, diff;  // the raw start rows while the filter overwrites them
  // Builds the start of model m; inactive unless `exact`, m has an AR part of order >= 2 or an MA
  // part, and m is stationary (and invertible).
  void build(const FilterModel& m, bool exact);
  // Row t < rows of one run from its raw values x (t + 1 of them) and the start's earlier values y.
  double row(int t, const double* x, const double* y, const double* phi) const;

 private:
  void build_innovations(const FilterModel& m);
};
// Relative agreement of the start's coefficients with the filter's at which the start hands over.
constexpr double kStartTolerance = 1e-12;
// Longest exact start: models that need more (MA roots all but on the unit circle) keep the
// filter's start.
constexpr int kMaxStartRows = 2000;
constexpr int kMaxStartReach = 20000;

// The model as the filter applies it: with exact_first, a pure AR(1) scales the first sample of
// every run by ar1_first_scale(phi[0]).
FilterModel filter_model(const double* phi, int p, const double* theta, int q, bool exact_first);
// Whitens n_cols columns of n_time rows at `data` in place, run by run from a zero state (or the
// model's exact start, when it has an active one). With
// poll_columns, polls for a user interrupt before columns 0, 64, 128, ...; with a poller, it is
// told the work done, so one long column can be stopped too.
void whiten_columns(double* data, std::size_t n_time, int n_cols, const RunTable& runs,
                    const FilterModel& m, bool poll_columns, InterruptPoller* poller);

// ---- Distributions (distributions.cpp) ----------------------------------------------------------

// P(|T| >= |t|) for T with `df` degrees of freedom (NA in, NA out; NaN for df <= 0). Calls nothing
// of R: usable in the worker threads.
double two_sided_t_p(double t, double df);

// ---- Polynomials (arma_fit.cpp) -----------------------------------------------------------------

// For the polynomial 1 + sign * (coef[0] z + ... + coef[k-1] z^k) (sign -1: the AR polynomial of
// phi, +1: the MA polynomial of theta): whether every root lies strictly outside the unit circle.
// scratch holds 2k doubles.
bool roots_outside(const double* coef, int k, double sign, double* scratch);
// Moves the roots on or inside the unit circle outside it; leaves coef bit for bit alone when none
// is. Throws the root finder's error for non-finite coefficients, before anything is written.
void reflect_roots_outside(arma::vec& coef, double sign);

}  // namespace vodnel

// Prais-Winsten scale of a run's first observation under AR(1); a free function of the whitening
// filter (whiten.cpp).
double ar1_first_scale(double phi);

#endif  // VODNEL_H
