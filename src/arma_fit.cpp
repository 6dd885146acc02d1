// Hannan-Rissanen ARMA fit, its innovation filter and root reflection.
#include <RcppArmadillo.h>

// [[Rcpp::export]]
Rcpp::List hr_arma_fit_cpp(const arma::vec& y, int p, int q, int p_big, int iter) {
  Rcpp::stop("not implemented yet");
}
