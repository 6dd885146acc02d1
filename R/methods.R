# print, summary, coef and plot methods for noise models and prewhitened fits.

model_name <- function(p, q) ifelse(q > 0L, sprintf("ARMA(%d,%d)", p, q), sprintf("AR(%d)", p))

# "1 column", "2 columns".
count_of <- function(n, what) sprintf("%d %s%s", n, what, if (n == 1L) "" else "s")

pool_phrase <- function(noise) {
  n_models <- length(noise$labels)
  switch(noise$pool,
         global = if (noise$n_series == 1L) "one model for its column" else
           sprintf("one model for all %d columns", noise$n_series),
         parcel = sprintf("one model per parcel (%s, %s)", count_of(n_models, "parcel"),
                          count_of(noise$n_series, "column")),
         column = sprintf("one model per column (%s)", count_of(n_models, "column")),
         local = {
           K <- nrow(noise$neighbourhoods$table)
           sprintf("one model per column (%s), shrunk toward %s", count_of(n_models, "column"),
                   if (K == 1L) "all columns" else sprintf("its parcel (%d parcels)", K))
         })
}

order_phrase <- function(noise) {
  if (noise$criterion == "fixed") return("fixed order")
  top <- if (noise$method == "ar") sprintf("%d", noise$max_order[1L]) else
    sprintf("(%d, %d)", noise$max_order[1L], noise$max_order[2L])
  sprintf("order chosen by %s up to %s", toupper(noise$criterion), top)
}

runs_phrase <- function(lengths) {
  if (length(lengths) == 1L && is.na(lengths)) return("runs given at whitening")
  shown <- paste(utils::head(lengths, 6L), collapse = ", ")
  sprintf("%d run%s (%s%s rows)", length(lengths), if (length(lengths) > 1L) "s" else "",
          shown, if (length(lengths) > 6L) ", ..." else "")
}

#' @export
print.vodnel_noise <- function(x, digits = 3L, ...) {
  n_models <- length(x$labels)
  cat("<vodnel noise model>", if (x$method == "ar") "AR (Yule-Walker)" else "ARMA (Whittle fit)",
      "\n")
  cat("Pooling: ", pool_phrase(x), "\n", sep = "")
  cat("Runs:    ", runs_phrase(x$runs$lengths), "\n", sep = "")
  cat("Order:   ", order_phrase(x), "\n", sep = "")
  if (n_models == 1L) {
    cat("Model:   ", model_name(x$p, x$q), if (!x$ok) " -- FIT FAILED, not usable", "\n", sep = "")
    cf <- stats::coef(x)
    if (length(cf)) print(round(cf, digits))
    cat("Innovation variance: ", format(x$sigma2, digits = digits), "\n", sep = "")
  } else {
    tab <- table(model_name(x$p, x$q)[x$ok])
    if (length(tab)) {
      cat("Models:  ", paste0(names(tab), " x ", tab, collapse = ", "), "\n", sep = "")
    }
    cf <- stats::coef(x)[x$ok, , drop = FALSE]
    if (ncol(cf) && nrow(cf)) {
      qs <- apply(cf, 2L, stats::quantile, c(0.1, 0.5, 0.9), names = FALSE)
      cat("Coefficients (10%, median, 90% over models):\n")
      print(round(matrix(qs, 3L, dimnames = list(c("10%", "median", "90%"), colnames(cf))), digits))
    }
    if (any(x$ok)) {
      cat("Innovation variance: median ", format(stats::median(x$sigma2[x$ok]), digits = digits), "\n", sep = "")
    }
  }
  n_failed <- sum(!x$ok)
  if (n_failed && n_models > 1L) {
    cat(sprintf("FAILED fits: %d of %d (%s); they are never applied.\n", n_failed, n_models,
                label_list(x$labels[!x$ok], escape = FALSE)))
  }
  if (x$pool == "local") {
    edf <- x$edf[x$ok]
    if (length(edf)) {
      cat(sprintf("Shrinkage: median %.2g of %s coefficients per column fitted to the column itself\n",
                  stats::median(edf), format(stats::median((x$p + x$q)[x$ok]))))
    }
  }
  if (any(!x$valid)) cat(sprintf("Left out: %s without variation\n", count_of(sum(!x$valid), "column")))
  cat("Autocovariances corrected for the bias of the residual projection.\n")
  invisible(x)
}

#' @export
summary.vodnel_noise <- function(object, ...) {
  cf <- stats::coef(object)
  if (is.null(dim(cf))) cf <- matrix(cf, 1L, dimnames = list(object$labels, names(cf)))
  models <- data.frame(model = object$labels, order = model_name(object$p, object$q),
                       sigma2 = unname(object$sigma2), ok = unname(object$ok),
                       n_columns = tabulate(object$groups, length(object$labels)),
                       stringsAsFactors = FALSE)
  models <- cbind(models, as.data.frame(cf, row.names = NULL))
  structure(list(noise = object, models = models, ic = object$ic), class = "summary.vodnel_noise")
}

#' @export
print.summary.vodnel_noise <- function(x, digits = 3L, ...) {
  print(x$noise, digits = digits)
  cat("\nModels:\n")
  shown <- utils::head(x$models, 20L)
  print(format(shown, digits = digits), row.names = FALSE)
  if (nrow(x$models) > 20L) cat(sprintf("... and %d more models\n", nrow(x$models) - 20L))
  if (!is.null(x$ic)) {
    cat(sprintf("\nCriterion by order (%s):\n", toupper(x$noise$criterion)))
    ic <- x$ic
    ic$chosen <- ifelse(ic$p == x$noise$p & ic$q == x$noise$q, "<-", "")
    print(format(ic, digits = digits), row.names = FALSE)
  }
  invisible(x)
}

#' @export
coef.vodnel_noise <- function(object, ...) {
  cf <- cbind(object$phi, object$theta)
  if (nrow(cf) == 1L) {
    keep <- c(seq_len(object$p), ncol(object$phi) + seq_len(object$q))
    return(stats::setNames(cf[1L, keep], colnames(cf)[keep]))
  }
  cf
}

#' @export
coef.vodnel_lm <- function(object, ...) object$coefficients

diag_summary <- function(x) {
  d <- x$diagnostics
  rate <- function(p) mean(p < 0.05, na.rm = TRUE)
  list(lag1_before = mean(d$acf_before[1L, ], na.rm = TRUE),
       lag1_after = mean(d$acf_after[1L, ], na.rm = TRUE),
       lb_before = rate(d$ljung_box$p_before), lb_after = rate(d$ljung_box$p_after),
       lags = length(d$lags))
}

#' @export
print.vodnel_lm <- function(x, digits = 3L, ...) {
  nz <- x$noise
  cat("<vodnel prewhitened regression>\n")
  cat(sprintf("%d series, %s, %s\n", ncol(x$coefficients), count_of(nrow(x$coefficients), "regressor"),
              runs_phrase(x$runs$lengths)))
  one <- length(nz$labels) == 1L
  orders <- unique(model_name(nz$p, nz$q)[nz$ok])
  cat("Noise:   ", if (one) model_name(nz$p, nz$q) else if (length(orders) == 1L) paste(orders, "models") else
    paste(toupper(nz$method), "models"), ", ",
      pool_phrase(nz), ", ",
      order_phrase(nz), "\n", sep = "")
  b <- unique(stats::na.omit(x$burn_in))
  df <- unique(stats::na.omit(x$df))
  cat(sprintf("Refit:   %s row%s per run left out; residual df %s\n",
              paste(unique(range(b)), collapse = "-"), if (identical(b, 1L)) "" else "s",
              paste(unique(range(df)), collapse = "-")))
  if (any(!nz$ok)) cat(sprintf("FAILED noise fits: %d models; their series are NA.\n", sum(!nz$ok)))
  s <- diag_summary(x)
  cat(sprintf("Lag-1 residual autocorrelation (mean): OLS %s, prewhitened %s\n",
              format(s$lag1_before, digits = digits), format(s$lag1_after, digits = digits)))
  cat(sprintf("Ljung-Box (%d lags) p < 0.05: OLS %.1f%% of series, prewhitened %.1f%%\n",
              s$lags, 100 * s$lb_before, 100 * s$lb_after))
  invisible(x)
}

#' Summaries of a prewhitened fit
#'
#' For many series, the share of series with `p < alpha` per regressor (after
#' prewhitening and for OLS) and mean estimates and standard errors; for one
#' series (a fit of one series, or `series =` naming one), the familiar
#' coefficient table of [summary.lm()], with the series' noise model.
#'
#' @param object A prewhitened fit ([prewhiten_lm()]).
#' @param alpha Significance level of the shares.
#' @param series One series (name or index) for its coefficient table; `NULL`
#'   (the default) summarises all series, or gives the table when the fit has
#'   only one.
#' @param x A summary.
#' @param digits Significant digits to print.
#' @param ... Not used.
#' @return An object of class `"summary.vodnel_lm"`: for many series a list
#'   with `fit`, `regressors` (a data frame per regressor), `alpha` and
#'   `diagnostics`; for one series a list with `series`, `coefficients` (a
#'   matrix with columns `Estimate`, `Std. Error`, `t value`, `Pr(>|t|)`),
#'   `sigma`, `df`, `nobs`, `burn_in`, `noise` (its model's name and
#'   coefficients) and `ljung_box`.
#' @export
#' @examples
#' set.seed(8)
#' X <- cbind(run_design(run_lengths = 100), x = rnorm(100))
#' y <- arima.sim(list(ar = 0.5), 100) + 0.3 * X[, "x"]
#' summary(prewhiten_lm(y, X))
summary.vodnel_lm <- function(object, alpha = 0.05, series = NULL, ...) {
  call <- method_call("summary")
  alpha <- check_probability(alpha, "alpha", call)
  if (!is.null(series) || ncol(object$coefficients) == 1L) {
    col <- resolve_series(if (is.null(series)) 1L else series, colnames(object$coefficients), call)
    if (length(col) != 1L) abort_arg("{.arg series} must name one series for its coefficient table.", call)
    return(series_summary(object, col))
  }
  pw <- object$p_values < alpha
  ols <- object$ols$p_values < alpha
  tab <- data.frame(
    regressor = rownames(object$coefficients),
    mean_estimate = rowMeans(object$coefficients, na.rm = TRUE),
    mean_se_ols = rowMeans(object$ols$std_errors, na.rm = TRUE),
    mean_se = rowMeans(object$std_errors, na.rm = TRUE),
    signif_ols = rowMeans(ols, na.rm = TRUE),
    signif = rowMeans(pw, na.rm = TRUE),
    stringsAsFactors = FALSE
  )
  structure(list(fit = object, regressors = tab, alpha = alpha, diagnostics = diag_summary(object),
                 hidden = hidden_intercepts(object)),
            class = "summary.vodnel_lm")
}

# Designs with many runs carry one intercept per run: the printed tables
# leave them out beyond kShownRunIntercepts (the summary keeps every row).
kShownRunIntercepts <- 10L

# The rows of a fit's run intercepts when there are too many to print.
hidden_intercepts <- function(fit) {
  if (length(fit$runs$lengths) <= kShownRunIntercepts) return(integer())
  found <- fit_run_intercepts(fit)
  if (is.null(found)) integer() else found$cols
}

# The line that stands for the rows left out of a printed table.
cat_hidden <- function(hidden) {
  if (!length(hidden)) return(invisible())
  cat(sprintf("(%d run intercepts not shown: see coef(), tidy() or the summary's table)\n", length(hidden)))
}

# The coefficient table of one series, as summary.lm() shows it.
series_summary <- function(fit, j) {
  coefs <- cbind(Estimate = fit$coefficients[, j], `Std. Error` = fit$std_errors[, j],
                 `t value` = fit$t_values[, j], `Pr(>|t|)` = fit$p_values[, j])
  noise <- fit$noise
  m <- noise$groups[j]
  lb <- fit$diagnostics$ljung_box
  model <- list(name = model_name(noise$p[m], noise$q[m]), ok = unname(noise$ok[m]),
                coefficients = c(noise$phi[m, seq_len(noise$p[m])], noise$theta[m, seq_len(noise$q[m])]))
  structure(list(series = colnames(fit$coefficients)[j], coefficients = coefs, sigma = unname(fit$sigma[j]),
                 df = unname(fit$df[j]), nobs = unname(rows_used(fit)[j]), burn_in = unname(fit$burn_in[j]),
                 noise = model, runs = fit$runs$lengths,
                 ljung_box = c(after = lb$after[j], p_after = lb$p_after[j], lags = length(fit$diagnostics$lags)),
                 hidden = hidden_intercepts(fit)),
            class = "summary.vodnel_lm")
}

#' @rdname summary.vodnel_lm
#' @export
print.summary.vodnel_lm <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  if (is.null(x$fit)) return(print_series_summary(x, digits))
  print(x$fit, digits = digits)
  cat(sprintf("\nPer regressor, over series (share with p < %s):\n", format(x$alpha)))
  shown <- setdiff(seq_len(nrow(x$regressors)), x$hidden)
  if (length(shown)) print(format(x$regressors[shown, , drop = FALSE], digits = digits), row.names = FALSE)
  cat_hidden(x$hidden)
  invisible(x)
}

print_series_summary <- function(x, digits) {
  cat(sprintf("<vodnel prewhitened regression> series %s, %s\n", x$series, runs_phrase(x$runs)))
  noise <- x$noise
  cf <- if (length(noise$coefficients)) {
    paste0(": ", paste(format(noise$coefficients, digits = digits), collapse = ", "))
  } else ""
  cat("Noise:   ", noise$name, if (noise$ok) cf else " -- fit failed", "\n", sep = "")
  cat(sprintf("Refit:   %s row%s per run left out, %s rows used\n\n", format(x$burn_in),
              if (identical(x$burn_in, 1L)) "" else "s", format(x$nobs)))
  shown <- setdiff(seq_len(nrow(x$coefficients)), x$hidden)
  if (length(shown)) stats::printCoefmat(x$coefficients[shown, , drop = FALSE], digits = digits, na.print = "NA")
  cat_hidden(x$hidden)
  cat(sprintf("\nResidual standard error (whitened): %s on %s degrees of freedom\n",
              format(signif(x$sigma, digits)), format(x$df)))
  cat(sprintf("Ljung-Box (%d lags) of the whitened residuals: %s, p = %s\n", as.integer(x$ljung_box[["lags"]]),
              format(signif(x$ljung_box[["after"]], digits)),
              format.pval(x$ljung_box[["p_after"]], digits = digits)))
  invisible(x)
}

#' Plot residual autocorrelation before and after prewhitening
#'
#' Draws, in base graphics, the residual autocorrelation by lag of the ordinary
#' least-squares fit and of the prewhitened fit: the mean over series with a
#' band from the 10% to the 90% quantile, and the approximate 95% limits of
#' white noise. A second panel shows the Ljung-Box p-values of the series,
#' which are roughly uniform when the prewhitening worked. Both are computed
#' within runs.
#'
#' @param x A fit from [prewhiten_lm()].
#' @param which Which panels: 1 the autocorrelation, 2 the Ljung-Box p-values.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @export
#' @examples
#' set.seed(5)
#' Y <- replicate(20, arima.sim(list(ar = 0.6), 200))
#' fit <- prewhiten_lm(Y, cbind(1, seq_len(200)))
#' plot(fit)
plot.vodnel_lm <- function(x, which = 1:2, ...) {
  if (!is.numeric(which) || is.factor(which) || length(which) < 1L || anyNA(which) ||
      !all(which %in% 1:2)) {
    abort_arg(paste0("{.arg which} must be 1 (autocorrelation), 2 (Ljung-Box p-values) or both, not ",
                     show_value(which), "."))
  }
  which <- intersect(1:2, which)
  if (length(which) == 2L) {
    old <- graphics::par(mfrow = c(1L, 2L))
    on.exit(graphics::par(old))
  }
  d <- x$diagnostics
  cols <- c(before = "#D55E00", after = "#0072B2")
  if (1L %in% which) {
    band <- function(a) apply(a, 1L, stats::quantile, c(0.1, 0.9), na.rm = TRUE)
    lags <- d$lags
    b1 <- band(d$acf_before)
    b2 <- band(d$acf_after)
    m1 <- rowMeans(d$acf_before, na.rm = TRUE)
    m2 <- rowMeans(d$acf_after, na.rm = TRUE)
    n <- sum(x$runs$lengths)
    lim <- 1.96 / sqrt(n)
    yl <- range(c(b1, b2, lim, -lim, 0), na.rm = TRUE)
    graphics::plot(lags, m1, type = "n", ylim = yl, xlab = "Lag", ylab = "Autocorrelation",
                   main = "Residual autocorrelation", ...)
    graphics::polygon(c(lags, rev(lags)), c(b1[1L, ], rev(b1[2L, ])),
                      col = grDevices::adjustcolor(cols[["before"]], 0.2), border = NA)
    graphics::polygon(c(lags, rev(lags)), c(b2[1L, ], rev(b2[2L, ])),
                      col = grDevices::adjustcolor(cols[["after"]], 0.2), border = NA)
    graphics::abline(h = 0, col = "grey40")
    graphics::abline(h = c(-lim, lim), lty = 2, col = "grey40")
    graphics::lines(lags, m1, type = "b", pch = 19, col = cols[["before"]], lwd = 2)
    graphics::lines(lags, m2, type = "b", pch = 19, col = cols[["after"]], lwd = 2)
    graphics::legend("topright", c("OLS residuals", "prewhitened", "white-noise 95% limits"),
                     col = c(cols, "grey40"), lty = c(1, 1, 2), pch = c(19, 19, NA), lwd = c(2, 2, 1),
                     bty = "n", cex = 0.85)
  }
  if (2L %in% which) {
    brk <- seq(0, 1, by = 0.05)
    h1 <- graphics::hist(d$ljung_box$p_before, breaks = brk, plot = FALSE)
    h2 <- graphics::hist(d$ljung_box$p_after, breaks = brk, plot = FALSE)
    # Scale for the whitened series; taller OLS bars are cut and labelled with
    # their share of series.
    top <- max(3, 1.6 * max(h2$density, na.rm = TRUE))
    graphics::plot(h1, freq = FALSE, col = grDevices::adjustcolor(cols[["before"]], 0.5), border = NA,
                   ylim = c(0, top), xlab = "Ljung-Box p-value",
                   main = sprintf("Ljung-Box tests (%d lags)", length(d$lags)))
    graphics::plot(h2, freq = FALSE, col = grDevices::adjustcolor(cols[["after"]], 0.5), border = NA, add = TRUE)
    cut <- which(h1$density > top)
    if (length(cut)) {
      graphics::text(h1$mids[cut], top, sprintf("%.0f%%", 100 * h1$counts[cut] / sum(h1$counts)),
                     pos = 1, cex = 0.8, col = cols[["before"]])
    }
    graphics::abline(h = 1, lty = 2, col = "grey40")
    graphics::legend("topright", c("OLS residuals", "prewhitened", "uniform (white noise)"),
                     fill = c(grDevices::adjustcolor(cols, 0.5), NA), border = NA,
                     lty = c(NA, NA, 2), col = c(NA, NA, "grey40"), bty = "n", cex = 0.85)
  }
  invisible(x)
}
