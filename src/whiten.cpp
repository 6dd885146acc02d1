// ARMA whitening filter, run by run, in place.
#include <RcppArmadillo.h>

// [[Rcpp::export]]
Rcpp::List arma_whiten_inplace(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X,
                               const arma::vec& phi, const arma::vec& theta,
                               Rcpp::IntegerVector run_starts, bool exact_first,
                               bool reserved_flag) {
  Rcpp::stop("not implemented yet");
}

// [[Rcpp::export]]
void arma_whiten_void(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X,
                      const arma::vec& phi, const arma::vec& theta,
                      Rcpp::IntegerVector run_starts, bool exact_first,
                      bool reserved_flag) {
  Rcpp::stop("not implemented yet");
}
