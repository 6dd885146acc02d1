# Contrasts and coefficient covariances of prewhitened fits, checked against
# generalised least squares computed another way: nlme::gls with the same
# fixed AR(1) correlation, and the design whitened by stats::filter
# (whiten_ref() in helper-gls.R).

# Two runs (12 and 10 rows), per-run intercepts, a task and a trend; AR(1)
# noise. Series 3 has an extra task effect.
contrast_fixture <- function(n_series = 4L, seed = 21) {
  set.seed(seed)
  runs <- c(12, 10)
  X <- cbind(run1 = rep(1:0, runs), run2 = rep(0:1, runs),
             task = rep(c(0, 0, 1, 1), length.out = 22), trend = (seq_len(22) - 11) / 11)
  Y <- replicate(n_series, c(arima.sim(list(ar = 0.5), 12), arima.sim(list(ar = 0.5), 10)))
  Y[, 3] <- Y[, 3] + 2 * X[, "task"]
  list(Y = Y, X = X, runs = runs, time = c(seq_len(12), seq_len(10)), run = rep(1:2, runs))
}

test_that("coefficients and the plug-in vcov match nlme::gls with the same AR(1) correlation; the tests use the corrected one", {
  skip_if_not_installed("nlme")
  fx <- contrast_fixture()
  c1 <- c(0, 0, 1, -1)
  C2 <- rbind(c(0, 0, 1, 0), c(0, 0, 0, 1))
  for (pool in c("global", "column")) {
    fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = pool)
    expect_identical(unname(fit$burn_in), rep(0L, 4), label = pool)  # exact AR(1): every row kept
    t1 <- contrast(fit, c1)
    f2 <- contrast(fit, C2)
    for (j in c(1L, 3L, 4L)) {
      label <- paste(pool, "series", j)
      phi_j <- unname(fit$noise$phi[fit$noise$groups[j], 1])
      d <- data.frame(y = fx$Y[, j], time = fx$time, run = fx$run)
      d$X <- fx$X  # a matrix column: gls() looks for the design in the data
      g <- nlme::gls(y ~ X - 1, data = d, method = "REML",
                     correlation = nlme::corAR1(value = phi_j, form = ~ time | run, fixed = TRUE))
      b <- unname(stats::coef(g))
      V <- unname(stats::vcov(g))
      expect_equal(unname(fit$coefficients[, j]), b, tolerance = 1e-8, label = label)
      expect_equal(unname(vcov(fit, j, small_sample = FALSE)), V, tolerance = 1e-8, label = label)
      expect_identical(unname(fit$df[j]), 18L, label = label)
      # The estimated noise model makes the corrected covariance larger than
      # the plug-in one, and its tests have fewer degrees of freedom.
      Vc <- unname(vcov(fit, j))
      expect_gt(drop(t(c1) %*% Vc %*% c1), drop(t(c1) %*% V %*% c1))
      t_ref <- sum(c1 * b) / sqrt(drop(t(c1) %*% Vc %*% c1))
      expect_equal(unname(t1$t_value[1, j]), t_ref, tolerance = 1e-8, label = label)
      expect_lt(t1$df[[j]], 18)
      expect_equal(unname(t1$p_value[1, j]), 2 * stats::pt(-abs(t_ref), t1$df[[j]]), tolerance = 1e-8,
                   label = label)
      expect_lt(f2$df2[[j]], 18)
      expect_true(f2$p_value[1, j] > 0 && f2$p_value[1, j] < 1, label = label)
    }
  }
})

test_that("vcov follows each series' model and burn-in, and gives the fit's standard errors", {
  # Independent reference for the plug-in covariance: the design whitened by
  # the series' model (every run started exactly, see whiten_ref()), the
  # burn-in rows of every run dropped, sigma^2 (Xw'Xw)^-1.
  fx <- contrast_fixture(n_series = 6L, seed = 22)
  starts <- c(0L, 12L)
  fits <- list(
    global_ar2 = prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 2, pool = "global"),
    parcel_ar2 = prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 2, pool = "parcel",
                              parcels = c(1, 2, 1, 2, 2, 1)),
    column_arma11 = suppressWarnings(prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, method = "arma",
                                                  order = c(1, 1), pool = "column")),
    local_ar1 = prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1)
  )
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    V <- vcov(fit, small_sample = FALSE)
    expect_identical(dim(V), c(4L, 4L, 6L), label = nm)
    Vc <- vcov(fit)
    for (j in seq_len(6)) {
      label <- paste(nm, "series", j)
      m <- fit$noise$groups[j]
      phi <- fit$noise$phi[m, seq_len(fit$noise$p[m])]
      theta <- fit$noise$theta[m, seq_len(fit$noise$q[m])]
      keep <- kept_rows_ref(starts, 22L, fit$burn_in[j])
      Xw <- whiten_ref(fx$X, phi, theta, starts, TRUE)[keep, ]
      want <- fit$sigma[[j]]^2 * solve(crossprod(Xw))
      expect_equal(unname(V[, , j]), unname(want), tolerance = 1e-10, label = label)
      expect_equal(sqrt(diag(Vc[, , j])), fit$std_errors[, j], tolerance = 1e-12, label = label)
    }
  }
  # The fixtures must exercise AR and ARMA runs started exactly.
  expect_true(all(fits$global_ar2$burn_in == 0L))
  expect_true(all(fits$column_arma11$burn_in == 0L))
})

test_that("contrasts of a grouped model agree with the covariance matrices by hand", {
  # Parcels of 150 series: their pooled models are as good as known, so the
  # tests are those of the plug-in covariance and the residual df.
  fx <- contrast_fixture(n_series = 300L, seed = 23)
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 2, pool = "parcel",
                      parcels = rep(c("a", "b"), 150))
  V <- vcov(fit)
  B <- fit$coefficients
  cvec <- c(0, 0, 1, -1)
  C3 <- rbind(c(1, -1, 0, 0), c(0, 0, 1, 0), c(0.5, 0.5, 0, 2))
  t1 <- contrast(fit, cvec)
  f3 <- contrast(fit, C3)
  expect_equal(V, vcov(fit, small_sample = FALSE))
  for (j in seq_len(6)) {
    est <- sum(cvec * B[, j])
    se <- sqrt(drop(t(cvec) %*% V[, , j] %*% cvec))
    expect_equal(unname(t1$estimate[1, j]), est, tolerance = 1e-12)
    expect_equal(unname(t1$std_error[1, j]), se, tolerance = 1e-10)
    expect_equal(unname(t1$t_value[1, j]), est / se, tolerance = 1e-10)
    cb <- C3 %*% B[, j]
    f_ref <- drop(t(cb) %*% solve(C3 %*% V[, , j] %*% t(C3), cb)) / 3
    expect_equal(unname(f3$f_value[1, j]), f_ref, tolerance = 1e-10)
  }
  expect_identical(f3$df1, 3L)
  expect_equal(f3$df2, as.double(fit$df), ignore_attr = TRUE)
  expect_equal(t1$df, as.double(fit$df), ignore_attr = TRUE)
  expect_identical(t1$test, "t")
  expect_identical(f3$test, "F")
  expect_identical(dim(f3$estimate), c(3L, 300L))
  expect_identical(colnames(f3$f_value), colnames(B))
})

test_that("the forms of L give the same contrasts, with readable labels", {
  fx <- contrast_fixture()
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  ref <- contrast(fit, c(0, 0, 1, -1))
  same <- list(
    named = c(task = 1, trend = -1),
    named_reordered = c(trend = -1, task = 1),
    one_row_matrix = matrix(c(0, 0, 1, -1), 1),
    named_matrix = matrix(c(1, -1), 1, dimnames = list(NULL, c("task", "trend"))),
    integer = c(0L, 0L, 1L, -1L)
  )
  for (nm in names(same)) {
    got <- contrast(fit, same[[nm]])
    expect_identical(got$t_value, ref$t_value, label = nm)
    expect_identical(got$contrasts, ref$contrasts, label = nm)
  }
  expect_identical(rownames(ref$contrasts), "task - trend")
  labels <- rownames(contrast(fit, rbind(c(0, 0, 0.5, 0.5), c(0, 0, -2, 0), c(1, 0, 0, 0)))$contrasts)
  expect_identical(labels, c("0.5*task + 0.5*trend", "-2*task", "run1"))
  named_rows <- contrast(fit, rbind(runs = c(1, -1, 0, 0), c(0, 0, 1, 0)))
  expect_identical(rownames(named_rows$estimate), c("runs", "task"))
})

test_that("series without results give NA contrasts and covariances", {
  fx <- contrast_fixture()
  fx$Y[, 2] <- 5
  fit <- suppressWarnings(prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "column"))
  expect_true(fit$constant[[2]])
  t1 <- contrast(fit, c(task = 1))
  f2 <- contrast(fit, diag(4)[3:4, ])
  for (x in list(t1$estimate, t1$std_error, t1$t_value, t1$p_value, f2$estimate, f2$f_value, f2$p_value)) {
    expect_true(all(is.na(x[, 2])))
    expect_false(anyNA(x[, -2]))
  }
  expect_true(all(is.na(vcov(fit, 2))))
  expect_false(anyNA(vcov(fit)[, , -2]))
  expect_output(print(f2), "1 without a result")
})

test_that("bad contrast weights are refused, naming `L`", {
  fx <- contrast_fixture()
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  cases <- list(
    "too short" = list(c(1, -1), "`L` must have one weight per design column (4), not 2."),
    "too long" = list(rep(1, 5), "`L` must have one weight per design column (4), not 5."),
    "matrix too narrow" = list(diag(3), "`L` must have one column per design column (4), not 3."),
    "unknown name" = list(c(task = 1, tusk = -1), "`L` names unknown design column \"tusk\"."),
    "unknown column name" = list(matrix(1, 1, 1, dimnames = list(NULL, "x")), "`L` names unknown design column \"x\"."),
    "partly named" = list(c(task = 1, -1), "`L` must name every weight or none."),
    "named twice" = list(c(task = 1, task = -1), "`L` must name each design column once."),
    "all-zero row" = list(rbind(c(0, 0, 1, 0), 0), "row 2 is all zero."),
    "all-zero rows" = list(rbind(0, c(0, 0, 1, 0), 0), "rows 1, 3 are all zero."),
    "zero vector" = list(c(task = 0), "row 1 is all zero."),
    "dependent rows" = list(rbind(c(0, 0, 1, -1), c(0, 0, -2, 2)), "`L` must have linearly independent rows."),
    "more rows than columns" = list(rbind(diag(4), 1), "`L` must have linearly independent rows."),
    "missing weight" = list(c(0, 0, NA, 1), "`L` must not contain missing or infinite weights."),
    "infinite weight" = list(c(task = Inf), "`L` must not contain missing or infinite weights."),
    "unknown name in text" = list("task - tusk", "\"tusk\" is not a design column"),
    "constant in text" = list("task = 1", "\"task = 1\" has a constant term."),
    "product of terms in text" = list("task * trend", "only +, -, multiplication by numbers"),
    "unreadable text" = list("task -", "Could not read \"task -\"."),
    "function in text" = list("log(task)", "only +, -, multiplication by numbers"),
    "text that cancels" = list("task - task", "row 1 is all zero."),
    "character matrix" = list(matrix("task"), "`L` must be a numeric vector or matrix of contrast weights"),
    "logical" = list(c(FALSE, FALSE, TRUE, FALSE), "`L` must be a numeric vector or matrix"),
    "data frame" = list(data.frame(a = 1, b = 0, c = 0, d = 0), "`L` must be a numeric vector or matrix"),
    "empty" = list(numeric(), "`L` must hold at least one contrast, not an empty vector.")
  )
  for (nm in names(cases)) {
    expect_error(contrast(fit, cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE,
                 class = "vodnel_error_arg", label = nm)
  }
  expect_error(contrast(list(X = fx$X), c(1, 0, 0, 0)), "`object` must be a prewhitened fit",
               class = "vodnel_error_arg")
  cnd <- tryCatch(contrast(fit, 1), error = identity)
  expect_identical(conditionCall(cnd)[[1]], quote(contrast))
})

test_that("print summarises the tests over series", {
  fx <- contrast_fixture(n_series = 6L, seed = 24)
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  t1 <- contrast(fit, c(task = 1))
  share <- sprintf("%.1f%%", 100 * mean(t1$p_value < 0.05))
  expect_output(print(t1), "t test of one contrast over 6 series")
  expect_output(print(t1), paste0("p < 0.05: ", share, " of 6 series"), fixed = TRUE)
  # A pooled model of six short series is still uncertain: fewer degrees of
  # freedom than the 18 residual ones.
  expect_output(print(t1), "Degrees of freedom: 1[0-7]\\.[0-9]")
  expect_output(print(contrast(fit, diag(4)[3:4, ])), "F test of 2 contrasts.*Degrees of freedom: 2 and 1[0-7]\\.[0-9]")
})

test_that("hypotheses as text give the weights they spell", {
  fx <- contrast_fixture()
  fit <- prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, order = 1, pool = "global")
  same <- list(
    "difference" = list("task - trend", c(task = 1, trend = -1), "task - trend"),
    "equation" = list("task = trend", c(task = 1, trend = -1), "task = trend"),
    "named" = list(c(effect = "task == trend"), c(task = 1, trend = -1), "effect"),
    "average against a column" = list("(run1 + run2) / 2 - 3 * task", c(run1 = 0.5, run2 = 0.5, task = -3),
                                      "(run1 + run2) / 2 - 3 * task"),
    "against zero" = list("-task = 0", c(task = -1), "-task = 0")
  )
  for (nm in names(same)) {
    got <- contrast(fit, same[[nm]][[1]])
    want <- contrast(fit, same[[nm]][[2]])
    expect_identical(unname(got$t_value), unname(want$t_value), label = nm)
    expect_identical(rownames(got$contrasts), same[[nm]][[3]], label = nm)
  }
  f2 <- contrast(fit, c("task = 0", "trend = 0"))
  expect_identical(unname(f2$f_value), unname(contrast(fit, diag(4)[3:4, ])$f_value))
})

test_that("contrast() works beside emmeans, in either order of attaching", {
  skip_if_not_installed("emmeans")
  skip_if_not_installed("callr")
  for (first in c("vodnel", "emmeans")) {
    res <- callr::r(function(first) {
      pkgs <- if (first == "vodnel") c("vodnel", "emmeans") else c("emmeans", "vodnel")
      for (p in pkgs) suppressPackageStartupMessages(library(p, character.only = TRUE))
      set.seed(1)
      X <- cbind(run_design(run_lengths = 40), a = rep(0:1, 20), b = rep(c(0, 0, 1, 1), 10))
      fit <- prewhiten_lm(matrix(rnorm(120), 40), X, order = 1)
      emm <- emmeans(lm(breaks ~ tension, data = warpbreaks), ~ tension)
      list(ours = contrast(fit, c(a = 1, b = -1))$t_value,
           ref = vodnel::contrast(fit, c(a = 1, b = -1))$t_value,
           theirs = summary(contrast(emm, "pairwise"))$estimate,
           explicit = summary(emmeans::contrast(emm, "pairwise"))$estimate)
    }, args = list(first = first), libpath = .libPaths())
    expect_identical(res$ours, res$ref, label = first)
    expect_identical(res$theirs, res$explicit, label = first)
    expect_length(res$theirs, 3L)
  }
})
