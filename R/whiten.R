#' Prewhiten data and design with a noise model
#'
#' Applies the inverse of an AR or ARMA noise model to the columns of `Y` and
#' `X`, run by run: the filter restarts from zero at every run start, so no
#' run's values leak into the next.
#'
#' @param Y Data matrix: one row per time point, one column per series.
#' @param X Optional design matrix with the same rows (one column per
#'   regressor). It receives the same filter as the columns of `Y` it serves.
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
#'   variable bound to the same matrix. Needs double matrices (refused
#'   otherwise, because the filter would silently work on a converted copy) and
#'   a single model for all columns.
#'
#' @details
#' With a per-parcel or per-column model each group of columns of `Y` is
#' whitened with its own model, and `X` is whitened once per model, so the
#' result holds one whitened design per model. For per-column models that is
#' one design per column: plan the memory (`nrow(X) * ncol(X) * ncol(Y)`
#' doubles), or use [prewhiten_lm()], which whitens column by column.
#'
#' Columns whose model is a failed fit become `NA`, with a warning; such a model
#' is never applied.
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
  call <- sys.call()
  inplace <- check_flag(inplace, "inplace", call)
  exact_first <- check_flag(exact_first, "exact_first", call)
  Y <- check_numeric_matrix(Y, "Y", call)
  if (is.null(X)) {
    X <- matrix(0, nrow(Y), 0L)
  } else {
    X <- check_numeric_matrix(X, "X", call, min_cols = 0L)
    check_same_rows(X, Y, "X", "Y", call)
  }
  if (!is.null(noise)) {
    if (!inherits(noise, "vodnel_noise")) {
      abort_arg(sprintf("`noise` must be a noise model from `fit_noise()`, not %s.", describe(noise)), call)
    }
    if (!is.null(phi) || !is.null(theta)) {
      abort_arg("Give either `noise` or `phi`/`theta`, not both.", call)
    }
    if (length(noise$groups) != ncol(Y) && length(noise$labels) > 1L) {
      abort_arg(sprintf("`noise` was fitted to %d columns; `Y` has %d.", length(noise$groups), ncol(Y)), call)
    }
    if (is.null(run_lengths) && is.null(run_labels) && noise$n_time == nrow(Y)) {
      run_lengths <- noise$runs$lengths
    }
  } else {
    noise <- single_noise(check_coefs(phi, "phi", call), check_coefs(theta, "theta", call), ncol(Y))
  }
  runs <- resolve_runs(run_lengths, run_labels, nrow(Y), call)
  n_models <- length(noise$labels)
  groups <- if (n_models == 1L) rep(1L, ncol(Y)) else noise$groups

  if (inplace) {
    if (n_models > 1L) {
      abort_arg(sprintf("`inplace = TRUE` needs one model for all columns; `noise` has %d (pool \"%s\").",
                        n_models, noise$pool), call)
    }
    for (nm in c("Y", "X")) {
      if (!is.double(get(nm))) {
        abort_arg(sprintf("`inplace = TRUE` needs `%s` stored as double, not %s; convert it first with `storage.mode(%s) <- \"double\"`.",
                          nm, typeof(get(nm)), nm), call)
      }
    }
    if (!noise$ok[1L]) {
      abort_arg("`noise` is a failed fit and cannot be applied.", call)
    }
    cf <- model_coefs(noise, 1L)
    # Writes into the caller's Y and X: no copy is made.
    arma_whiten_void(Y, X, as.double(cf$phi), as.double(cf$theta), runs$starts, exact_first, FALSE)
    return(invisible(list(Y = Y, X = X, groups = groups)))
  }

  failed <- which(!noise$ok)
  if (length(failed)) {
    warning(sprintf("%d noise model%s failed to fit (%s); %s columns are set to NA.",
                    length(failed), if (length(failed) > 1L) "s" else "",
                    paste(utils::head(noise$labels[failed], 5L), collapse = ", "),
                    if (length(failed) > 1L) "their" else "its"), call. = FALSE)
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

# Whitens private double copies of Y and X with one model. `Y * 1` is exact
# for doubles and turns other storage into doubles, so the caller's objects
# are never touched.
whiten_pair <- function(Y, X, coefs, starts, exact_first) {
  Y <- Y * 1
  X <- X * 1
  arma_whiten_void(Y, X, as.double(coefs$phi), as.double(coefs$theta), starts, exact_first, FALSE)
  list(Y = Y, X = X)
}

# A one-model noise object from given coefficients.
single_noise <- function(phi, theta, n_series) {
  spec <- list(method = if (length(theta)) "arma" else "ar", criterion = "fixed",
               max_order = c(length(phi), length(theta)))
  new_noise(list(list(phi = phi, theta = theta, sigma2 = NA_real_, ok = TRUE)), spec, "global",
            "given", rep(1L, n_series), list(starts = 0L, lengths = NA_integer_), NA_integer_,
            n_series, bias_corrected = FALSE)
}

# Excess variance of the whitened start of a run, in units of the innovation
# variance, at rows 0, 1, 2, ... of the run.
#
# With the filter started from zero, the whitened value is e(t) = eps(t) +
# d(t), where d(t) depends only on values before the run (x(-1..-p) and
# eps(-1..-q)): d(t) = sum_{i > t} phi_i x(t - i) + sum_{i > t} theta_i
# eps(t - i) - sum_{i <= t} theta_i d(t - i). d(t) is uncorrelated with
# eps(t), so Var e(t) = sigma2 (1 + Var d(t) / sigma2). For pure AR models d
# vanishes from row p on; with an MA part it decays geometrically.
startup_excess <- function(phi, theta, n_max, tol = 0.01) {
  p <- length(phi)
  q <- length(theta)
  m <- max(p, q)
  if (m == 0L) return(numeric())
  # Covariance of z = (x(-1..-p), eps(-1..-q)) in units of sigma2.
  # Enough psi weights for the AR memory to die out to 1e-10.
  r <- if (p == 0L) 0 else if (p == 1L) abs(phi) else max(1 / Mod(polyroot(c(1, -phi))))
  n_psi <- if (r < 1) min(5000L, max(50L, ceiling(log(1e-10) / log(max(r, 1e-3))))) else 5000L
  psi <- c(1, stats::ARMAtoMA(ar = phi, ma = theta, lag.max = n_psi))
  S <- matrix(0, p + q, p + q)
  if (p) {
    g <- vapply(0:(p - 1L), function(k) sum(psi[seq_len(length(psi) - k)] * psi[(1L + k):length(psi)]),
                numeric(1))
    S[seq_len(p), seq_len(p)] <- stats::toeplitz(g)
  }
  if (q) {
    S[p + seq_len(q), p + seq_len(q)] <- diag(q)
    if (p) {
      for (i in seq_len(p)) for (j in seq_len(q)) {
        if (j >= i) S[i, p + j] <- S[p + j, i] <- psi[j - i + 1L]
      }
    }
  }
  A <- matrix(0, n_max, p + q)  # row t + 1: coefficients of d(t) on z
  excess <- numeric(n_max)
  for (t in 0:(n_max - 1L)) {
    a <- numeric(p + q)
    if (t < p) for (i in (t + 1L):p) a[i - t] <- a[i - t] + phi[i]
    if (t < q) for (i in (t + 1L):q) a[p + i - t] <- a[p + i - t] + theta[i]
    for (i in seq_len(min(t, q))) a <- a - theta[i] * A[t - i + 1L, ]
    A[t + 1L, ] <- a
    excess[t + 1L] <- sum(a * (S %*% a))
    # Past the start-up the recursion is homogeneous and stable: stop once
    # the last q values are negligible.
    if (t + 1L >= m && t + 1L >= q && all(excess[(t + 2L - max(q, 1L)):(t + 1L)] < tol * 1e-3)) {
      return(excess[seq_len(t + 1L)])
    }
  }
  excess
}

# Rows at the start of every run that the refit leaves out: the first
# max(p, q), and with an MA part as many more as it takes for the whitened
# variance to come within `tol` of the innovation variance. An AR(1) model
# whitened with the exact first-sample scaling loses nothing.
burn_in <- function(phi, theta, exact_first, longest, tol = 0.01) {
  p <- length(phi)
  q <- length(theta)
  if (p + q == 0L) return(0L)
  if (exact_first && p == 1L && q == 0L && abs(phi) < 1) return(0L)
  if (q == 0L) return(p)
  ex <- startup_excess(phi, theta, n_max = min(longest, 500L), tol = tol)
  as.integer(max(p, q, which(ex > tol)))
}
