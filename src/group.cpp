// Second-level (group) models: per series, a linear model of the subjects'
// first-level estimates, either a mixed-effects model that weights every
// subject by its own first-level variance plus a between-subject variance
// (restricted maximum likelihood), or an ordinary least-squares fit of the
// estimates alone (the summary-statistics t test).
#include "vodnel.h"  // brings RcppArmadillo, the build settings and the shared kernels
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

namespace {

constexpr int kBlock = 64;  // series gathered at once: their subjects' values lie side by side in memory
// Relative size of a Cholesky pivot below which the subjects' design counts
// as singular: the subjects left for a series no longer identify every term.
constexpr double kPivotTol = 1e-10;
// A subject whose leverage is this close to 1 determines its own fitted value:
// its residual carries no information about the variance of the terms it pins.
constexpr double kLeverageTol = 1e-10;
// Satterthwaite degrees of freedom below which a t test's p-value comes from
// the saddlepoint approximation of its own distribution (SaddleTail): with
// more, the two agree to well within what a test at 5% can notice.
constexpr double kSaddleMaxDf = 30.0;

// The inverse of a small symmetric positive definite matrix (p x p, column
// major) through its Cholesky factor. False when a pivot is not clearly
// positive.
bool spd_inverse(const std::vector<double>& A, int p, std::vector<double>& L, std::vector<double>& inv) {
  for (int j = 0; j < p; ++j) {
    double d = A[j + j * p];
    for (int k = 0; k < j; ++k) d -= L[j + k * p] * L[j + k * p];
    if (!(d > kPivotTol * A[j + j * p]) || !(A[j + j * p] > 0.0)) return false;
    const double ljj = std::sqrt(d);
    L[j + j * p] = ljj;
    for (int i = j + 1; i < p; ++i) {
      double s = A[i + j * p];
      for (int k = 0; k < j; ++k) s -= L[i + k * p] * L[j + k * p];
      L[i + j * p] = s / ljj;
    }
  }
  // Column c of the inverse solves L L' z = e_c: forward, then back substitution.
  std::vector<double> z(p);
  for (int c = 0; c < p; ++c) {
    for (int i = 0; i < p; ++i) {
      double s = (i == c) ? 1.0 : 0.0;
      for (int k = 0; k < i; ++k) s -= L[i + k * p] * z[k];
      z[i] = s / L[i + i * p];
    }
    for (int i = p - 1; i >= 0; --i) {
      double s = z[i];
      for (int k = i + 1; k < p; ++k) s -= L[k + i * p] * inv[k + c * p];
      inv[i + c * p] = s / L[i + i * p];
    }
  }
  return true;
}

// x' M y for p-vectors and a p x p matrix.
double quad(const double* x, const std::vector<double>& M, const double* y, int p) {
  double s = 0.0;
  for (int j = 0; j < p; ++j) {
    double mj = 0.0;
    for (int i = 0; i < p; ++i) mj += x[i] * M[i + j * p];
    s += mj * y[j];
  }
  return s;
}

// tr(P Q) for p x p matrices, P symmetric.
double trace_prod(const std::vector<double>& P, const std::vector<double>& Q, int p) {
  double s = 0.0;
  for (int j = 0; j < p; ++j)
    for (int i = 0; i < p; ++i) s += P[i + j * p] * Q[i + j * p];
  return s;
}

// Accumulators of the sums over subjects: for the unrolled designs (P > 0)
// they live on the stack, where the compiler keeps them in registers; for
// wider designs in a buffer of the series. Symmetric p x p sums are packed
// as their lower triangle, column by column.
constexpr int packed_size(int p) { return p * (p + 1) / 2; }

// The packed lower triangle T of a symmetric p x p matrix, unpacked into M.
void unpack(const double* T, std::vector<double>& M, int p) {
  int k = 0;
  for (int b = 0; b < p; ++b)
    for (int a = b; a < p; ++a, ++k) M[a + b * p] = M[b + a * p] = T[k];
}

// t += w x x' for the packed lower triangle t of a p x p matrix, written out
// for the unrolled designs so that the sums stay in registers (the compiler
// does not unroll the triangular loop by itself). Same arithmetic in every
// form: t[k] += (w x_b) x_a.
template <int P>
struct Packed {
  static void add(double* t, const double* x, double w, int p) {
    int k = 0;
    for (int b = 0; b < p; ++b) {
      const double wx = w * x[b];
      for (int a = b; a < p; ++a, ++k) t[k] += wx * x[a];
    }
  }
};
template <>
struct Packed<1> {
  static void add(double* t, const double* x, double w, int) { t[0] += (w * x[0]) * x[0]; }
};
template <>
struct Packed<2> {
  static void add(double* t, const double* x, double w, int) {
    const double w0 = w * x[0], w1 = w * x[1];
    t[0] += w0 * x[0];
    t[1] += w0 * x[1];
    t[2] += w1 * x[1];
  }
};
template <>
struct Packed<3> {
  static void add(double* t, const double* x, double w, int) {
    const double w0 = w * x[0], w1 = w * x[1], w2 = w * x[2];
    t[0] += w0 * x[0];
    t[1] += w0 * x[1];
    t[2] += w0 * x[2];
    t[3] += w1 * x[1];
    t[4] += w1 * x[2];
    t[5] += w2 * x[2];
  }
};
template <>
struct Packed<4> {
  static void add(double* t, const double* x, double w, int) {
    const double w0 = w * x[0], w1 = w * x[1], w2 = w * x[2], w3 = w * x[3];
    t[0] += w0 * x[0];
    t[1] += w0 * x[1];
    t[2] += w0 * x[2];
    t[3] += w0 * x[3];
    t[4] += w1 * x[1];
    t[5] += w1 * x[2];
    t[6] += w1 * x[3];
    t[7] += w2 * x[2];
    t[8] += w2 * x[3];
    t[9] += w3 * x[3];
  }
};

// For the unrolled designs, the first P values of v copied to the local
// buffer `to`, which the compiler knows that loops writing to the heap leave
// alone (it reads v again at every use otherwise); for the others, v itself.
template <int P>
const double* local_copy(const std::vector<double>& v, double* to) {
  if (P == 0) return v.data();
  std::copy(v.begin(), v.begin() + P, to);
  return to;
}

// x'b for p-vectors.
template <int P>
double dot(const double* x, const double* b, int p) {
  double f = 0.0;
  for (int a = 0; a < (P > 0 ? P : p); ++a) f += x[a] * b[a];
  return f;
}

// One series: the subjects with usable values, their design rows side by
// side (x_i at xs + i * p), and the work space of a weighted fit.
// The fitting steps are templates on the number of design columns P (0: any),
// so that the small loops over columns are unrolled for the common designs.
struct Series {
  int dim = 0, m = 0;
  std::vector<double> y, v, xs, w, r;
  std::vector<double> A, L, Ainv, beta, B, Cm, T1;
  std::vector<double> acc;  // accumulators of designs wider than the unrolled ones
  explicit Series(int n_subjects, int p_) : dim(p_), y(n_subjects), v(n_subjects),
      xs(static_cast<std::size_t>(n_subjects) * p_), w(n_subjects), r(n_subjects), A(p_ * p_), L(p_ * p_),
      Ainv(p_ * p_), beta(p_), B(p_ * p_), Cm(p_ * p_), T1(p_ * p_), acc(2 * packed_size(p_) + p_) {}

  // Weighted least squares with the current weights w: A = X'WX, its inverse,
  // the coefficients and (unless the caller computes them on its own pass)
  // the residuals. False when A is singular.
  template <int P>
  bool fit(bool with_residuals = true) {
    const int p = P > 0 ? P : dim;
    double tri_l[P > 0 ? packed_size(P) : 1] = {}, rhs_l[P > 0 ? P : 1] = {};
    double* tri = tri_l;
    double* rhs = rhs_l;
    if (P == 0) {
      std::fill(acc.begin(), acc.end(), 0.0);
      tri = acc.data();
      rhs = tri + packed_size(p);
    }
    for (int i = 0; i < m; ++i) {
      const double* x = &xs[static_cast<std::size_t>(i) * p];
      const double wy = w[i] * y[i];
      for (int b = 0; b < p; ++b) rhs[b] += wy * x[b];
      Packed<P>::add(tri, x, w[i], p);
    }
    unpack(tri, A, p);
    if (!spd_inverse(A, p, L, Ainv)) return false;
    for (int a = 0; a < p; ++a) {
      double s = 0.0;
      for (int b = 0; b < p; ++b) s += Ainv[a + b * p] * rhs[b];
      beta[a] = s;
    }
    if (with_residuals) residuals<P>();
    return true;
  }

  // r = y - X beta.
  template <int P>
  void residuals() {
    const int p = P > 0 ? P : dim;
    double bl[P > 0 ? P : 1];
    const double* bt = local_copy<P>(beta, bl);
    for (int i = 0; i < m; ++i) r[i] = y[i] - dot<P>(&xs[static_cast<std::size_t>(i) * p], bt, p);
  }

  // Twice the restricted score in tau2, its expected information and its
  // observed information (both times 2): y'PPy - tr(P), tr(PP) and
  // 2 y'PPPy - tr(PP), with P = W - W X A^-1 X'W, from p x p sums only:
  // tr(P) = sum w - tr(A^-1 X'W^2X), tr(PP) = sum w^2 - 2 tr(A^-1 X'W^3X)
  // + tr((A^-1 X'W^2X)^2), y'PPy = sum w^2 r^2 (Py = Wr) and
  // y'PPPy = sum w^3 r^2 - z'A^-1 z with z = X'W^2 r. Computes the residuals
  // of the current coefficients on the way (one pass over the subjects).
  template <int P>
  void restricted_score(double& score, double& info, double& observed) {
    const int p = P > 0 ? P : dim;
    double b_l[P > 0 ? packed_size(P) : 1] = {}, c_l[P > 0 ? packed_size(P) : 1] = {}, z_l[P > 0 ? P : 1] = {};
    double* tb = b_l;
    double* tc = c_l;
    double* z = z_l;
    if (P == 0) {
      std::fill(acc.begin(), acc.end(), 0.0);
      tb = acc.data();
      tc = tb + packed_size(p);
      z = tc + packed_size(p);
    }
    double sw = 0.0, sw2 = 0.0, sw2r2 = 0.0, sw3r2 = 0.0;
    double bl[P > 0 ? P : 1];
    const double* bt = local_copy<P>(beta, bl);
    for (int i = 0; i < m; ++i) {
      const double* x = &xs[static_cast<std::size_t>(i) * p];
      const double ri = y[i] - dot<P>(x, bt, p);
      r[i] = ri;
      const double w1 = w[i], w2 = w1 * w1, w3 = w2 * w1;
      sw += w1;
      sw2 += w2;
      sw2r2 += w2 * ri * ri;
      sw3r2 += w3 * ri * ri;
      const double w2r = w2 * ri;
      for (int b = 0; b < p; ++b) z[b] += w2r * x[b];
      Packed<P>::add(tb, x, w2, p);
      Packed<P>::add(tc, x, w3, p);
    }
    unpack(tb, B, p);
    unpack(tc, Cm, p);
    // T1 = A^-1 B
    for (int b = 0; b < p; ++b)
      for (int a = 0; a < p; ++a) {
        double s = 0.0;
        for (int k = 0; k < p; ++k) s += Ainv[a + k * p] * B[k + b * p];
        T1[a + b * p] = s;
      }
    double tr_ab = 0.0, tr_ab2 = 0.0;
    for (int a = 0; a < p; ++a) tr_ab += T1[a + a * p];
    for (int b = 0; b < p; ++b)
      for (int a = 0; a < p; ++a) tr_ab2 += T1[a + b * p] * T1[b + a * p];
    score = sw2r2 - (sw - tr_ab);
    info = sw2 - 2.0 * trace_prod(Ainv, Cm, p) + tr_ab2;
    observed = 2.0 * (sw3r2 - quad(z, Ainv, z, p)) - info;
  }

  void set_weights(double tau2) {
    for (int i = 0; i < m; ++i) w[i] = 1.0 / (v[i] + tau2);
  }
};

// REML estimate of tau2: Newton steps on the restricted score where the
// restricted likelihood is concave (quadratic convergence near the
// maximum), Fisher scoring steps elsewhere (always uphill); every step kept
// inside a bracket [lo, hi] of points where the score was positive and
// negative (a step that leaves it bisects instead), and the estimate kept
// at 0 when the score is not positive there. Fisher scoring alone can crawl
// for hundreds of steps when one subject's variance is far below the
// others'. Leaves the series fitted at the estimate.
// Returns the number of steps, or -1 when a fit failed.
template <int P>
int reml_tau2(Series& s, double tol, int max_iter, double& tau2, bool& converged) {
  double scale = 0.0;
  for (int i = 0; i < s.m; ++i) scale += s.v[i];
  scale /= s.m;
  // Start: residual variance of the unweighted fit in excess of the mean
  // first-level variance (never below 0).
  std::fill(s.w.begin(), s.w.begin() + s.m, 1.0);
  if (!s.fit<P>()) return -1;
  double rss = 0.0;
  for (int i = 0; i < s.m; ++i) rss += s.r[i] * s.r[i];
  double t = std::max(0.0, rss / (s.m - s.dim) - scale);
  double lo = 0.0, hi = std::numeric_limits<double>::infinity();
  bool lo_seen = false;  // whether the score was found positive at lo (0 is tried once)
  converged = false;
  int it = 0;
  for (; it < max_iter; ++it) {
    s.set_weights(t);
    if (!s.fit<P>(false)) return -1;
    double score, info, observed;
    s.restricted_score<P>(score, info, observed);
    if (!(info > 0.0) || !std::isfinite(score)) return -1;
    if (score > 0.0) {
      lo = std::max(lo, t);
      lo_seen = true;
    } else {
      hi = std::min(hi, t);
    }
    if (t == 0.0 && score <= 0.0) {  // maximum on the boundary
      converged = true;
      break;
    }
    double next = t + score / (observed > 0.0 ? observed : info);
    if (next < 0.0) next = 0.0;
    const bool outside = next >= hi || next < lo || (lo_seen && next == lo);
    if (outside && std::isfinite(hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - t) <= tol * (t + scale)) {
      // Converged: the series stays fitted at t, a negligible step from next.
      converged = true;
      ++it;
      break;
    }
    t = next;
  }
  tau2 = t;
  if (!converged) {  // the last fit was at the previous t
    s.set_weights(t);
    if (!s.fit<P>()) return -1;
  }
  return it;
}

// The two-sided p-value of the HC2 t statistic of one contrast, from the
// statistic's own distribution under the fitted model rather than a t
// distribution with Satterthwaite's degrees of freedom.
//   Under the model the estimate is b ~ N(0, cvc) (null), independent of the
// residuals r ~ N(0, K), K = W^-1 - X A^-1 X', and the HC2 variance is
// Q = r' diag(a) r; so P(t^2 > t2) = P(Y > 0) for Y = cvc Z^2 - t2 Q, a
// combination of independent chi-squares on 1 degree of freedom with weights
// cvc and -t2 lambda_i (lambda: the eigenvalues of diag(a) K). Satterthwaite
// matches the first two moments of Q with a scaled chi-square; with few
// subjects and unequal weights the lambdas are far from equal, the match is
// poor in the tail, and the test came out conservative (3.6% at 5% for a
// three-term design from 8 subjects whose variances differ tenfold). Here
// P(Y > 0) is the Lugannani-Rice saddlepoint approximation, which is accurate
// to a few per cent of the p-value itself.
//   Y's cumulant generating function needs log det(I + c diag(a) K), which
// the matrix determinant lemma turns into p x p work: with d_i = a_i / w_i,
//   log det(I + c diag(a) K) = sum_i log(1 + c d_i) + log det G(c) - log det A,
//   G(c) = A - c N(c),  N(c) = sum_i a_i / (1 + c d_i) x_i x_i',
// so each step costs O(m p^2) for m subjects and no eigenvalues are needed.
class SaddleTail {
 public:
  explicit SaddleTail(int p)
      : p_(p), N_(p * p), N1_(p * p), N2_(p * p), G_(p * p), G1_(p * p), G2_(p * p), L_(p * p), Gi_(p * p),
        U_(p * p), V_(p * p) {}

  // P(t^2 >= t2) for the fitted series s (weights, A = s.A, design rows) and
  // the contrast's HC2 weights a (a_i = 0 for subjects left out of it), with
  // E[b^2] = cvc and Satterthwaite's degrees of freedom df (for the start).
  // NaN when the approximation does not apply (t2 <= the mean of Q over
  // cvc, where the p-value is large anyway, or a failed factor): the caller
  // then uses the t distribution.
  double p_value(const Series& s, const std::vector<double>& a, double cvc, double t2, double df) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (!(t2 > 0.0) || !(cvc > 0.0) || !std::isfinite(t2)) return nan;
    if (!terms(s, a, 0.0)) return nan;
    logdet_a_ = logdet_;
    // K'(0) = cvc - t2 E[Q]: below zero the saddlepoint lies at s > 0.
    if (!(cvc - t2 * l1_ < 0.0)) return nan;
    const double s_max = 0.5 / cvc;  // where 1 - 2 s cvc reaches 0 and K' goes to infinity
    // Start where the saddlepoint lies when Q is Satterthwaite's scaled
    // chi-square on df degrees of freedom: a few Newton steps from the root.
    double x = (t2 - 1.0) / (2.0 * cvc * t2 * (1.0 + 1.0 / df));
    if (!(x > 0.0 && x < s_max)) x = 0.5 * s_max;
    double lo = 0.0, hi = s_max, k1 = 0.0, k2 = 0.0;
    // On convergence the terms (slog_, logdet_) and k2 are those at x.
    bool found = false;
    for (int it = 0; it < kMaxSteps; ++it) {
      if (!derivatives(s, a, cvc, t2, x, k1, k2)) return nan;
      if (k1 < 0.0) lo = x; else hi = x;
      double next = x - k1 / k2;
      if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
      if (std::fabs(next - x) <= kStepTol * s_max) {
        found = true;
        break;
      }
      x = next;
    }
    if (!found) return nan;
    const double cgf = -0.5 * std::log1p(-2.0 * x * cvc) - 0.5 * (slog_ + logdet_ - logdet_a_);
    if (!(cgf < 0.0)) return nan;
    const double w = std::sqrt(-2.0 * cgf);
    const double u = x * std::sqrt(k2);
    if (w < kMinW) return nan;  // too close to the centre for the formula's two terms
    const double p = 0.5 * std::erfc(w / std::sqrt(2.0)) +
                     kInvSqrt2Pi * std::exp(-0.5 * w * w) * (1.0 / u - 1.0 / w);
    return std::min(1.0, std::max(0.0, p));
  }

 private:
  static constexpr int kMaxSteps = 200;
  static constexpr double kStepTol = 1e-14;
  static constexpr double kMinW = 1e-4;
  static constexpr double kInvSqrt2Pi = 0.398942280401432677940;  // the standard normal density at 0

  // K'(x) and K''(x) of Y at x, through L(c) = log det(I + c diag(a) K) at
  // c = 2 x t2: K = -log(1 - 2 x cvc) / 2 - L / 2.
  bool derivatives(const Series& s, const std::vector<double>& a, double cvc, double t2, double x,
                   double& k1, double& k2) {
    if (!terms(s, a, 2.0 * x * t2)) return false;
    const double e = 1.0 - 2.0 * x * cvc;
    k1 = cvc / e - t2 * l1_;
    k2 = 2.0 * cvc * cvc / (e * e) - 2.0 * t2 * t2 * l2_;
    return std::isfinite(k1) && k2 > 0.0;
  }

  // At c >= 0: slog_ = sum log(1 + c d_i), logdet_ = log det G(c), and
  // l1_, l2_ the first two derivatives of L(c).
  bool terms(const Series& s, const std::vector<double>& a, double c) {
    const int p = p_, m = s.m;
    std::fill(N_.begin(), N_.end(), 0.0);
    std::fill(N1_.begin(), N1_.end(), 0.0);
    std::fill(N2_.begin(), N2_.end(), 0.0);
    double sd1 = 0.0, sd2 = 0.0;
    slog_ = 0.0;
    for (int i = 0; i < m; ++i) {
      if (a[i] == 0.0) continue;
      const double d = a[i] / s.w[i], e = 1.0 / (1.0 + c * d);
      slog_ += std::log1p(c * d);
      sd1 += d * e;
      sd2 += d * d * e * e;
      const double n0 = a[i] * e, n1 = -n0 * d * e, n2 = -2.0 * n1 * d * e;
      const double* xi = &s.xs[static_cast<std::size_t>(i) * p];
      for (int b = 0; b < p; ++b)
        for (int r = b; r < p; ++r) {
          const double xx = xi[r] * xi[b];
          N_[r + b * p] += n0 * xx;
          N1_[r + b * p] += n1 * xx;
          N2_[r + b * p] += n2 * xx;
        }
    }
    for (int b = 0; b < p; ++b)
      for (int r = b; r < p; ++r) {
        const int k = r + b * p, kt = b + r * p;
        G_[k] = G_[kt] = s.A[k] - c * N_[k];
        G1_[k] = G1_[kt] = -N_[k] - c * N1_[k];
        G2_[k] = G2_[kt] = -2.0 * N1_[k] - c * N2_[k];
      }
    if (!spd_inverse(G_, p, L_, Gi_)) return false;
    logdet_ = 0.0;
    for (int j = 0; j < p; ++j) logdet_ += 2.0 * std::log(L_[j + j * p]);
    // U = G^-1 G', V = G^-1 G''.
    for (int b = 0; b < p; ++b)
      for (int r = 0; r < p; ++r) {
        double u = 0.0, v = 0.0;
        for (int k = 0; k < p; ++k) {
          u += Gi_[r + k * p] * G1_[k + b * p];
          v += Gi_[r + k * p] * G2_[k + b * p];
        }
        U_[r + b * p] = u;
        V_[r + b * p] = v;
      }
    double tr_u = 0.0, tr_v = 0.0, tr_uu = 0.0;
    for (int r = 0; r < p; ++r) {
      tr_u += U_[r + r * p];
      tr_v += V_[r + r * p];
      for (int k = 0; k < p; ++k) tr_uu += U_[r + k * p] * U_[k + r * p];
    }
    l1_ = sd1 + tr_u;
    l2_ = -sd2 + tr_v - tr_uu;
    return std::isfinite(l1_) && std::isfinite(l2_);
  }

  const int p_;
  std::vector<double> N_, N1_, N2_, G_, G1_, G2_, L_, Gi_, U_, V_;
  double slog_ = 0.0, logdet_ = 0.0, logdet_a_ = 0.0, l1_ = 0.0, l2_ = 0.0;
};

// What one call fits: the subjects' design X (S x p, column major), the
// contrasts C of its coefficients (q x p) and the method.
struct GroupProblem {
  int S, p, q;
  const double* X;
  const double* C;
  bool reml;
  double tol;
  int max_iter;
};

// Where the results of the series go (q values per series for the contrasts).
struct GroupOutput {
  double *est, *se, *df, *model_se, *p_value, *tau2, *sigma2;
  int *used, *iterations, *converged;
};

// One thread's fits, series by series, with their work space.
class GroupWorker {
 public:
  explicit GroupWorker(const GroupProblem& pr)
      : pr_(pr), s_(pr.S, pr.p), idx_(pr.S), inv_room_(pr.S), dterm_(pr.S), a_(pr.S), g_(pr.p), c_(pr.p),
        M_(pr.p * pr.p), T_(pr.p * pr.p), tail_(pr.p) {}

  // Fits the series `col` from its subjects' estimates ey and first-level
  // variances ev (null without reml). With `fixed`, tau2 is fixed_tau2
  // instead of estimated.
  void fit(int col, const double* ey, const double* ev, bool fixed, double fixed_tau2, GroupOutput& out) {
    switch (pr_.p) {
      case 1: return fit_series<1>(col, ey, ev, fixed, fixed_tau2, out);
      case 2: return fit_series<2>(col, ey, ev, fixed, fixed_tau2, out);
      case 3: return fit_series<3>(col, ey, ev, fixed, fixed_tau2, out);
      case 4: return fit_series<4>(col, ey, ev, fixed, fixed_tau2, out);
      default: return fit_series<0>(col, ey, ev, fixed, fixed_tau2, out);
    }
  }

 private:
  // The subjects with usable values; their design rows are copied only when
  // they differ from the previous series' (usually they are all subjects).
  void gather(const double* ey, const double* ev) {
    Series& s = s_;
    const int S = pr_.S, p = pr_.p, m_before = s.m;
    bool same = xs_ready_;
    s.m = 0;
    for (int i = 0; i < S; ++i) {
      if (!std::isfinite(ey[i])) continue;
      if (ev && !(std::isfinite(ev[i]) && ev[i] > 0.0)) continue;
      if (s.m >= m_before || idx_[s.m] != i) same = false;
      idx_[s.m] = i;
      s.y[s.m] = ey[i];
      s.v[s.m] = ev ? ev[i] : 1.0;
      ++s.m;
    }
    if (same && s.m == m_before) return;
    for (int k = 0; k < s.m; ++k)
      for (int b = 0; b < p; ++b)
        s.xs[static_cast<std::size_t>(k) * p + b] = pr_.X[idx_[k] + static_cast<std::size_t>(b) * S];
    xs_ready_ = true;
  }

  template <int P>
  void fit_series(int col, const double* ey, const double* ev, bool fixed, double fixed_tau2, GroupOutput& out) {
    Series& s = s_;
    gather(ey, pr_.reml ? ev : nullptr);
    const int p = P > 0 ? P : pr_.p;
    out.used[col] = s.m;
    bool ok = s.m > p, conv = false;
    double t2 = NA_REAL;
    int iters = 0;
    if (ok && pr_.reml) {
      if (fixed) {
        t2 = fixed_tau2;
        ok = std::isfinite(t2) && t2 >= 0.0;
        if (ok) {
          s.set_weights(t2);
          ok = s.fit<P>();
          conv = true;
        }
      } else {
        iters = reml_tau2<P>(s, pr_.tol, pr_.max_iter, t2, conv);
        ok = iters >= 0;
      }
    } else if (ok) {
      std::fill(s.w.begin(), s.w.begin() + s.m, 1.0);
      ok = s.fit<P>();
      conv = true;
    }
    out.iterations[col] = std::max(iters, 0);
    out.converged[col] = ok && conv;
    if (!ok) {
      for (int k = 0; k < pr_.q; ++k) {
        const std::size_t at = k + static_cast<std::size_t>(col) * pr_.q;
        out.est[at] = out.se[at] = out.df[at] = out.model_se[at] = out.p_value[at] = NA_REAL;
      }
      return;
    }
    report<P>(col, t2, out);
  }

  // The contrasts of the fitted series: estimates, SEs, degrees of freedom
  // and p-values.
  template <int P>
  void report(int col, double t2, GroupOutput& out) {
    Series& s = s_;
    const int p = P > 0 ? P : pr_.p, q = pr_.q, m = s.m;
    // A^-1 on the stack for the unrolled designs: the loops below write to
    // the heap, and the compiler would otherwise read it again every time.
    double ai_l[P > 0 ? P * P : 1];
    const double* ai = s.Ainv.data();
    if (P > 0) {
      std::copy(s.Ainv.begin(), s.Ainv.begin() + p * p, ai_l);
      ai = ai_l;
    }
    double sigma2 = 1.0;
    if (!pr_.reml) {
      double rss = 0.0;
      for (int i = 0; i < m; ++i) rss += s.r[i] * s.r[i];
      sigma2 = rss / (m - p);
      out.sigma2[col] = sigma2;
    } else {
      out.tau2[col] = t2;
      // Per subject: the leverage h_i = w_i x_i' A^-1 x_i of the weighted
      // fit, 1 / (1 - h_i) (0 where the subject pins its own fitted value)
      // and (1 - 2 h_i) / w_i^2, the terms of the contrasts' sandwich and
      // degrees of freedom below that do not depend on the contrast.
      for (int i = 0; i < m; ++i) {
        const double* x = &s.xs[static_cast<std::size_t>(i) * p];
        double qi = 0.0;
        for (int b = 0; b < p; ++b) qi += dot<P>(x, ai + b * p, p) * x[b];
        const double hi = s.w[i] * qi, room = 1.0 - hi, vi = 1.0 / s.w[i];
        inv_room_[i] = room <= kLeverageTol ? 0.0 : 1.0 / room;
        dterm_[i] = vi * vi * (1.0 - 2.0 * hi);
      }
    }
    double cl[P > 0 ? P : 1], gl[P > 0 ? P : 1], ml[P > 0 ? packed_size(P) : 1];
    double* c = P > 0 ? cl : c_.data();
    double* g = P > 0 ? gl : g_.data();
    double* mt = P > 0 ? ml : s.acc.data();
    for (int k = 0; k < q; ++k) {
      const std::size_t at = k + static_cast<std::size_t>(col) * q;
      for (int b = 0; b < p; ++b) c[b] = pr_.C[k + static_cast<std::size_t>(b) * q];
      double e = 0.0;
      for (int b = 0; b < p; ++b) e += c[b] * s.beta[b];
      out.est[at] = e;
      // g = A^-1 c: the contrast's weights on the subjects are w_i x_i'g.
      for (int a0 = 0; a0 < p; ++a0) {
        double v0 = 0.0;
        for (int b = 0; b < p; ++b) v0 += ai[a0 + b * p] * c[b];
        g[a0] = v0;
      }
      double cvc = 0.0;
      for (int b = 0; b < p; ++b) cvc += c[b] * g[b];
      out.model_se[at] = std::sqrt(sigma2 * cvc);
      if (!pr_.reml) {
        out.se[at] = out.model_se[at];
        out.df[at] = m - p;
        out.p_value[at] = vodnel::two_sided_t_p(e / out.se[at], out.df[at]);
        continue;
      }
      // Bias-reduced sandwich variance (HC2): sum of a_i r_i^2 with
      // a_i = (w_i x_i'g)^2 / (1 - h_i); degrees of freedom by Satterthwaite
      // under the fitted model (Bell and McCaffrey): E^2 / tr((A K)^2), with
      // K = W^-1 - X A^-1 X' the residuals' covariance and E = c'A^-1 c:
      // tr((A K)^2) = sum_i a_i^2 (1/w_i^2 - 2 q_ii / w_i) + tr((A^-1 M)^2),
      // q_ii = x_i'A^-1 x_i = h_i / w_i and M = sum_i a_i x_i x_i'.
      std::fill(mt, mt + packed_size(p), 0.0);
      bool pinned = false;
      double vs = 0.0, diag_part = 0.0;
      for (int i = 0; i < m; ++i) {
        const double* x = &s.xs[static_cast<std::size_t>(i) * p];
        const double wi = s.w[i], u = wi * dot<P>(x, g, p);
        if (inv_room_[i] == 0.0 && u * u > kLeverageTol * cvc * wi) pinned = true;
        const double ai_sub = u * u * inv_room_[i];
        a_[i] = ai_sub;
        vs += ai_sub * s.r[i] * s.r[i];
        diag_part += ai_sub * ai_sub * dterm_[i];
        Packed<P>::add(mt, x, ai_sub, p);
      }
      if (pinned) {
        out.se[at] = out.df[at] = out.p_value[at] = NA_REAL;
        continue;
      }
      // tr((A^-1 M)^2) with T = A^-1 M.
      unpack(mt, M_, p);
      for (int b = 0; b < p; ++b)
        for (int a0 = 0; a0 < p; ++a0) {
          double t0 = 0.0;
          for (int k2 = 0; k2 < p; ++k2) t0 += ai[a0 + k2 * p] * M_[k2 + b * p];
          T_[a0 + b * p] = t0;
        }
      double tr2 = 0.0;
      for (int b = 0; b < p; ++b)
        for (int a0 = 0; a0 < p; ++a0) tr2 += T_[a0 + b * p] * T_[b + a0 * p];
      const double denom = diag_part + tr2;
      out.se[at] = std::sqrt(vs);
      out.df[at] = denom > 0.0 ? cvc * cvc / denom : NA_REAL;
      // With few degrees of freedom, the p-value from the statistic's own
      // distribution where the saddlepoint applies (|t| beyond its centre);
      // else Satterthwaite's t, which is as good with many (and saves the
      // saddlepoint's cost, a few times the fit's, on large studies).
      const double tv = e / out.se[at];
      const double exact = out.df[at] < kSaddleMaxDf ? tail_.p_value(s, a_, cvc, tv * tv, out.df[at])
                                                      : std::numeric_limits<double>::quiet_NaN();
      out.p_value[at] = std::isnan(exact) ? vodnel::two_sided_t_p(tv, out.df[at]) : exact;
    }
  }

  const GroupProblem& pr_;
  Series s_;
  std::vector<int> idx_;  // the subjects of the series in s_
  bool xs_ready_ = false;  // whether s_.xs holds the design rows of idx_
  std::vector<double> inv_room_, dterm_, a_, g_, c_, M_, T_;
  SaddleTail tail_;
};

}  // namespace

// Checks: shapes of E, V, X, C and tau2, the row range. Trusts: values
// (non-finite estimates and variances just leave a subject out of a series).
// Writes: only its own result.
//
// E and V are series x subjects (estimates and first-level variances); rows
// first .. first + n - 1 are fitted. X is the subjects' design (subjects x p),
// C the contrasts of its coefficients to report (q x p). With reml, tau2 is
// estimated per series unless `tau2` holds one value per series (then used
// as it is); V may have zero columns with reml = false. The series are
// spread over `threads` threads in blocks; the results do not depend on their
// number.
// [[Rcpp::export(rng = false)]]
Rcpp::List group_fit_cpp(const Rcpp::NumericMatrix& E, const Rcpp::NumericMatrix& V,
                         const Rcpp::NumericMatrix& X, const Rcpp::NumericMatrix& C, bool reml,
                         const Rcpp::NumericVector& tau2, int first, int n, double tol, int max_iter,
                         int threads = 1) {
  const int N = E.nrow(), S = E.ncol(), p = X.ncol(), q = C.nrow();
  if (X.nrow() != S) Rcpp::stop("X must have one row per column of E");
  if (C.ncol() != p) Rcpp::stop("C must have one column per column of X");
  if (reml && (V.nrow() != N || V.ncol() != S)) Rcpp::stop("V must have the dimensions of E");
  if (first < 0 || n < 0 || first > N - n) Rcpp::stop("first and n must select rows of E");
  const bool fixed = tau2.size() > 0;
  if (fixed && tau2.size() != n) Rcpp::stop("tau2 must be empty or hold one value per series");
  if (p < 1) Rcpp::stop("X must have at least one column");

  const double kNA = NA_REAL;  // R's NA: results without a value print as NA, not NaN
  Rcpp::NumericMatrix est(q, n), se(q, n), df(q, n), model_se(q, n), pval(q, n);
  Rcpp::NumericVector tau2_out(n, kNA), sigma2_out(n, kNA);
  Rcpp::IntegerVector used(n), iterations(n);
  Rcpp::LogicalVector converged_out(n);
  // Raw views for the worker threads, which must not touch R objects.
  GroupOutput out{est.begin(), se.begin(), df.begin(), model_se.begin(), pval.begin(), tau2_out.begin(),
                  sigma2_out.begin(), used.begin(), iterations.begin(), converged_out.begin()};
  const GroupProblem problem{S, p, q, X.begin(), C.begin(), reml, tol, max_iter};
  const double *E_p = E.begin(), *V_p = V.begin(), *tau2_in = tau2.begin();

  // Per thread: a worker and the block of series gathered for it, subject i
  // of series j at [j * S + i], so that a series' values lie side by side.
  struct Slot {
    GroupWorker worker;
    std::vector<double> eb, vb;
    Slot(const GroupProblem& pr, bool reml)
        : worker(pr), eb(static_cast<std::size_t>(pr.S) * kBlock), vb(reml ? eb.size() : 0) {}
  };
  const int n_threads = vodnel::block_threads(n, kBlock, threads);
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < n_threads; ++i) slots.emplace_back(new Slot(problem, reml));
  vodnel::for_blocks(n, kBlock, n_threads, [&](int j0, int j_end, int slot) {
    Slot& sl = *slots[slot];
    const int nb = j_end - j0;
    for (int i = 0; i < S; ++i) {
      const double* ecol = E_p + static_cast<std::size_t>(i) * N + first + j0;
      for (int j = 0; j < nb; ++j) sl.eb[static_cast<std::size_t>(j) * S + i] = ecol[j];
      if (reml) {
        const double* vcol = V_p + static_cast<std::size_t>(i) * N + first + j0;
        for (int j = 0; j < nb; ++j) sl.vb[static_cast<std::size_t>(j) * S + i] = vcol[j];
      }
    }
    for (int j = 0; j < nb; ++j) {
      const int col = j0 + j;
      sl.worker.fit(col, &sl.eb[static_cast<std::size_t>(j) * S],
                    reml ? &sl.vb[static_cast<std::size_t>(j) * S] : nullptr, fixed,
                    fixed ? tau2_in[col] : 0.0, out);
    }
  });
  return Rcpp::List::create(Rcpp::Named("estimate") = est, Rcpp::Named("std_error") = se,
                            Rcpp::Named("df") = df, Rcpp::Named("p_value") = pval,
                            Rcpp::Named("model_std_error") = model_se,
                            Rcpp::Named("tau2") = tau2_out, Rcpp::Named("sigma2") = sigma2_out,
                            Rcpp::Named("n_subjects") = used, Rcpp::Named("iterations") = iterations,
                            Rcpp::Named("converged") = converged_out);
}
