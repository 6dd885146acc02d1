// p-values of t and chi-squared statistics, for every coefficient or series at once.
//
// R's pt() and pchisq() run on R's thread alone, and with one p-value per coefficient and series it was a
// large serial share of a threaded fit. Boost's regularised incomplete beta and gamma functions give
// the same values (to a few units in the last place, in both tails) and calls nothing of R, so it may
// run in the worker threads.

#include "vodnel.h"
#include <boost/math/special_functions/beta.hpp>
#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

namespace {

// Nothing throws or calls R: a value outside a function's domain comes back as NaN (or 0 on
// underflow), and doubles are not promoted to long double, which would cost time and differ between
// platforms.
typedef boost::math::policies::policy<
    boost::math::policies::domain_error<boost::math::policies::ignore_error>,
    boost::math::policies::pole_error<boost::math::policies::ignore_error>,
    boost::math::policies::overflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::underflow_error<boost::math::policies::ignore_error>,
    boost::math::policies::evaluation_error<boost::math::policies::ignore_error>,
    boost::math::policies::promote_double<false> >
    QuietPolicy;

// Statistics per block of the threads: each p-value costs about a hundred operations.
constexpr int kPBlock = 4096;

}  // namespace

// P(|T| >= |t|) for T with `df` degrees of freedom: I_{df / (df + t^2)}(df / 2, 1 / 2). The argument
// that keeps its complement away from 1 is passed, so that small p-values keep their relative
// accuracy. NA in, NA out (R's NA is a NaN with a payload, which t + df carries).
double vodnel::two_sided_t_p(double t, double df) {
  if (std::isnan(t) || std::isnan(df)) return t + df;
  if (!(df > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (std::isinf(t)) return 0.0;
  if (std::isinf(df)) return boost::math::erfc(std::fabs(t) / std::sqrt(2.0), QuietPolicy());
  const double t2 = t * t;
  if (df > t2) return boost::math::ibetac(0.5, df / 2.0, t2 / (df + t2), QuietPolicy());
  return boost::math::ibeta(df / 2.0, 0.5, df / (df + t2), QuietPolicy());
}

namespace {

// P(X >= q) for X chi-squared with `df` degrees of freedom: Q(df / 2, q / 2), the regularised upper
// incomplete gamma function. NA in, NA out; a negative statistic has p-value 1, as for pchisq().
inline double upper_chisq(double q, double df) {
  if (std::isnan(q) || std::isnan(df)) return q + df;
  if (!(df > 0.0)) return std::numeric_limits<double>::quiet_NaN();
  if (q <= 0.0) return 1.0;
  if (std::isinf(q)) return 0.0;
  return boost::math::gamma_q(df / 2.0, q / 2.0, QuietPolicy());
}

// p(x[i], df[i]) for every statistic x[i] (df: one value for all, or one per statistic), spread
// over `threads` threads, with x's dimensions and names (set here: set in R afterwards, on a
// result that R still holds elsewhere, they would copy it).
template <typename PValue>
Rcpp::NumericVector p_values(const Rcpp::NumericVector& x, const Rcpp::NumericVector& df, int threads,
                             PValue p) {
  const R_xlen_t n = x.size();
  if (df.size() != 1 && df.size() != n) Rcpp::stop("df must have one value or one per statistic");
  if (n > INT_MAX) Rcpp::stop("too many statistics");
  Rcpp::NumericVector out(Rcpp::no_init(n));
  const double* x_p = x.begin();
  const double* df_p = df.begin();
  const bool one_df = df.size() == 1;
  double* out_p = out.begin();
  vodnel::for_blocks(static_cast<int>(n), kPBlock, threads, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) out_p[i] = p(x_p[i], one_df ? df_p[0] : df_p[i]);
  });
  out.attr("dim") = x.attr("dim");
  out.attr("dimnames") = x.attr("dimnames");
  out.attr("names") = x.attr("names");
  return out;
}

}  // namespace

// Two-sided p-values of the t statistics `t` (any dimensions and names, kept) with `df` degrees of
// freedom: one value for all, or one per statistic.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector two_sided_p_cpp(const Rcpp::NumericVector& t, const Rcpp::NumericVector& df,
                                    int threads = 1) {
  return p_values(t, df, threads, vodnel::two_sided_t_p);
}

// Upper-tail p-values of chi-squared statistics `q` with `df` degrees of freedom (one value for
// all, or one per statistic).
// [[Rcpp::export(rng = false)]]
Rcpp::NumericVector upper_chisq_p_cpp(const Rcpp::NumericVector& q, const Rcpp::NumericVector& df,
                                      int threads = 1) {
  return p_values(q, df, threads, upper_chisq);
}
