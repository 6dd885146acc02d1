# The standard model methods, against nlme::gls with the same fixed noise
# model, against least squares on data whitened by stats::filter(), and
# against each other.

# One series, two runs of different lengths, a block task.
one_series <- function(seed = 3, ar = 0.6) {
  set.seed(seed)
  runs <- c(70, 50)
  task <- rep(rep(c(0, 1), each = 7), length.out = 120)
  X <- cbind(run_design(run_lengths = runs), task = task)
  y <- c(arima.sim(list(ar = ar), 70), arima.sim(list(ar = ar), 50)) + 0.4 * task
  list(y = y, X = X, runs = runs,
       data = data.frame(y = y, run1 = X[, 1], run2 = X[, 2], task = task, run = rep(1:2, runs)))
}

# The refit of one series by hand: whitened by stats::filter() from a zero
# start in every run (models that leave no row out: every run started
# exactly, see ref_whiten_exact()), the first `burn` rows of every run left
# out, then lm.fit().
whiten_by_hand <- function(Z, runs, phi, burn, theta = numeric()) {
  if (length(phi) + length(theta) && burn == 0L) return(ref_whiten_exact(as.matrix(Z), runs, phi, theta))
  ref_whiten(as.matrix(Z), runs, phi, theta)
}

refit_by_hand <- function(y, X, runs, phi, burn, theta = numeric()) {
  w <- function(Z) whiten_by_hand(Z, runs, phi, burn, theta)
  keep <- setdiff(seq_along(y), unlist(lapply(cumsum(c(0, runs))[seq_along(runs)], function(s) s + seq_len(burn))))
  yw <- w(y)[keep, 1]
  Xw <- w(X)[keep, , drop = FALSE]
  f <- stats::lm.fit(Xw, yw)
  n <- length(keep)
  s2 <- sum(f$residuals^2) / (n - ncol(X))
  # The exact start of a run: the inverse Cholesky factor's log-determinant.
  log_det <- if (length(phi) + length(theta) && burn == 0L) {
    sum(log(diag(whiten_by_hand(diag(sum(runs)), runs, phi, 0L, theta))))
  } else 0
  V <- s2 * chol2inv(qr.R(f$qr))
  list(coef = unname(f$coefficients), vcov = V, n = n,
       logLik = sum(stats::dnorm(f$residuals, 0, sqrt(mean(f$residuals^2)), log = TRUE)) + log_det)
}

test_that("one series agrees with nlme::gls under the same fixed noise model, or with the conditional refit", {
  skip_if_not_installed("nlme")
  d <- one_series()
  new <- d$data[c(1, 8, 75, 90), ]
  for (ord in list(0, 1, 2, c(1, 1))) {
    fit <- prewhiten_lm(d$y, d$X, run_lengths = d$runs, order = ord, method = if (length(ord) == 2) "arma" else "ar")
    phi <- unname(fit$noise$phi[1, seq_len(fit$noise$p)])
    theta <- unname(fit$noise$theta[1, seq_len(fit$noise$q)])
    label <- paste("order", toString(ord))
    expect_identical(nobs(fit), c(y1 = 120L - 2L * fit$burn_in[[1]]), label = label)
    if (fit$burn_in == 0L) {
      # Every row whitened exactly: generalised least squares with this model.
      cor <- if (length(phi) + length(theta)) {
        nlme::corARMA(value = c(phi, theta), p = length(phi), q = length(theta), form = ~ 1 | run, fixed = TRUE)
      }
      g <- nlme::gls(y ~ 0 + run1 + run2 + task, data = d$data, correlation = cor)
      g_ml <- stats::update(g, method = "ML")
      expect_equal(unname(fit$coefficients[, 1]), unname(stats::coef(g)), tolerance = 1e-6, label = label)
      expect_equal(unname(stats::vcov(fit, small_sample = FALSE)), unname(stats::vcov(g)), tolerance = 1e-6,
                   label = label)
      # With the plug-in covariance the intervals would be gls()'s; those of
      # the fit carry the correction for the estimated noise model.
      half <- stats::qt(0.975, fit$t_df[, 1]) * sqrt(diag(stats::vcov(fit)))
      expect_equal(unname(stats::confint(fit)), unname(cbind(fit$coefficients[, 1] - half, fit$coefficients[, 1] + half)),
                   tolerance = 1e-10, label = label)
      expect_equal(as.numeric(stats::logLik(fit)), as.numeric(stats::logLik(g_ml)), tolerance = 1e-6, label = label)
      expect_equal(as.numeric(stats::logLik(fit, REML = TRUE)), as.numeric(stats::logLik(g)), tolerance = 1e-6,
                   label = label)
      expect_equal(as.vector(stats::predict(fit, new)), as.vector(stats::predict(g, new)), tolerance = 1e-6,
                   label = label)
      # Only the noise model's coefficients separate the criteria.
      expect_equal(unname(stats::AIC(fit)), stats::AIC(g_ml) + 2 * (length(phi) + length(theta)), tolerance = 1e-6,
                   label = label)
    } else {
      ref <- refit_by_hand(d$y, d$X, d$runs, phi, fit$burn_in[[1]], theta)
      expect_equal(unname(fit$coefficients[, 1]), ref$coef, tolerance = 1e-6, label = label)
      expect_equal(unname(stats::vcov(fit, small_sample = FALSE)), ref$vcov, tolerance = 1e-6, label = label)
      expect_equal(as.numeric(stats::logLik(fit)), ref$logLik, tolerance = 1e-6, label = label)
    }
  }
  # The fixture must exercise the exact start of both kinds of model.
  expect_identical(prewhiten_lm(d$y, d$X, run_lengths = d$runs, order = 2)$burn_in[[1]], 0L)
  expect_identical(prewhiten_lm(d$y, d$X, run_lengths = d$runs, method = "arma", order = c(1, 1))$burn_in[[1]], 0L)
})

# Three runs, a design with a trend, series whose noise models differ.
multi_fixture <- function(seed = 12) {
  set.seed(seed)
  runs <- c(40, 35, 45)
  n <- sum(runs)
  X <- cbind(run_design(run_lengths = runs), task = rep(rep(c(0, 1), each = 5), length.out = n),
             trend = stats::rnorm(n))
  ar <- list(0.7, c(0.5, 0.2), numeric(), 0.3)
  Y <- sapply(ar, function(a) unlist(lapply(runs, function(m) stats::arima.sim(list(ar = a), m))))
  Y[, 2] <- Y[, 2] + 0.5 * X[, "task"]
  colnames(Y) <- c("a", "b", "c", "d")
  list(Y = Y, X = X, runs = runs)
}

test_that("per-series methods of a multi-series fit agree with the refit done by hand", {
  fx <- multi_fixture()
  # Every series its own parcel: each chooses its own order.
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, pool = "column", parcels = 1:4, keep_residuals = TRUE)
  k <- ncol(fx$X)
  expect_gt(length(unique(fit$noise$p)), 1L)  # models differ between series
  ll <- stats::logLik(fit)
  for (j in seq_len(ncol(fx$Y))) {
    nm <- colnames(fx$Y)[j]
    phi <- unname(fit$noise$phi[j, seq_len(fit$noise$p[j])])
    ref <- refit_by_hand(fx$Y[, j], fx$X, fx$runs, phi, fit$burn_in[[j]])
    expect_equal(unname(fit$coefficients[, j]), ref$coef, tolerance = 1e-8, label = nm)
    expect_identical(stats::nobs(fit)[[nm]], as.integer(ref$n), label = nm)
    expect_equal(as.numeric(ll[j]), ref$logLik, tolerance = 1e-8, label = nm)
    # Residuals and fitted values, on both scales.
    r <- stats::residuals(fit, series = nm)
    expect_equal(unname(r), as.vector(fx$Y[, j] - fx$X %*% fit$coefficients[, j]), label = nm)
    expect_equal(unname(stats::fitted(fit, series = j) + r), unname(fx$Y[, j]), label = nm)
    wr <- stats::residuals(fit, type = "whitened", series = nm)
    used <- stats::weights(fit, series = nm) == 1
    expect_identical(sum(!used), length(fx$runs) * fit$burn_in[[j]], label = nm)
    expect_true(all(is.na(wr[!used])) && !anyNA(wr[used]), label = nm)
    expect_equal(sum(wr^2, na.rm = TRUE), stats::deviance(fit)[[nm]], label = nm)
    expect_equal(sum(wr^2, na.rm = TRUE) / stats::df.residual(fit)[[nm]], stats::sigma(fit)[[nm]]^2, label = nm)
    expect_equal(unname(stats::fitted(fit, type = "whitened", series = nm) + wr)[used],
                 whiten_by_hand(fx$Y[, j], fx$runs, phi, fit$burn_in[[j]])[used, 1], label = nm)
  }
  expect_identical(attr(ll, "df"), unname(k + 1L + fit$noise$p))
  expect_identical(dim(stats::residuals(fit)), dim(fx$Y))
  expect_identical(colnames(stats::fitted(fit, series = c("d", "a"))), c("d", "a"))
})

test_that("information criteria count the noise model and compare fits series by series", {
  fx <- multi_fixture()
  fit1 <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  fit2 <- prewhiten_lm(fx$Y, fx$X[, -5], run_lengths = fx$runs, order = 1, pool = "global")
  ll <- stats::logLik(fit1)
  expect_equal(stats::AIC(fit1), -2 * as.numeric(ll) + 2 * (5 + 1 + 1), ignore_attr = TRUE)
  expect_equal(stats::BIC(fit1), -2 * as.numeric(ll) + log(120) * 7, ignore_attr = TRUE)
  expect_identical(names(stats::AIC(fit1)), colnames(fx$Y))
  both <- stats::AIC(fit1, fit2)
  expect_identical(names(both), c("series", "fit1", "fit2"))
  expect_equal(both$fit2, unname(stats::AIC(fit2)))
  # An ARMA model starts every run exactly as the AR model does: both use
  # every row, and the criteria compare them as they are.
  fit3 <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, method = "arma", order = c(1, 1), pool = "global")
  expect_no_warning(both <- stats::BIC(fit1, fit3))
  expect_equal(both$fit3, unname(stats::BIC(fit3)))
  expect_output(print(ll), "'log Lik.' of 4 series")
})

test_that("confidence intervals, tidy tables and summaries tell the same story", {
  fx <- multi_fixture()
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  ci <- stats::confint(fit, level = 0.9)
  expect_identical(dimnames(ci), list(colnames(fx$X), c("5 %", "95 %"), colnames(fx$Y)))
  q <- stats::qt(0.95, fit$t_df["task", "b"])
  expect_equal(ci["task", , "b"], fit$coefficients["task", "b"] + c(-1, 1) * q * fit$std_errors["task", "b"],
               ignore_attr = TRUE)
  expect_identical(stats::confint(fit, "task", level = 0.9, series = "b"),
                   matrix(ci["task", , "b"], 1, dimnames = list("task", c("5 %", "95 %"))))
  expect_identical(stats::confint(fit, 4:5, level = 0.9, series = 2), ci[4:5, , 2])
  tab <- tidy(fit, conf.int = TRUE, conf.level = 0.9)
  expect_identical(names(tab)[8:9], c("conf.low", "conf.high"))
  expect_equal(tab$conf.low, as.vector(ci[, 1, ]))
  expect_equal(tab$conf.high, as.vector(ci[, 2, ]))
  t1 <- contrast(fit, "task - trend")
  ct <- tidy(t1, conf.int = TRUE)
  expect_equal(ct$conf.high - ct$estimate, stats::qt(0.975, t1$df) * ct$std.error, ignore_attr = TRUE)
  # One series: the familiar coefficient table.
  s <- summary(fit, series = "b")
  expect_identical(colnames(s$coefficients), c("Estimate", "Std. Error", "t value", "Pr(>|t|)"))
  expect_identical(unname(s$coefficients[, "t value"]), unname(fit$t_values[, "b"]))
  expect_output(print(s), "Residual standard error \\(whitened\\).*on 115 degrees of freedom")
  one <- prewhiten_lm(fx$Y[, "b"], fx$X, run_lengths = fx$runs, order = 1)
  expect_output(print(summary(one)), "Estimate Std. Error t value Pr\\(>\\|t\\|\\)")
  expect_s3_class(summary(fit), "summary.vodnel_lm")
  expect_output(print(summary(fit)), "Per regressor, over series")
})

test_that("predictions come from the formula's terms and the per-run columns of new data", {
  fx <- multi_fixture()
  data <- data.frame(cond = rep(c("a", "b", "c"), length.out = 120), dose = stats::rnorm(120))
  fit <- prewhiten_lm(fx$Y, ~ cond + dose, data = data, run_lengths = fx$runs, order = 1, pool = "global")
  new <- data.frame(cond = c("c", "a"), dose = c(0.5, -1), run1 = c(0, 1), run2 = c(1, 0), run3 = 0)
  X0 <- cbind(run1 = c(0, 1), run2 = c(1, 0), run3 = 0, condb = 0, condc = c(1, 0), dose = c(0.5, -1))
  expect_identical(colnames(fit$X), colnames(X0))
  expect_equal(stats::predict(fit, new), X0 %*% fit$coefficients, ignore_attr = TRUE)
  p <- stats::predict(fit, new, series = "c", se.fit = TRUE)
  expect_equal(p$se.fit, sqrt(diag(X0 %*% stats::vcov(fit, "c") %*% t(X0))), ignore_attr = TRUE)
  ci <- stats::predict(fit, new, interval = "confidence", level = 0.8)
  expect_identical(dimnames(ci)[2:3], list(c("fit", "lwr", "upr"), colnames(fx$Y)))
  pa <- stats::predict(fit, new, series = "a", se.fit = TRUE)
  expect_equal(ci[, "upr", "a"] - ci[, "fit", "a"], stats::qt(0.9, pa$df) * sqrt(diag(X0 %*% stats::vcov(fit, "a") %*% t(X0))),
               ignore_attr = TRUE)
  expect_identical(stats::predict(fit), stats::fitted(fit))
  expect_error(stats::predict(fit, new[c("cond", "dose")]), "lacks design columns \"run1\", \"run2\", and \"run3\"",
               class = "vodnel_error_arg")
  # A matrix design takes its columns by name, or all of them in order.
  mfit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  expect_identical(stats::predict(mfit, fx$X[1:3, ]), stats::predict(mfit, unname(fx$X[1:3, ])))
  expect_equal(stats::predict(mfit, as.data.frame(fx$X[1:3, 5:1])), fx$X[1:3, ] %*% mfit$coefficients,
               ignore_attr = TRUE)
})

test_that("update() refits with a changed formula or arguments", {
  fx <- multi_fixture()
  trend <- fx$X[, "trend"]
  fit <- prewhiten_lm(fx$Y, fx$X[, 1:4], run_lengths = fx$runs, order = 1, pool = "global")
  expect_identical(stats::formula(fit), ~run1 + run2 + run3 + task - 1, ignore_formula_env = TRUE)
  bigger <- stats::update(fit, ~ . + trend)
  direct <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  expect_equal(bigger$coefficients, direct$coefficients)
  smaller <- stats::update(bigger, ~ . - task)
  expect_identical(colnames(smaller$X), c("run1", "run2", "run3", "trend"))
  kept <- stats::update(fit, keep_residuals = TRUE)
  expect_identical(dim(stats::residuals(kept)), dim(fx$Y))
  data <- data.frame(task = fx$X[, "task"], trend = trend)
  ffit <- prewhiten_lm(fx$Y, ~ task, data = data, run_lengths = fx$runs, order = 1, pool = "global")
  fbig <- stats::update(ffit, ~ . + trend)
  expect_identical(stats::formula(fbig), ~ task + trend, ignore_formula_env = TRUE)
  expect_equal(fbig$coefficients, direct$coefficients)
  expect_identical(stats::model.matrix(fbig), direct$X)
  expect_identical(attr(stats::terms(fbig), "term.labels"), c("task", "trend"))
})

test_that("anova() gives the F test of nested designs under the larger fit's noise model", {
  fx <- multi_fixture()
  # 200 series of one noise: the pooled model is as good as known, and the
  # test is the classical F test of the whitened data.
  more <- sapply(1:196, function(i) unlist(lapply(fx$runs, function(m) stats::arima.sim(list(ar = 0.5), m))))
  fx$Y <- cbind(fx$Y, `colnames<-`(more, paste0("s", 1:196)))
  fit0 <- prewhiten_lm(fx$Y, fx$X[, 1:3], run_lengths = fx$runs, order = 1, pool = "global")
  fit1 <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  tab <- stats::anova(fit0, fit1)
  expect_identical(names(tab), c("series", "df1", "df2", "statistic", "p.value"))
  expect_identical(stats::anova(fit1, fit0), tab)  # the order of the fits does not matter
  expect_equal(tab$df2, rep(115, 200), ignore_attr = TRUE)
  phi <- unname(fit1$noise$phi[1, 1])
  for (j in 1:4) {
    # Both designs whitened by fit1's model, then the classical F test.
    w <- function(Z) whiten_by_hand(Z, fx$runs, phi, 0L)
    yw <- w(fx$Y[, j])[, 1]
    ref <- stats::anova(stats::lm(yw ~ 0 + w(fx$X[, 1:3])), stats::lm(yw ~ 0 + w(fx$X)))
    expect_equal(tab$statistic[j], ref$F[2], tolerance = 1e-8, label = j)
    expect_equal(tab$p.value[j], ref$`Pr(>F)`[2], tolerance = 1e-8, label = j)
    expect_identical(tab$df1[j], 2L)
  }
  # A single extra column gives t^2.
  one <- stats::anova(prewhiten_lm(fx$Y, fx$X[, -5], run_lengths = fx$runs, order = 1, pool = "global"), fit1)
  expect_equal(one$statistic, unname(fit1$t_values["trend", ]^2))
  expect_equal(one$p.value, unname(fit1$p_values["trend", ]))
  other <- fx$Y
  other[, 2] <- rev(other[, 2])
  cases <- list(
    "one fit" = quote(stats::anova(fit1)),
    "not nested" = quote(stats::anova(fit1, prewhiten_lm(fx$Y, cbind(fx$X[, 1:3], z = stats::rnorm(120)),
                                                          run_lengths = fx$runs, order = 1, pool = "global"))),
    "other data" = quote(stats::anova(fit0, prewhiten_lm(other, fx$X, run_lengths = fx$runs, order = 1,
                                                         pool = "global")))
  )
  for (nm in names(cases)) expect_error(eval(cases[[nm]]), class = "vodnel_error_arg", label = nm)
})

test_that("residuals that were not kept raise a classed error saying how to keep them", {
  fx <- multi_fixture()
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  for (type in c("response", "whitened")) {
    expect_error(stats::residuals(fit, type = type), "keep_residuals = TRUE", class = "vodnel_error_not_kept")
  }
  expect_false(is.null(stats::fitted(fit)))
  expect_false("resid" %in% names(augment(fit)))
  afit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, method = "arma", order = c(1, 1), pool = "global",
                       keep_residuals = TRUE)
  aug <- augment(afit, data = data.frame(t = 1:120), series = c("b", "a"))
  expect_identical(names(aug), c("t", "series", ".row", ".run", ".fitted", ".resid", ".whitened", ".used"))
  expect_identical(nrow(aug), 240L)
  expect_identical(aug$series[c(1, 121)], c("b", "a"))
  # the ARMA model starts every run exactly: every row used and whitened
  expect_true(all(aug$.used))
  expect_false(anyNA(aug$.whitened))
  newaug <- augment(fit, newdata = fx$X[1:2, ], series = "c")
  expect_equal(newaug$.fitted, unname(stats::predict(fit, fx$X[1:2, ], series = "c")))
})

test_that("every method works on a one-series fit and returns what lm() would", {
  d <- one_series()
  fit <- prewhiten_lm(d$y, d$X, run_lengths = d$runs, order = 2, keep_residuals = TRUE)
  n <- length(d$y)
  vectors <- list(residuals = stats::residuals(fit), whitened = stats::residuals(fit, type = "whitened"),
                  fitted = stats::fitted(fit), whitened_fitted = stats::fitted(fit, type = "whitened"),
                  weights = stats::weights(fit), predict = stats::predict(fit))
  for (nm in names(vectors)) {
    expect_true(is.numeric(vectors[[nm]]) && is.null(dim(vectors[[nm]])) && length(vectors[[nm]]) == n, label = nm)
  }
  scalars <- list(nobs = stats::nobs(fit), df = stats::df.residual(fit), sigma = stats::sigma(fit),
                  deviance = stats::deviance(fit), logLik = as.numeric(stats::logLik(fit)),
                  AIC = stats::AIC(fit), BIC = stats::BIC(fit))
  for (nm in names(scalars)) expect_true(length(scalars[[nm]]) == 1L && is.finite(scalars[[nm]]), label = nm)
  expect_identical(dim(stats::confint(fit)), c(3L, 2L))
  expect_identical(stats::model.matrix(fit), d$X)
  expect_identical(nrow(augment(fit)), n)
  expect_identical(nrow(tidy(fit)), 3L)
  expect_identical(stats::anova(stats::update(fit, ~ . - task), fit)$df1, 1L)
  expect_identical(dim(stats::AIC(fit, stats::update(fit, ~ . - task))), c(1L, 3L))
})

test_that("printed summaries leave out the intercepts of many runs, and keep them in the object", {
  set.seed(5)
  runs <- rep(8, 12)
  n <- sum(runs)
  task <- rep(c(0, 1), length.out = n)
  X <- cbind(run_design(run_lengths = runs), task = task)
  Y <- matrix(rnorm(n * 3), n)
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 1, progress = FALSE)
  for (s in list(summary(fit), summary(fit, series = 2))) {
    out <- capture.output(print(s))
    expect_true(any(grepl("^ *task", out)))
    expect_false(any(grepl("^ *run3 ", out)))
    expect_true(any(grepl("12 run intercepts not shown", out, fixed = TRUE)))
  }
  expect_identical(nrow(summary(fit)$regressors), 13L)
  expect_identical(nrow(summary(fit, series = 2)$coefficients), 13L)
  # Few runs: every row is printed.
  few <- prewhiten_lm(Y, cbind(run_design(run_lengths = c(48, 48)), task = task), run_lengths = c(48, 48),
                      order = 1, progress = FALSE)
  out <- capture.output(print(summary(few)))
  expect_true(any(grepl("^ *run2", out)))
  expect_false(any(grepl("not shown", out)))
})
