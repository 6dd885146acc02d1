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
#' @param resid Residual matrix: one row per time point, one column per series.
#' @inheritParams fit_noise
#' @param max_lag,lags Largest lag.
#' @param fitdf Number of fitted noise-model coefficients to subtract from the
#'   degrees of freedom (`p + q` for whitened residuals).
#'
#' @return `residual_acf()`: a matrix with one row per lag (`lag1`, `lag2`, ...)
#'   and one column per series; `NA` for a column without variation.
#'   `ljung_box()`: a data frame with one row per series and columns
#'   `statistic`, `df` and `p_value`.
#' @export
#' @examples
#' set.seed(4)
#' e <- replicate(3, arima.sim(list(ar = 0.4), 300))
#' residual_acf(e, run_lengths = c(150, 150), max_lag = 3)
#' ljung_box(e, run_lengths = c(150, 150), lags = 5)
residual_acf <- function(resid, run_lengths = NULL, run_labels = NULL, max_lag = 10L) {
  call <- sys.call()
  resid <- check_numeric_matrix(resid, "resid", call)
  runs <- resolve_runs(run_lengths, run_labels, nrow(resid), call)
  max_lag <- check_count(max_lag, "max_lag", call, min = 1L, max = max(runs$lengths) - 1L)
  out <- acf_columns(resid, runs, rep(0L, ncol(resid)), max_lag)$acf
  dimnames(out) <- list(paste0("lag", seq_len(max_lag)), colnames(resid))
  out
}

#' @rdname residual_acf
#' @export
ljung_box <- function(resid, run_lengths = NULL, run_labels = NULL, lags = 10L, fitdf = 0L) {
  call <- sys.call()
  resid <- check_numeric_matrix(resid, "resid", call)
  runs <- resolve_runs(run_lengths, run_labels, nrow(resid), call)
  lags <- check_count(lags, "lags", call, min = 1L, max = max(runs$lengths) - 1L)
  fitdf <- check_count(fitdf, "fitdf", call, max = lags - 1L)
  st <- residual_stats(resid, runs, rep(0L, ncol(resid)), lags, rep(fitdf, ncol(resid)))
  data.frame(statistic = st$q, df = lags - fitdf, p_value = st$p, row.names = colnames(resid))
}

# Runs that remain after the first b rows of every run are left out.
trim_runs <- function(runs, b) {
  len <- pmax(runs$lengths - b, 0L)
  len <- len[len > 0L]
  list(starts = as.integer(c(0L, cumsum(len)[-length(len)])), lengths = as.integer(len),
       n_time = sum(len))
}

# Autocorrelations (lags 1..L) and lag-pair counts per column; column j uses
# its rows after the first burn[j] rows of every run.
acf_columns <- function(E, runs, burn, L) {
  N <- ncol(E)
  acf <- matrix(NA_real_, L, N)
  n_tot <- numeric(N)
  pairs <- matrix(0, L, N)
  for (b in unique(burn)) {
    cols <- which(burn == b)
    if (is.na(b)) next
    tr <- trim_runs(runs, b)
    if (!length(tr$lengths)) next
    n_k <- vapply(seq_len(L), function(k) sum(pmax(tr$lengths - k, 0L)), numeric(1))
    # The rows left out become segments of their own, so the whole column can
    # be passed as it is: in whitened residuals they hold zeros, add nothing
    # to any lag sum and only change the common divisor, which cancels in the
    # ratio to lag 0.
    cuts <- c(runs$starts, runs$starts + pmin(b, runs$lengths))
    starts <- sort(unique(as.integer(cuts[cuts < nrow(E)])))
    for (j in cols) {
      e <- E[, j]
      if (anyNA(e)) next
      g <- segmented_acvf_cpp(e, starts, L, FALSE, TRUE)
      if (g[1L] > 0) acf[, j] <- g[-1L] / g[1L]
    }
    n_tot[cols] <- tr$n_time
    pairs[, cols] <- n_k
  }
  list(acf = acf, n = n_tot, pairs = pairs)
}

# Autocorrelations and Ljung-Box statistics per column.
residual_stats <- function(E, runs, burn, L, fitdf) {
  a <- acf_columns(E, runs, burn, L)
  # A lag without pairs has autocorrelation 0 and adds nothing.
  terms <- ifelse(a$pairs > 0, a$acf^2 / pmax(a$pairs, 1), 0)
  q <- a$n * (a$n + 2) * colSums(terms)
  df <- pmax(L - fitdf, 1L)
  list(acf = a$acf, q = q, p = stats::pchisq(q, df, lower.tail = FALSE))
}
