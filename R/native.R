# The R side of the native routines: one wrapper per routine, the only place
# each is called from. A wrapper takes R objects as the package holds them,
# passes exact storage types by name, and turns a native error into a classed
# one (call_native()). The arguments are checked by the callers' own checks
# before any of this runs, so the native checks behind them are guards.
#
# Passes over Y take a `chunk` (see column_slice()): a matrix, the first of
# its columns to use (0-based) and their number, so that a chunk of a matrix
# in this process needs no copy of its own.

# Whitens Y and X with one model, run by run, in place: Y and X must be
# private double matrices of the caller's (the routine writes into them).
whiten_in_place <- function(Y, X, phi, theta, starts, exact_first) {
  call_native(arma_whiten_void(Y = Y, X = X, phi = as.double(phi), theta = as.double(theta),
                               run_starts = as.integer(starts), exact_first = exact_first,
                               reserved_flag = FALSE))
  invisible(NULL)
}

# The run whose intercept each column of X is (1-based; 0 for none).
run_intercept_columns <- function(X, starts) {
  if (!is.double(X)) storage.mode(X) <- "double"
  call_native(run_intercepts_cpp(X = X, run_starts = starts))
}

# Two-sided p-values of the t statistics `tv` with `df` degrees of freedom
# (one value, or one per statistic), with the dimensions and names of `tv`.
two_sided_p <- function(tv, df, threads = native_threads()) {
  if (!is.double(tv)) storage.mode(tv) <- "double"
  call_native(two_sided_p_cpp(t = tv, df = as.double(df), threads = threads))
}

# Upper-tail p-values of chi-squared statistics `q` with `df` degrees of
# freedom (one value, or one per statistic).
upper_chisq_p <- function(q, df, threads = native_threads()) {
  call_native(upper_chisq_p_cpp(q = as.double(q), df = as.double(df), threads = threads))
}

# Residual autocorrelations (L x N) and Ljung-Box statistics from lag sums
# S, column j with the white-noise expectations and weights of group[j]
# (0-based, -1 for none): see ljung_box_cpp().
ljung_box_columns <- function(S, group, expect, weight, threads = native_threads(), acf_names = NULL) {
  call_native(ljung_box_cpp(S = S, group = as.integer(group), expect = expect, weight = weight,
                            threads = threads, acf_names = acf_names))
}

# Standard normal draws for the simulated series `series` (n_rows each, one
# column per series): every series draws from a generator of its own, seeded
# from `seed` and its number (see normal_draws_cpp()).
normal_draws <- function(n_rows, series, seed, threads = native_threads()) {
  call_native(normal_draws_cpp(n_rows = as.integer(n_rows), first_series = as.integer(series[1L] - 1L),
                               n_series = length(series), seed = as.integer(seed), threads = threads))
}

# The within-run lag sums (lags 0 to max_lag) of the simulated series
# `series` of the AR model phi (runs started by `start`, see ar_start())
# after the residual map `map`, drawn and reduced natively without holding
# the series (see simulated_lag_sums_cpp()).
simulated_lag_sums <- function(phi, start, runs, map, series, seed, max_lag, threads = native_threads()) {
  call_native(simulated_lag_sums_cpp(phi = as.double(phi), start = start, n_rows = as.integer(runs$n_time),
                                     run_starts = as.integer(runs$starts), U = map$U, V = map$V,
                                     first_series = as.integer(series[1L] - 1L), n_series = length(series),
                                     seed = as.integer(seed), max_lag = as.integer(max_lag), threads = threads))
}

# Series of the AR model phi from innovations z, each run started by the
# lower-triangular `start` (see simulate_ar_cpp()).
simulate_ar_columns <- function(z, phi, start, starts, threads = native_threads()) {
  call_native(simulate_ar_cpp(z = z, phi = as.double(phi), start = start, run_starts = as.integer(starts),
                              threads = threads))
}

# Double matrices with equal numbers of rows bound by column, named
# `dimnames`, their rows taken in the order `rows` when given (see
# bind_columns_cpp()).
bind_columns <- function(pieces, dimnames = NULL, rows = NULL, threads = native_threads()) {
  call_native(bind_columns_cpp(pieces = pieces, dimnames = dimnames, rows = rows, threads = threads))
}

# Whether a double matrix or vector holds missing and infinite values:
# c(missing, infinite), from one read of it.
nonfinite_kinds <- function(x, threads = native_threads()) {
  call_native(nonfinite_kinds_cpp(x = x, threads = threads))
}

# Least squares of the chunk's columns on Q (an orthonormal basis of the
# design), with the within-run lag sums of the residuals up to `max_lag`.
# `centre`: Q's coefficients of the constant when the design spans it, else
# empty. `intercepts`: NULL, or (with run intercepts absorbed, Q the basis of
# the other columns centred within runs) 1 per run. See ols_pass_cpp() for
# the result.
ols_columns <- function(chunk, Q, starts, max_lag, centre, intercepts = NULL, threads = native_threads()) {
  call_native(ols_pass_cpp(Y = chunk$Y, first_col = chunk$first, n_cols = chunk$n, Q = Q,
                           run_starts = starts, max_lag = as.integer(max_lag),
                           centre = as.double(centre),
                           intercepts = if (!is.null(intercepts)) as.double(intercepts),
                           threads = threads))
}

# Prewhitened least squares of the chunk's columns, column j with the model
# in column j of `models` (phi and theta padded to a common order, p, q) and
# `burn[j]` rows left out at every run start.
# `models$coef_cov`, when there, holds the covariance of every model's AR
# coefficients (see coef_cov_of(); with `models$coef_index`, column j's is
# column coef_index[j] of it), or for models with an MA part that of
# the weights of their autoregressive form in `models$kr_phi`: the standard
# errors then carry the small-sample correction and `t_df` the degrees of
# freedom of each t test. `intercepts`: NULL, or the value of every run's
# intercept when they are absorbed (X then holds the design's other columns,
# and the results have a row for each of them, then one for each run).
gls_columns <- function(chunk, X, models, burn, starts, max_lag, centre, intercepts = NULL,
                        threads = native_threads()) {
  call_native(gls_pass_cpp(Y = chunk$Y, first_col = chunk$first, n_cols = chunk$n, X = X,
                           phi = models$phi, theta = models$theta, p = as.integer(models$p),
                           q = as.integer(models$q), burn = as.integer(burn), exact_first = TRUE,
                           run_starts = starts, max_lag = as.integer(max_lag),
                           centre = as.double(centre), coef_cov = models$coef_cov, kr_phi = models$kr_phi,
                           intercepts = if (!is.null(intercepts)) as.double(intercepts),
                           coef_index = models$coef_index, threads = threads))
}

# Within-run lag sums of the chunk's columns, in units of each column scaled
# by 2^-log2_scale, and the share of each column's variation that lies within
# runs.
lag_sum_columns <- function(chunk, starts, max_lag, threads = native_threads()) {
  call_native(lag_sum_pass_cpp(Y = chunk$Y, first_col = chunk$first, n_cols = chunk$n,
                               run_starts = starts, max_lag = as.integer(max_lag), threads = threads))
}

# C A_j^-1 C' for every model j (as in gls_columns()): an (m * m) x n matrix,
# or with `diagonal` only its diagonals, m x n.
# `intercepts`: NULL, or the value of every run's intercept when they are
# absorbed (X then holds the design's other columns, and C has a column for
# each of them, then one for each run; see contrast_design()).
contrast_grams <- function(X, models, burn, starts, C, intercepts = NULL, diagonal = FALSE,
                           threads = native_threads()) {
  call_native(contrast_gram_cpp(X = X, phi = models$phi, theta = models$theta,
                                p = as.integer(models$p), q = as.integer(models$q),
                                burn = as.integer(burn), exact_first = TRUE,
                                run_starts = as.integer(starts), C = C,
                                intercepts = if (!is.null(intercepts)) as.double(intercepts), threads = threads,
                                diagonal = diagonal))
}

# The small-sample correction of contrasts C for AR models (phi p x n, orders
# p) with coefficient covariances `coef_cov`: see contrast_small_sample_cpp().
# `intercepts` as for contrast_grams(); `f_terms` FALSE leaves out what only
# the F test needs.
contrast_small_samples <- function(X, phi, p, coef_cov, starts, C, joint, intercepts = NULL, f_terms = TRUE,
                                   threads = native_threads()) {
  call_native(contrast_small_sample_cpp(X = X, phi = phi, p = as.integer(p), coef_cov = coef_cov,
                                        run_starts = as.integer(starts), C = C, joint = joint,
                                        intercepts = if (!is.null(intercepts)) as.double(intercepts),
                                        f_terms = f_terms, threads = threads))
}

# A copy of Z whitened run by run as the refit whitens data and design (every
# run started exactly where the model allows, from zero otherwise).
whiten_as_fitted <- function(Z, phi, theta, starts) {
  call_native(whiten_refit_cpp(Z = Z, phi = as.double(phi), theta = as.double(theta),
                               run_starts = as.integer(starts)))
}

# The rows that start every run of a model under the refit's whitening: row
# t < nrow(coef) is scale[t] (x_t - sum_i coef[t, i] x_{t-i}); with an MA
# part, the difference to the filter is carried `reach` rows further.
run_start_rows <- function(phi, theta = numeric()) {
  call_native(run_start_rows_cpp(phi = as.double(phi), theta = as.double(theta)))
}

# For each model (columns of phi and theta, orders p and q): whether it starts
# every run exactly, leaving no row out, and the log-determinant of its
# whitening over runs of the given lengths.
run_start_columns <- function(phi, theta, p, q, lengths = integer()) {
  call_native(run_start_columns_cpp(phi = phi * 1, theta = theta * 1, p = as.integer(p), q = as.integer(q),
                                    lengths = as.integer(lengths)))
}

# Durbin-Levinson on autocorrelations (first row 1), all orders up to p, for
# every column: the order-p coefficients (p x n) and the innovation variance,
# as a share of the variance, of every order 0..p ((p + 1) x n). Reflection
# coefficients are kept inside +-0.999, so that autocorrelations that are not
# positive definite (bias-corrected estimates can be) still give a stationary
# model with a positive innovation variance.
levinson_columns <- function(rho, p) {
  call_native(levinson_columns_cpp(rho = rho, p = as.integer(p)))
}

# ARMA(p, q) fits to the spectra of the long autoregressions of the columns
# of `a$rho` (see arma_acvf_fit_cpp()); a block of columns for map_series().
arma_fit_block <- function(a, p, q, bound, n_freq, threads = native_threads()) {
  call_native(arma_acvf_fit_cpp(G = a$rho, p = as.integer(p), q = as.integer(q),
                                max_ma_modulus = bound, n_freq = as.integer(n_freq), threads = threads))
}

# Whether AR models (one per column, p x n) are stationary: every root of
# 1 - phi[1] z - ... strictly outside the unit circle.
is_stationary <- function(phi) {
  call_native(roots_outside_cpp(coef = matrix(as.double(phi), nrow(phi), ncol(phi)), ar = TRUE))
}

# Whether MA parts (one per column, q x n) are invertible: every root of
# 1 + theta[1] z + ... strictly outside the unit circle.
is_invertible <- function(theta) {
  call_native(roots_outside_cpp(coef = matrix(as.double(theta), nrow(theta), ncol(theta)), ar = FALSE))
}

# Makes the polynomial 1 + sign * (c1 z + c2 z^2 + ...) (sign -1 for an AR
# part, +1 for an MA part) have every root outside the unit circle by
# reflecting the roots on or inside it (a little beyond the circle): the
# reflection the Hannan-Rissanen fit applies in every pass.
stabilise <- function(coefs, sign) {
  call_native(reflect_roots_cpp(coef = as.double(coefs), ar = sign < 0))
}
