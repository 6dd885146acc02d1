# The methods every R model has, series by series: nobs, df.residual,
# sigma, deviance, weights, residuals, fitted, logLik, AIC, BIC, confint,
# predict, model.matrix, formula, terms, update and anova.
#
# Per-series results are named vectors (one value per series) or matrices
# (one column per series); for a single series selected with `series =`,
# or a fit of one series, what lm() would return. Everything is read from
# the fit's own recorded quantities (coefficients, standard errors, `df`,
# `sigma`, `burn_in`, the noise model), so the methods follow the fit.

#' Standard model methods for prewhitened fits
#'
#' The methods R users expect of a model, for every series of a
#' [prewhiten_lm()] fit, with the conventions of [lm()] and [nlme::gls()].
#'
#' @param object,x A prewhitened fit from [prewhiten_lm()].
#' @param series The series: names (column names of `Y`) or indices. `NULL`
#'   (the default) takes them all.
#' @param type `"response"`: on the scale of the data, `Y - X b` and `X b`;
#'   `"whitened"`: after the series' whitening filter, the residuals and
#'   fitted values of the least-squares refit. Rows the refit left out at the
#'   start of a run are `NA` in whitened values.
#' @param parm Terms (design column names or indices); all by default.
#' @param level Confidence level.
#' @param REML `FALSE` (default): the maximum-likelihood log-likelihood.
#'   `TRUE`: the restricted log-likelihood.
#' @param k Penalty per parameter (2 for AIC).
#' @param newdata New rows of the design: a data frame with the variables of
#'   the fit's formula (and the per-run columns, such as `run1`, by name), or a
#'   matrix or data frame with the design's columns by name (or all of them in
#'   order). Missing: the fit's own design.
#' @param se.fit Also return standard errors of the predictions.
#' @param interval `"none"` or `"confidence"` (intervals for the mean).
#' @param formula. A formula that changes the design, as in [stats::update()]:
#'   `~ . + x` adds a term, `~ . - x` drops one.
#' @param evaluate `FALSE` returns the new call instead of fitting it.
#' @param ... For `update()`, arguments of [prewhiten_lm()] to change; for
#'   `anova()` a second fit; for `AIC()`/`BIC()` further fits; otherwise not
#'   used.
#'
#' @details
#' **Rows used.** For each series, the refit uses all rows except the
#' `burn_in` rows it leaves out at the start of every run; `nobs()` counts
#' the rows used, `df.residual()` is the fit's residual degrees of freedom
#' and `sigma()` its residual standard deviation. `deviance()` is the
#' residual sum of squares of the whitened fit, and `weights()` shows which
#' rows were used (1) and left out (0).
#'
#' **Residuals.** The fit keeps its residuals only with
#' `keep_residuals = TRUE` (they are the size of `Y`); otherwise
#' `residuals()` raises an error of class `"vodnel_error_not_kept"` saying how
#' to keep them. Fitted values need only the design and the coefficients.
#'
#' **Log-likelihood.** `logLik()` is the Gaussian log-likelihood of each
#' series under its fitted noise model, with the coefficients and the
#' innovation variance at their maximum-likelihood values: that of
#' `nlme::gls(..., correlation = corARMA(value = ..., fixed = TRUE),
#' method = "ML")` on the same rows. When the refit leaves out rows at a
#' run's start, it is the likelihood of the rows used given those left out.
#' Its `df` counts the design's coefficients, the innovation variance and
#' the noise model's `p + q` coefficients (the constant by which `AIC()`
#' exceeds that of a `gls` fit whose correlation is held fixed), so noise
#' models and designs can be compared series by series. Compare only fits
#' that use the same rows (see `nobs()`): `AIC()` and `BIC()` of several
#' fits warn otherwise. `REML = TRUE` gives the restricted likelihood of
#' `gls(method = "REML")`.
#'
#' **Confidence intervals** use t quantiles on the fit's degrees of freedom
#' and its standard errors, as `confint.lm()` and `nlme::intervals()` do.
#'
#' **Predictions** are `newdata` times the coefficients of each series; with
#' `se.fit` or `interval = "confidence"`, from the series' coefficient
#' covariance ([vcov.vodnel_lm()]).
#'
#' **update()** refits with changed arguments. With a formula design,
#' `formula.` updates the formula; with a matrix design, the formula is over
#' the design's column names (see `formula()`), and new terms are taken from
#' the environment of `formula.`, so `update(fit, ~ . + x)` adds the
#' variable `x` as a column and `update(fit, ~ . - task)` drops a column.
#'
#' **anova(fit0, fit1)** compares nested designs fitted to the same data: an
#' F test per series of the terms of `fit1` beyond the span of `fit0`'s
#' design, under `fit1`'s noise model and rows. This is the test of
#' comparing the two residual sums of squares with both designs whitened by
#' that noise model; refitting `fit0` with its own noise model would whiten
#' the data differently. The fits must have the same series and runs, and
#' their least-squares fits must agree (the same data).
#'
#' @return
#' * `nobs()`, `df.residual()`, `sigma()`, `deviance()`: one value per
#'   series (named).
#' * `weights()`, `residuals()`, `fitted()`: a matrix with one row per time
#'   point and one column per series; a vector for one series.
#' * `logLik()`: an object of class `"logLik"` with one value per series and
#'   attributes `df` and `nobs`; `AIC()`, `BIC()`: one value per series, or
#'   for several fits a data frame with a column `series` and one column per
#'   fit.
#' * `confint()`: for one series a matrix with one row per term and two
#'   columns (the bounds, as `confint.lm()`); otherwise an array terms x
#'   bounds x series.
#' * `predict()`: a vector for one series, else a matrix (new rows x
#'   series); with `interval = "confidence"` a matrix with columns `fit`,
#'   `lwr`, `upr` (one series) or an array rows x 3 x series; with `se.fit`
#'   a list of `fit` and `se.fit`, `df` and `residual.scale`.
#' * `model.matrix()`: the design. `formula()`, `terms()`: the formula of the
#'   design (for a matrix design, over its column names).
#' * `update()`: a new fit. `anova()`: a data frame with one row per series:
#'   `series`, `df1`, `df2`, `statistic` (F) and `p.value`.
#' @name vodnel_lm-methods
#' @importFrom stats AIC BIC anova confint deviance df.residual fitted formula logLik model.matrix nobs
#'   predict residuals sigma terms update weights
#' @examples
#' set.seed(6)
#' runs <- c(60, 60)
#' task <- rep(rep(c(0, 1), each = 6), length.out = 120)
#' X <- cbind(run_design(run_lengths = runs), task = task)
#' Y <- replicate(3, c(arima.sim(list(ar = 0.5), 60), arima.sim(list(ar = 0.5), 60)))
#' fit <- prewhiten_lm(Y, X, run_lengths = runs, keep_residuals = TRUE)
#' confint(fit, "task")
#' nobs(fit)
#' logLik(fit)
#' AIC(fit)
#' head(residuals(fit, type = "whitened", series = 1))
#' predict(fit, newdata = cbind(run1 = 1, run2 = 0, task = c(0, 1)))
#' trend <- rep(seq_len(60), 2)
#' fit2 <- update(fit, ~ . + trend)
#' anova(fit, fit2)
NULL

#' @rdname vodnel_lm-methods
#' @export
nobs.vodnel_lm <- function(object, ...) {
  stats::setNames(rows_used(object), colnames(object$coefficients))
}

# Rows of the refit per series: all rows less `burn_in` at every run start;
# NA for series without a result.
rows_used <- function(fit) {
  b <- fit$burn_in
  kinds <- unique(b[!is.na(b)])
  n <- vapply(kinds, function(v) sum(pmax(fit$runs$lengths - v, 0L)), numeric(1))
  out <- n[match(b, kinds)]
  out[is.na(fit$df)] <- NA_real_
  as.integer(out)
}

#' @rdname vodnel_lm-methods
#' @export
df.residual.vodnel_lm <- function(object, ...) object$df

#' @rdname vodnel_lm-methods
#' @export
sigma.vodnel_lm <- function(object, ...) object$sigma

#' @rdname vodnel_lm-methods
#' @export
deviance.vodnel_lm <- function(object, ...) whitened_rss(object)

# Residual sum of squares of the whitened refit per series, over the rows
# used (the residual degrees of freedom of the regression itself, which a
# small-sample correction of `df` does not change).
whitened_rss <- function(fit) {
  stats::setNames(unname(fit$sigma)^2 * (rows_used(fit) - nrow(fit$coefficients)),
                  colnames(fit$coefficients))
}

#' @rdname vodnel_lm-methods
#' @export
weights.vodnel_lm <- function(object, series = NULL, ...) {
  cols <- resolve_series(series, colnames(object$coefficients), method_call("weights"))
  runs <- object$runs
  W <- matrix(1, sum(runs$lengths), length(cols), dimnames = list(NULL, colnames(object$coefficients)[cols]))
  burn <- object$burn_in[cols]
  burn[is.na(burn)] <- 0L
  for (b in setdiff(unique(burn), 0L)) W[burn_rows(runs, b), burn == b] <- 0
  one_or_all(W)
}

# A call to name in messages: the generic the user called.
method_call <- function(name) call(name, quote(object))

# One column as a named vector, several as the matrix.
one_or_all <- function(M) {
  if (ncol(M) == 1L) return(M[, 1L])
  M
}

#' @rdname vodnel_lm-methods
#' @export
residuals.vodnel_lm <- function(object, type = c("response", "whitened"), series = NULL, ...) {
  call <- method_call("residuals")
  type <- check_choice(type, c("response", "whitened"), "type", call)
  cols <- resolve_series(series, colnames(object$coefficients), call)
  if (is.null(object$residuals)) {
    cli::cli_abort(c("This fit did not keep its residuals.",
                     i = "Refit with {.code keep_residuals = TRUE}: {.code update(fit, keep_residuals = TRUE)}.",
                     i = "Fitted values need no residuals: {.code fitted(fit)}."),
                   class = c("vodnel_error_not_kept", "vodnel_error"), call = call)
  }
  R <- object$residuals[, cols, drop = FALSE]
  if (type == "whitened") R <- whiten_series_columns(R, object, cols)
  one_or_all(R)
}

#' @rdname vodnel_lm-methods
#' @export
fitted.vodnel_lm <- function(object, type = c("response", "whitened"), series = NULL, ...) {
  call <- method_call("fitted")
  type <- check_choice(type, c("response", "whitened"), "type", call)
  cols <- resolve_series(series, colnames(object$coefficients), call)
  B <- object$coefficients[, cols, drop = FALSE]
  out <- if (type == "response") object$X %*% B else whitened_fitted(object, cols)
  dimnames(out) <- list(NULL, colnames(B))
  one_or_all(out)
}

# The columns `Z` of series `cols` whitened as their refit whitened the data,
# one call per model in use; rows left out are NA.
whiten_series_columns <- function(Z, fit, cols) {
  out <- matrix(NA_real_, nrow(Z), ncol(Z), dimnames = dimnames(Z))
  for (g in series_filters(fit, cols)) {
    out[, g$at] <- whiten_as_refit(Z[, g$at, drop = FALSE], g$coefs, fit$runs, g$burn)
  }
  out
}

# The whitened design of each model in use times the series' coefficients.
whitened_fitted <- function(fit, cols) {
  out <- matrix(NA_real_, sum(fit$runs$lengths), length(cols))
  for (g in series_filters(fit, cols)) {
    Xw <- whiten_as_refit(fit$X, g$coefs, fit$runs, g$burn)
    out[, g$at] <- Xw %*% fit$coefficients[, cols[g$at], drop = FALSE]
  }
  out
}

# The series `cols` grouped by the filter their refit used (model and rows
# left out): positions within `cols`, coefficients and burn-in. Series
# without a result are in no group.
series_filters <- function(fit, cols) {
  noise <- fit$noise
  groups <- noise$groups[cols]
  burn <- fit$burn_in[cols]
  usable <- which(!is.na(fit$df[cols]) & noise$ok[groups] & !is.na(burn))
  key <- paste(groups[usable], burn[usable])
  lapply(split(usable, factor(key, levels = unique(key))), function(at) {
    list(at = at, coefs = model_coefs(noise, groups[at[1L]]), burn = burn[at[1L]])
  })
}

#' @rdname vodnel_lm-methods
#' @export
logLik.vodnel_lm <- function(object, REML = FALSE, ...) {
  REML <- check_flag(REML, "REML", method_call("logLik"))
  n <- rows_used(object)
  k <- nrow(object$coefficients)
  rss <- unname(whitened_rss(object))
  # The whitening filter H has det V^-1 = det(H)^2 over the rows used: its
  # log-determinant enters as for gls().
  val <- -n / 2 * (log(2 * pi) + 1 - log(n) + log(rss)) + whitening_log_det(object)
  if (REML) {
    G <- series_gram(object, diag(k))
    log_det_beta <- k * log(rss / (n - k)) + log_det_columns(G, k)
    val <- val + (k * (log(2 * pi) + 1) + n * log(1 - k / n) + log_det_beta) / 2
  }
  noise <- object$noise
  val <- stats::setNames(val, colnames(object$coefficients))
  structure(val, df = unname(k + 1L + noise$p[noise$groups] + noise$q[noise$groups]), nobs = n,
            class = c(if (length(val) > 1L) "vodnel_logLik", "logLik"))
}

# The log-determinant of the whitening transform over the rows each series'
# refit used. The filter starts every run from zero, which makes it
# lower-triangular with a unit diagonal, except where the model starts a run
# exactly: the first rows of the run are then scaled by s_t (see
# run_start_rows()), and the rows after keep their unit diagonal; computed
# for all models in one native call. This must
# follow the start-up of the filter (whiten_as_refit()) whenever that changes.
whitening_log_det <- function(fit) {
  noise <- fit$noise
  g <- noise$groups
  out <- numeric(length(g))
  models <- which(noise$ok & noise$p + noise$q > 0L)
  if (!length(models)) return(out)
  start <- run_start_columns(t(noise$phi)[, models, drop = FALSE], t(noise$theta)[, models, drop = FALSE],
                             noise$p[models], noise$q[models], fit$runs$lengths)
  cols <- which(fit$burn_in == 0L & g %in% models)
  out[cols] <- start$log_det[match(g[cols], models)]
  out
}

#' @export
print.vodnel_logLik <- function(x, digits = getOption("digits"), ...) {
  n <- length(x)
  cat(sprintf("'log Lik.' of %d series (df = %s):\n", n, paste(unique(range(attr(x, "df"))), collapse = "-")))
  print(utils::head(stats::setNames(as.numeric(x), names(x)), 10L), digits = digits)
  if (n > 10L) cat(sprintf("... and %d more series\n", n - 10L))
  invisible(x)
}

#' @rdname vodnel_lm-methods
#' @export
AIC.vodnel_lm <- function(object, ..., k = 2) {
  fits <- list(object, ...)
  labels <- vapply(as.list(match.call(expand.dots = FALSE)$...), deparse1, character(1))
  information_criteria(fits, c(deparse1(substitute(object)), labels), function(ll) k, "AIC")
}

#' @rdname vodnel_lm-methods
#' @export
BIC.vodnel_lm <- function(object, ...) {
  fits <- list(object, ...)
  labels <- vapply(as.list(match.call(expand.dots = FALSE)$...), deparse1, character(1))
  information_criteria(fits, c(deparse1(substitute(object)), labels), function(ll) log(attr(ll, "nobs")),
                       "BIC")
}

# -2 logLik + penalty * df per series, for one fit or a table of several.
information_criteria <- function(fits, labels, penalty, name) {
  call <- method_call(name)
  ok <- vapply(fits, inherits, logical(1), "vodnel_lm")
  if (!all(ok)) {
    bad <- which(!ok)
    abort_arg("Every fit must come from {.fn prewhiten_lm}; {cli::qty(length(bad))}argument{?s} {bad} {?does/do} not.", call)
  }
  value <- function(fit) {
    ll <- stats::logLik(fit)
    stats::setNames(-2 * as.numeric(ll) + penalty(ll) * attr(ll, "df"), names(ll))
  }
  if (length(fits) == 1L) return(value(fits[[1L]]))
  series <- colnames(fits[[1L]]$coefficients)
  same <- vapply(fits, function(f) identical(colnames(f$coefficients), series), logical(1))
  if (!all(same)) abort_arg("The fits must have the same series.", call)
  used <- do.call(cbind, lapply(fits, rows_used))  # series x fits
  if (any(apply(used, 1L, function(u) length(unique(u)) > 1L), na.rm = TRUE)) {
    warn_vodnel(c("The fits do not use the same rows for every series; their criteria are not comparable there.",
                  i = "Compare {.code nobs()} of the fits: the whitening start-up leaves out rows by model."),
                "vodnel_warning_rows")
  }
  out <- data.frame(series = series, stringsAsFactors = FALSE)
  for (i in seq_along(fits)) out[[labels[i]]] <- unname(value(fits[[i]]))
  out
}

#' @rdname vodnel_lm-methods
#' @export
confint.vodnel_lm <- function(object, parm, level = 0.95, series = NULL, ...) {
  call <- method_call("confint")
  level <- check_probability(level, "level", call)
  terms <- rownames(object$coefficients)
  rows <- if (missing(parm)) seq_along(terms) else resolve_terms(parm, terms, call)
  cols <- resolve_series(series, colnames(object$coefficients), call)
  B <- object$coefficients[rows, cols, drop = FALSE]
  half <- interval_half_width(object$std_errors[rows, cols, drop = FALSE],
                              coefficient_df(object)[rows, cols, drop = FALSE], level)
  bounds <- format_level(level)
  out <- array(c(B - half, B + half), c(length(rows), length(cols), 2L),
               dimnames = list(terms[rows], colnames(B), bounds))
  out <- aperm(out, c(1L, 3L, 2L))
  if (length(cols) == 1L) return(matrix(out[, , 1L], length(rows), 2L, dimnames = list(terms[rows], bounds)))
  out
}

# t quantile times standard error, each column (series) on its own df.
interval_half_width <- function(se, df, level) {
  q <- stats::qt(1 - (1 - level) / 2, df)
  if (is.matrix(df)) se * q else se * rep(q, each = nrow(se))
}

# The degrees of freedom of every coefficient's t test (terms x series): the
# small-sample ones of the fit, or its residual degrees of freedom.
coefficient_df <- function(fit) {
  if (!is.null(fit$t_df)) return(fit$t_df)
  B <- fit$coefficients
  matrix(rep(as.double(fit$df), each = nrow(B)), nrow(B), ncol(B), dimnames = dimnames(B))
}

# "2.5 %", "97.5 %", as confint.lm() labels its bounds.
format_level <- function(level) {
  a <- (1 - level) / 2
  paste(format(100 * c(a, 1 - a), trim = TRUE, scientific = FALSE, digits = 3), "%")
}

# Terms given by name or index, as indices.
resolve_terms <- function(parm, terms, call) {
  if (is.character(parm) && length(parm) && !anyNA(parm)) {
    idx <- match(parm, terms)
    if (anyNA(idx)) {
      unknown <- parm[is.na(idx)]
      abort_arg(c("{.arg parm} names unknown term{?s} {.val {unknown}}.", i = "The terms are {.val {terms}}."),
                call)
    }
    return(idx)
  }
  ok <- is.numeric(parm) && !is.factor(parm) && length(parm) && !anyNA(parm) && all(parm == trunc(parm)) &&
    all(parm >= 1 & parm <= length(terms))
  if (!ok) {
    abort_arg(paste0("{.arg parm} must be term names or indices between 1 and ", length(terms), ", not ",
                     show_value(parm), "."), call)
  }
  as.integer(parm)
}

#' @rdname vodnel_lm-methods
#' @export
predict.vodnel_lm <- function(object, newdata, series = NULL, se.fit = FALSE,
                              interval = c("none", "confidence"), level = 0.95, ...) {
  call <- method_call("predict")
  interval <- check_choice(interval, c("none", "confidence"), "interval", call)
  se.fit <- check_flag(se.fit, "se.fit", call)
  level <- check_probability(level, "level", call)
  cols <- resolve_series(series, colnames(object$coefficients), call)
  X0 <- if (missing(newdata) || is.null(newdata)) object$X else new_design(object, newdata, call)
  B <- object$coefficients[, cols, drop = FALSE]
  fit <- X0 %*% B
  dimnames(fit) <- list(rownames(X0), colnames(B))
  if (!se.fit && interval == "none") return(one_or_all(fit))
  # Each prediction x0'b is a contrast: its corrected variance and the
  # degrees of freedom of its t interval.
  tests <- series_tests(object, unname(X0), joint = FALSE, cols)
  sigma2 <- rep(unname(object$sigma[cols])^2, each = nrow(X0))
  se <- sqrt(tests$var * sigma2)
  df_pred <- t_test_df(rep(object$df[cols], each = nrow(X0)), tests$g2 / tests$var^2)
  dim(se) <- dim(df_pred) <- dim(fit)
  dimnames(se) <- dimnames(df_pred) <- dimnames(fit)
  if (interval == "confidence") {
    half <- se * stats::qt(1 - (1 - level) / 2, df_pred)
    out <- array(c(fit, fit - half, fit + half), c(dim(fit), 3L),
                 dimnames = list(rownames(X0), colnames(B), c("fit", "lwr", "upr")))
    out <- aperm(out, c(1L, 3L, 2L))
    if (length(cols) == 1L) out <- matrix(out, nrow(X0), 3L, dimnames = dimnames(out)[1:2])
    if (!se.fit) return(out)
    fit <- out
  } else {
    fit <- one_or_all(fit)
  }
  list(fit = fit, se.fit = one_or_all(se), df = one_or_all(df_pred), residual.scale = object$sigma[cols])
}

# The design's columns for new rows: the formula's terms evaluated on
# `newdata`, and every other design column (per-run intercepts and drift
# terms, or all columns of a matrix design) taken from `newdata` by name.
new_design <- function(fit, newdata, call) {
  terms <- colnames(fit$X)
  k <- length(terms)
  if (is.matrix(newdata) && is.numeric(newdata) && is.null(colnames(newdata)) && ncol(newdata) == k) {
    colnames(newdata) <- terms
  }
  if (is.matrix(newdata) && is.numeric(newdata)) newdata <- as.data.frame(newdata, optional = TRUE)
  if (!is.data.frame(newdata)) {
    abort_arg(paste0("{.arg newdata} must be a data frame or a numeric matrix, not ", describe(newdata), "."),
              call)
  }
  out <- matrix(NA_real_, nrow(newdata), k, dimnames = list(rownames(newdata), terms))
  if (!is.null(fit$terms)) {
    tt <- stats::delete.response(fit$terms)
    mf <- tryCatch(
      stats::model.frame(tt, newdata, na.action = stats::na.pass, xlev = fit$xlevels),
      error = function(e) abort_arg("The terms of the fit's formula could not be evaluated with {.arg newdata}.",
                                    call, parent = e)
    )
    M <- term_columns(tt, mf, intercept = !"(Intercept)" %in% terms, contrasts = fit$contrasts)
    shared <- intersect(colnames(M), terms)
    out[, shared] <- M[, shared]
  }
  rest <- terms[colSums(!is.na(out)) == 0L | !nrow(out)]
  absent <- setdiff(rest, names(newdata))
  if (length(absent)) {
    abort_arg(c("{.arg newdata} lacks design column{?s} {.val {absent}}.",
                i = "Give per-run columns by name: 1 on the rows of that run, 0 elsewhere (and drift terms as the design had them)."),
              call)
  }
  for (v in rest) out[, v] <- as.double(newdata[[v]])
  check_finite(out, "newdata", call)
  out
}

#' @rdname vodnel_lm-methods
#' @export
model.matrix.vodnel_lm <- function(object, ...) object$X

#' @rdname vodnel_lm-methods
#' @export
formula.vodnel_lm <- function(x, ...) {
  if (!is.null(x$formula)) return(x$formula)
  stats::reformulate(backquote_names(colnames(x$X)), intercept = FALSE, env = parent.frame())
}

backquote_names <- function(x) ifelse(make.names(x) == x, x, paste0("`", x, "`"))

#' @rdname vodnel_lm-methods
#' @export
terms.vodnel_lm <- function(x, ...) {
  if (!is.null(x$terms)) return(x$terms)
  stats::terms(formula.vodnel_lm(x))
}

#' @rdname vodnel_lm-methods
#' @export
update.vodnel_lm <- function(object, formula., ..., evaluate = TRUE) {
  call <- object$call
  if (is.null(call)) abort_arg("{.arg object} has no call to update.", method_call("update"))
  if (!missing(formula.)) call$X <- updated_design(object, formula.)
  extras <- match.call(expand.dots = FALSE)$...
  for (a in names(extras)) call[[a]] <- extras[[a]]
  if (evaluate) eval(call, parent.frame()) else call
}

# The design argument of an updated fit: the updated formula of a formula
# design; for a matrix design, the new design matrix, built from the fit's
# columns and the variables of `formula.`'s environment.
updated_design <- function(fit, formula.) {
  if (!is.null(fit$formula)) return(stats::update(fit$formula, formula.))
  f <- stats::update(formula.vodnel_lm(fit), formula.)
  environment(f) <- environment(formula.)
  mf <- stats::model.frame(f, as.data.frame(fit$X, optional = TRUE), na.action = stats::na.pass)
  M <- stats::model.matrix(attr(mf, "terms"), mf)
  attr(M, "assign") <- NULL
  M
}

#' @rdname vodnel_lm-methods
#' @export
anova.vodnel_lm <- function(object, ...) {
  call <- method_call("anova")
  fits <- list(object, ...)
  if (length(fits) != 2L || !all(vapply(fits, inherits, logical(1), "vodnel_lm"))) {
    abort_arg(c("{.fn anova} compares two nested fits from {.fn prewhiten_lm}: {.code anova(fit0, fit1)}.",
                i = "For tests within one fit use {.fn contrast}."), call)
  }
  k <- vapply(fits, function(f) ncol(f$X), integer(1))
  small <- fits[[which.min(k)]]
  big <- fits[[which.max(k)]]
  check_same_data(small, big, call)
  C <- nested_contrasts(small$X, big$X, call, fit_run_intercepts(big))
  ct <- contrast.vodnel_lm(big, C)
  stat <- if (ct$test == "t") ct$t_value[1L, ]^2 else ct$f_value[1L, ]
  df2 <- if (ct$test == "t") ct$df else ct$df2
  data.frame(series = ct$series, df1 = nrow(C), df2 = unname(df2), statistic = unname(stat),
             p.value = unname(ct$p_value[1L, ]), stringsAsFactors = FALSE)
}

# Contrasts of the larger design's coefficients that vanish exactly when its
# mean lies in the span of the smaller design: the complement of T in
# X0 = X1 T. `a1`: X1's absorbed run intercepts, if any.
nested_contrasts <- function(X0, X1, call, a1 = NULL) {
  T <- design_coef(X1, X0, a1, call)
  off <- X0 - design_fitted(X1, T, a1)
  if (ncol(X0) >= ncol(X1) || anyNA(T) || sqrt(sum(off^2)) > 1e-8 * max(1, sqrt(sum(X0^2)))) {
    abort_arg("The designs must be nested: the smaller fit's columns must lie in the span of the larger's.", call)
  }
  Q <- qr.Q(qr(T), complete = TRUE)
  C <- t(Q[, -seq_len(ncol(X0)), drop = FALSE])
  dimnames(C) <- list(NULL, colnames(X1))
  C
}

# Two fits of the same data: the same series and runs, and least-squares
# coefficients of the smaller design that are the projection of the larger
# fit's (X0'y = X0'X1 b1 when X0 lies in the span of X1).
check_same_data <- function(f0, f1, call) {
  same <- identical(colnames(f0$coefficients), colnames(f1$coefficients)) &&
    identical(as.integer(f0$runs$lengths), as.integer(f1$runs$lengths))
  if (same) {
    fitted1 <- design_fitted(f1$X, f1$ols$coefficients, fit_run_intercepts(f1))
    b0 <- design_coef(f0$X, fitted1, fit_run_intercepts(f0), call)
    scale <- abs(f0$ols$coefficients) + f0$ols$std_errors
    gap <- abs(b0 - f0$ols$coefficients) / scale
    same <- all(gap <= 1e-6 | !is.finite(gap))
  }
  if (!same) {
    abort_arg("The fits must be fitted to the same data (series, runs and values of {.arg Y}).", call)
  }
}
