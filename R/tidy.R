# Tidy tables of fits, contrasts and noise models (the `generics` verbs
# tidy() and glance(), re-exported so that they work after library(vodnel)
# alone), and the covariance matrices of the prewhitened coefficients.
#
# Every table lists series by series ("series-major"): all rows of the first
# series, then all rows of the second, and so on. That is the storage order
# of the k x N result matrices, so a column of the table refills its matrix
# with matrix(column, k, N) and nothing is reordered on either way.

#' @importFrom generics tidy
#' @export
generics::tidy

#' @importFrom generics glance
#' @export
generics::glance

#' @importFrom generics augment
#' @export
generics::augment

#' Tidy tables of a prewhitened fit
#'
#' `tidy()` lists the coefficients of every series of a [prewhiten_lm()] fit
#' with their standard errors, t statistics, p values and degrees of freedom;
#' `glance()` gives one row per series with its noise model, residual scale,
#' rows left out and whiteness tests; `tidy()` of a noise model lists its
#' coefficients.
#'
#' @param x A prewhitened fit ([prewhiten_lm()]) or, for `tidy.vodnel_noise()`,
#'   a noise model ([fit_noise()], or the `noise` element of a fit).
#' @param conf.int Add the confidence interval of every coefficient
#'   (`conf.low`, `conf.high`: t quantiles on the series' degrees of freedom,
#'   as [confint.vodnel_lm()]).
#' @param conf.level Confidence level of the intervals.
#' @param row.names,optional Ignored; present for compatibility with
#'   [as.data.frame()].
#' @param ... Not used.
#'
#' @details
#' Rows come series by series: for each series (in the order of the columns
#' of `Y`) one row per design column (in the order of the columns of `X`).
#' This is the storage order of the fit's result matrices, so
#' `matrix(tab$estimate, ncol(fit$X))` gives back `fit$coefficients` exactly
#' (without dimnames), and likewise for the other columns.
#'
#' @return
#' * `tidy(fit)`, `as.data.frame(fit)`: a data frame with one row per series
#'   and term: `series` and `term` (character), `estimate`, `std.error`,
#'   `statistic` (t), `p.value` (two-sided) and `df` (residual degrees of
#'   freedom of the series), and with `conf.int = TRUE` `conf.low` and
#'   `conf.high`. Series without results have `NA` statistics.
#' * `glance(fit)`: a data frame with one row per series: `series`, `sigma`
#'   (residual standard deviation of the whitened fit), `df`, `burn_in` (rows
#'   left out at the start of every run), `noise_p` and `noise_q` (orders of
#'   the series' noise model), its coefficients `ar1`, ..., `ma1`, ... (one
#'   column per coefficient of the largest model of the fit, `NA` beyond the
#'   series' own orders and for failed models), `edf` (noise coefficients
#'   fitted to the series itself), the Ljung-Box statistics and p values of
#'   the residuals before (OLS) and after whitening (`lb_before`,
#'   `lb_p_before`, `lb_after`, `lb_p_after`) and `constant`.
#' * `tidy(noise)`: a data frame with one row per model and coefficient:
#'   `model` (the model's label: `"all columns"`, a parcel or a series),
#'   `term` (`"ar1"`, ..., `"ma1"`, ...) and `estimate`. Only the
#'   coefficients within each model's orders are listed, so a white-noise
#'   model has no rows; the coefficients of a failed model are `NA`.
#' @seealso [prewhiten_lm()], [contrast()], [vcov.vodnel_lm()]
#' @name tidy.vodnel_lm
#' @examples
#' set.seed(2)
#' runs <- c(50, 50)
#' X <- cbind(run_design(run_lengths = runs), task = rep(c(0, 1), each = 5, length.out = 100))
#' Y <- replicate(6, c(arima.sim(list(ar = 0.5), 50), arima.sim(list(ar = 0.5), 50)))
#' fit <- prewhiten_lm(Y, X, run_lengths = runs, pool = "column", order = 1)
#' tab <- tidy(fit)
#' head(tab)
#' identical(matrix(tab$estimate, ncol(X)), unname(fit$coefficients))
#' glance(fit)
#' tidy(fit$noise)
NULL

#' @rdname tidy.vodnel_lm
#' @export
tidy.vodnel_lm <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  call <- method_call("tidy")
  conf.int <- check_flag(conf.int, "conf.int", call)
  conf.level <- check_probability(conf.level, "conf.level", call)
  B <- x$coefficients
  se <- x$std_errors
  tv <- if (is.null(x$t_values)) B / se else x$t_values
  k <- nrow(B)
  N <- ncol(B)
  tdf <- coefficient_df(x)
  pv <- if (is.null(x$p_values)) two_sided_p(tv, tdf) else x$p_values
  out <- data.frame(series = rep(colnames(B), each = k), term = rep(rownames(B), times = N),
                    estimate = as.vector(B), std.error = as.vector(se), statistic = as.vector(tv),
                    p.value = as.vector(pv), df = as.vector(tdf), stringsAsFactors = FALSE)
  if (conf.int) out <- add_conf_int(out, as.vector(interval_half_width(se, tdf, conf.level)))
  out
}

add_conf_int <- function(tab, half) {
  tab$conf.low <- tab$estimate - half
  tab$conf.high <- tab$estimate + half
  tab
}

#' @rdname tidy.vodnel_lm
#' @export
as.data.frame.vodnel_lm <- function(x, row.names = NULL, optional = FALSE, ...) tidy.vodnel_lm(x)

#' @rdname tidy.vodnel_lm
#' @export
glance.vodnel_lm <- function(x, ...) {
  noise <- x$noise
  g <- noise$groups
  series <- colnames(x$coefficients)
  lb <- x$diagnostics$ljung_box
  out <- data.frame(series = series, sigma = unname(x$sigma), df = unname(x$df),
                    burn_in = unname(x$burn_in), noise_p = unname(noise$p[g]),
                    noise_q = unname(noise$q[g]), stringsAsFactors = FALSE)
  coefs <- cbind(noise_coef_table(noise$phi, noise$p, noise$ok), noise_coef_table(noise$theta, noise$q, noise$ok))
  out <- cbind(out, as.data.frame(coefs[g, , drop = FALSE], row.names = NULL))
  out$edf <- unname(noise$edf[g])
  out$lb_before <- lb$before
  out$lb_p_before <- lb$p_before
  out$lb_after <- lb$after
  out$lb_p_after <- lb$p_after
  out$constant <- unname(x$constant)
  rownames(out) <- NULL
  out
}

# One row per model: its coefficients, NA beyond its order and for failed
# models (the stored matrices are zero-padded to the largest order).
noise_coef_table <- function(coefs, order, ok) {
  width <- ncol(coefs)
  out <- matrix(unname(coefs), nrow(coefs), width, dimnames = list(NULL, colnames(coefs)))
  out[col(out) > order | !ok] <- NA_real_
  out
}

#' @rdname tidy.vodnel_lm
#' @export
tidy.vodnel_noise <- function(x, ...) {
  coefs <- cbind(noise_coef_table(x$phi, x$p, x$ok), noise_coef_table(x$theta, x$q, x$ok))
  inside <- cbind(col(x$phi) <= x$p, col(x$theta) <= x$q)  # (i, j) against the orders of model i
  # Transposed, a model's coefficients are adjacent: model by model.
  keep <- t(inside)
  data.frame(model = rep(x$labels, each = ncol(coefs))[keep],
             term = rep(as.character(colnames(coefs)), times = nrow(coefs))[keep],
             estimate = t(coefs)[keep], stringsAsFactors = FALSE)
}

#' @rdname contrast
#' @param x A contrast result.
#' @param conf.int,conf.level For a t test: add the confidence interval of
#'   each estimate (`conf.low`, `conf.high`) at this level.
#' @export
tidy.vodnel_contrast <- function(x, conf.int = FALSE, conf.level = 0.95, ...) {
  call <- method_call("tidy")
  conf.int <- check_flag(conf.int, "conf.int", call)
  conf.level <- check_probability(conf.level, "conf.level", call)
  est <- x$estimate
  N <- ncol(est)
  if (x$test == "F") {
    # One F per series: one row per series, the contrasts named together.
    return(data.frame(series = x$series, contrast = paste(rownames(est), collapse = ", "),
                      statistic = unname(x$f_value[1L, ]), p.value = unname(x$p_value[1L, ]),
                      df1 = rep(as.integer(x$df1), N), df2 = unname(x$df2), stringsAsFactors = FALSE))
  }
  out <- data.frame(series = x$series, contrast = rep(rownames(est), N), estimate = as.vector(est),
                    std.error = as.vector(x$std_error), statistic = as.vector(x$t_value),
                    p.value = as.vector(x$p_value), df = unname(x$df), stringsAsFactors = FALSE)
  if (conf.int) out <- add_conf_int(out, as.vector(interval_half_width(x$std_error, x$df, conf.level)))
  out
}

#' Per-time-point results of a prewhitened fit
#'
#' `augment()` lists, series by series, every time point with its fitted
#' value and, when the fit kept its residuals (`keep_residuals = TRUE`), its
#' residual and whitened residual; with `newdata`, the predictions for new
#' rows.
#'
#' @param x A prewhitened fit ([prewhiten_lm()]).
#' @param data Optional data frame with one row per time point (for example
#'   the `data` of a formula design), whose columns are added to every
#'   series' rows.
#' @param newdata New rows of the design, as for [predict()][vodnel_lm-methods].
#' @param series The series (names or indices); all by default. The table
#'   has one row per time point and series, so choose a few for wide data.
#' @param ... Not used.
#' @return A data frame, series by series: the columns of `data` (or
#'   `newdata`), `series`, `.row` (time point), `.run` (run label), `.fitted`,
#'   and with kept residuals `.resid` (`Y - X b`) and `.whitened` (the
#'   whitened residual; `NA` on rows the refit left out), and `.used` (the
#'   row was used by the refit). With `newdata`: its columns, `series` and
#'   `.fitted`.
#' @export
#' @examples
#' set.seed(7)
#' X <- cbind(run_design(run_lengths = 50), x = rnorm(50))
#' Y <- replicate(2, arima.sim(list(ar = 0.4), 50))
#' fit <- prewhiten_lm(Y, X, keep_residuals = TRUE)
#' head(augment(fit, series = "y1"))
augment.vodnel_lm <- function(x, data = NULL, newdata = NULL, series = NULL, ...) {
  call <- method_call("augment")
  cols <- resolve_series(series, colnames(x$coefficients), call)
  names <- colnames(x$coefficients)[cols]
  if (!is.null(newdata)) {
    pred <- as.matrix(predict.vodnel_lm(x, newdata, series = cols))
    if (length(cols) == 1L && ncol(pred) != 1L) pred <- matrix(pred, ncol = 1L)
    base <- if (is.data.frame(newdata)) newdata else as.data.frame(newdata)
    return(cbind(base[rep(seq_len(nrow(base)), length(cols)), , drop = FALSE],
                 series = rep(names, each = nrow(base)), .fitted = as.vector(pred),
                 stringsAsFactors = FALSE, row.names = NULL))
  }
  n <- nrow(x$X)
  if (!is.null(data) && (!is.data.frame(data) || nrow(data) != n)) {
    abort_arg(paste0("{.arg data} must be a data frame with one row per time point (", n, "), not ",
                     describe(data), "."), call)
  }
  runs <- x$runs
  out <- data.frame(series = rep(names, each = n), .row = rep(seq_len(n), length(cols)),
                    .run = rep(rep(runs$labels, runs$lengths), length(cols)),
                    .fitted = as.vector(fitted.vodnel_lm(x, series = cols)), stringsAsFactors = FALSE)
  if (!is.null(x$residuals)) {
    out$.resid <- as.vector(residuals.vodnel_lm(x, series = cols))
    out$.whitened <- as.vector(residuals.vodnel_lm(x, type = "whitened", series = cols))
  }
  out$.used <- as.vector(weights.vodnel_lm(x, series = cols)) == 1
  if (!is.null(data)) out <- cbind(data[rep(seq_len(n), length(cols)), , drop = FALSE], out, row.names = NULL)
  out
}

#' Covariance matrices of the coefficients of a prewhitened fit
#'
#' The plug-in covariance matrix of the coefficients of a series is
#' `sigma^2 (Xw'Xw)^-1`, with `Xw` the design whitened by the series' noise
#' model over the rows the refit kept and `sigma` the series' residual standard
#' deviation: what generalised least squares with that noise model held fixed
#' reports (`nlme::gls()` with a fixed correlation). The noise model was
#' estimated, though, and by default the matrix is corrected for that
#' (Kenward and Roger), as the fit's standard errors and tests are.
#'
#' @param object A prewhitened fit ([prewhiten_lm()]).
#' @param series The series: names (column names of `Y`, or `"y1"`, `"y2"`,
#'   ... when `Y` had none) or indices. `NULL` (the default) takes them all.
#' @param small_sample `TRUE` (default) for the covariance corrected for the
#'   uncertainty of the estimated noise model, whose diagonal gives the fit's
#'   standard errors; `FALSE` for the plug-in covariance.
#' @param ... Not used.
#' @return For one series, a k x k matrix (k design columns) with the design's
#'   column names as row and column names. Otherwise a k x k x n array, one
#'   slice per series, named by term, term and series. Series without results
#'   (constant series, failed noise models) give `NA`.
#' @details The matrices `(Xw'Xw)^-1` are computed once per noise model, so
#'   a model shared by many series costs one computation.
#' @seealso [contrast()], [tidy.vodnel_lm()]
#' @export
#' @examples
#' set.seed(5)
#' X <- cbind(intercept = 1, x = rnorm(80))
#' Y <- replicate(3, arima.sim(list(ar = 0.6), 80))
#' fit <- prewhiten_lm(Y, X, pool = "global")
#' vcov(fit, "y2")
#' sqrt(diag(vcov(fit, 2)))
#' fit$std_errors[, 2]
#' dim(vcov(fit))
vcov.vodnel_lm <- function(object, series = NULL, small_sample = TRUE, ...) {
  call <- sys.call()
  call[[1L]] <- quote(vcov)  # errors point at the user's call, not at the method
  names_all <- colnames(object$coefficients)
  cols <- resolve_series(series, names_all, call)
  k <- nrow(object$coefficients)
  terms <- rownames(object$coefficients)
  small_sample <- check_flag(small_sample, "small_sample", call)
  G <- series_tests(object, diag(k), joint = TRUE, cols, small_sample = small_sample, f_test = FALSE)$gram
  V <- G * rep(unname(object$sigma[cols])^2, each = k * k)
  if (length(cols) == 1L) return(matrix(V, k, k, dimnames = list(terms, terms)))
  array(V, c(k, k, length(cols)), dimnames = list(terms, terms, names_all[cols]))
}

# Series given by name or by index, as indices.
resolve_series <- function(series, names_all, call) {
  N <- length(names_all)
  if (is.null(series)) return(seq_len(N))
  if (is.character(series) && length(series) && !anyNA(series)) {
    cols <- match(series, names_all)
    if (anyNA(cols)) {
      unknown <- series[is.na(cols)]
      abort_arg(c("{.arg series} names unknown series {.val {unknown}}.",
                  i = "The fit has {N} series: {.val {names_all}}."), call)
    }
    return(cols)
  }
  ok <- is.numeric(series) && !is.factor(series) && length(series) && !anyNA(series) &&
    all(series == trunc(series))
  if (!ok) {
    abort_arg(paste0("{.arg series} must be series names or indices, not ", show_value(series), "."), call)
  }
  if (any(series < 1 | series > N)) {
    bad <- series[series < 1 | series > N]
    abort_arg("{.arg series} must be indices between 1 and {N}, not {bad}.", call)
  }
  as.integer(series)
}
