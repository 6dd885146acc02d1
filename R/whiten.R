#' Prewhiten data and design with a noise model
#'
#' Applies the inverse of an AR or ARMA noise model to the columns of `Y` and
#' `X`, run by run: the filter restarts from zero at every run start, so no
#' run's values leak into the next.
#'
#' @param Y Data matrix: one row per time point, one column per series. A
#'   data frame of numeric columns or a numeric vector (one series) is
#'   converted to a matrix.
#' @param X Optional design matrix with the same rows (one column per
#'   regressor), or a data frame of numeric columns. It receives the same filter as the columns of `Y` it serves.
#' @param noise A fitted noise model from [fit_noise()]. Alternatively give
#'   `phi` and `theta`.
#' @param phi,theta AR and MA coefficients of a single model, lag 1 first, in
#'   the convention `x(t) = phi[1] x(t-1) + ... + e(t) + theta[1] e(t-1) + ...`.
#'   Only used without `noise`.
#' @param run_lengths,run_labels The runs stacked along the rows; see
#'   [run_starts()]. By default the runs of `noise` (when it has as many rows
#'   as `Y`), otherwise one run.
#' @param exact_first For a pure AR(1) model, scale the first sample of every
#'   run by `sqrt(1 - phi^2)` (the Prais-Winsten start), so that it too has the
#'   innovation variance. No effect for other models.
#' @param inplace `FALSE` (default): return whitened copies and leave `Y` and
#'   `X` alone. `TRUE`: **overwrite `Y` and `X` themselves**, without a copy,
#'   for matrices too large to duplicate. The change is visible through every R
#'   variable bound to the same matrix. Needs `Y` and `X` as double matrices
#'   (refused otherwise, because the filter would silently work on a converted
#'   copy), two different matrices (`whiten(A, A, inplace = TRUE)` would whiten
#'   `A` twice, so identical `Y` and `X` are refused) and a single model for all
#'   columns.
#'
#' @details
#' With a per-parcel or per-column model each group of columns of `Y` is
#' whitened with its own model, and `X` is whitened once per model, so the
#' result holds one whitened design per model. For per-column models that is
#' one design per column: plan the memory (`nrow(X) * ncol(X) * ncol(Y)`
#' doubles), or use [prewhiten_lm()], which whitens column by column.
#'
#' Columns whose model is a failed fit become `NA`, with a warning of class
#' `"vodnel_warning_failed_fits"`; such a model is never applied. A model that
#' is not stationary (AR polynomial `1 - phi[1] z - ...` with a root on or
#' inside the unit circle) or not invertible (MA polynomial
#' `1 + theta[1] z + ...` likewise) is applied with a warning of class
#' `"vodnel_warning_coefficients"`: a non-invertible MA part makes the
#' whitened values grow without bound.
#'
#' Whitening starts every run from zero, so the first samples of a run are not
#' fully whitened (except the first sample of an AR(1) model with
#' `exact_first = TRUE`). [prewhiten_lm()] accounts for this; see there.
#'
#' @return A list with elements `Y` (the whitened data, same shape and names as
#'   `Y`), `X` (with a single model: the whitened design matrix; otherwise a
#'   list of whitened designs, one per model, named by model) and `groups` (for
#'   every column of `Y`, the index of its model and so of its design in `X`).
#'   With `inplace = TRUE` the list holds the caller's own objects and is
#'   returned invisibly.
#' @export
#' @examples
#' set.seed(2)
#' y <- as.matrix(arima.sim(list(ar = 0.6), 200))
#' w <- whiten(y, phi = 0.6)
#' acf(w$Y, plot = FALSE)$acf[2]   # near zero
#'
#' # two runs of 100 rows: the filter restarts at row 101
#' X <- cbind(1, rep(0:1, each = 100))
#' w <- whiten(y, X, phi = 0.6, run_lengths = c(100, 100))
#' head(w$X)
whiten <- function(Y, X = NULL, noise = NULL, phi = NULL, theta = NULL, run_lengths = NULL,
                   run_labels = NULL, exact_first = FALSE, inplace = FALSE) {
  call <- rlang::current_env()
  inplace <- check_flag(inplace, "inplace", call)
  exact_first <- check_flag(exact_first, "exact_first", call)
  # Only a matrix can be overwritten: anything converted to one below is a
  # new object, and writing into it would leave the caller's object unchanged.
  converted <- c(Y = if (!is.matrix(Y)) describe(Y), X = if (!is.null(X) && !is.matrix(X)) describe(X))
  Y <- check_numeric_matrix(Y, "Y", call)
  if (is.null(X)) {
    X <- matrix(0, nrow(Y), 0L)
  } else {
    X <- check_numeric_matrix(X, "X", call, min_cols = 0L)
    check_same_rows(X, Y, "X", "Y", call)
  }
  if (!is.null(noise)) {
    if (!inherits(noise, "vodnel_noise")) {
      abort_arg(paste0("{.arg noise} must be a noise model from {.fn fit_noise}, not ", describe(noise), "."),
                call)
    }
    if (!is.null(phi) || !is.null(theta)) {
      abort_arg("Give either {.arg noise} or {.arg phi}/{.arg theta}, not both.", call)
    }
    if (length(noise$groups) != ncol(Y) && length(noise$labels) > 1L) {
      abort_arg("{.arg noise} was fitted to {length(noise$groups)} column{?s}; {.arg Y} has {ncol(Y)}.", call)
    }
    if (is.null(run_lengths) && is.null(run_labels) && noise$n_time == nrow(Y)) {
      run_lengths <- noise$runs$lengths
    }
    warn_unstable(noise, given_coefs = FALSE)
  } else {
    noise <- single_noise(check_coefs(phi, "phi", call), check_coefs(theta, "theta", call), ncol(Y))
    warn_unstable(noise, given_coefs = TRUE)
  }
  runs <- resolve_runs(run_lengths, run_labels, nrow(Y), call)
  if (inplace) {
    check_in_place(Y, X, noise, converted, call)
    return(invisible(whiten_matrices_in_place(Y, X, noise, runs, exact_first)))
  }
  whiten_copies(Y, X, noise, runs, exact_first)
}

# Refuses what whitening in place could not do: more than one model, data
# that would be whitened in a converted copy (the caller's object unchanged),
# one matrix as both Y and X (whitened twice), a failed fit.
check_in_place <- function(Y, X, noise, converted, call = rlang::caller_env()) {
  n_models <- length(noise$labels)
  if (n_models > 1L) {
    pool <- noise$pool
    abort_arg("{.code inplace = TRUE} needs one model for all columns; {.arg noise} has {n_models} (pool {.val {pool}}).",
              call)
  }
  for (nm in names(converted)) {
    abort_arg(paste0("{.code inplace = TRUE} needs {.arg {nm}} as a matrix, not ", converted[[nm]],
                     ": the whitened values would go to a converted copy."), call)
  }
  for (nm in c("Y", "X")) {
    type <- typeof(if (nm == "Y") Y else X)
    if (type != "double") {
      abort_arg("{.code inplace = TRUE} needs {.arg {nm}} stored as double, not {type}; convert it first with {.code storage.mode({nm}) <- \"double\"}.",
                call)
    }
  }
  # Y and X bound to one matrix would be whitened twice: once as data, once
  # as design. R cannot tell shared memory from equal contents, so equal
  # matrices are refused too.
  if (identical(Y, X)) {
    abort_arg(c("{.arg Y} and {.arg X} must be different matrices with {.code inplace = TRUE}.",
                x = "They are the same (or identical) matrix, which would be whitened twice.",
                i = "Whiten a copy as the design, or use {.code inplace = FALSE}."), call)
  }
  if (!noise$ok[1L]) abort_arg("{.arg noise} is a failed fit and cannot be applied.", call)
  invisible(TRUE)
}

# Whitens the caller's own Y and X with the single model of `noise`: no copy
# is made, and the change shows through every R variable bound to them.
whiten_matrices_in_place <- function(Y, X, noise, runs, exact_first) {
  cf <- model_coefs(noise, 1L)
  whiten_in_place(Y, X, cf$phi, cf$theta, runs$starts, exact_first)
  list(Y = Y, X = X, groups = rep(1L, ncol(Y)))
}

# Whitened copies of Y and X: each group of columns of Y with its own model,
# X once per model. Columns whose model failed become NA, with a warning.
whiten_copies <- function(Y, X, noise, runs, exact_first) {
  n_models <- length(noise$labels)
  groups <- if (n_models == 1L) rep(1L, ncol(Y)) else noise$groups
  failed <- which(!noise$ok)
  if (length(failed)) {
    n_failed <- length(failed)
    warn_vodnel(paste0("{n_failed} noise model{?s} failed to fit (", label_list(noise$labels[failed]),
                       "); {cli::qty(n_failed)}{?its/their} columns are set to {.code NA}."),
                "vodnel_warning_failed_fits")
  }
  if (n_models == 1L) {
    w <- whiten_pair(Y, X, model_coefs(noise, 1L), runs$starts, exact_first)
    if (!noise$ok[1L]) w$Y[] <- NA_real_
    return(list(Y = w$Y, X = w$X, groups = groups))
  }
  Yw <- Y * 1
  Xw <- vector("list", n_models)
  names(Xw) <- noise$labels
  for (k in seq_len(n_models)) {
    cols <- which(groups == k)
    w <- whiten_pair(Y[, cols, drop = FALSE], X, model_coefs(noise, k), runs$starts, exact_first)
    Yw[, cols] <- if (noise$ok[k]) w$Y else NA_real_
    Xw[[k]] <- w$X
  }
  list(Y = Yw, X = Xw, groups = groups)
}

# The smallest modulus of the roots of the polynomial with coefficients
# `poly` (constant first), for messages; Inf for a constant. Trailing zeros
# are trimmed because they are not roots and polyroot() should not see them.
min_root <- function(poly) {
  deg <- max(which(poly != 0)) - 1L
  if (deg <= 0L) return(Inf)
  min(Mod(polyroot(poly[seq_len(deg + 1L)])))
}

# One warning when a model to be applied is not stationary (a root of
# 1 - phi[1] z - ... on or inside the unit circle) or not invertible (a root
# of 1 + theta[1] z + ... on or inside it). A non-invertible MA part makes the
# whitening filter grow without bound; a non-stationary AR part describes no
# stationary noise. Failed fits are never applied and are not looked at.
warn_unstable <- function(noise, given_coefs) {
  ok <- noise$ok
  bad_ar <- ok & !is_stationary(t(noise$phi))
  bad_ma <- ok & !is_invertible(t(noise$theta))
  if (!any(bad_ar) && !any(bad_ma)) return(invisible(FALSE))
  if (given_coefs) {
    cf <- model_coefs(noise, 1L)
    m_ar <- signif(min_root(c(1, -cf$phi)), 3)
    m_ma <- signif(min_root(c(1, cf$theta)), 3)
    bullets <- c(
      if (bad_ar[1L]) c(x = "{.arg phi} is not stationary: 1 - phi[1] z - ... has a root of modulus {m_ar}, on or inside the unit circle."),
      if (bad_ma[1L]) c(x = "{.arg theta} is not invertible: 1 + theta[1] z + ... has a root of modulus {m_ma}, on or inside the unit circle.")
    )
  } else {
    n_models <- length(noise$labels)
    n_ar <- sum(bad_ar)
    n_ma <- sum(bad_ma)
    bullets <- c(
      if (n_ar) c(x = paste0("{n_ar} of {n_models} model{?s} {cli::qty(n_ar)}{?is/are} not stationary (AR roots on or inside the unit circle): ",
                             label_list(noise$labels[bad_ar]), ".")),
      if (n_ma) c(x = paste0("{n_ma} of {n_models} model{?s} {cli::qty(n_ma)}{?is/are} not invertible (MA roots on or inside the unit circle): ",
                             label_list(noise$labels[bad_ma]), "."))
    )
  }
  warn_vodnel(c("The whitening model is not stationary or not invertible.", bullets,
                i = "A non-invertible MA part makes the whitened values grow without bound."),
              "vodnel_warning_coefficients")
  invisible(TRUE)
}

# Whitens private double copies of Y and X with one model. `Y * 1` is exact
# for doubles and turns other storage into doubles, so the caller's objects
# are never touched.
whiten_pair <- function(Y, X, coefs, starts, exact_first) {
  Y <- Y * 1
  X <- X * 1
  whiten_in_place(Y, X, coefs$phi, coefs$theta, starts, exact_first)
  list(Y = Y, X = X)
}

# The one place where R reproduces the refit's whitening of one model: the
# columns of Z filtered run by run as the refit filters data and design
# (every run started exactly where the model allows, from zero otherwise), with
# the `burn` rows at the start of every run, which the refit leaves out, set
# to NA. Residuals, fitted values and whitened designs all come through here.
whiten_as_refit <- function(Z, coefs, runs, burn) {
  W <- whiten_as_fitted(Z * 1, coefs$phi, coefs$theta, runs$starts)
  dimnames(W) <- dimnames(Z)
  drop <- burn_rows(runs, burn)
  if (length(drop)) W[drop, ] <- NA_real_
  W
}

# A one-model noise object from given coefficients.
single_noise <- function(phi, theta, n_series) {
  spec <- list(method = if (length(theta)) "arma" else "ar", criterion = "fixed",
               max_order = c(length(phi), length(theta)), max_ma_modulus = NA_real_)
  fits <- list(p = length(phi), q = length(theta), phi = matrix(phi, ncol = 1L),
               theta = matrix(theta, ncol = 1L), sigma2 = NA_real_, ok = TRUE, edf = 0,
               at_bound = FALSE, labels = "given", groups = rep(1L, n_series))
  new_noise(fits, spec, "global", list(starts = 0L, lengths = NA_integer_, n_time = NA_integer_),
            n_series, rep(TRUE, n_series))
}
