test_that("order selection finds the true order of long simulated series", {
  set.seed(21)
  ar2 <- sim_noise(1, 8000, ar = c(0.5, -0.3))
  fit <- fit_noise(ar2, max_order = 6)
  expect_identical(unname(fit$p), 2L)
  expect_equal(unname(coef(fit)), c(0.5, -0.3), tolerance = 0.1)
  expect_identical(fit$ic$p, 0:6)
  expect_identical(which.min(fit$ic$ic), 3L)
  # AIC penalises less: never below the true order here
  expect_gte(fit_noise(ar2, max_order = 6, criterion = "aic")$p[[1]], 2L)

  arma <- sim_noise(1, 3000, ar = 0.7, ma = 0.4)
  fit <- fit_noise(arma, method = "arma", max_order = 2)
  expect_identical(c(unname(fit$p), unname(fit$q)), c(1L, 1L))
  expect_equal(unname(coef(fit)), c(0.7, 0.4), tolerance = 0.1)

  # per column, each with its own order; runs shorter than the series
  cols <- cbind(sim_noise(1, c(1500, 1500), ar = 0.6), sim_noise(1, c(1500, 1500), ar = c(0.3, 0.4)),
                sim_noise(1, c(1500, 1500)))
  fit <- fit_noise(cols, pool = "column", run_lengths = c(1500, 1500))
  expect_identical(unname(fit$p), c(1L, 2L, 0L))
})

test_that("pooled Yule-Walker fits match a hand computation with the projection bias removed", {
  set.seed(22)
  runs <- c(12, 9)
  X <- cbind(task_design(runs, period = 6), trend = seq_len(21))
  E <- sim_noise(30, runs, ar = 0.5)
  R <- E - X %*% qr.coef(qr(X), E)
  L <- vodnel:::correction_lag(2, list(lengths = runs))
  # Expected lag sums of the residuals: tr(U_j A D_l A'), with A the
  # residual-forming matrix composed with centring each run, built explicitly.
  id <- rep(1:2, runs)
  n <- sum(runs)
  C <- diag(n) - outer(id, id, "==") / runs[id]
  A <- C %*% (diag(n) - X %*% solve(crossprod(X), t(X)))
  shift <- function(j) outer(1:n, 1:n, function(s, t) (t - s == j) & id[s] == id[t]) * 1
  M <- outer(0:L, 0:L, Vectorize(function(j, l) {
    D <- if (l == 0) diag(n) else shift(l) + t(shift(l))
    sum(diag(shift(j) %*% A %*% D %*% t(A)))
  }))
  CR <- C %*% R
  S <- vapply(0:L, function(j) mean(colSums(CR * (shift(j) %*% CR))), 0)
  gamma <- solve(M, S)
  want <- solve(toeplitz(gamma[1:2]), gamma[2:3])

  fit <- fit_noise(R, order = 2, run_lengths = runs, X = X)
  expect_equal(unname(coef(fit)), want, tolerance = 1e-10)
  expect_equal(unname(fit$sigma2), gamma[1] - sum(want * gamma[2:3]), tolerance = 1e-10)
  # the same residuals per column and per parcel use the same correction
  one <- fit_noise(R[, 1, drop = FALSE], order = 2, run_lengths = runs, X = X)
  col <- fit_noise(R, order = 2, run_lengths = runs, X = X, pool = "column")
  expect_equal(col$phi[1, ], one$phi[1, ])
  par <- fit_noise(R, order = 2, run_lengths = runs, X = X, pool = "parcel", parcels = rep(1, 30))
  mean_fit <- fit_noise(matrix(rowMeans(R)), order = 2, run_lengths = runs, X = X)
  expect_equal(par$phi[1, ], mean_fit$phi[1, ])
})

test_that("the bias correction removes the pull toward zero of short-run residuals", {
  set.seed(23)
  runs <- rep(40, 3)
  X <- task_design(runs, period = 10)
  E <- sim_noise(3000, runs, ar = 0.6)
  R <- E - X %*% qr.coef(qr(X), E)
  corrected <- fit_noise(R, order = 1, run_lengths = runs, X = X)
  naive <- ar.yw(as.vector(R), aic = FALSE, order.max = 1, demean = FALSE)$ar
  expect_equal(unname(coef(corrected)), 0.6, tolerance = 0.01)
  expect_lt(naive, 0.56)  # what ignoring the projection gives
})

test_that("parcel means can skip missing values", {
  set.seed(24)
  E <- sim_noise(6, 200, ar = 0.5)
  E[5:9, 2] <- NA
  expect_error(fit_noise(E, pool = "parcel", parcels = rep(1:2, 3)), "`resid` must not contain missing",
               class = "vodnel_error_arg")
  fit <- fit_noise(E, pool = "parcel", parcels = rep(1:2, 3), na_rm = TRUE, order = 1)
  expect_true(all(fit$ok))
  expect_identical(fit$groups, rep(1:2, 3))
  expect_identical(fit$labels, c("1", "2"))
})

test_that("averaged ARMA fits are made stationary and invertible", {
  cases <- list(
    "AR(2) explosive" = list(c(1.2, -0.1), -1),
    "AR(1) unit root" = list(1, -1),
    "MA(2) non-invertible" = list(c(2.5, 1), 1),
    "AR(3) fine" = list(c(0.5, -0.2, 0.1), -1)
  )
  for (nm in names(cases)) {
    cf <- cases[[nm]][[1]]
    sign <- cases[[nm]][[2]]
    got <- vodnel:::stabilise(cf, sign)
    expect_true(all(Mod(polyroot(c(1, sign * got))) > 1), label = nm)
    if (all(Mod(polyroot(c(1, sign * cf))) > 1)) expect_identical(got, cf, label = nm)
  }
  # reflecting an MA root keeps the autocorrelation
  expect_equal(ARMAacf(ma = vodnel:::stabilise(2, 1), lag.max = 3), ARMAacf(ma = 2, lag.max = 3),
               tolerance = 1e-3)
})

test_that("printing, summary and coef describe the model and its pooling", {
  set.seed(25)
  E <- sim_noise(8, c(60, 60), ar = 0.5)
  g <- fit_noise(E, run_lengths = c(60, 60))
  expect_output(print(g), "one model for all 8 columns")
  expect_output(print(g), "order chosen by BIC up to 6")
  expect_output(print(summary(g)), "Criterion by order")
  expect_named(coef(g), paste0("ar", seq_len(g$p)))
  p <- fit_noise(E, run_lengths = c(60, 60), pool = "parcel", parcels = rep(c("a", "b"), 4),
                 method = "arma", order = c(1, 1))
  expect_output(print(p), "one model per parcel \\(2 parcels, 8 columns\\)")
  expect_output(print(p), "ARMA\\(1,1\\) x 2")
  expect_identical(dim(coef(p)), c(2L, 2L))
  expect_identical(summary(p)$models$n_columns, c(4L, 4L))
})
