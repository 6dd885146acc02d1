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
#'   for `pool = "parcel"`; with `pool = "column"` each parcel's pooled
#'   autocorrelations choose the order of its series' models.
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
#' from the data and from how noisy such an estimate is in this design (that
#' is measured, not assumed: in short runs it is several times the textbook
#' value). The shrinkage works on the autocorrelations, which are unbiased,
#' not on the coefficients, which are not in short series. Series whose noise
#' is alike share a precise pooled model; series whose noise differs keep
#' their own as far as their samples tell it apart. Where they cannot (short
#' runs, several kinds of noise and no parcels to group them), a series'
#' model leans toward its neighbours': the rate of false positives over all
#' series stays nominal, but some kinds of noise test a little liberal and
#' others a little conservative. `pool = "column"` fits every series' model
#' from that series alone, at the order its neighbourhood chooses; its tests
#' hold for every kind of noise, with less power in short runs.
#' The order is chosen by BIC (up to 6) on the neighbourhood's pooled
#' autocorrelations. See [fit_noise()] for the details and the other choices
#' (`pool = "global"`, `"parcel"`, `"column"`).
#'
#' **Estimated noise models in the tests.** Every series is refitted with a
#' noise model estimated from data, and plugging it in as if it were known
#' makes tests on short series too liberal. The coefficients' covariance is
#' therefore corrected for the uncertainty of the series' noise-model
#' coefficients (Kenward and Roger), and every t test has its own degrees of
#' freedom (Satterthwaite's, `t_df`: the residual ones less what that
#' uncertainty costs); F tests of contrasts follow Kenward and Roger's
#' approximation. Where a model is shared by many series it is as good as
#' known and nothing changes. `vcov(fit, small_sample = FALSE)` gives the
#' plug-in covariance.
#'
#' **Units and bad columns.** Results do not depend on the units of `Y` or of
#' the columns of `X`. A series without residual variation (constant within
#' runs, or all zero) gets `NA` statistics, takes no part in any pooled
#' estimate or diagnostic, and is reported in one warning.
#'
#' **Run starts.** Every run is started exactly: AR models whiten its first p
#' rows with the inverse Cholesky factor of their stationary covariance (for
#' AR(1), the first row scaled by `sqrt(1 - phi^2)`); models with an MA part
#' whiten its first rows with the innovations algorithm (one-step predictions
#' from the run's earlier rows and their variances, under the model), until
#' its coefficients agree with the filter's to 1e-12, and carry the
#' difference on through the MA recursion. So every row is whitened and none
#' is left out, however short the runs. Only a model that is not stationary
#' or not invertible restarts the filter from zero in every run, which leaves
#' the first rows with more than the innovation variance; the refit then
#' **leaves out** the first `max(p, q)` rows of every run and, with an MA
#' part, the following ones until the excess variance of the whitened
#' start-up, computed from the model, is below 1%; these rows also leave the
#' degrees of freedom. The number of rows left out per run is reported as
#' `burn_in`. Runs too short for such a model are reported in a warning.
#'
#' **Diagnostics.** Residual autocorrelations are shown in excess of what white
#' noise would show after the same projection (the correction the noise model
#' uses), and the Ljung-Box statistics are built on them, so that white noise
#' fails the test at close to the nominal rate even with short runs. The degrees of
#' freedom of the test after whitening subtract the noise-model coefficients
#' fitted to the series (`edf` of the noise model). When far more whitened
#' series fail the test than its level, a warning says so: the noise model
#' does not describe their noise.
#'
#' **Memory and parallel work.** `Y` is processed in chunks of columns; beyond
#' `Y` itself the fit needs a few chunks and the per-series results. Chunks are
#' evaluated through the \pkg{future} framework: with `future::plan(multisession)`
#' they run on local cores, with a cluster or scheduler plan elsewhere, without
#' a change to the call; inside the plan's workers each chunk runs on one
#' thread. Inside this R process the compiled passes spread every chunk's
#' columns over `threads` threads (by default every core R may use). Results
#' do not depend on the plan, the threads or `chunk_size`.
#'
#' **Many runs.** A design with one intercept per run (as [run_design()] makes
#' it) is as wide as the runs are many. Such intercepts are absorbed: the data
#' and the other columns are centred within runs (after whitening, the
#' whitened intercepts are projected out run by run) instead of entering the
#' least-squares step, so time and memory grow linearly with the number of
#' runs. Coefficients, standard errors, t statistics and degrees of freedom
#' are those of the full design, and the intercepts' coefficients are
#' reported as usual.
#'
#' @return An object of class `"vodnel_lm"`, a list with
#'   * `coefficients`, `std_errors`, `t_values`, `p_values`: matrices with one
#'     row per design column and one column per series;
#'   * `df`: residual degrees of freedom per series (rows kept minus design
#'     columns); `t_df`: the degrees of freedom of every coefficient's t test
#'     (one row per design column, one column per series), which
#'     `p_values` use; `sigma`: residual standard deviation of the whitened
#'     fit;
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
#'     lengths and labels), `absorbed` (where `X` has an intercept for every
#'     run: which columns they are, absorbed by centring within runs; `NULL`
#'     otherwise), `call`; with a formula design also `formula`,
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
                         keep_residuals = FALSE, progress = TRUE, threads = NULL) {
  call <- sys.call()
  local_threads(threads, call)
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
  nm <- design_names(X)
  if (!identical(colnames(X), nm)) colnames(X) <- nm  # no copy of a wide X for names it already has
  basis <- ols_design(X, call, runs)
  warn_no_constant(basis)
  pool <- check_choice(pool, pool_choices, "pool", call)
  spec <- noise_spec(method, order, max_order, criterion, control, runs, call)
  hood <- neighbourhoods(pool, parcels, ncol(Y), call)
  iterations <- check_count(iterations, "iterations", call, max = 100L)
  max_lag <- diagnostic_lag(max_lag, runs, call)
  chunk_size <- check_chunk_size(chunk_size, call)
  keep_residuals <- check_flag(keep_residuals, "keep_residuals", call)
  progress <- check_flag(progress, "progress", call)
  ynames <- series_names(Y)

  # 1. The design: its least-squares basis, the bias that the fit leaves in
  #    residual autocovariances, and the chunks in which Y is read.
  design <- lm_design(basis, X, runs, spec$lag, max_lag, ncol(Y), chunk_size)
  s <- pass_settings(design, spec, runs, max_lag)

  # 2. Least squares.
  ols <- run_pass(Y, design$chunks, list(ols = ols_step), s, progress = progress, label = "least squares")$ols
  valid <- ols$varies
  if (any(!valid)) warn_constant(which(!valid), ynames)

  # 3. The noise model, with the uncertainty of its coefficients.
  noise <- estimate_noise(ols$S, design$correction, valid, spec, pool, hood, runs,
                          ynames, ols$log2_scale, design$map)

  # 4. The prewhitened fit; each extra iteration re-estimates the noise from
  #    its residuals and fits again.
  fit <- gls_pass(Y, design, noise, valid, s, if (iterations > 0L) spec$lag else -1L, progress, ynames)
  for (i in seq_len(iterations)) {
    map <- iteration_map(design, fit, noise, runs)
    correction <- acvf_correction(acvf_bias_matrix(map, runs, spec$lag))
    noise <- estimate_noise(fit$S, correction, valid, spec, pool, hood, runs,
                            ynames, fit$S_log2_scale, map)
    fit <- gls_pass(Y, design, noise, valid, s, if (i < iterations) spec$lag else -1L, progress, ynames)
  }
  warn_model_problems(noise, fit, runs)

  # 5. Diagnostics: residual autocorrelation before and after whitening.
  diagnostics <- lm_diagnostics(ols, fit, noise, design, runs, max_lag, ynames)
  warn_not_white(diagnostics$ljung_box$p_after, max_lag)
  new_lm(fit, ols, noise, design, diagnostics, runs, ynames,
         residuals = if (keep_residuals) response_residuals(Y, X, fit$coefficients, design$chunks, design$absorbed),
         about_design = about_design, call = fit_call)
}

# The largest lag of the diagnostics: 10 by default, less for short runs.
diagnostic_lag <- function(max_lag, runs, call = rlang::caller_env()) {
  longest <- max(runs$lengths)
  if (is.null(max_lag)) return(as.integer(max(1L, min(10L, longest - 1L))))
  check_count(max_lag, "max_lag", call, min = 1L, max = max(1L, longest - 1L))
}

# The design as the passes use it: its least-squares basis (ols_design()),
# the expectation matrix of residual lag sums up to the larger of the
# noise model's lags and the diagnostics' (bias.R) and the correction of the
# noise model's lags, the design's weights of the constant (for centring the
# columns of Y), and the chunks of columns.
lm_design <- function(basis, X, runs, noise_lag, max_lag, n_series, chunk_size) {
  # With the run intercepts absorbed, Q spans the other columns centred within
  # runs, and C (I - Q Q') is the map (see ols_map()).
  map <- if (!is.null(basis$absorbed)) residual_map(basis$Q, basis$Q) else ols_map(X, runs)
  M <- acvf_bias_matrix(map, runs, max(noise_lag, max_lag))
  lag_rows <- seq_len(noise_lag + 1L)
  c(basis, list(X = X, map = map, M = M, correction = acvf_correction(M[lag_rows, lag_rows, drop = FALSE]),
                chunks = chunk_columns(n_series, nrow(X), chunk_size)))
}

# The least-squares design: one QR decomposition for all columns, of X with
# every column scaled by a power of two (exact) so that its largest value is
# near 1: Q does not change, and no sum of squares in R or R^-1 overflows or
# underflows, whatever the units of X. `constant_residual` is what the
# design leaves of the constant; when it spans the constant, `centre_Q` and
# `centre_X` are its coefficients on Q and on X, and the passes centre every
# column of Y before any sum of squares.
# A design with an intercept for every run of `runs` has them absorbed
# (R/absorb.R): `absorbed` describes them, Q and R are those of the other
# columns centred within runs, and the passes centre Y within runs.
ols_design <- function(X, call = rlang::caller_env(), runs = NULL) {
  k <- ncol(X)
  n <- nrow(X)
  if (n <= k) {
    abort_arg("{.arg X} must have more rows than columns ({n} row{?s}, {k} column{?s}).", call)
  }
  absorbed <- if (!is.null(runs)) run_intercepts(X, runs)
  if (!is.null(absorbed)) {
    return(c(absorbed_basis(X, absorbed, call),
             list(df = n - k, constant_residual = numeric(n), centre_Q = numeric(), centre_X = numeric(),
                  absorbed = absorbed)))
  }
  scale <- power_of_two_scale(X)
  Xs <- X * rep(scale, each = n)
  qx <- qr(Xs)
  rank <- qx$rank
  if (rank < k) {
    abort_arg("{.arg X} must have full column rank; its rank is {rank} with {k} column{?s}.", call)
  }
  Q <- qr.Q(qx)
  one <- rep(1, n)
  off <- qr.resid(qx, one)
  spans <- max(abs(off)) <= kSpansConstant
  list(Q = Q, R = qr.R(qx), scale = scale, Xs = Xs, df = n - k, constant_residual = off,
       centre_Q = if (spans) drop(crossprod(Q, one)) else numeric(),
       centre_X = if (spans) qr.coef(qx, one) * scale else numeric())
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
warn_no_constant <- function(basis) {
  off <- basis$constant_residual
  if (sqrt(sum(off^2)) > 1e-6 * sqrt(length(off))) {
    warn_vodnel(c("{.arg X} spans no constant: every series' mean is forced through zero.",
                  i = "Add one intercept per run ({.fn run_design}), or a column of ones."),
                "vodnel_warning_no_constant")
  }
}

# The constant counts as spanned by the design when its least-squares
# residual is below this everywhere: rounding leaves about 1e-15.
kSpansConstant <- 1e-10

# 2^-e per column of X, e the exponent of the column's largest magnitude (1
# for a column of zeros): multiplying by it is exact. Kept within 2^+-1000,
# where neither a factor nor its square leaves the range of doubles.
power_of_two_scale <- function(X) {
  top <- apply(abs(X), 2L, max)
  e <- ifelse(is.finite(top) & top > 0, floor(log2(top)) + 1, 0)
  2^-pmin(pmax(e, -1000), 1000)
}

# What every pass step needs besides its chunk.
pass_settings <- function(design, spec, runs, max_lag) {
  a <- design$absorbed
  list(Q = design$Q, centre_Q = design$centre_Q, X = design$X, centre_X = design$centre_X, absorbed = a,
       # The refit's design: without the absorbed intercepts, which follow it
       # as one value per run; its results come back in this row order.
       X_fit = if (is.null(a)) design$X else design$X[, a$other, drop = FALSE],
       rows_back = if (!is.null(a)) order(c(a$other, a$cols)),
       starts = runs$starts, n_time = runs$n_time, longest = max(runs$lengths),
       L = nrow(design$M) - 1L, max_lag = max_lag,
       correction = design$correction, spec = spec, lag_next = -1L)
}

# Least squares of a chunk's columns: Q'y, sigma, the within-run lag sums of
# the residuals (in the scaled units of ols_columns()) and whether each
# column has any residual variation.
ols_step <- function(chunk, done, s) {
  fit <- ols_columns(chunk, s$Q, s$starts, s$L, s$centre_Q,
                     intercepts = if (!is.null(s$absorbed)) rep(1, length(s$absorbed$cols)))
  S <- fit$lag_sums
  # Variation relative to the column's own (centred) size: a column that the
  # design fits exactly leaves rounding noise only.
  varies <- fit$ok & fit$resid_share > kNoVariation & S[1L, ] > 0
  list(QtY = fit$coefficients, sigma = fit$sigma, S = S, log2_scale = fit$log2_scale,
       varies = varies & !is.na(varies))
}

# The prewhitened fit of a chunk's columns under the models handed in with
# the chunk. The rows left out at every run start follow from each model
# where they were not given.
# With `s$lag_next` >= 0 also the lag sums of the unwhitened residuals up to
# that lag, for another estimate of the noise.
gls_step <- function(chunk, done, s) {
  models <- chunk$models
  # A failed fit has no coefficients: its columns are fitted as white noise,
  # and their results are set to NA afterwards (finish_gls()).
  failed <- colSums(!is.finite(rbind(models$phi, models$theta))) > 0
  if (any(failed)) {  # (assigning to no column would still copy the coefficients)
    models$phi[, failed] <- 0
    models$theta[, failed] <- 0
  }
  burn <- models$burn
  if (is.null(burn)) burn <- burn_in_columns(models$phi, models$theta, models$p, models$q, TRUE, s$longest)
  if (!is.null(models$coef_cov) && any(models$q > 0L)) {
    # Models with an MA part are corrected through their autoregressive form.
    models$kr_phi <- ar_weights(models$phi, models$theta, as.integer(round(sqrt(nrow(models$coef_cov)))))
  }
  # With the run intercepts absorbed, the rows of the coefficients (other
  # columns first, then the intercepts) are put in the design's order as the
  # chunks are bound (gls_pass()).
  out <- gls_columns(chunk, s$X_fit, models, burn, s$starts, s$max_lag, s$centre_X, s$absorbed$value)
  out$burn <- burn
  if (s$lag_next >= 0L) {
    B <- if (is.null(s$rows_back)) out$coefficients else out$coefficients[s$rows_back, , drop = FALSE]
    E <- slice_columns(chunk) - design_fitted(s$X, B, s$absorbed)
    sums <- lag_sum_columns(list(Y = E, first = 0L, n = ncol(E)), s$starts, s$lag_next)
    out$S <- sums$lag_sums
    out$S_log2_scale <- sums$log2_scale
  }
  out
}

# The prewhitened fit of every column under `noise` in one pass over Y. The
# models travel with their chunks; columns next to each other that share a
# model (all of them under a global model) share the whitened design.
gls_pass <- function(Y, design, noise, valid, s, lag_next, progress, ynames) {
  models <- column_models_of(noise, s$longest)
  s$lag_next <- lag_next
  # The table of covariances travels whole; everything else per column.
  per_chunk <- function(cols) {
    list(models = c(lapply(models[names(models) != "coef_cov"], take_columns, cols), list(coef_cov = models$coef_cov)))
  }
  dn <- list(colnames(design$X), ynames)
  rb <- s$rows_back
  res <- run_pass(Y, design$chunks, list(gls = gls_step), s, per_chunk = per_chunk, progress = progress,
                  label = "prewhitened fits", dimnames = list(coefficients = dn, std_errors = dn, t_df = dn),
                  rows = if (!is.null(rb)) list(coefficients = rb, std_errors = rb, t_df = rb))
  finish_gls(res$gls, noise, valid, dn)
}

# The model of every column: coefficients padded to a common order (one
# column each), orders, and for models shared by many columns the rows left
# out at every run start (found once per model; per-column models find
# theirs where the columns are fitted, so that this work too spreads over the
# workers).
column_models_of <- function(noise, longest) {
  phi <- t(noise$phi)
  theta <- t(noise$theta)
  g <- noise$groups
  burn <- if (!noise$pool %in% c("local", "column")) {
    burn_in_columns(phi, theta, noise$p, noise$q, TRUE, longest)[g]
  }
  # The covariance of every model's coefficients, for the small-sample
  # correction of the tests: the distinct covariances once each, and every
  # column's among them (most columns share a few: one per neighbourhood).
  cc <- noise$coef_cov
  list(phi = phi[, g, drop = FALSE], theta = theta[, g, drop = FALSE], p = noise$p[g], q = noise$q[g],
       burn = burn, coef_cov = if (!is.null(cc)) coef_cov_table(cc, nrow(phi)),
       coef_index = if (!is.null(cc)) cc$index[g])
}

# The columns `cols` of a matrix, or elements of a vector (NULL stays NULL).
take_columns <- function(x, cols) if (is.matrix(x)) x[, cols, drop = FALSE] else x[cols]

# The per-column results of the refit, NA where the series or its model is
# unusable, named `dn` (coefficients x series; the pass named its matrices as
# it bound them).
finish_gls <- function(g, noise, valid, dn) {
  ynames <- dn[[2L]]
  names(g$sigma) <- ynames
  fit <- list(coefficients = g$coefficients, std_errors = g$std_errors, sigma = g$sigma,
              df = as.integer(g$df), lag_sums = g$lag_sums, burn_in = as.integer(g$burn),
              S = g$S, S_log2_scale = g$S_log2_scale)
  usable <- valid & noise$ok[noise$groups]
  # Degrees of freedom of every coefficient's t test: the residual degrees of
  # freedom, less what the noise model's uncertainty costs.
  names(fit$df) <- names(fit$burn_in) <- ynames
  fit$t_df <- if (length(g$t_df)) g$t_df else
    matrix(as.double(fit$df), nrow(g$coefficients), length(fit$df), byrow = TRUE, dimnames = dn)
  if (all(usable)) return(fit)  # nothing to blank: no copies of the results
  fit$t_df[, !usable] <- NA_real_
  fit$coefficients[, !usable] <- NA_real_
  fit$std_errors[, !usable] <- NA_real_
  fit$sigma[!usable] <- NA_real_
  fit$df[!usable] <- NA_integer_
  fit$lag_sums[, !usable] <- NA_real_
  fit
}

# The residual-forming map whose bias the next round's autocovariances are
# corrected for: that of the prewhitened fit when one model serves all
# columns, otherwise that of least squares, which is close and costs nothing
# per column.
iteration_map <- function(design, fit, noise, runs) {
  if (length(noise$labels) != 1L || !noise$ok[1L]) return(design$map)
  if (!is.null(design$absorbed)) {
    map <- absorbed_gls_map(design$X, design$absorbed, model_coefs(noise, 1L), runs, fit$burn_in[1L])
    return(if (is.null(map)) design$map else map)
  }
  Xs <- design$Xs
  if (is.null(Xs)) Xs <- design$X * rep(power_of_two_scale(design$X), each = nrow(design$X))
  d <- whitened_design(Xs, model_coefs(noise, 1L), runs, fit$burn_in[1L])
  if (!d$ok) return(design$map)
  gls_map(Xs, d, runs)
}

# Least-squares results in the units of X: coefficients from Q'y by the R
# factor of the scaled design, standard errors from R^-1 and sigma.
ols_results <- function(ols, design, X, ynames) {
  valid <- ols$varies
  dn <- list(colnames(X), ynames)
  if (!is.null(design$absorbed)) {
    # Named as they are made: named afterwards, out of the list, they would
    # be copied.
    full <- absorbed_ols(ols$QtY, ols$sigma, design, dn)
    B <- full$coefficients
    se <- full$std_errors
  } else {
    scale <- design$scale
    B <- backsolve(design$R, ols$QtY) * scale
    Rinv <- backsolve(design$R, diag(nrow(design$R)))
    se <- outer(sqrt(rowSums(Rinv^2)) * scale, ols$sigma)  # products of roots: no square overflows
    dimnames(B) <- dimnames(se) <- dn
  }
  if (!all(valid)) {
    B[, !valid] <- NA_real_
    se[, !valid] <- NA_real_
  }
  tv <- B / se
  list(coefficients = B, std_errors = se, t_values = tv,
       p_values = two_sided_p(tv, design$df),
       df = stats::setNames(rep(as.integer(design$df), length(valid)), ynames))
}

# Residual autocorrelations and Ljung-Box statistics before (least squares)
# and after (the prewhitened fit) whitening, in excess of white noise after
# the projection.
lm_diagnostics <- function(ols, fit, noise, design, runs, max_lag, ynames) {
  N <- length(ynames)
  white <- design$M[-1L, 1L] / design$M[1L, 1L]
  dn <- list(paste0("lag", seq_len(max_lag)), ynames)
  # (The lag sums may reach further lags than the diagnostics; only theirs are read.)
  before <- lag_sum_diagnostics(ols$S, rep(0L, N), rep(0, N), design$X, runs, max_lag, white, dn)
  after <- lag_sum_diagnostics(fit$lag_sums, fit$burn_in, noise$edf[noise$groups], design$X, runs, max_lag,
                               white, dn)
  # The series' names are unique already (series_names()): the table is made
  # as it stands, without data.frame()'s checks of 10^5 row names.
  lb <- list(before = before$q, p_before = before$p, after = after$q, p_after = after$p)
  list(lags = seq_len(max_lag), acf_before = before$acf, acf_after = after$acf,
       ljung_box = structure(lb, class = "data.frame", row.names = ynames))
}

new_lm <- function(fit, ols, noise, design, diagnostics, runs, ynames, residuals, about_design, call) {
  X <- design$X
  tv <- fit$coefficients / fit$std_errors
  structure(list(
    coefficients = fit$coefficients, std_errors = fit$std_errors, t_values = tv,
    p_values = two_sided_p(tv, fit$t_df),
    df = fit$df, t_df = fit$t_df, sigma = fit$sigma, burn_in = fit$burn_in, constant = stats::setNames(!ols$varies, ynames),
    noise = noise, ols = ols_results(ols, design, X, ynames), diagnostics = diagnostics,
    residuals = residuals, X = X, runs = runs[c("starts", "lengths", "labels")], absorbed = design$absorbed,
    formula = about_design$formula, terms = about_design$terms, xlevels = about_design$xlevels,
    contrasts = about_design$contrasts, call = call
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
response_residuals <- function(Y, X, B, chunks, absorbed = NULL) {
  out <- matrix(NA_real_, nrow(Y), ncol(Y), dimnames = list(NULL, colnames(B)))
  for (cols in chunks) {
    out[, cols] <- Y[, cols, drop = FALSE] - design_fitted(X, B[, cols, drop = FALSE], absorbed)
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
# run. Within a run the filter started from zero is a lower-triangular
# Toeplitz matrix H0, and H0' z = J H0 J z with J the time reversal of the
# run. Where the model starts every run exactly, the run's whitening is
# H = H0 + P K S: S takes the first m rows, K = E - H0[1:m, 1:m] replaces the
# filter's start by the exact one (E), and P carries the difference on
# through the MA recursion (its first m rows the identity). So H' z =
# H0' z + S' K' P' z.
adjoint_whiten <- function(Z, coefs, runs) {
  rev_rows <- unlist(Map(function(s, len) s + rev(seq_len(len)), runs$starts, runs$lengths),
                     use.names = FALSE)
  W <- Z[rev_rows, , drop = FALSE]
  whiten_in_place(W, matrix(0, nrow(W), 0L), coefs$phi, coefs$theta, runs$starts, FALSE)
  W <- W[rev_rows, , drop = FALSE]
  start <- run_start_rows(coefs$phi, coefs$theta)
  m <- nrow(start$coef)
  if (!start$exact || m == 0L) return(W)
  E <- diag(start$scale, m)
  E[lower.tri(E)] <- 0
  for (t in seq_len(m - 1L) + 1L) E[t, seq_len(t - 1L)] <- -start$scale[t] * rev(start$coef[t, seq_len(t - 1L)])
  P <- start_carry(coefs$theta, m, start$reach)
  for (k in seq_along(runs$starts)) {
    n <- runs$lengths[k]
    mk <- min(m, n)
    H0 <- diag(mk)
    whiten_in_place(H0, matrix(0, mk, 0L), coefs$phi, coefs$theta, 0L, FALSE)
    K <- E[seq_len(mk), seq_len(mk), drop = FALSE] - H0
    rows <- seq_len(min(n, nrow(P)))
    Pk <- P[rows, seq_len(mk), drop = FALSE]
    at <- runs$starts[k]
    W[at + seq_len(mk), ] <- W[at + seq_len(mk), ] + crossprod(K, crossprod(Pk, Z[at + rows, , drop = FALSE]))
  }
  W
}

# The map P from the differences on the first m rows of a run to those on its
# first m + reach rows: d_t = -sum_j theta_j d_{t-j} past row m.
start_carry <- function(theta, m, reach) {
  q <- length(theta)
  P <- rbind(diag(m), matrix(0, if (q) reach else 0L, m))
  for (t in seq_len(nrow(P) - m) + m) {
    for (j in seq_len(q)) P[t, ] <- P[t, ] - theta[j] * P[t - j, ]
  }
  P
}

# One warning per kind of trouble with the fitted models, with counts.
warn_model_problems <- function(noise, fit, runs) {
  n_models <- length(noise$labels)
  failed <- which(!noise$ok)
  if (length(failed)) {
    n_failed <- length(failed)
    warn_vodnel(paste0("{n_failed} of {n_models} noise model{?s} could not be fitted (",
                       label_list(noise$labels[failed]), "); their series' results are NA."),
                "vodnel_warning_failed_fits")
  }
  warn_not_definite(noise)
  bound <- which(noise$at_bound & noise$ok)
  if (length(bound)) {
    n_bound <- length(bound)
    modulus <- signif(noise$max_ma_modulus, 3)
    warn_vodnel(paste0("{n_bound} of {n_models} ARMA model{?s} reached the MA root bound ({modulus}; see ",
                       "{.code control$max_ma_modulus}): ", label_list(noise$labels[bound]), "."),
                "vodnel_warning_ma_bound")
  }
  short <- which(2L * fit$burn_in >= min(runs$lengths) & !is.na(fit$df))
  if (length(short)) {
    shortest <- min(runs$lengths)
    n_short <- length(short)
    warn_vodnel(paste0("The whitening start-up leaves out at least half of the shortest run ({shortest} rows) ",
                       "for {n_short} series; runs are short for the chosen noise model."),
                "vodnel_warning_short_runs")
  }
  singular <- which(is.na(fit$df) & noise$ok[noise$groups] & !is.na(fit$burn_in) &
                      !is.na(noise$valid) & noise$valid)
  if (length(singular)) {
    n_singular <- length(singular)
    warn_vodnel(paste0("The whitened design is singular or leaves no residual degrees of freedom for ",
                       "{n_singular} series; their results are NA."), "vodnel_warning_singular")
  }
}

# Models fitted to autocorrelations that are not positive definite at every
# lag (no stationary process has such autocorrelations): each uses the lags
# before the first that breaks positive definiteness.
warn_not_definite <- function(noise) {
  indefinite <- which(noise$ok & !noise$definite)
  if (!length(indefinite)) return(invisible(FALSE))
  n_bad <- length(indefinite)
  n_models <- length(noise$labels)
  warn_vodnel(c(paste0("{n_bad} of {n_models} ARMA model{?s} {cli::qty(n_bad)}{?was/were} fitted to ",
                       "autocorrelations that are not positive definite at every lag (",
                       label_list(noise$labels[indefinite]), ")."),
                i = "Such a model uses the lags before the first that breaks positive definiteness."),
              "vodnel_warning_not_definite")
  invisible(TRUE)
}

# One warning when far more whitened series fail the Ljung-Box test of
# whiteness than the test's level: the noise model does not describe their
# noise (an ARMA(1, 1) model of oscillatory noise, say), and their tests are
# not to be trusted. "Far more" is at least twice the level and beyond three
# Monte-Carlo standard errors of it.
warn_not_white <- function(p_after, lags, level = 0.05) {
  p_after <- p_after[!is.na(p_after)]
  n <- length(p_after)
  if (n < 20L) return(invisible(FALSE))
  n_fail <- sum(p_after < level)
  share <- round(100 * n_fail / n)
  if (n_fail / n < 2 * level || n_fail / n - level < 3 * sqrt(level * (1 - level) / n)) return(invisible(FALSE))
  warn_vodnel(c("{n_fail} of {n} series ({share}%) still fail the Ljung-Box test of whiteness ({lags} lag{?s}, 5% level) after whitening.",
                i = "The noise model does not describe their noise, and their tests may not hold their level.",
                i = "A richer model may: a larger {.arg max_order}, AR models ({.code method = \"ar\"}) for oscillatory noise, or parcels that follow the noise."),
              "vodnel_warning_not_white")
  invisible(TRUE)
}

warn_constant <- function(cols, names) {
  n_cols <- length(cols)
  warn_vodnel(paste0("{n_cols} series {cli::qty(n_cols)}{?has/have} no residual variation (",
                     label_list(names[cols]), "): {cli::qty(n_cols)}{?its/their} results are NA and ",
                     "{cli::qty(n_cols)}{?it is/they are} left out of every pooled estimate and diagnostic."),
              "vodnel_warning_constant")
}
