#' Fit a noise model to regression residuals
#'
#' Estimates an autoregressive (AR) or autoregressive moving-average (ARMA)
#' model of the serial correlation in a residual matrix, pooled over all
#' columns, per parcel of columns, or per column, without ever letting a lagged
#' product cross a run boundary.
#'
#' @param resid Residual matrix: one row per time point, one column per series
#'   (double or integer storage).
#' @param method `"ar"` for an AR(p) model fitted by Yule-Walker, `"arma"` for
#'   an ARMA(p, q) model fitted by Hannan-Rissanen.
#' @param order The model order: a single whole number `p` for `"ar"`, `c(p, q)`
#'   for `"arma"`. `NULL` (the default) chooses the order by `criterion`, up to
#'   `max_order`.
#' @param max_order Largest order tried when `order` is `NULL`: a whole number
#'   for `"ar"` (default 6), `c(p, q)` for `"arma"` (default `c(2, 2)`; a single
#'   number is used for both).
#' @param criterion `"bic"` (default) or `"aic"`, computed from the fitted
#'   innovation variance: `n * log(sigma2) + penalty * (p + q)` with `n` the
#'   number of samples behind the estimate and a penalty of `log(n)` or 2.
#' @param pool How the model is shared: `"global"` (one model for every column),
#'   `"parcel"` (one model per parcel, fitted to the parcel's mean series) or
#'   `"column"` (one model per column).
#' @param parcels With `pool = "parcel"`: one label per column of `resid` (a
#'   factor, character or numeric vector without missing values).
#' @param na_rm With `pool = "parcel"`: leave missing values out of the parcel
#'   means, time point by time point. Missing values are refused otherwise.
#' @param run_lengths,run_labels The runs stacked along the rows; see
#'   [run_starts()]. By default all rows form one run.
#' @param X Optional design matrix (one row per time point) whose
#'   least-squares residuals `resid` are. When given, AR autocovariances are
#'   corrected for the bias of the residual-forming projection (see Details).
#' @param control A list of settings for the Hannan-Rissanen fit: `p_big`, the
#'   order of its long autoregression (0, the default, picks it from the series
#'   length), and `iter`, the number of refinement passes (default 1).
#' @param progress Show a progress bar while fitting many per-parcel or
#'   per-column models. Defaults to `TRUE` only in interactive sessions.
#'
#' @details
#' **Runs.** Each run is centred on its own mean and only lagged pairs inside
#' one run enter an autocovariance. The Hannan-Rissanen fit is made separately
#' on every run with at least `max(10, p + q + max(p, q) + 1)` rows (shorter
#' runs are left out of the estimate); the run fits are averaged, weighted by
#' run length, and the average is made stationary and invertible by reflecting
#' any root on or inside the unit circle.
#'
#' **Bias of residual autocorrelations.** Residuals are not the noise: the
#' projection that forms them pulls their autocorrelations toward zero, by
#' roughly the number of design columns per run divided by the run length, so
#' strongly for short runs with per-run intercepts. For AR models the package
#' removes this bias exactly in expectation: the expected lagged sums of the
#' residuals are a known linear function of the noise autocovariances
#' (taken as zero beyond `max(2 p, p + 8)` lags, or half the longest run if
#' that is shorter), and that function is inverted before the Yule-Walker
#' step. Run-wise
#' centring is always accounted for; the design is when `X` is given.
#' Hannan-Rissanen ARMA fits work on the series directly and keep this bias.
#'
#' **Which pooling to choose.** A global model is the most precise and is right
#' when all series share one noise process up to scale. Per-parcel models
#' follow regional differences while averaging many series, so they stay
#' nearly as precise. Per-column models follow every series but are estimated
#' from one short series each, so their correlations are biased toward zero
#' and the whitened tests stay somewhat liberal; use them only with long runs.
#'
#' **Failed fits.** A Hannan-Rissanen fit that cannot be computed (for example
#' a series with non-finite values) is kept as a failure: its `ok` is `FALSE`
#' and its `sigma2` is `NA`; printing says so, and [whiten()] turns the
#' columns of a failed model into `NA` with a warning instead of using it.
#'
#' @return An object of class `"vodnel_noise"`: a list with `method`, `pool`,
#'   `criterion` (`"fixed"` when `order` was given), `p` and `q` (order of each
#'   model), `phi` and `theta` (matrices with one row per model, zero-padded to
#'   the largest order), `sigma2` (innovation variance of each model), `ok`
#'   (`FALSE` for a failed fit), `labels` (model names), `groups` (for every
#'   column of `resid`, the row of its model), `ic` (for a global model, the
#'   criterion of every order tried), `runs` (run starts and lengths),
#'   `n_time`, `n_series` and `bias_corrected`. Use [coef()], `print()` and
#'   `summary()` to look at it and [whiten()] to apply it.
#' @export
#' @examples
#' set.seed(1)
#' e <- replicate(20, c(arima.sim(list(ar = 0.5), 100), arima.sim(list(ar = 0.5), 100)))
#' noise <- fit_noise(e, run_lengths = c(100, 100))
#' noise
#' coef(noise)
#' fit_noise(e, method = "arma", order = c(1, 1), run_lengths = c(100, 100))
fit_noise <- function(resid, method = c("ar", "arma"), order = NULL, max_order = NULL,
                      criterion = c("bic", "aic"), pool = c("global", "parcel", "column"),
                      parcels = NULL, na_rm = FALSE, run_lengths = NULL, run_labels = NULL,
                      X = NULL, control = list(), progress = interactive()) {
  call <- sys.call()
  pool <- arg_choice(pool, c("global", "parcel", "column"), "pool", call)
  na_rm <- check_flag(na_rm, "na_rm", call)
  if (na_rm && pool != "parcel") {
    abort_arg("`na_rm = TRUE` only applies with `pool = \"parcel\"`.", call)
  }
  resid <- check_numeric_matrix(resid, "resid", call, allow_na = na_rm)
  if (na_rm && is.double(resid) && any(is.infinite(resid))) {
    abort_arg("`resid` must not contain infinite values.", call)
  }
  runs <- resolve_runs(run_lengths, run_labels, nrow(resid), call)
  spec <- noise_spec(method, order, max_order, criterion, control, runs, call)
  par <- if (pool == "parcel") check_parcels(parcels, ncol(resid), call) else NULL
  if (!is.null(X)) {
    X <- check_numeric_matrix(X, "X", call, min_cols = 0L)
    check_same_rows(X, resid, "X", "resid", call)
  }
  progress <- check_flag(progress, "progress", call)
  basis <- if (spec$method == "ar") ols_basis(X, runs) else NULL
  estimate_noise(resid, spec, runs, pool, par, na_rm, basis, progress)
}

# Normalises the model choice into a specification used by the fitters.
noise_spec <- function(method, order, max_order, criterion, control, runs, call) {
  method <- arg_choice(method, c("ar", "arma"), "method", call)
  criterion <- arg_choice(criterion, c("bic", "aic"), "criterion", call)
  n_ord <- if (method == "ar") 1L else 2L
  longest <- max(runs$lengths)
  as_orders <- function(x, arg) {
    if (!is.numeric(x) || !(length(x) == n_ord || (length(x) == 1L && arg == "max_order")) ||
        anyNA(x) || any(!is.finite(x)) || any(x != trunc(x)) || any(x < 0)) {
      want <- if (n_ord == 1L) "a single whole number >= 0" else "two whole numbers `c(p, q)` >= 0"
      abort_arg(sprintf("`%s` must be %s for `method = \"%s\"`, not %s.", arg, want, method,
                        show_value(x)), call)
    }
    rep_len(as.integer(x), n_ord)
  }
  if (!is.null(order)) {
    top <- as_orders(order, "order")
    grid <- matrix(c(top, 0L)[1:2], nrow = 1L)
  } else {
    top <- as_orders(if (is.null(max_order)) (if (method == "ar") 6L else 2L) else max_order, "max_order")
    grid <- as.matrix(expand.grid(p = 0:top[1L], q = if (n_ord == 2L) 0:top[2L] else 0L))
  }
  arg <- if (is.null(order)) "max_order" else "order"
  if (method == "ar" && top[1L] >= longest) {
    abort_arg(sprintf("`%s` must be below the length of the longest run (%d), not %d.",
                      arg, longest, top[1L]), call)
  }
  if (method == "arma") {
    need <- max(10L, sum(top) + max(top) + 1L)
    if (need > longest) {
      abort_arg(sprintf("`%s` = c(%d, %d) needs runs of at least %d rows for an ARMA fit; the longest run has %d.",
                        arg, top[1L], top[2L], need, longest), call)
    }
  }
  if (!is.list(control)) abort_arg(sprintf("`control` must be a list, not %s.", describe(control)), call)
  unknown <- setdiff(names(control), c("p_big", "iter"))
  if (length(unknown)) {
    abort_arg(sprintf("`control` has unknown setting%s: %s.", if (length(unknown) > 1L) "s" else "",
                      paste0("`", unknown, "`", collapse = ", ")), call)
  }
  p_big <- check_count(if (is.null(control$p_big)) 0L else control$p_big, "control$p_big", call)
  iter <- check_count(if (is.null(control$iter)) 1L else control$iter, "control$iter", call, max = 50L)
  colnames(grid) <- c("p", "q")
  list(method = method, criterion = if (is.null(order)) criterion else "fixed",
       penalty = criterion, grid = grid, max_order = top, p_big = p_big, iter = iter)
}

arg_choice <- function(x, choices, arg, call) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices)) {
    abort_arg(sprintf("`%s` must be one of %s, not %s.", arg,
                      paste0("\"", choices, "\"", collapse = ", "), show_value(x)), call)
  }
  x
}

# The core estimator, shared by fit_noise() and prewhiten_lm(). `basis`
# describes the residual-forming map for the AR bias correction; `par` holds
# parcel codes and labels.
estimate_noise <- function(resid, spec, runs, pool, par, na_rm, basis, progress,
                           basis_for = NULL) {
  n_time <- nrow(resid)
  n_series <- ncol(resid)
  if (pool == "parcel") {
    K <- length(par$labels)
    series <- parcel_means_cpp(as_double(resid), par$codes, K, na_rm)
    labels <- par$labels
    groups <- par$codes
  } else if (pool == "column") {
    series <- resid
    labels <- if (is.null(colnames(resid))) paste0("y", seq_len(n_series)) else colnames(resid)
    groups <- seq_len(n_series)
  } else {
    series <- resid
    labels <- "global"
    groups <- rep(1L, n_series)
  }
  fits <- if (spec$method == "ar") {
    fit_ar(series, spec, runs, pool, basis, basis_for, progress)
  } else {
    fit_arma(series, spec, runs, pool, progress)
  }
  new_noise(fits, spec, pool, labels, groups, runs, n_time, n_series,
            bias_corrected = spec$method == "ar")
}

as_double <- function(x) {
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

ic_penalty <- function(spec, n_eff) if (spec$penalty == "aic") 2 else log(n_eff)

# Chooses the order with the smallest criterion; ties and undefined values go
# to the smaller order.
pick_order <- function(ic) {
  ic[is.na(ic)] <- Inf
  which.min(ic)
}

# Lag-0..L within-run product sums per column, each run centred on its mean.
column_sums <- function(y, runs, L) {
  segmented_acvf_cpp(y, runs$starts, L, FALSE, TRUE) * runs$n_time
}

# The same, averaged over all columns of a matrix in one pass: every run of
# every column is one segment of the column-major vector.
pooled_sums <- function(resid, runs, L) {
  n_time <- nrow(resid)
  n_series <- ncol(resid)
  resid <- as_double(resid)
  chunk <- max(1L, floor((.Machine$integer.max - 1) / n_time))
  total <- numeric(L + 1L)
  for (first in seq(1L, n_series, by = chunk)) {
    cols <- first:min(n_series, first + chunk - 1L)
    y <- if (length(cols) == n_series) resid else resid[, cols, drop = FALSE]
    starts <- as.integer(rep(runs$starts, length(cols)) +
                           rep((seq_along(cols) - 1L) * n_time, each = length(runs$starts)))
    # Divisor n_time * ncol: times n_time gives the per-column average sum.
    total <- total + segmented_acvf_cpp(y, starts, L, FALSE, TRUE) * n_time * length(cols)
  }
  total / n_series
}

# Yule-Walker AR fits: one pooled fit, or one per column of `series`.
fit_ar <- function(series, spec, runs, pool, basis, basis_for, progress) {
  p_grid <- unique(spec$grid[, "p"])
  L <- correction_lag(max(p_grid), runs)
  M <- acvf_bias_matrix(basis, runs, L)
  one <- function(gamma, n_eff, keep_ic = FALSE) {
    fits <- lapply(p_grid, function(p) yw_from_acvf_cpp(gamma, p))
    s2 <- vapply(fits, function(f) f$sigma2, numeric(1))
    ic <- n_eff * log(s2) + ic_penalty(spec, n_eff) * p_grid
    best <- pick_order(ic)
    list(phi = as.numeric(fits[[best]]$phi), theta = numeric(), sigma2 = s2[best], ok = TRUE,
         ic = if (keep_ic) data.frame(p = p_grid, q = 0L, sigma2 = s2, ic = ic))
  }
  if (pool == "global") {
    gamma <- unbias_acvf(M, pooled_sums(series, runs, L), runs$n_time)
    return(list(one(gamma, nrow(series) * ncol(series), keep_ic = TRUE)))
  }
  n_models <- ncol(series)
  S <- matrix(0, L + 1L, n_models)
  for (k in seq_len(n_models)) S[, k] <- column_sums(series[, k], runs, L)
  # A parcel's own projection (after an iteration) changes M per model.
  G <- if (is.null(basis_for)) unbias_acvf(M, S, runs$n_time) else {
    vapply(seq_len(n_models), function(k) unbias_acvf(acvf_bias_matrix(basis_for(k), runs, L), S[, k], runs$n_time),
           numeric(L + 1L))
  }
  loop_models(n_models, progress, "Fitting AR models", function(k) one(G[, k], nrow(series)))
}

# Runs over models with an optional cli progress bar.
loop_models <- function(n, progress, label, fun) {
  out <- vector("list", n)
  if (progress && n > 1L) {
    bar <- cli::cli_progress_bar(label, total = n, clear = TRUE, .envir = environment())
    for (k in seq_len(n)) {
      out[[k]] <- fun(k)
      if (k %% 16L == 0L || k == n) cli::cli_progress_update(set = k, id = bar, .envir = environment())
    }
    cli::cli_progress_done(id = bar, .envir = environment())
  } else {
    for (k in seq_len(n)) out[[k]] <- fun(k)
  }
  out
}

# Hannan-Rissanen fits, run by run, averaged.
fit_arma <- function(series, spec, runs, pool, progress) {
  grid <- spec$grid
  segs <- lapply(seq_len(nrow(grid)), function(g) arma_segments(runs, grid[g, 1L], grid[g, 2L]))
  fit_series <- function(y, g) {
    hr_runs(y, segs[[g]], grid[g, 1L], grid[g, 2L], spec$p_big, spec$iter)
  }
  select <- function(cands, n_eff, keep_ic = FALSE) {
    if (length(cands) == 1L && !keep_ic) return(cands[[1L]])
    s2 <- vapply(cands, function(f) f$sigma2, numeric(1))
    ic <- n_eff * log(s2) + ic_penalty(spec, n_eff) * rowSums(grid)
    ok <- vapply(cands, function(f) f$ok, logical(1))
    ic[!ok] <- NA
    best <- if (any(ok)) pick_order(ic) else 1L
    fit <- cands[[best]]
    if (keep_ic) fit$ic <- data.frame(p = grid[, 1L], q = grid[, 2L], sigma2 = s2, ic = ic)
    fit
  }
  if (pool == "global") {
    n_cols <- ncol(series)
    # One fit per column and order, averaged over columns.
    per_col <- loop_models(n_cols, progress, "Fitting ARMA models", function(j) {
      lapply(seq_len(nrow(grid)), function(g) fit_series(series[, j], g))
    })
    cands <- lapply(seq_len(nrow(grid)), function(g) {
      combine_fits(lapply(per_col, `[[`, g), rep(1, n_cols))
    })
    n_eff <- vapply(seq_len(nrow(grid)), function(g) sum(segs[[g]]$lengths), numeric(1)) * n_cols
    return(list(select(cands, n_eff, keep_ic = TRUE)))
  }
  loop_models(ncol(series), progress, "Fitting ARMA models", function(k) {
    cands <- lapply(seq_len(nrow(grid)), function(g) fit_series(series[, k], g))
    n_eff <- vapply(seq_len(nrow(grid)), function(g) sum(segs[[g]]$lengths), numeric(1))
    select(cands, n_eff)
  })
}

# The runs long enough for an ARMA(p, q) fit, as row index vectors.
arma_segments <- function(runs, p, q) {
  need <- max(10L, p + q + max(p, q) + 1L)
  use <- which(runs$lengths >= need)
  list(rows = lapply(use, function(k) runs$starts[k] + seq_len(runs$lengths[k])),
       lengths = runs$lengths[use])
}

# Fits each segment separately (the lagged regression never crosses a run
# boundary) and averages the fits, weighted by segment length.
hr_runs <- function(y, segs, p, q, p_big, iter) {
  fits <- lapply(segs$rows, function(rows) hr_arma_fit_cpp(y[rows], p, q, p_big, iter))
  combine_fits(fits, segs$lengths)
}

combine_fits <- function(fits, w) {
  ok <- length(fits) > 0L && all(vapply(fits, function(f) isTRUE(f$ok), logical(1)))
  p <- length(fits[[1L]]$phi)
  q <- length(fits[[1L]]$theta)
  if (!ok) return(list(phi = numeric(p), theta = numeric(q), sigma2 = NA_real_, ok = FALSE))
  w <- w / sum(w)
  avg <- function(name) {
    if (length(fits) == 1L) return(as.numeric(fits[[1L]][[name]]))
    colSums(w * do.call(rbind, lapply(fits, function(f) as.numeric(f[[name]]))))
  }
  list(phi = stabilise(avg("phi"), -1), theta = stabilise(avg("theta"), 1),
       sigma2 = avg("sigma2"), ok = TRUE)
}

# Makes the polynomial 1 + sign * (c1 z + c2 z^2 + ...) have every root outside
# the unit circle by reflecting the roots on or inside it (a little beyond the
# circle). An average of stationary fits need not be stationary.
stabilise <- function(coefs, sign) {
  k <- length(coefs)
  if (k == 0L || all(coefs == 0)) return(coefs)
  if (k == 1L && abs(coefs) < 1) return(coefs)
  deg <- max(which(coefs != 0))
  roots <- polyroot(c(1, sign * coefs[seq_len(deg)]))
  inside <- Mod(roots) <= 1
  if (!any(inside)) return(coefs)
  roots[inside] <- 1.0001 / Conj(roots[inside])
  poly <- 1 + 0i
  for (r in roots) poly <- c(poly, 0) - c(0, poly) / r
  out <- numeric(k)
  out[seq_len(deg)] <- sign * Re(poly[-1L])
  out
}

new_noise <- function(fits, spec, pool, labels, groups, runs, n_time, n_series, bias_corrected) {
  n <- length(fits)
  p <- vapply(fits, function(f) length(f$phi), integer(1))
  q <- vapply(fits, function(f) length(f$theta), integer(1))
  pad <- function(name, width, prefix) {
    m <- matrix(0, n, width, dimnames = list(labels, if (width) paste0(prefix, seq_len(width))))
    for (k in seq_len(n)) if (length(fits[[k]][[name]])) m[k, seq_along(fits[[k]][[name]])] <- fits[[k]][[name]]
    m
  }
  structure(list(
    method = spec$method, pool = pool, criterion = spec$criterion, max_order = spec$max_order,
    p = stats::setNames(p, labels), q = stats::setNames(q, labels),
    phi = pad("phi", max(0L, p), "ar"), theta = pad("theta", max(0L, q), "ma"),
    sigma2 = stats::setNames(vapply(fits, function(f) f$sigma2, numeric(1)), labels),
    ok = stats::setNames(vapply(fits, function(f) f$ok, logical(1)), labels),
    labels = labels, groups = groups,
    ic = if (n == 1L && spec$criterion != "fixed") fits[[1L]]$ic else NULL,
    runs = runs[c("starts", "lengths")], n_time = n_time, n_series = n_series,
    bias_corrected = bias_corrected
  ), class = "vodnel_noise")
}

# Coefficients of model k, trimmed to its order.
model_coefs <- function(noise, k) {
  list(phi = noise$phi[k, seq_len(noise$p[k])], theta = noise$theta[k, seq_len(noise$q[k])])
}
