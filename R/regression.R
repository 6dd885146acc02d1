#' Prewhitened least-squares regression for many series
#'
#' Fits the same design to every column of `Y` by ordinary least squares,
#' estimates a noise model from the residuals, prewhitens data and design run
#' by run, and refits by least squares, so that standard errors, t statistics
#' and degrees of freedom account for serially correlated noise. Diagnostics
#' compare the residual autocorrelation before and after whitening.
#'
#' @param Y Data matrix: one row per time point, one column per series. No
#'   missing or infinite values.
#' @param X Design matrix with the same rows, one column per regressor, of full
#'   column rank. Include the intercepts you need, typically one per run
#'   (see [run_design()]); an unnamed constant column (as from `cbind(1, x)`)
#'   is named `"(Intercept)"`, other unnamed columns `x<j>`, and a design that
#'   spans no constant is warned about. Or a one-sided formula such as
#'   `~ task + condition` or `~ event_design(events, tr = 2)` (see
#'   [event_design()], which then takes the runs of the fit): the design is
#'   built for you, with one intercept per run and the drift terms asked for
#'   in `drift`.
#' @param data With a formula `X`: a data frame with one row per time point
#'   (the rows of `Y`) holding the formula's variables, or a numeric matrix
#'   with column names such as an [event_design()]. Without `data` the
#'   variables come from the formula's environment.
#' @param run_lengths,run_labels The runs stacked along the rows; see
#'   [run_starts()]. With a formula design, `run_labels` may also name a
#'   column of `data`.
#' @param drift With a formula `X`: per-run nuisance terms added to the design,
#'   a list of [run_design()] options: `poly_degree` (per-run polynomial
#'   trends) and `dct_cutoff` with `tr` (a per-run cosine high-pass basis).
#' @param parcels One label per column of `Y` (a factor, character or numeric
#'   vector without missing values). With the default `pool = "local"` each
#'   series' noise model is shrunk toward the series of its parcel; required
#'   for `pool = "parcel"`.
#' @inheritParams fit_noise
#' @param iterations Number of extra rounds that re-estimate the noise model
#'   from the residuals of the prewhitened fit and refit (0, the default, stops
#'   after the first prewhitened fit).
#' @param max_lag Largest lag of the residual autocorrelations in the
#'   diagnostics, and the number of lags of the Ljung-Box statistics (default
#'   10, or less when the runs are shorter).
#' @param keep_residuals Keep the residuals of the prewhitened fit, `Y - X b`
#'   (a matrix the size of `Y`), in the result. By default only per-series
#'   results are kept.
#'
#' @details
#' **Default noise model.** One AR(p) model per series, regularised toward its
#' neighbourhood (its parcel when `parcels` is given, otherwise all series):
#' each series' autocorrelations, corrected for the bias that the
#' least-squares projection leaves in residuals, give its own AR estimate,
#' which is shrunk toward the neighbourhood's average by an amount estimated
#' from the data. Series whose noise is alike share a precise pooled model;
#' series whose noise differs keep their own. The order is chosen by BIC (up to
#' 6) on the neighbourhood's pooled autocorrelations. See [fit_noise()] for the
#' details and the other choices (`pool = "global"`, `"parcel"`, `"column"`).
#'
#' **Units and bad columns.** Results do not depend on the units of `Y` or of
#' the columns of `X`. A series without residual variation (constant within
#' runs, or all zero) gets `NA` statistics, takes no part in any pooled
#' estimate or diagnostic, and is reported in one warning.
#'
#' **Run starts.** The whitening filter restarts every run from zero, so the
#' first samples of a run are not fully whitened: their variance exceeds the
#' innovation variance (for a typical ARMA(1, 1) the first is about twice it)
#' and they are correlated with each other. The refit therefore **leaves out**
#' the first `max(p, q)` rows of every run, and, for models with an MA part,
#' the following rows until the excess variance of the whitened start-up,
#' computed from the model, is below 1%; these rows also leave the degrees of
#' freedom. An AR(1) model uses the exact first-sample scaling instead and keeps
#' every row. The number of rows left out per run is reported as `burn_in`.
#' Runs too short for the chosen model are reported in a warning.
#'
#' **Diagnostics.** Residual autocorrelations are shown in excess of what white
#' noise would show after the same projection (the correction the noise model
#' uses), and the Ljung-Box statistics are built on them, so that white noise
#' fails the test at close to the nominal rate even with short runs. The degrees of
#' freedom of the test after whitening subtract the noise-model coefficients
#' fitted to the series (`edf` of the noise model).
#'
#' **Memory and parallel work.** `Y` is processed in chunks of columns; beyond
#' `Y` itself the fit needs a few chunks and the per-series results. Chunks are
#' evaluated through the \pkg{future} framework: with `future::plan(multisession)`
#' they run on local cores, with a cluster or scheduler plan elsewhere, without
#' a change to the call. Results do not depend on the plan or on `chunk_size`.
#'
#' @return An object of class `"vodnel_lm"`, a list with
#'   * `coefficients`, `std_errors`, `t_values`, `p_values`: matrices with one
#'     row per design column and one column per series;
#'   * `df`: residual degrees of freedom per series (rows kept minus design
#'     columns); `sigma`: residual standard deviation of the whitened fit;
#'   * `burn_in`: rows left out at the start of every run, per series;
#'   * `constant`: per series, `TRUE` when it had no residual variation;
#'   * `noise`: the noise model used for the final fit ([fit_noise()]);
#'   * `ols`: the ordinary least-squares fit (`coefficients`, `std_errors`,
#'     `t_values`, `p_values`, `df`), for comparison;
#'   * `diagnostics`: residual autocorrelations by lag (`acf_before` for the
#'     OLS residuals, `acf_after` for the whitened residuals; one row per lag,
#'     one column per series, in excess of white noise after the projection)
#'     and Ljung-Box statistics per series (`ljung_box`, a data frame with
#'     `before`, `p_before`, `after`, `p_after`), all computed within runs;
#'   * `residuals` (only with `keep_residuals = TRUE`), `X`, `runs` (starts,
#'     lengths and labels), `call`; with a formula design also `formula`,
#'     `terms`, `xlevels` and `contrasts`, which [predict()] and [stats::update()]
#'     use.
#'
#'   Methods: `print()`, `summary()`, `coef()`, `plot()` (autocorrelation
#'   before and after whitening), and the standard methods of R models, per
#'   series: see [vodnel_lm-methods], [vcov.vodnel_lm()], [contrast()],
#'   [tidy.vodnel_lm()] and [augment.vodnel_lm()].
#' @seealso [fit_noise()], [whiten()], [residual_acf()], [run_design()]
#' @export
#' @examples
#' set.seed(3)
#' runs <- c(120, 120)
#' task <- rep(rep(c(0, 1), each = 10), length.out = 240)
#' X <- cbind(run_design(run_lengths = runs), task = task)
#' noise <- replicate(50, c(arima.sim(list(ar = 0.5, ma = 0.3), 120),
#'                          arima.sim(list(ar = 0.5, ma = 0.3), 120)))
#' Y <- noise + outer(task, c(rep(0, 45), rep(1, 5)))
#' fit <- prewhiten_lm(Y, X, run_lengths = runs)
#' fit
#' summary(fit)
#' plot(fit)
#'
#' # the same design from a formula, with a linear drift in every run
#' events <- data.frame(task = task)
#' fit2 <- prewhiten_lm(Y, ~ task, data = events, run_lengths = runs, drift = list(poly_degree = 1))
#' colnames(fit2$X)
prewhiten_lm <- function(Y, X, run_lengths = NULL, run_labels = NULL, data = NULL, drift = list(),
                         method = c("ar", "arma"),
                         order = NULL, max_order = NULL, criterion = c("bic", "aic"),
                         pool = c("local", "global", "parcel", "column"), parcels = NULL,
                         iterations = 0L, max_lag = NULL, control = list(), chunk_size = NULL,
                         keep_residuals = FALSE, progress = TRUE) {
  call <- sys.call()
  withCallingHandlers(
    fit_prewhitened(Y, X, run_lengths, run_labels, data, drift, method, order, max_order, criterion,
                    pool, parcels, iterations, max_lag, control, chunk_size, keep_residuals, progress,
                    call, match.call()),
    error = memory_hint(call)
  )
}

# The body of prewhiten_lm(); `call` is the user's call as written (for
# messages), `fit_call` the same with its arguments named (kept in the fit
# for update()).
fit_prewhitened <- function(Y, X, run_lengths, run_labels, data, drift, method, order, max_order,
                            criterion, pool, parcels, iterations, max_lag, control, chunk_size,
                            keep_residuals, progress, call, fit_call) {
  Y <- check_numeric_matrix(Y, "Y", call)
  run_labels <- run_labels_from_data(run_labels, data, call)
  check_orientation(Y, X, run_lengths, run_labels, data, call)
  runs <- resolve_runs(run_lengths, run_labels, nrow(Y), call)
  X <- design_argument(X, data, drift, runs, call)
  about_design <- attr(X, "formula_info")
  attr(X, "formula_info") <- NULL
  check_same_rows(X, Y, "X", "Y", call)
  colnames(X) <- design_names(X)
  design <- ols_design(X, call)
  warn_no_constant(design$Q)
  pool <- check_choice(pool, pool_choices, "pool", call)
  spec <- noise_spec(method, order, max_order, criterion, control, runs, call)
  hood <- neighbourhoods(pool, parcels, ncol(Y), call)
  iterations <- check_count(iterations, "iterations", call, max = 100L)
  longest <- max(runs$lengths)
  max_lag <- if (is.null(max_lag)) as.integer(max(1L, min(10L, longest - 1L))) else
    check_count(max_lag, "max_lag", call, min = 1L, max = max(1L, longest - 1L))
  chunk_size <- check_chunk_size(chunk_size, call)
  keep_residuals <- check_flag(keep_residuals, "keep_residuals", call)
  progress <- check_flag(progress, "progress", call)
  ynames <- series_names(Y)

  chunks <- chunk_columns(ncol(Y), nrow(Y), chunk_size)
  L <- max(spec$lag, max_lag)
  map <- ols_map(X, runs)
  M <- acvf_bias_matrix(map, runs, L)
  lag_rows <- seq_len(spec$lag + 1L)
  if (pool == "column" && iterations == 0L) {
    # Models of single columns need nothing pooled: one pass over Y does it all.
    one <- single_pass(Y, X, design, M[lag_rows, lag_rows], spec, runs, chunks, L, max_lag, progress)
    ols <- one$ols
    valid <- ols$valid
    if (any(!valid)) warn_constant(which(!valid), ynames)
    noise <- finish_noise(one$fits, spec, pool, hood, runs, ynames)
    fit <- finish_gls(one$gls, noise, valid, -1L)
  } else {
    ols <- ols_pass(Y, design, runs, chunks, L, progress)
    valid <- ols$valid
    if (any(!valid)) warn_constant(which(!valid), ynames)
    noise <- estimate_noise(ols$S[lag_rows, , drop = FALSE], M[lag_rows, lag_rows], valid, spec, pool,
                            hood, runs, ynames)
    fit <- gls_pass(Y, X, noise, runs, chunks, max_lag, valid, if (iterations > 0L) spec$lag else -1L,
                    progress)
  }
  for (i in seq_len(iterations)) {
    # The bias correction follows the projection of the prewhitened fit when
    # one model serves all columns; otherwise the OLS projection, which is
    # close and costs nothing per column.
    it_map <- if (length(noise$labels) == 1L && !is.null(fit$design)) gls_map(X, fit$design, runs) else map
    M_it <- acvf_bias_matrix(it_map, runs, spec$lag)
    noise <- estimate_noise(fit$S[lag_rows, , drop = FALSE], M_it, valid, spec, pool, hood, runs, ynames)
    fit <- gls_pass(Y, X, noise, runs, chunks, max_lag, valid,
                    if (i < iterations) spec$lag else -1L, progress)
  }
  warn_model_problems(noise, fit, runs)

  white <- M[-1L, 1L] / M[1L, 1L]
  before <- lag_sum_diagnostics(ols$S[seq_len(max_lag + 1L), , drop = FALSE], rep(0L, ncol(Y)),
                                rep(0, ncol(Y)), X, runs, max_lag, white)
  after <- lag_sum_diagnostics(fit$lag_sums, fit$burn_in, noise$edf[noise$groups], X, runs, max_lag,
                               white)
  dimnames(fit$coefficients) <- dimnames(fit$std_errors) <- list(colnames(X), ynames)
  names(fit$df) <- names(fit$sigma) <- names(fit$burn_in) <- ynames
  tv <- fit$coefficients / fit$std_errors
  dimnames(before$acf) <- dimnames(after$acf) <- list(paste0("lag", seq_len(max_lag)), ynames)
  residuals <- if (keep_residuals) response_residuals(Y, X, fit$coefficients, chunks)
  structure(list(
    coefficients = fit$coefficients, std_errors = fit$std_errors, t_values = tv,
    p_values = 2 * stats::pt(-abs(tv), rep(fit$df, each = ncol(X))),
    df = fit$df, sigma = fit$sigma, burn_in = fit$burn_in, constant = stats::setNames(!valid, ynames),
    noise = noise, ols = ols_results(ols, design, X, ynames),
    diagnostics = list(lags = seq_len(max_lag), acf_before = before$acf, acf_after = after$acf,
                       ljung_box = data.frame(before = before$q, p_before = before$p,
                                              after = after$q, p_after = after$p,
                                              row.names = ynames)),
    residuals = residuals, X = X, runs = runs[c("starts", "lengths", "labels")],
    formula = about_design$formula, terms = about_design$terms, xlevels = about_design$xlevels,
    contrasts = about_design$contrasts,
    call = fit_call
  ), class = "vodnel_lm")
}

# The design: a numeric matrix as given, or built from a formula and data.
design_argument <- function(X, data, drift, runs, call) {
  if (!is.list(drift) || length(setdiff(names(drift), c("poly_degree", "dct_cutoff", "tr"))) ||
      (length(drift) && is.null(names(drift)))) {
    abort_arg("{.arg drift} must be a list with some of {.code poly_degree}, {.code dct_cutoff} and {.code tr}.",
              call)
  }
  if (inherits(X, "formula")) {
    return(design_from_formula(X, data, runs,
                               poly_degree = if (is.null(drift$poly_degree)) 0L else drift$poly_degree,
                               dct_cutoff = drift$dct_cutoff, tr = drift$tr, call = call))
  }
  if (!is.null(data) || length(drift)) {
    abort_arg(c("{.arg data} and {.arg drift} are only used when {.arg X} is a formula.",
                i = "Build a matrix design with {.fn run_design} and {.fn cbind}."), call)
  }
  check_numeric_matrix(X, "X", call)
}

# The least-squares design: one QR decomposition for all columns.
ols_design <- function(X, call) {
  k <- ncol(X)
  n <- nrow(X)
  if (n <= k) abort_arg(sprintf("`X` must have more rows than columns (%d rows, %d columns).", n, k), call)
  qx <- qr(X)
  if (qx$rank < k) {
    abort_arg(sprintf("`X` must have full column rank; its rank is %d with %d columns.", qx$rank, k), call)
  }
  list(Q = qr.Q(qx), R = qr.R(qx), df = n - k)
}

# Names of the design columns: the given ones, "(Intercept)" for an unnamed
# constant column (as cbind(1, x) leaves it), "x<j>" for other unnamed ones;
# duplicates are made unique with a warning, since contrasts name columns.
design_names <- function(X) {
  k <- ncol(X)
  nm <- colnames(X)
  if (is.null(nm)) nm <- character(k)
  for (j in which(is.na(nm) | !nzchar(nm))) {
    v <- X[, j]
    constant <- v[1L] != 0 && all(v == v[1L])
    nm[j] <- if (constant && !"(Intercept)" %in% nm) "(Intercept)" else paste0("x", j)
  }
  dup <- duplicated(nm)
  if (any(dup)) {
    nm <- make.unique(nm)
    warn_vodnel(c("The column names of {.arg X} were repaired.",
                  i = "Duplicated name{?s} made unique: {.val {nm[dup]}}."), "vodnel_warning_names")
  }
  nm
}

# A design that spans no constant forces every series' mean through zero;
# that is almost never meant, so it is said (once per fit).
warn_no_constant <- function(Q) {
  one <- rep(1, nrow(Q))
  off <- one - Q %*% crossprod(Q, one)
  if (sqrt(sum(off^2)) > 1e-6 * sqrt(nrow(Q))) {
    warn_vodnel(c("{.arg X} spans no constant: every series' mean is forced through zero.",
                  i = "Add one intercept per run ({.fn run_design}), or a column of ones."),
                "vodnel_warning_no_constant")
  }
}

# First pass over Y: ordinary least squares, the residuals' within-run lag
# sums up to lag L and whether each column varies at all. The native fit
# takes the orthonormal basis Q of the design (perfectly conditioned); the
# coefficients on X follow from R.
ols_pass <- function(Y, design, runs, chunks, L, progress) {
  res <- map_chunks(length(chunks), function(i, local) column_slice(Y, chunks[[i]], local), ols_chunk,
                    Q = design$Q, starts = runs$starts, L = L,
                    progress = progress, label = "least squares")
  ols <- bind_parts(res)
  list(B = backsolve(design$R, ols$QtY), rss = ols$rss, S = ols$S, valid = ols$varies)
}

ols_chunk <- function(chunk, Q, starts, L) {
  n <- chunk$n
  none <- matrix(0, 0L, n)
  fit <- gls_columns_cpp(chunk$Y, Q, none, none, integer(n), integer(n), integer(n), starts, FALSE, L,
                         chunk$first)
  rss <- fit$sigma^2 * fit$df
  # With an orthonormal design ||y||^2 = rss + ||Q'y||^2. Residual variation
  # is judged relative to the column's own size: a column that the design
  # fits exactly leaves rounding noise only.
  size <- rss + colSums(fit$coefficients^2)
  S <- fit$lag_sums
  list(QtY = fit$coefficients, rss = rss, S = S,
       varies = fit$ok & rss > kNoVariation^2 * size & S[1L, ] > 0)
}

ols_results <- function(ols, design, X, ynames) {
  valid <- ols$valid
  se <- coef_se(design$R, ols$rss / design$df)
  B <- ols$B
  B[, !valid] <- NA_real_
  se[, !valid] <- NA_real_
  dimnames(B) <- dimnames(se) <- list(colnames(X), ynames)
  tv <- B / se
  list(coefficients = B, std_errors = se, t_values = tv,
       p_values = 2 * stats::pt(-abs(tv), design$df),
       df = stats::setNames(rep(as.integer(design$df), length(valid)), ynames))
}

# Standard errors from the R factor: sqrt(diag((R'R)^-1) * sigma2).
coef_se <- function(R, sigma2) {
  Rinv <- backsolve(R, diag(nrow(R)))
  sqrt(outer(rowSums(Rinv^2), sigma2))
}

# Second pass over Y: the prewhitened refit of every column under `noise`,
# with the within-run lag sums of the whitened residuals for the diagnostics
# and, when `lag_next` >= 0, those of the unwhitened residuals up to that lag
# for another estimate of the noise. Every column is fitted with its own
# model in native code; columns next to each other that share a model (all
# of them under a global model) share the whitened design.
gls_pass <- function(Y, X, noise, runs, chunks, max_lag, valid, lag_next, progress) {
  longest <- max(runs$lengths)
  phi <- t(noise$phi)
  theta <- t(noise$theta)
  per_column <- noise$pool %in% c("local", "column")
  if (per_column) {
    # The start-up rows of per-column models are found where the columns are
    # fitted, so that this work too spreads over the workers.
    burn <- NULL
  } else {
    burn <- burn_in_columns(phi, theta, noise$p, noise$q, TRUE, longest)[noise$groups]
    phi <- phi[, noise$groups, drop = FALSE]
    theta <- theta[, noise$groups, drop = FALSE]
  }
  p <- noise$p[noise$groups]
  q <- noise$q[noise$groups]
  input <- function(i, local) {
    cols <- chunks[[i]]
    c(column_slice(Y, cols, local),
      list(phi = phi[, cols, drop = FALSE], theta = theta[, cols, drop = FALSE], p = p[cols], q = q[cols],
           burn = if (!is.null(burn)) burn[cols]))
  }
  res <- map_chunks(length(chunks), input, gls_chunk, starts = runs$starts, longest = longest,
                    max_lag = max_lag, X = X, lag_next = lag_next, progress = progress,
                    label = "prewhitened fits")
  fit <- finish_gls(bind_parts(res), noise, valid, lag_next)
  # The whitened design of a single model serves the bias correction of the
  # next round's estimate.
  if (lag_next >= 0L && !per_column && length(noise$labels) == 1L && noise$ok[1L]) {
    fit$design <- whitened_design(X, model_coefs(noise, 1L), runs, fit$burn_in[1L])
  }
  fit
}

# The per-column results of the refit, NA where the series or its model is
# unusable.
finish_gls <- function(g, noise, valid, lag_next) {
  fit <- list(coefficients = g$coefficients, std_errors = g$std_errors, sigma = g$sigma,
              df = as.integer(g$df), lag_sums = g$lag_sums, burn_in = as.integer(g$burn),
              S = if (lag_next >= 0L) g$S)
  usable <- valid & noise$ok[noise$groups]
  fit$coefficients[, !usable] <- NA_real_
  fit$std_errors[, !usable] <- NA_real_
  fit$sigma[!usable] <- NA_real_
  fit$df[!usable] <- NA_integer_
  fit$lag_sums[, !usable] <- NA_real_
  fit
}

# Least squares, per-column noise models and the refit in one pass over Y,
# for models that depend on their own column only.
single_pass <- function(Y, X, design, M, spec, runs, chunks, L, max_lag, progress) {
  res <- map_chunks(length(chunks), function(i, local) column_slice(Y, chunks[[i]], local), single_chunk,
                    Q = design$Q, X = X, M = M, spec = spec, starts = runs$starts, n_time = runs$n_time,
                    L = L, max_lag = max_lag, longest = max(runs$lengths),
                    progress = progress, label = "prewhitened fits")
  ols <- bind_parts(lapply(res, `[[`, "ols"))
  list(ols = list(B = backsolve(design$R, ols$QtY), rss = ols$rss, S = ols$S, valid = ols$varies),
       fits = bind_parts(lapply(res, `[[`, "fits")), gls = bind_parts(lapply(res, `[[`, "gls")))
}

single_chunk <- function(chunk, Q, X, M, spec, starts, n_time, L, max_lag, longest) {
  ols <- ols_chunk(chunk, Q, starts, L)
  fits <- noise_fits(ols$S[seq_len(nrow(M)), , drop = FALSE], M, ols$varies, spec, "column", NULL, n_time)
  gls <- gls_chunk(c(chunk, list(phi = fits$phi, theta = fits$theta, p = fits$p, q = fits$q)), starts,
                   longest, max_lag, X, -1L)
  list(ols = ols, fits = fits, gls = gls)
}

gls_chunk <- function(chunk, starts, longest, max_lag, X, lag_next) {
  burn <- chunk$burn
  if (is.null(burn)) burn <- burn_in_columns(chunk$phi, chunk$theta, chunk$p, chunk$q, TRUE, longest)
  out <- gls_columns_cpp(chunk$Y, X, chunk$phi, chunk$theta, chunk$p, chunk$q, burn, starts, TRUE,
                         max_lag, chunk$first)
  out$burn <- burn
  if (lag_next >= 0L) {
    E <- slice_columns(chunk) - X %*% out$coefficients
    out$S <- column_lag_sums_cpp(E, starts, lag_next, 0L)
  }
  out
}

# The design whitened by one model with the burn-in rows zeroed (zero rows
# take no part in any cross product: the same as leaving them out), and its
# QR decomposition.
whitened_design <- function(X, coefs, runs, b) {
  Xw <- whiten_as_refit(X, coefs, runs, b)
  drop <- burn_rows(runs, b)
  if (length(drop)) Xw[drop, ] <- 0
  qw <- qr(Xw)
  df <- runs$n_time - length(drop) - ncol(X)
  ok <- qw$rank == ncol(X) && df >= 1L
  list(ok = ok, Q = if (ok) qr.Q(qw), R = if (ok) qr.R(qw), df = df, drop = drop, coefs = coefs)
}

# Residuals Y - X b of the prewhitened fit, chunk by chunk.
response_residuals <- function(Y, X, B, chunks) {
  out <- matrix(NA_real_, nrow(Y), ncol(Y), dimnames = list(NULL, colnames(B)))
  for (cols in chunks) {
    out[, cols] <- Y[, cols, drop = FALSE] - X %*% B[, cols, drop = FALSE]
  }
  out
}

# The residual-forming map of the prewhitened fit with one model, for the
# bias correction of the next round's autocovariances: r = y - X b with
# b = (Xw'Xw)^-1 Xw' H y, so U = X R^-1 and V = H' Q (H the whitening filter).
gls_map <- function(X, d, runs) {
  U <- X %*% backsolve(d$R, diag(ncol(X)))
  Q <- d$Q
  if (length(d$drop)) Q[d$drop, ] <- 0
  residual_map(U, adjoint_whiten(Q, d$coefs, runs))
}

# The transpose of the whitening filter applied to the columns of Z, run by
# run. Within a run the filter is a lower-triangular Toeplitz matrix H (apart
# from the exact AR(1) first sample), and H' z = J H J z with J the time
# reversal of the run.
adjoint_whiten <- function(Z, coefs, runs) {
  rev_rows <- unlist(Map(function(s, len) s + rev(seq_len(len)), runs$starts, runs$lengths),
                     use.names = FALSE)
  W <- Z[rev_rows, , drop = FALSE]
  arma_whiten_void(W, matrix(0, nrow(W), 0L), as.double(coefs$phi), as.double(coefs$theta),
                   runs$starts, FALSE, FALSE)
  W <- W[rev_rows, , drop = FALSE]
  phi <- coefs$phi
  if (length(phi) == 1L && length(coefs$theta) == 0L && abs(phi) < 1) {
    first <- runs$starts + 1L
    W[first, ] <- W[first, ] + (sqrt(1 - phi^2) - 1) * Z[first, ]
  }
  W
}

# One warning per kind of trouble with the fitted models, with counts.
warn_model_problems <- function(noise, fit, runs) {
  failed <- which(!noise$ok)
  if (length(failed)) {
    n_models <- length(noise$labels)
    warn_vodnel(sprintf("%d of %d noise models could not be fitted (%s); their series' results are NA.",
                        length(failed), n_models, label_list(noise$labels[failed])),
                "vodnel_warning_failed_fits")
  }
  bound <- which(noise$at_bound & noise$ok)
  if (length(bound)) {
    warn_vodnel(sprintf("%d of %d ARMA models reached the MA root bound (%.3g; see `control$max_ma_modulus`): %s.",
                        length(bound), length(noise$labels), noise$max_ma_modulus,
                        label_list(noise$labels[bound])),
                "vodnel_warning_ma_bound")
  }
  short <- which(2L * fit$burn_in >= min(runs$lengths) & !is.na(fit$df))
  if (length(short)) {
    warn_vodnel(sprintf("The whitening start-up leaves out at least half of the shortest run (%d rows) for %d series; runs are short for the chosen noise model.",
                        min(runs$lengths), length(short)), "vodnel_warning_short_runs")
  }
  singular <- which(is.na(fit$df) & noise$ok[noise$groups] & !is.na(fit$burn_in) &
                      !is.na(noise$valid) & noise$valid)
  if (length(singular)) {
    warn_vodnel(sprintf("The whitened design is singular or leaves no residual degrees of freedom for %d series; their results are NA.",
                        length(singular)), "vodnel_warning_singular")
  }
}

warn_constant <- function(cols, names) {
  warn_vodnel(sprintf("%d series %s no residual variation (%s): %s NA and %s left out of every pooled estimate and diagnostic.",
                      length(cols), if (length(cols) == 1L) "has" else "have", label_list(names[cols]),
                      if (length(cols) == 1L) "its results are" else "their results are",
                      if (length(cols) == 1L) "it is" else "they are"),
              "vodnel_warning_constant")
}

# The first few labels, for messages.
label_list <- function(x, n = 5L) {
  cli_escape(paste0(paste(utils::head(x, n), collapse = ", "), if (length(x) > n) ", ..." else ""))
}
