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
  expect_identical(fit$df, rep(47L, 3))
  expect_identical(fit$burn_in, rep(0L, 3))
})

test_that("an AR(1) model gives exact GLS within runs and keeps every row", {
  set.seed(32)
  runs <- c(30, 25)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(4, runs, ar = 0.6) + X[, "task"]
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 1)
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
    expect_equal(unname(fit$std_errors[, j]), unname(se), label = paste("se", j))
  }
  expect_identical(fit$df, rep(52L, 4))
})

test_that("the first max(p, q) rows of every run leave the refit and the degrees of freedom", {
  set.seed(33)
  runs <- c(50, 40, 45)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(3, runs, ar = c(0.5, 0.2))
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 2)
  expect_identical(fit$burn_in, rep(2L, 3))
  expect_identical(fit$df, rep(135L - 3L * 2L - 4L, 3))
  # reference: whiten by base R, drop the rows, least squares
  phi <- unname(coef(fit$noise))
  keep <- -c(1, 2, 51, 52, 91, 92)
  Yw <- ref_whiten(Y, runs, phi)[keep, ]
  Xw <- ref_whiten(X, runs, phi)[keep, ]
  ref <- lm.fit(Xw, Yw)
  expect_equal(unname(fit$coefficients), unname(ref$coefficients))
  expect_equal(unname(fit$sigma), sqrt(colSums(ref$residuals^2) / 125))
  # the diagnostics see the rows kept, within the shortened runs
  expect_equal(unname(fit$diagnostics$acf_after),
               unname(residual_acf(ref$residuals, run_lengths = runs - 2, max_lag = 10)))
})

test_that("per-parcel and per-column refits use their own whitened designs", {
  set.seed(34)
  runs <- c(60, 60)
  X <- task_design(runs, period = 12)
  Y <- cbind(sim_noise(3, runs, ar = 0.7), sim_noise(3, runs, ar = 0.1))
  parcels <- rep(c("slow", "fast"), each = 3)
  for (pool in c("parcel", "column")) {
    fit <- prewhiten_lm(Y, X, run_lengths = runs, pool = pool, parcels = parcels, order = 2)
    for (j in 1:6) {
      m <- fit$noise$groups[j]
      phi <- fit$noise$phi[m, ]
      keep <- -c(1, 2, 61, 62)
      ref <- lm.fit(ref_whiten(X, runs, phi)[keep, ], ref_whiten(Y[, j, drop = FALSE], runs, phi)[keep, ])
      expect_equal(unname(fit$coefficients[, j]), unname(ref$coefficients), label = paste(pool, j))
    }
  }
  expect_gt(fit$noise$phi[1, 1], fit$noise$phi[6, 1])
})

test_that("on ARMA(1,1) null data the default holds the false-positive rate where OLS does not", {
  set.seed(35)
  runs <- c(100, 100, 100)
  X <- task_design(runs, period = 30)
  Y <- sim_noise(1500, runs, ar = 0.6, ma = 0.3)
  fit <- prewhiten_lm(Y, X, run_lengths = runs)
  rate <- mean(fit$p_values["task", ] < 0.05)
  rate_ols <- mean(fit$ols$p_values["task", ] < 0.05)
  mc_se <- sqrt(0.05 * 0.95 / ncol(Y))
  expect_lt(abs(rate - 0.05), 3 * mc_se)
  expect_gt(rate_ols, 0.15)
  # one iteration keeps it
  fit2 <- prewhiten_lm(Y[, 1:500], X, run_lengths = runs, iterations = 1)
  expect_lt(abs(mean(fit2$p_values["task", ] < 0.05) - 0.05), 3 * sqrt(0.05 * 0.95 / 500))
})

test_that("diagnostics show the autocorrelation gone after whitening", {
  set.seed(36)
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

test_that("progress bars appear only when asked for", {
  set.seed(37)
  Y <- sim_noise(20, 60, ar = 0.5)
  X <- cbind(1, seq_len(60))
  expect_silent(prewhiten_lm(Y, X, pool = "column", progress = FALSE))
})

test_that("the residual map used to unbias re-estimated autocovariances reproduces the refit", {
  set.seed(38)
  runs <- c(25, 20)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(3, runs, ar = 0.5, ma = 0.4)
  rs <- vodnel:::resolve_runs(runs, NULL, 45, NULL)
  id <- rep(1:2, runs)
  C <- diag(45) - outer(id, id, "==") / runs[id]
  for (model in list(list(0.5, numeric()), list(c(0.5, 0.2), numeric()), list(0.5, 0.4))) {
    noise <- vodnel:::single_noise(model[[1]], model[[2]], 3)
    fit <- vodnel:::gls_fit(Y, X, noise, rs, FALSE)
    basis <- fit$basis_for(1L)
    want <- C %*% (Y - X %*% fit$coefficients)
    expect_equal(unname(C %*% (Y - basis$U %*% crossprod(basis$V, Y))), unname(want),
                 label = paste("phi", toString(model[[1]]), "theta", toString(model[[2]])))
  }
})
