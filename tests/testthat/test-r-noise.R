test_that("order selection finds the true order of long simulated series", {
  set.seed(21)
  ar2 <- sim_noise(1, 8000, ar = c(0.5, -0.3))
  fit <- fit_noise(ar2, max_order = 6, pool = "global")
  expect_identical(unname(fit$p), 2L)
  expect_equal(unname(coef(fit)), c(0.5, -0.3), tolerance = 0.1)
  expect_identical(fit$ic$p, 0:6)
  expect_identical(which.min(fit$ic$ic), 3L)
  # AIC penalises less: never below the true order here
  expect_gte(fit_noise(ar2, max_order = 6, criterion = "aic", pool = "global")$p[[1]], 2L)

  arma <- sim_noise(1, 3000, ar = 0.7, ma = 0.4)
  fit <- fit_noise(arma, method = "arma", max_order = 2, pool = "global")
  expect_identical(c(unname(fit$p), unname(fit$q)), c(1L, 1L))
  expect_equal(unname(coef(fit)), c(0.7, 0.4), tolerance = 0.1)

  # per column, the order of each parcel; runs shorter than the series
  cols <- cbind(sim_noise(1, c(1500, 1500), ar = 0.6), sim_noise(1, c(1500, 1500), ar = c(0.3, 0.4)),
                sim_noise(1, c(1500, 1500)))
  fit <- fit_noise(cols, pool = "column", run_lengths = c(1500, 1500), parcels = 1:3)
  expect_identical(unname(fit$p), c(1L, 2L, 0L))
  # without parcels one order, from the columns' pooled autocorrelations
  expect_length(unique(fit_noise(cols, pool = "column", run_lengths = c(1500, 1500))$p), 1L)
})

test_that("every pooling fits Yule-Walker models to per-column autocorrelations freed of the projection bias", {
  set.seed(22)
  runs <- c(40, 30)
  X <- cbind(task_design(runs, period = 6), trend = seq_len(70))
  E <- sim_noise(30, runs, ar = 0.5) * rep(exp(rnorm(30)), each = 70)
  R <- E - X %*% qr.coef(qr(X), E)
  L <- vodnel:::correction_lag(2, list(lengths = runs))
  # Expected lag sums of the residuals, tr(U_j A D_l A'), with A the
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
  S <- vapply(0:L, function(j) colSums(CR * (shift(j) %*% CR)), numeric(30))
  gamma <- solve(M, t(S))
  rho <- gamma / rep(gamma[1, ], each = L + 1)   # every column weighs the same
  rho <- rho - vodnel:::ratio_bias(rho, M[1, 1])  # checked on its own below
  yw <- function(r) solve(toeplitz(r[1:2]), r[2:3])

  glob <- fit_noise(R, order = 2, run_lengths = runs, X = X, pool = "global")
  expect_equal(unname(coef(glob)), yw(rowMeans(rho)), tolerance = 1e-10)
  col <- fit_noise(R, order = 2, run_lengths = runs, X = X, pool = "column")
  for (j in c(1, 17, 30)) expect_equal(unname(col$phi[j, ]), yw(rho[, j]), tolerance = 1e-10)
  expect_equal(unname(col$sigma2[5]), gamma[1, 5] * (1 - sum(yw(rho[, 5]) * rho[2:3, 5])), tolerance = 1e-10)
  par <- fit_noise(R, order = 2, run_lengths = runs, X = X, pool = "parcel", parcels = rep(1:2, 15))
  expect_equal(unname(par$phi[2, ]), yw(rowMeans(rho[, seq(2, 30, by = 2)])), tolerance = 1e-10)

  # local: empirical Bayes on the autocorrelations, computed here with plain
  # algebra. For AR(2), phi1 = r1 (1 - r2) / (1 - r1^2) and
  # phi2 = (r2 - r1^2) / (1 - r1^2); their derivative D carries the sampling
  # covariance S of the coefficients to the autocorrelations. The prior is
  # the spread of the autocorrelations less that, each column's
  # autocorrelations are shrunk toward the mean, and its model is their
  # Yule-Walker fit.
  S <- matrix(c(0.02, 0.005, 0.005, 0.015), 2)
  sh <- vodnel:::shrink_columns(rho[1:3, ], rowMeans(rho)[1:3], function(phi) S)
  rbar <- rowMeans(rho)[2:3]
  r1 <- rbar[1]
  r2 <- rbar[2]
  D <- rbind(c((1 - r2) * (1 + r1^2) / (1 - r1^2)^2, -r1 / (1 - r1^2)),
             c((2 * r1 * (r2 - 1)) / (1 - r1^2)^2, 1 / (1 - r1^2)))
  S_r <- solve(D) %*% S %*% t(solve(D))
  # The prior: the spread of the autocorrelations beyond S_r, in units of
  # S_r, where it exceeds four relative errors of a variance from 30 columns.
  es <- eigen(S_r, symmetric = TRUE)
  half <- es$vectors %*% diag(sqrt(es$values)) %*% t(es$vectors)
  e <- eigen(solve(half) %*% cov(t(rho[2:3, ])) %*% solve(half), symmetric = TRUE)
  excess <- ifelse(e$values - 1 > 4 * sqrt(2 / 30), e$values - 1, 0)
  Tm <- half %*% e$vectors %*% diag(excess) %*% t(e$vectors) %*% half
  H <- Tm %*% solve(Tm + S_r)
  for (j in c(2, 11, 29)) {
    expect_equal(sh$phi[, j], yw(c(1, rbar + H %*% (rho[2:3, j] - rbar))), tolerance = 1e-7, label = paste("local", j))
  }
  expect_equal(sh$mean, yw(c(1, rbar)), tolerance = 1e-10)
  expect_equal(sh$edf, rep(sum(diag(H)), 30), tolerance = 1e-7)
  expect_gt(sh$edf[1], 0.5)  # the columns differ: some of each is their own
  W <- D %*% (H %*% S_r + t(H %*% S_r)) %*% t(D) / 2
  ew <- eigen(W, symmetric = TRUE)
  keep <- ew$values > 0.01 * max(eigen(S, only.values = TRUE)$values)
  expect_equal(sh$coef_cov, ew$vectors[, keep, drop = FALSE] %*% (ew$values[keep] * t(ew$vectors[, keep, drop = FALSE])),
               tolerance = 1e-6)
  # Series whose noise is alike share the pooled model: its coefficients, not
  # the average of the columns' own (biased in short series).
  loc <- fit_noise(R, order = 2, run_lengths = runs, X = X)
  glob <- fit_noise(R, order = 2, run_lengths = runs, X = X, pool = "global")
  expect_equal(unname(loc$neighbourhoods$prior[[1]]$mean), unname(coef(glob)), tolerance = 1e-10)
})

test_that("local models pool where the noise is alike and stay local where it differs", {
  set.seed(23)
  runs <- c(200, 200)
  same <- sim_noise(120, runs, ar = 0.5)
  loc <- fit_noise(same, run_lengths = runs, order = 1)
  glob <- fit_noise(same, run_lengths = runs, order = 1, pool = "global")
  col <- fit_noise(same, run_lengths = runs, order = 1, pool = "column")
  # the true models are one: the local estimates are (nearly) the pooled one,
  # far more alike than the per-column estimates
  expect_lt(sd(loc$phi[, 1]), sd(col$phi[, 1]) / 4)
  expect_lt(abs(mean(loc$phi[, 1]) - coef(glob)), 0.01)
  expect_lt(median(loc$edf), 0.3)

  two <- cbind(sim_noise(60, runs, ar = 0.2), sim_noise(60, runs, ar = 0.8))
  loc <- fit_noise(two, run_lengths = runs, order = 1)
  expect_equal(mean(loc$phi[1:60, 1]), 0.2, tolerance = 0.1)
  expect_equal(mean(loc$phi[61:120, 1]), 0.8, tolerance = 0.02)
  expect_gt(median(loc$edf), 0.8)
  # with the two groups as parcels each column is shrunk toward its own group
  byp <- fit_noise(two, run_lengths = runs, order = 1, parcels = rep(c("a", "b"), each = 60))
  expect_lt(sd(byp$phi[61:120, 1]), sd(loc$phi[61:120, 1]))
  expect_identical(byp$neighbourhoods$table$n_columns, c(60L, 60L))
})

test_that("the bias correction removes the pull toward zero of short-run residuals", {
  set.seed(24)
  runs <- rep(40, 3)
  X <- task_design(runs, period = 10)
  E <- sim_noise(3000, runs, ar = 0.6)
  R <- E - X %*% qr.coef(qr(X), E)
  corrected <- fit_noise(R, order = 1, run_lengths = runs, X = X, pool = "global")
  naive <- ar.yw(as.vector(R), aic = FALSE, order.max = 1, demean = FALSE)$ar
  expect_equal(unname(coef(corrected)), 0.6, tolerance = 0.01)
  expect_lt(naive, 0.56)  # what ignoring the projection gives
})

test_that("models do not depend on units, on one huge series or on constant columns", {
  set.seed(25)
  runs <- c(80, 80)
  E <- sim_noise(60, runs, ar = 0.5, ma = 0.3)
  base <- fit_noise(E, run_lengths = runs, pool = "global")
  for (s in c(1e-12, 1e12)) {
    scaled <- fit_noise(E * s, run_lengths = runs, pool = "global")
    expect_equal(coef(scaled), coef(base), tolerance = 1e-10, label = format(s))
    expect_equal(unname(scaled$sigma2), unname(base$sigma2) * s^2, tolerance = 1e-10)
  }
  # one white series 1000 times larger: one column among 61, not the model
  art <- cbind(E, 1000 * rnorm(160))
  with_art <- fit_noise(art, run_lengths = runs, pool = "global")
  expect_lt(max(abs(coef(with_art)[1:2] - coef(base)[1:2])), 0.05)
  # a constant and an all-zero column: warned about, left out, the others as before
  bad <- cbind(E[, 1:30], 5, E[, 31:60], 0)
  expect_warning(with_bad <- fit_noise(bad, run_lengths = runs, pool = "global"),
                 class = "vodnel_warning_constant")
  expect_identical(unname(with_bad$valid), !(seq_len(62) %in% c(31, 62)))
  expect_identical(coef(with_bad), coef(base))
  loc <- fit_noise(E, run_lengths = runs)
  expect_warning(loc_bad <- fit_noise(bad, run_lengths = runs), class = "vodnel_warning_constant")
  expect_identical(unname(loc_bad$phi[-c(31, 62), ]), unname(loc$phi))
})

test_that("ARMA fits keep MA roots inside the bound and say when it binds", {
  set.seed(26)
  runs <- rep(40, 4)
  E <- sim_noise(30, runs, ar = 0.5, ma = -0.97)
  # Runs of 40 rows and an MA root near the circle: some corrected autocorrelations are not positive
  # definite at every lag, and are said to be.
  expect_warning(fit <- fit_noise(E, method = "arma", order = c(1, 1), run_lengths = runs, pool = "column"),
                 class = "vodnel_warning_not_definite")
  expect_identical(unname(fit$ok), rep(TRUE, 30))
  expect_true(any(!fit$definite))
  bound <- fit$max_ma_modulus
  expect_equal(bound, vodnel:::default_ma_modulus(40))
  expect_true(all(abs(fit$theta) <= bound + 1e-12))
  expect_true(all(abs(fit$phi) < 1))
  expect_gt(sum(fit$at_bound), 0)
  X <- cbind(vodnel::run_design(run_lengths = runs), t = rep(0:1, 80))
  classes <- character()
  reg <- withCallingHandlers(
    prewhiten_lm(E + X[, 3], X, run_lengths = runs, method = "arma", order = c(1, 1), pool = "column"),
    warning = function(w) {
      classes <<- c(classes, class(w)[1])
      invokeRestart("muffleWarning")
    }
  )
  # The capped MA part cannot describe a root at 0.97: the whitened residuals may also be said to
  # fail the whiteness test, and nothing else is said.
  expect_true(all(c("vodnel_warning_ma_bound", "vodnel_warning_not_definite") %in% classes))
  expect_true(all(classes %in% c("vodnel_warning_ma_bound", "vodnel_warning_not_definite", "vodnel_warning_not_white")))
  expect_false(anyNA(reg$t_values))
})

test_that("columns with missing values can be left out", {
  set.seed(27)
  E <- sim_noise(6, 200, ar = 0.5)
  E[5:9, 2] <- NA
  expect_error(fit_noise(E, pool = "parcel", parcels = rep(1:2, 3)), "`resid` must not contain missing",
               class = "vodnel_error_arg")
  fit <- fit_noise(E, pool = "parcel", parcels = rep(1:2, 3), na_rm = TRUE, order = 1)
  expect_true(all(fit$ok))
  expect_identical(fit$groups, rep(1:2, 3))
  expect_identical(fit$labels, c("1", "2"))
  expect_identical(unname(fit$valid), c(TRUE, FALSE, TRUE, TRUE, TRUE, TRUE))
  col <- fit_noise(E, pool = "column", na_rm = TRUE, order = 1)
  expect_identical(unname(col$ok), c(TRUE, FALSE, TRUE, TRUE, TRUE, TRUE))
})

test_that("averaged models are made stationary and invertible", {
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

test_that("the ratio bias of autocorrelations matches its closed form", {
  # AR(1): E[r_1] - phi = -2 phi / n, and for every lag l
  # E[r_l] - phi^l = -(2 / n) ((1 + phi^2) l phi^l - ... ) to first order;
  # check lag 1 and lag 2 against the exact series sums.
  phi <- 0.6
  n <- 200
  rho <- matrix(phi^(0:80))
  b <- vodnel:::ratio_bias(rho, n)
  expect_equal(b[2], -2 * phi / n, tolerance = 1e-10)
  s2 <- (1 + phi^2) / (1 - phi^2)
  cross2 <- sum(phi^abs(-200:200) * phi^abs(-200:200 - 2))
  expect_equal(b[3], 2 / n * (phi^2 * s2 - cross2), tolerance = 1e-10)
  expect_identical(b[1], 0)
})

test_that("corrected autocorrelations: the correction, the ratio bias, and series without a variance", {
  set.seed(3)
  S <- rbind(matrix(rnorm(4 * 6), 4, 6), 1)  # lags 0..3 read; the fifth row is ignored
  S[1, ] <- abs(S[1, ]) + 3
  S[1, 2] <- -1           # negative corrected variance
  S[3, 4] <- NA           # a missing lag sum
  M <- diag(4) * 30 + 0.5
  by_hand <- function(G, n_eff) {
    r <- G / rep(G[1, ], each = 4)
    r - vodnel:::ratio_bias(pmin(pmax(r, -1), 1), n_eff)
  }
  for (ok in c(TRUE, FALSE)) {
    correction <- if (ok) vodnel:::acvf_correction(M) else list(M = M, ok = FALSE)
    G <- if (ok) solve(M, S[1:4, ]) else S[1:4, ] / 80
    got <- vodnel:::corrected_autocorrelations(S, correction, 80)
    expect_identical(got$valid, c(TRUE, FALSE, TRUE, FALSE, TRUE, TRUE))
    expect_equal(got$g0[-4], G[1, -4])
    expect_true(all(is.na(got$rho[, c(2, 4)])))
    expect_equal(got$rho[, got$valid], by_hand(G, 30.5)[, got$valid], tolerance = 1e-12)
  }
})

test_that("the vectorised AR algebra agrees with base R", {
  phi <- cbind(c(0.5, -0.3, 0.1), c(0.9, 0, 0), c(0.2, 0.2, 0.2))
  r <- vodnel:::ar_acf(phi, 8)
  for (j in 1:3) {
    expect_equal(r[, j], unname(ARMAacf(ar = phi[, j], lag.max = 8)), label = paste("acf", j))
    R <- toeplitz(r[1:3, j])
    s2 <- 1 - sum(phi[, j] * r[2:4, j])
    expect_equal(matrix(vodnel:::ar_information_inverse(phi)[, j], 3), s2 * solve(R), label = paste("cov", j))
    expect_equal(vodnel:::ar_partials(phi)[, j], unname(ARMAacf(ar = phi[, j], lag.max = 3, pacf = TRUE)))
  }
  expect_equal(vodnel:::levinson_columns(r, 3)$phi, phi)
  expect_identical(vodnel:::is_stationary(cbind(phi, c(1.2, 0, 0))), c(TRUE, TRUE, TRUE, FALSE))
  # The vectorised step-down in R (partial autocorrelations) and the native stationarity test are
  # one algorithm: they agree on random models, and with polyroot where no root is near the circle.
  set.seed(29)
  random <- matrix(stats::rnorm(4 * 300, sd = 0.6), 4)
  by_partials <- colSums(!(abs(vodnel:::ar_partials(random)) < 1)) == 0
  expect_identical(vodnel:::is_stationary(random), by_partials)
  roots <- apply(random, 2, function(a) min(Mod(polyroot(c(1, -a)))))
  clear <- abs(roots - 1) > 1e-6
  expect_identical(by_partials[clear], roots[clear] > 1)
  A <- matrix(c(4, 1, 0, 1, 3, 1, 0, 1, 2), 3)
  B <- cbind(c(1, 2, 3), c(0, 1, 0))
  expect_equal(vodnel:::batched_solve(cbind(as.vector(A), as.vector(A)), B), solve(A, B))
})

test_that("printing, summary and coef describe the model and its pooling", {
  set.seed(28)
  E <- sim_noise(8, c(60, 60), ar = 0.5)
  g <- fit_noise(E, run_lengths = c(60, 60), pool = "global")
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
  loc <- fit_noise(E, run_lengths = c(60, 60))
  expect_output(print(loc), "one model per column \\(8 columns\\), shrunk toward all columns")
  expect_output(print(loc), "Shrinkage")
})
