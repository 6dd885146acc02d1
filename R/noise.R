#' Fit a noise model to regression residuals
#'
#' Estimates autoregressive (AR) or autoregressive moving-average (ARMA)
#' models of the serial correlation in a residual matrix: one model per
#' column regularised toward its neighbourhood (the default), one model
#' pooled over all columns, one per parcel of columns, or one per column
#' alone. No lagged product ever crosses a run boundary.
#'
#' @param resid Residual matrix: one row per time point, one column per series
#'   (double or integer storage).
#' @param method `"ar"` for AR(p) models (Yule-Walker), `"arma"` for ARMA(p, q)
#'   models (a Whittle fit to a long-autoregression spectrum; see Details).
#' @param order The model order: a single whole number `p` for `"ar"`, `c(p, q)`
#'   for `"arma"`. `NULL` (the default) chooses the order by `criterion`, up to
#'   `max_order`.
#' @param max_order Largest order tried when `order` is `NULL`: a whole number
#'   for `"ar"` (default 6), `c(p, q)` for `"arma"` (default `c(2, 2)`; a single
#'   number is used for both). The default is lowered for short runs.
#' @param criterion `"bic"` (default) or `"aic"`, computed from the innovation
#'   variance: `n * log(sigma2) + penalty * (p + q)` with `n` the number of
#'   samples behind the estimate and a penalty of `log(n)` or 2.
#' @param pool How the models are estimated: `"local"` (default: one model per
#'   column, regularised toward the columns of its parcel, or toward all
#'   columns without parcels), `"global"` (one model for every column),
#'   `"parcel"` (one model per parcel) or `"column"` (one model per column,
#'   from that column alone).
#' @param parcels One label per column of `resid` (a factor, character or
#'   numeric vector without missing values). Required for `pool = "parcel"`;
#'   with `pool = "local"` the parcels are the neighbourhoods toward which the
#'   column models are regularised, with `pool = "column"` those whose pooled
#'   autocorrelations choose the columns' order.
#' @param na_rm Leave columns with missing values out of the estimate. They
#'   still receive a model: the pooled one of their parcel or of all columns
#'   (with `pool = "column"` their fit fails). Missing values are refused
#'   otherwise.
#' @param run_lengths,run_labels The runs stacked along the rows; see
#'   [run_starts()]. By default all rows form one run.
#' @param X Optional design matrix (one row per time point) whose
#'   least-squares residuals `resid` are. When given, autocovariances are
#'   corrected for the bias of the residual-forming projection (see Details);
#'   each run is always centred on its own mean and corrected for that.
#' @param control A list of settings: `max_ma_modulus`, the largest modulus
#'   allowed for the inverse of an MA root (default: as large as the shortest
#'   run allows, at most 0.95, see Details), and `n_freq`, the number of
#'   frequencies of the ARMA fit (default 256).
#' @param chunk_size Number of columns processed at once (default: about 32
#'   MB of data per chunk). Results do not depend on it.
#' @param threads Number of threads the compiled passes spread the columns
#'   over (default: the option `vodnel.threads`, else
#'   [parallelly::availableCores()], which is 1 inside the workers of a
#'   \pkg{future} plan). Results are the same to the last bit for any number.
#' @param progress Signal progress through the \pkg{progressr} package (shown
#'   when the user has enabled a progress handler, for example with
#'   `progressr::handlers(global = TRUE)`).
#'
#' @details
#' **Autocorrelations, per column.** Every column contributes its own
#' within-run autocorrelations, normalised by its own variance: no series
#' weighs more for being larger, and the results do not depend on the units of
#' the data. Columns without any variation are left out.
#'
#' **Bias of residual autocorrelations.** Residuals are not the noise: the
#' projection that forms them pulls their autocorrelations toward zero, by
#' roughly the number of design columns per run divided by the run length, so
#' strongly for short runs with per-run intercepts. The package removes this
#' bias exactly in expectation: the expected lagged sums of the residuals are a
#' known linear function of the noise autocovariances (taken as zero beyond
#' `max(2 p, p + 8)` lags, or half the longest run if that is shorter), and
#' that function is inverted before any model is fitted. The same corrected
#' autocovariances serve AR and ARMA fits.
#'
#' **The local default.** Each column's corrected autocorrelations (lags 1 to
#' p) are shrunk toward the average of its neighbourhood (its parcel, or all
#' columns) by an amount estimated from the data (empirical Bayes): the spread
#' of the autocorrelations over the neighbourhood, minus their sampling noise,
#' is the spread of the true ones. The column's AR model is the Yule-Walker
#' fit to its shrunk autocorrelations. Shrinking the autocorrelations rather
#' than the coefficients matters in short series: the autocorrelations are
#' unbiased, but the coefficients computed from one short series are not (for
#' persistent noise in 80 rows they sum to well below the truth), so an
#' average of per-column coefficients describes noise less persistent than
#' any of the columns'. Where the true models differ little, the columns share
#' the pooled model of the neighbourhood (the one `pool = "parcel"` would
#' fit); where they differ, every column keeps its own as far as its samples
#' tell it apart. The sampling noise is measured, not assumed: series simulated from
#' the average noise go through the same residual map, bias correction and
#' estimator as the data, and the covariance of their estimates is carried
#' over to every neighbourhood's model. In short runs with per-run intercepts
#' and trends it is several times the textbook `sigma2 Gamma^-1 / n` in some
#' directions (the correction restores low frequencies the fit removed, and
#' the variance the autocorrelations are divided by is itself noisy); taking
#' the textbook value at its word would mistake that noise for differences
#' between the series and barely pool them. The simulation has a random
#' number generator and seed of its own and leaves the session's random
#' numbers alone. The order is chosen on the
#' neighbourhood's pooled autocorrelations, so it is not underfitted column by
#' column. ARMA models are then fitted per column to the spectrum of the shrunk
#' AR model. What is pooled: the order and the prior (mean and spread) of each
#' neighbourhood; what is local: the autocorrelations, and so the
#' coefficients, of every column. The uncertainty left in each column's
#' coefficients is their posterior covariance (`coef_cov`): what sampling
#' noise leaves unknown and what the pull toward the neighbourhood may have
#' got wrong. The small-sample correction of [prewhiten_lm()]'s tests takes it
#' into account.
#'
#' **Other pooling.** `"global"` and `"parcel"` fit one model to the average
#' corrected autocorrelations of all columns or of a parcel's columns: precise,
#' and right when the columns share one noise process. `"column"` estimates
#' each column's coefficients from that column alone, with the order chosen on
#' the pooled autocorrelations of its parcel (or of all columns; give every
#' column its own parcel for orders chosen column by column): unbiased but
#' noisy for short series.
#'
#' **ARMA fits.** The corrected autocorrelations of a series define a long
#' autoregression and its spectrum; the ARMA(p, q) model whose inverse filter
#' leaves the smallest innovation variance on that spectrum is chosen (a
#' Whittle fit). Where an AR and an MA root of the fit cancel, and the model
#' of one order less in both parts fits as well, that model is returned (its
#' last coefficients 0). MA roots are kept away from the unit circle
#' (`control$max_ma_modulus`, by default such that the start-up of the
#' whitening filter decays within a quarter of the shortest run); fits that
#' reach that bound are counted in a warning.
#'
#' @return An object of class `"vodnel_noise"`: a list with `method`, `pool`,
#'   `criterion` (`"fixed"` when `order` was given), `p` and `q` (order of each
#'   model), `phi` and `theta` (matrices with one row per model, zero-padded to
#'   the largest order), `sigma2` (innovation variance of each model, in the
#'   units of `resid`), `ok` (`FALSE` for a model that could not be fitted),
#'   `definite` (`FALSE` for an ARMA model fitted to autocorrelations that are
#'   not positive definite at every lag: its spectrum uses the lags before the
#'   first that breaks positive definiteness; reported in a warning of class
#'   `"vodnel_warning_not_definite"`), `corrected` (`FALSE` when the runs were
#'   too short to correct the autocovariances for the projection's bias, with a
#'   warning of class `"vodnel_warning_uncorrected"`), `labels` (model names), `groups` (for every column of `resid`, the row of
#'   its model), `edf` (per model: the number of coefficients effectively
#'   fitted to its column: `p + q` per column, fewer after shrinkage, 0 for
#'   pooled models), `valid` (per column: `FALSE` when it was left out),
#'   `neighbourhoods` (with `pool = "local"`: per neighbourhood, its label,
#'   number of columns, order and prior), `ic` (for a single pooled fit, the
#'   criterion of every order tried), `coef_cov` (the uncertainty of the
#'   models' coefficients, for local models their posterior covariance, for
#'   others their sampling covariance: for AR models of the coefficients, for ARMA
#'   models of the weights of their autoregressive form; `cov` holds one
#'   square matrix per column, `index` gives every model its column), `runs`,
#'   `n_time`, `n_series`. Use
#'   [coef()], `print()` and `summary()` to look at it and [whiten()] to apply
#'   it.
#' @export
#' @examples
#' set.seed(1)
#' e <- replicate(20, c(arima.sim(list(ar = 0.5), 100), arima.sim(list(ar = 0.5), 100)))
#' noise <- fit_noise(e, run_lengths = c(100, 100))
#' noise
#' fit_noise(e, run_lengths = c(100, 100), pool = "global")
#' fit_noise(e, method = "arma", order = c(1, 1), run_lengths = c(100, 100), pool = "column")
fit_noise <- function(resid, method = c("ar", "arma"), order = NULL, max_order = NULL,
                      criterion = c("bic", "aic"), pool = c("local", "global", "parcel", "column"),
                      parcels = NULL, na_rm = FALSE, run_lengths = NULL, run_labels = NULL,
                      X = NULL, control = list(), chunk_size = NULL, progress = TRUE, threads = NULL) {
  call <- rlang::current_env()
  local_threads(threads, call)
  pool <- check_choice(pool, pool_choices, "pool", call)
  na_rm <- check_flag(na_rm, "na_rm", call)
  resid <- check_numeric_matrix(resid, "resid", call, allow_na = na_rm)
  runs <- resolve_runs(run_lengths, run_labels, nrow(resid), call)
  spec <- noise_spec(method, order, max_order, criterion, control, runs, call)
  hood <- neighbourhoods(pool, parcels, ncol(resid), call)
  if (!is.null(X)) {
    X <- check_numeric_matrix(X, "X", call, min_cols = 0L)
    check_same_rows(X, resid, "X", "resid", call)
  }
  chunk_size <- check_chunk_size(chunk_size, call)
  progress <- check_flag(progress, "progress", call)
  sums <- residual_lag_sums(resid, runs, spec$lag, chunk_size, progress)
  valid <- sums$valid
  if (any(!valid & !sums$missing)) warn_constant(which(!valid & !sums$missing), series_names(resid, "resid"))
  map <- ols_map(X, runs)
  correction <- acvf_correction(acvf_bias_matrix(map, runs, spec$lag))
  noise <- estimate_noise(sums$S, correction, valid, spec, pool, hood, runs, series_names(resid, "resid"),
                          sums$log2_scale, map)
  warn_not_definite(noise)
  noise
}

pool_choices <- c("local", "global", "parcel", "column")

# Lag sums of every column of a residual matrix (in the scaled units of
# lag_sum_columns()), chunk by chunk, and which columns can take part in an
# estimate (finite, with some variation within runs).
residual_lag_sums <- function(resid, runs, L, chunk_size, progress) {
  chunks <- chunk_columns(ncol(resid), nrow(resid), chunk_size)
  s <- list(starts = runs$starts, L = L)
  sums <- run_pass(resid, chunks, list(sums = lag_sums_step), s, progress = progress, label = "lag sums")$sums
  list(S = sums$S, log2_scale = sums$log2_scale, missing = sums$missing,
       valid = !sums$missing & sums$varies)
}

lag_sums_step <- function(chunk, done, s) {
  sums <- lag_sum_columns(chunk, s$starts, s$L)
  S <- sums$lag_sums
  missing <- colSums(!is.finite(S)) > 0
  # Variation within runs relative to the column's own (centred) size: a
  # column constant within every run leaves rounding noise only.
  varies <- !missing & sums$within_share > kNoVariation & S[1L, ] > 0
  list(S = S, log2_scale = sums$log2_scale, missing = missing, varies = varies & !is.na(varies))
}

# A column whose residual norm is below this share of its (centred) norm, or
# whose centred runs are all zero, has no variation left to model.
kNoVariation <- 1e-11

# The neighbourhoods of the columns: codes (one per column) and labels.
neighbourhoods <- function(pool, parcels, n_series, call) {
  if (pool == "parcel" || (pool %in% c("local", "column") && !is.null(parcels))) {
    return(check_parcels(parcels, n_series, call))
  }
  # Global and per-column models have no use for parcels; they are checked
  # all the same, so that switching `pool` never hides a bad argument.
  if (!is.null(parcels)) check_parcels(parcels, n_series, call)
  list(codes = rep(1L, n_series), labels = "all columns")
}

# Normalises the model choice into a specification used by the fitters.
noise_spec <- function(method, order, max_order, criterion, control, runs, call) {
  method <- check_choice(method, c("ar", "arma"), "method", call)
  criterion <- check_choice(criterion, c("bic", "aic"), "criterion", call)
  n_ord <- if (method == "ar") 1L else 2L
  longest <- max(runs$lengths)
  shortest <- min(runs$lengths)
  # The largest total order the runs support: enough lag pairs in the longest
  # run for the corrected autocovariances of every lag the model needs.
  top_total <- max(0L, longest %/% 2L - 1L)
  as_orders <- function(x, arg) {
    if (!is.numeric(x) || !(length(x) == n_ord || (length(x) == 1L && arg == "max_order")) ||
        anyNA(x) || any(!is.finite(x)) || any(x != trunc(x)) || any(x < 0)) {
      want <- if (n_ord == 1L) "a single whole number >= 0" else "two whole numbers {.code c(p, q)} >= 0"
      abort_arg(paste0("{.arg {arg}} must be ", want, " for {.code method = {.str {method}}}, not ",
                       show_value(x), "."), call)
    }
    x <- rep_len(x, n_ord)
    if (sum(x) > top_total) {
      given <- if (n_ord == 1L) format(x) else paste0("c(", toString(format(x)), ")")
      abort_arg(paste0("{.code {arg}} = {given} is too large for runs of at most {longest} rows: the ",
                       "orders may add up to {top_total}."), call)
    }
    as.integer(x)
  }
  if (!is.null(order)) {
    top <- as_orders(order, "order")
    grid <- matrix(c(top, 0L)[1:2], nrow = 1L)
  } else {
    if (is.null(max_order)) {
      top <- if (method == "ar") min(6L, top_total) else {
        # c(2, 2) when the runs allow it, otherwise the largest balanced order.
        m <- min(2L, top_total %/% 2L)
        c(m, min(m, top_total - m))
      }
      if (sum(top) < (if (method == "ar") 6L else 4L)) warn_short_runs(longest, sum(top))
    } else {
      top <- as_orders(max_order, "max_order")
    }
    grid <- as.matrix(expand.grid(p = 0:top[1L], q = if (n_ord == 2L) 0:top[2L] else 0L))
  }
  colnames(grid) <- c("p", "q")
  settings <- check_control(control, shortest, call)
  # Lags of the corrected autocovariances: enough for the largest model, and
  # for ARMA fits enough for the long autoregression behind them.
  need <- if (method == "ar") max(grid[, "p"]) else max(6L, max(rowSums(grid)))
  list(method = method, criterion = if (is.null(order)) criterion else "fixed",
       penalty = criterion, grid = grid, max_order = top, lag = correction_lag(need, runs),
       max_ma_modulus = settings$max_ma_modulus, n_freq = settings$n_freq)
}

check_control <- function(control, shortest, call) {
  if (!is.list(control)) abort_arg(paste0("{.arg control} must be a list, not ", describe(control), "."), call)
  unknown <- setdiff(names(control), c("max_ma_modulus", "n_freq"))
  if (length(unknown)) {
    old <- intersect(unknown, c("p_big", "iter"))
    abort_arg(c("{.arg control} has unknown setting{?s}: {.code {unknown}}.",
                i = if (length(old)) paste0("{.code p_big} and {.code iter} belonged to the Hannan-Rissanen ",
                                            "fit, which ARMA models no longer use.")), call)
  }
  m <- control$max_ma_modulus
  if (is.null(m)) {
    m <- default_ma_modulus(shortest)
  } else if (!is.numeric(m) || length(m) != 1L || is.na(m) || m <= 0 || m >= 1) {
    abort_arg(paste0("{.code control$max_ma_modulus} must be a number in (0, 1), not ", show_value(m), "."),
              call)
  }
  n_freq <- if (is.null(control$n_freq)) 256L else
    check_count(control$n_freq, "control$n_freq", call, min = 16L, max = 65536L)
  list(max_ma_modulus = m, n_freq = n_freq)
}

warn_short_runs <- function(longest, top) {
  if (top == 0L) {
    warn_vodnel(paste0("Runs of at most {longest} rows are too short to estimate serial correlation; the ",
                       "noise is taken as white noise."), "vodnel_warning_short_runs")
  } else {
    warn_vodnel(paste0("Runs of at most {longest} rows support noise models up to order {top}; the order ",
                       "is chosen up to {top}."), "vodnel_warning_short_runs")
  }
}

# MA roots are kept at least this far inside the circle (as inverse roots) so
# that the whitening filter's start-up, whose excess variance decays like
# modulus^(2 t), falls below 1% within a quarter of the shortest run.
default_ma_modulus <- function(shortest) {
  t_settle <- max(2, floor(shortest / 4))
  min(0.95, 0.01^(1 / (2 * t_settle)))
}

check_chunk_size <- function(chunk_size, call) {
  if (is.null(chunk_size)) return(NULL)
  check_count(chunk_size, "chunk_size", call, min = 1L)
}

# Coefficients of model k, trimmed to its order.
model_coefs <- function(noise, k) {
  list(phi = noise$phi[k, seq_len(noise$p[k])], theta = noise$theta[k, seq_len(noise$q[k])])
}
