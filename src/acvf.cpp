// Autocovariances, Yule-Walker AR fits and parcel means.
#include <RcppArmadillo.h>

// [[Rcpp::export]]
Rcpp::List yw_from_acvf_cpp(const Rcpp::NumericVector& gamma, int p) {
  Rcpp::stop("not implemented yet");
}

// [[Rcpp::export]]
Rcpp::NumericVector run_avg_acvf_cpp(const Rcpp::NumericMatrix& x, int max_lag) {
  Rcpp::stop("not implemented yet");
}

// [[Rcpp::export]]
Rcpp::NumericVector segmented_acvf_cpp(const Rcpp::NumericVector& y,
                                       const Rcpp::IntegerVector& run_starts,
                                       int max_lag, bool unbiased, bool demean) {
  Rcpp::stop("not implemented yet");
}

// [[Rcpp::export]]
Rcpp::NumericMatrix parcel_means_cpp(const Rcpp::NumericMatrix& resid,
                                     const Rcpp::IntegerVector& parcels, int K,
                                     bool na_rm) {
  Rcpp::stop("not implemented yet");
}
