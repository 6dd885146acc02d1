#' vodnel: serially correlated noise models and prewhitening
#'
#' Fits autoregressive and ARMA models to regression residuals that are
#' correlated in time and prewhitens data and design matrices with them, run
#' by run, so that least-squares standard errors are valid.
#'
#' @keywords internal
#' @useDynLib vodnel, .registration = TRUE
#' @importFrom Rcpp sourceCpp
"_PACKAGE"
