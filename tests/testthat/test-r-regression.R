test_that("with white noise the prewhitened fit is ordinary least squares", {
  set.seed(31)
  X <- cbind(1, rnorm(50), rnorm(50))
  Y <- matrix(rnorm(150), 50, 3)
  fit <- prewhiten_lm(Y, X, order = 0)
  for (j in 1:3) {
    ref <- summary(lm(Y[, j] ~ X - 1))$coefficients
    expect_equal(unname(fit$coefficients[, j]), unname(ref[, 1]), label = paste("coef", j))
    expect_equal(unname(fit$std_errors[, j]), unname(ref[, 2]), label = paste("se", j))
    expect_equal(unname(fit$p_values[, j]), unname(ref[, 4]), label = paste("p", j))
    expect_equal(unname(fit$ols$std_errors[, j]), unname(ref[, 2]), label = paste("ols se", j))
  }
  expect_identical(unname(fit$df), rep(47L, 3))
  expect_identical(unname(fit$burn_in), rep(0L, 3))
})

test_that("an AR(1) model gives exact GLS within runs and keeps every row", {
  set.seed(32)
  runs <- c(30, 25)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(4, runs, ar = 0.6) + X[, "task"]
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 1, pool = "global")
  phi <- unname(coef(fit$noise))
  id <- rep(1:2, runs)
  V <- outer(1:55, 1:55, function(s, t) phi^abs(s - t) * (id[s] == id[t]))
  Vi <- solve(V)
  for (j in 1:4) {
    b <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% Y[, j])
    r <- Y[, j] - X %*% b
    s2 <- drop(t(r) %*% Vi %*% r) / (55 - 3)
    se <- sqrt(diag(solve(t(X) %*% Vi %*% X)) * s2)
    expect_equal(unname(fit$coefficients[, j]), unname(drop(b)), label = paste("coef", j))
    expect_equal(sqrt(diag(vcov(fit, j, small_sample = FALSE))), se, ignore_attr = TRUE, label = paste("se", j))
  }
  expect_identical(unname(fit$df), rep(52L, 4))
})

test_that("AR and ARMA models start every run exactly and keep every row", {
  set.seed(33)
  runs <- c(50, 40, 45)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(3, runs, ar = c(0.5, 0.2))
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 2, pool = "global")
  expect_identical(unname(fit$burn_in), rep(0L, 3))
  expect_identical(unname(fit$df), rep(135L - 4L, 3))
  # reference: GLS with the model's stationary covariance within every run
  phi <- unname(coef(fit$noise))
  acf <- as.numeric(stats::ARMAacf(ar = phi, lag.max = 50))
  V <- as.matrix(Matrix::bdiag(lapply(runs, function(n) stats::toeplitz(acf[seq_len(n)]))))
  Vi <- solve(V)
  B <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% Y)
  expect_equal(unname(fit$coefficients), unname(B))
  R <- Y - X %*% B
  gamma0 <- 1 / (1 - sum(phi * acf[2:3]))  # innovation variance 1
  expect_equal(unname(fit$sigma), sqrt(colSums(R * (Vi %*% R)) / gamma0 / 131))
  # the diagnostics see the whitened residuals of whole runs
  Ew <- ref_whiten_exact(Y, runs, phi) - ref_whiten_exact(X, runs, phi) %*% B
  expect_equal(unname(fit$diagnostics$acf_after),
               unname(residual_acf(Ew, run_lengths = runs, max_lag = 10, X = X)))
  # An ARMA model starts every run exactly too: GLS with its stationary
  # covariance, whose residual variance is the innovation variance.
  arma <- prewhiten_lm(Y, X, run_lengths = runs, method = "arma", order = c(1, 1), pool = "global")
  expect_identical(unname(arma$burn_in), rep(0L, 3))
  expect_identical(unname(arma$df), rep(135L - 4L, 3))
  ar <- arma$noise$phi[1, 1]
  ma <- arma$noise$theta[1, 1]
  g <- as.numeric(stats::ARMAacf(ar = ar, ma = ma, lag.max = 50)) * sum(c(1, stats::ARMAtoMA(ar, ma, 3000))^2)
  Vi <- solve(as.matrix(Matrix::bdiag(lapply(runs, function(n) stats::toeplitz(g[seq_len(n)])))))
  B <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% Y)
  expect_equal(unname(arma$coefficients), unname(B))
  R <- Y - X %*% B
  s2 <- colSums(R * (Vi %*% R)) / 131
  expect_equal(unname(arma$sigma), sqrt(s2))
  expect_equal(unname(sqrt(diag(vcov(arma, 1, small_sample = FALSE)))),
               unname(sqrt(diag(solve(t(X) %*% Vi %*% X)) * s2[1])))
})

test_that("per-parcel and per-column refits use their own whitened designs", {
  set.seed(34)
  runs <- c(60, 60)
  X <- task_design(runs, period = 12)
  Y <- cbind(sim_noise(3, runs, ar = 0.7), sim_noise(3, runs, ar = 0.1))
  parcels <- rep(c("slow", "fast"), each = 3)
  for (pool in c("parcel", "column", "local")) {
    fit <- prewhiten_lm(Y, X, run_lengths = runs, pool = pool, parcels = parcels, order = 2)
    for (j in 1:6) {
      m <- fit$noise$groups[j]
      phi <- fit$noise$phi[m, ]
      ref <- lm.fit(ref_whiten_exact(X, runs, phi), ref_whiten_exact(Y[, j, drop = FALSE], runs, phi))
      expect_equal(unname(fit$coefficients[, j]), unname(ref$coefficients), label = paste(pool, j))
    }
  }
  expect_gt(fit$noise$phi[1, 1], fit$noise$phi[6, 1])
})

test_that("results do not depend on the units of Y or X", {
  set.seed(35)
  runs <- c(60, 60)
  X <- task_design(runs, period = 12)
  Y <- sim_noise(12, runs, ar = 0.6, ma = 0.2) + X[, "task"] * rep(c(0, 0.5), each = 6)
  for (pool in c("local", "global", "column")) {
    base <- prewhiten_lm(Y, X, run_lengths = runs, pool = pool)
    for (s in c(1e-12, 1e12)) {
      scaled <- prewhiten_lm(Y * s, X, run_lengths = runs, pool = pool)
      expect_equal(scaled$p_values, base$p_values, tolerance = 1e-6, label = paste(pool, s))
      expect_equal(scaled$coefficients, base$coefficients * s, tolerance = 1e-6)
    }
    Xs <- X
    Xs[, "task"] <- Xs[, "task"] * 1e-9
    small <- prewhiten_lm(Y, Xs, run_lengths = runs, pool = pool)
    expect_equal(small$p_values, base$p_values, tolerance = 1e-6, label = paste(pool, "X"))
  }
})

test_that("a series without residual variation gets NA and leaves the others as they were", {
  set.seed(36)
  runs <- c(50, 50)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(10, runs, ar = 0.5)
  colnames(Y) <- paste0("s", 1:10)
  flat <- cbind(Y[, 1:5], flat = drop(X %*% c(3, -1, 2)), Y[, 6:10], zero = 0)
  for (pool in c("local", "global")) {
    base <- prewhiten_lm(Y, X, run_lengths = runs, pool = pool)
    expect_warning(fit <- prewhiten_lm(flat, X, run_lengths = runs, pool = pool),
                   "2 series have no residual variation", class = "vodnel_warning_constant")
    expect_true(all(is.na(fit$t_values[, c("flat", "zero")])))
    expect_identical(unname(fit$constant), seq_len(12) %in% c(6, 12))
    expect_identical(unname(fit$t_values[, -c(6, 12)]), unname(base$t_values), label = pool)
    expect_identical(unname(fit$diagnostics$ljung_box$after[-c(6, 12)]),
                     unname(base$diagnostics$ljung_box$after))
  }
})

test_that("diagnostics are corrected for the projection and show the autocorrelation gone", {
  set.seed(37)
  # white noise in short runs with per-run intercepts: the raw residual
  # autocorrelation is pulled to about -1/20, the corrected one is not
  runs <- rep(20, 5)
  X <- task_design(runs, period = 10)
  W <- matrix(rnorm(100 * 2000), 100)
  fit <- prewhiten_lm(W, X, run_lengths = runs, order = 0, max_lag = 5)
  raw <- residual_acf(qr.resid(qr(X), W), run_lengths = runs, max_lag = 5)
  expect_lt(mean(raw[1, ]), -0.04)
  expect_lt(abs(mean(fit$diagnostics$acf_after[1, ])), 0.005)

  runs <- c(80, 80)
  X <- task_design(runs, period = 16)
  Y <- sim_noise(40, runs, ar = 0.7)
  fit <- prewhiten_lm(Y, X, run_lengths = runs, max_lag = 5)
  d <- fit$diagnostics
  expect_identical(dim(d$acf_before), c(5L, 40L))
  expect_gt(mean(d$acf_before[1, ]), 0.5)
  expect_lt(abs(mean(d$acf_after[1, ])), 0.05)
  expect_lt(mean(d$ljung_box$p_after < 0.05), 0.2)
  expect_gt(mean(d$ljung_box$p_before < 0.05), 0.9)
  expect_output(print(fit), "Lag-1 residual autocorrelation")
  expect_output(print(summary(fit)), "task")
  expect_identical(coef(fit), fit$coefficients)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit), fit)
})

test_that("runs too short for the model are reported", {
  set.seed(38)
  # runs of 2 rows cannot show serial correlation: white noise, said so, and too short for the
  # correction of the projection's bias, said too
  runs <- rep(2, 40)
  X <- cbind(1, rep(0:1, 40))
  Y <- matrix(rnorm(80 * 5), 80)
  expect_warning(
    expect_warning(fit <- prewhiten_lm(Y, X, run_lengths = runs), "white noise", class = "vodnel_warning_short_runs"),
    class = "vodnel_warning_uncorrected"
  )
  expect_false(fit$noise$corrected)
  expect_identical(unname(fit$noise$p), rep(0L, 5))
  # runs of 5 rows cap the default order instead of refusing it
  runs <- rep(5, 30)
  Y <- sim_noise(8, runs, ar = 0.5)
  expect_warning(fit <- fit_noise(Y, run_lengths = runs), "up to order 1",
                 class = "vodnel_warning_short_runs")
  expect_identical(fit$max_order, 1L)
})

test_that("residuals are kept only when asked for", {
  set.seed(39)
  runs <- c(40, 40)
  X <- task_design(runs, period = 8)
  Y <- sim_noise(5, runs, ar = 0.4)
  fit <- prewhiten_lm(Y, X, run_lengths = runs)
  expect_null(fit$residuals)
  kept <- prewhiten_lm(Y, X, run_lengths = runs, keep_residuals = TRUE)
  expect_equal(unname(kept$residuals), unname(Y - X %*% kept$coefficients))
})

test_that("the residual map used to unbias re-estimated autocovariances reproduces the refit", {
  set.seed(40)
  runs <- c(25, 20)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(3, runs, ar = 0.5, ma = 0.4)
  rs <- vodnel:::resolve_runs(runs, NULL, 45, NULL)
  id <- rep(1:2, runs)
  C <- diag(45) - outer(id, id, "==") / runs[id]
  for (model in list(list(0.5, numeric()), list(c(0.5, 0.2), numeric()), list(0.5, 0.4))) {
    coefs <- list(phi = model[[1]], theta = model[[2]])
    b <- vodnel:::burn_in_columns(matrix(model[[1]]), matrix(model[[2]], ncol = 1), length(model[[1]]),
                                  length(model[[2]]), TRUE, 25)
    d <- vodnel:::whitened_design(X, coefs, rs, b)
    expect_identical(b, 0L)  # every run started exactly
    Yw <- ref_whiten_exact(Y, runs, model[[1]], model[[2]])
    Xw <- ref_whiten_exact(X, runs, model[[1]], model[[2]])
    keep <- setdiff(1:45, d$drop)
    B <- qr.coef(qr(Xw[keep, ]), Yw[keep, ])
    map <- vodnel:::gls_map(X, d, rs)
    want <- C %*% (Y - X %*% B)
    expect_equal(unname(C %*% (Y - map$U %*% crossprod(map$V, Y))), unname(want),
                 label = paste("phi", toString(model[[1]]), "theta", toString(model[[2]])))
  }
  # one iteration runs and keeps the fit's shape
  fit <- prewhiten_lm(Y, X, run_lengths = runs, pool = "global", iterations = 1)
  expect_identical(dim(fit$coefficients), c(3L, 3L))
})

test_that("a formula builds the design with per-run intercepts and drift terms", {
  set.seed(41)
  runs <- c(30, 30)
  events <- data.frame(task = rep(rep(0:1, each = 5), 6), cond = factor(rep(c("a", "b", "c"), 20)))
  Y <- sim_noise(4, runs, ar = 0.3)
  fit <- prewhiten_lm(Y, ~ task + cond, data = events, run_lengths = runs, drift = list(poly_degree = 1),
                      pool = "global")
  X <- cbind(run_design(run_lengths = runs, poly_degree = 1),
             model.matrix(~ task + cond, events)[, -1])
  ref <- prewhiten_lm(Y, X, run_lengths = runs, pool = "global")
  expect_identical(colnames(fit$X), colnames(X))
  expect_equal(fit$coefficients, ref$coefficients)
  expect_error(prewhiten_lm(Y, X, data = events, run_lengths = runs), "only used when `X` is a formula",
               class = "vodnel_error_arg")
  expect_error(prewhiten_lm(Y, ~ task, data = events, drift = list(degree = 2)), "`drift` must be a list",
               class = "vodnel_error_arg")
})

test_that("names of the series are repaired before any work, with one warning", {
  set.seed(42)
  Y <- sim_noise(4, 60, ar = 0.3)
  X <- cbind(1, seq_len(60))
  cases <- list(duplicated = c("a", "a", "b", "c"), missing = c("a", NA, "", "d"))
  for (nm in names(cases)) {
    colnames(Y) <- cases[[nm]]
    expect_warning(fit <- prewhiten_lm(Y, X), class = "vodnel_warning_names")
    expect_false(anyDuplicated(colnames(fit$coefficients)) > 0, label = nm)
    expect_false(any(is.na(colnames(fit$coefficients)) | colnames(fit$coefficients) == ""), label = nm)
    expect_identical(rownames(fit$diagnostics$ljung_box), colnames(fit$coefficients))
  }
})
