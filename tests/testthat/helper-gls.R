# References for the per-column routines, built from base R: stats::filter for
# the whitening, lm() for the fits, stats::acf for the lag sums.

# Run boundaries from 0-based starts: list of 1-based row indices per run.
run_rows <- function(run_starts, n_time) {
  ends <- c(run_starts[-1], n_time)
  Map(function(s, e) seq.int(s + 1, e), run_starts, ends)
}

# Rows kept when `burn` rows are left out at the start of every run (1-based).
kept_rows_ref <- function(run_starts, n_time, burn) {
  unlist(lapply(run_rows(run_starts, n_time), function(r) r[seq_along(r) > burn]),
         use.names = FALSE)
}

# Within-run lag sums by stats::acf: each run's rows after the first `skip`,
# centred on their own mean; lags without pairs add nothing.
lag_sums_ref <- function(y, run_starts, max_lag, skip = 0L) {
  out <- numeric(max_lag + 1)
  for (r in run_rows(run_starts, length(y))) {
    x <- y[r[seq_along(r) > skip]]
    n <- length(x)
    if (n == 0) next
    L <- min(max_lag, n - 1)
    g <- stats::acf(x, lag.max = L, type = "covariance", demean = TRUE, plot = FALSE)$acf[, 1, 1]
    out[seq_len(L + 1)] <- out[seq_len(L + 1)] + g * n  # acf divides by n
  }
  out
}

# Whitening of a matrix by stats::filter run by run (filter_runs() in
# helper-whiten.R) from a zero start, or with exact_first, for a stationary
# and invertible model, by the inverse Cholesky factor of every run's
# stationary covariance (from stats::ARMAacf).
whiten_ref <- function(M, phi, theta, run_starts, exact_first) {
  W <- filter_runs(M, phi, theta, run_starts)
  W <- matrix(W, nrow(M), ncol(M))
  stationary <- !length(phi) || all(Mod(polyroot(c(1, -phi))) > 1)
  invertible <- !length(theta) || all(Mod(polyroot(c(1, theta))) > 1)
  # A stationary, invertible model starts every run exactly: the inverse
  # Cholesky factor of the run's stationary covariance (ref_whiten_exact()).
  if (exact_first && length(phi) + length(theta) > 0 && stationary && invertible) {
    W <- ref_whiten_exact(as.matrix(M), diff(c(run_starts, nrow(M))), phi, theta)
  }
  W
}

# One column's fit by lm() on the whitened, burned data: coefficients,
# standard errors and sigma as summary.lm() gives them, df, and the lag sums of
# the residuals (burn rows set to NA: they are skipped).
gls_ref_column <- function(y, X, phi, theta, burn, run_starts, exact_first, max_lag) {
  keep <- kept_rows_ref(run_starts, length(y), burn)
  yw <- whiten_ref(matrix(y), phi, theta, run_starts, exact_first)[keep, 1]
  Xw <- whiten_ref(X, phi, theta, run_starts, exact_first)[keep, , drop = FALSE]
  fit <- stats::lm(yw ~ 0 + Xw)
  s <- summary(fit)
  e <- rep(NA_real_, length(y))
  e[keep] <- stats::residuals(fit)
  list(coefficients = unname(stats::coef(fit)), std_errors = unname(s$coefficients[, 2]),
       sigma = s$sigma, df = as.integer(fit$df.residual),
       lag_sums = lag_sums_ref(e, run_starts, max_lag, burn))
}

# Models given as lists of list(phi, theta, burn), packed as the native
# routines take them: zero-padded coefficient matrices, orders and burn-in.
pack_models <- function(models) {
  P <- max(0L, vapply(models, function(m) length(m$phi), integer(1)))
  Q <- max(0L, vapply(models, function(m) length(m$theta), integer(1)))
  pad <- function(v, n) c(v, numeric(n - length(v)))
  list(phi = matrix(vapply(models, function(m) pad(m$phi, P), numeric(P)), P, length(models)),
       theta = matrix(vapply(models, function(m) pad(m$theta, Q), numeric(Q)), Q, length(models)),
       p = vapply(models, function(m) length(m$phi), integer(1)),
       q = vapply(models, function(m) length(m$theta), integer(1)),
       burn = vapply(models, function(m) as.integer(m$burn), integer(1)))
}

# The prewhitened pass on all columns of Y. `centre`: X's coefficients of the
# constant, to centre every column first, or none.
gls_call <- function(Y, X, models, run_starts, exact_first = TRUE, max_lag = 3L, centre = numeric()) {
  m <- pack_models(models)
  vodnel:::gls_pass_cpp(Y = Y, first_col = 0L, n_cols = ncol(Y), X = X, phi = m$phi, theta = m$theta,
                        p = m$p, q = m$q, burn = m$burn, exact_first = exact_first,
                        run_starts = as.integer(run_starts), max_lag = as.integer(max_lag),
                        centre = as.double(centre))
}

gram_call <- function(X, models, run_starts, C, exact_first = TRUE) {
  m <- pack_models(models)
  vodnel:::contrast_gram_cpp(X = X, phi = m$phi, theta = m$theta, p = m$p, q = m$q, burn = m$burn,
                             exact_first = exact_first, run_starts = as.integer(run_starts), C = C)
}

# Lag sums of a pass in the units of the data: the pass keeps them in units
# of each column scaled by 2^-log2_scale.
unscaled_lag_sums <- function(res) res$lag_sums * rep(4^res$log2_scale, each = nrow(res$lag_sums))

arma_model <- function(phi = numeric(), theta = numeric(), burn = 0L) {
  list(phi = phi, theta = theta, burn = burn)
}
