#' Residual autocorrelation within runs
#'
#' Autocorrelations of every column of a residual matrix at lags 1 to
#' `max_lag`, computed inside runs only: each run is centred on its own mean,
#' only pairs of rows of one run enter, and every lag is divided by the total
#' number of rows (as [stats::acf()] does for a single run).
#'
#' `ljung_box()` summarises them per column with the Ljung-Box statistic
#' `n (n + 2) sum_k r_k^2 / n_k`, where `n` is the number of rows and `n_k` the
#' number of lag-k pairs within runs (`n - k` for a single run, which gives the
#' usual statistic of [stats::Box.test()]).
#'
#' **Residuals of a fit.** Residuals of a least-squares fit are not white even
#' when the noise is: the projection pulls their autocorrelations toward
#' negative values, by about the number of design columns per run divided by
#' the run length, so a whiteness test of short runs fails far too often. Give
#' the design as `X` and the autocorrelations are reported in excess of what
#' white noise would show after the same projection, exactly in expectation;
#' the Ljung-Box test then holds its level. [prewhiten_lm()] always does this.
#'
#' @param resid Residual matrix: one row per time point, one column per series.
#' @inheritParams fit_noise
#' @param max_lag,lags Largest lag.
#' @param X Optional design matrix whose least-squares residuals `resid` are
#'   (see above).
#' @param fitdf Number of fitted noise-model coefficients to subtract from the
#'   degrees of freedom (`p + q` for whitened residuals).
#'
#' @return `residual_acf()`: a matrix with one row per lag (`lag1`, `lag2`, ...)
#'   and one column per series; `NA` for a column without variation within
#'   runs, with a warning of class `"vodnel_warning_constant"`.
#'   `ljung_box()`: a data frame with one row per series and columns
#'   `series` (the column names of `resid`, or `y1`, `y2`, ...), `statistic`,
#'   `df` and `p.value`.
#' @export
#' @examples
#' set.seed(4)
#' e <- replicate(3, arima.sim(list(ar = 0.4), 300))
#' residual_acf(e, run_lengths = c(150, 150), max_lag = 3)
#' ljung_box(e, run_lengths = c(150, 150), lags = 5)
#'
#' # residuals of short runs with per-run intercepts: corrected for the fit
#' runs <- rep(20, 10)
#' X <- run_design(run_lengths = runs)
#' r <- qr.resid(qr(X), matrix(rnorm(200 * 50), 200))
#' mean(ljung_box(r, run_lengths = runs, lags = 5)$p.value < 0.05)
#' mean(ljung_box(r, run_lengths = runs, lags = 5, X = X)$p.value < 0.05)
residual_acf <- function(resid, run_lengths = NULL, run_labels = NULL, max_lag = 10L, X = NULL) {
  call <- rlang::current_env()
  resid <- check_numeric_matrix(resid, "resid", call)
  runs <- resolve_runs(run_lengths, run_labels, nrow(resid), call)
  max_lag <- check_count(max_lag, "max_lag", call, min = 1L, max = max(1L, max(runs$lengths) - 1L))
  X <- check_optional_design(X, resid, call)
  out <- residual_stats(resid, runs, max_lag, 0L, X)$acf
  dimnames(out) <- list(paste0("lag", seq_len(max_lag)), series_names(resid, "resid"))
  out
}

#' @rdname residual_acf
#' @export
ljung_box <- function(resid, run_lengths = NULL, run_labels = NULL, lags = 10L, fitdf = 0L, X = NULL) {
  call <- rlang::current_env()
  resid <- check_numeric_matrix(resid, "resid", call)
  runs <- resolve_runs(run_lengths, run_labels, nrow(resid), call)
  lags <- check_count(lags, "lags", call, min = 1L, max = max(1L, max(runs$lengths) - 1L))
  fitdf <- check_count(fitdf, "fitdf", call, max = lags - 1L)
  X <- check_optional_design(X, resid, call)
  st <- residual_stats(resid, runs, lags, fitdf, X)
  data.frame(series = series_names(resid, "resid"), statistic = unname(st$q), df = lags - fitdf,
             p.value = unname(st$p), stringsAsFactors = FALSE)
}

check_optional_design <- function(X, resid, call) {
  if (is.null(X)) return(NULL)
  X <- check_numeric_matrix(X, "X", call, min_cols = 0L)
  check_same_rows(X, resid, "X", "resid", call)
  X
}

residual_stats <- function(resid, runs, L, fitdf, X) {
  if (!is.double(resid)) storage.mode(resid) <- "double"
  sums <- lag_sum_columns(list(Y = resid, first = 0L, n = ncol(resid)), runs$starts, L)
  S <- sums$lag_sums  # scaled per column: only ratios are used below
  varies <- sums$within_share > kNoVariation & S[1L, ] > 0 & colSums(!is.finite(S)) == 0
  varies <- varies & !is.na(varies)
  if (any(!varies)) {
    labels <- colnames(resid)
    if (is.null(labels)) labels <- sprintf("y%d", seq_len(ncol(resid)))
    warn_constant(which(!varies), labels)
  }
  S[, !varies] <- NA_real_
  if (is.null(X)) {
    n_k <- pair_counts(runs, L)
    acf <- S[-1L, , drop = FALSE] / rep(S[1L, ], each = L)
    q <- runs$n_time * (runs$n_time + 2) * colSums(acf^2 / n_k)
    return(list(acf = acf, q = q, p = upper_chisq_p(q, max(L - fitdf, 1L))))
  }
  lag_sum_diagnostics(S, rep(0L, ncol(S)), rep(fitdf, ncol(S)), X, runs, L)
}

# Lag-k pairs within runs, k = 1..L.
pair_counts <- function(runs, L) {
  vapply(seq_len(L), function(k) sum(pmax(runs$lengths - k, 0L)), numeric(1))
}

# Autocorrelations and Ljung-Box statistics from within-run lag sums S (lags
# 0 to at least L down the rows, one column per series), for residuals whose
# column j left out the first burn[j] rows of every run. Each autocorrelation is reported in excess of its expectation
# for white noise after the least-squares projection on the rows kept (the
# first column of the bias matrix the noise estimates use; `expect_full`
# gives it for residuals that keep every row, when already known), and the
# statistic uses the white-noise variance of the autocorrelations,
# n_k / (n (n + 2)), as Ljung and Box do for a single run. `acf_names`, when
# given, are the autocorrelations' dimnames.
lag_sum_diagnostics <- function(S, burn, fitdf, X, runs, L, expect_full = NULL, acf_names = NULL) {
  # Columns that leave out the same rows share their expectations and
  # weights; a burn-in that leaves no run of two rows gives NA.
  burns <- unique(burn[!is.na(burn)])
  expect <- weight <- matrix(0, L, length(burns))
  usable <- logical(length(burns))
  for (i in seq_along(burns)) {
    b <- burns[i]
    tr <- trim_runs(runs, b)
    if (!length(tr$lengths) || max(tr$lengths) < 2L) next
    usable[i] <- TRUE
    keep <- setdiff(seq_len(runs$n_time), burn_rows(runs, b))
    expect[, i] <- if (b == 0L && !is.null(expect_full)) expect_full[seq_len(L)] else {
      white_expectation(if (is.null(X)) NULL else X[keep, , drop = FALSE], tr, L)
    }
    n_k <- pair_counts(tr, L)
    weight[, i] <- ifelse(n_k > 0, tr$n_time * (tr$n_time + 2) / pmax(n_k, 1), 0)
  }
  group <- match(burn, burns) - 1L
  group[is.na(group) | !usable[group + 1L]] <- -1L
  st <- ljung_box_columns(S, group, expect, weight, acf_names = acf_names)
  list(acf = st$acf, q = st$q, p = upper_chisq_p(st$q, pmax(L - fitdf, 1)))
}

# Expected lag-k autocorrelation (k = 1..L) of white noise after centring each
# run and projecting out X: E[S_k] / E[S_0] from the first column of the bias
# matrix.
white_expectation <- function(X, runs, L) {
  M <- acvf_bias_matrix(ols_map(X, runs), runs, L)
  M[-1L, 1L] / M[1L, 1L]
}
