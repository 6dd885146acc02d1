# The exact start of AR runs, the measured sampling covariance of the noise
# estimates and the small-sample correction of the tests, against dense
# matrix computations written out here.

# The refit's whitening of one stationary AR model as a dense matrix, built
# independently: every run starts with the inverse Cholesky factor of its
# first p values' stationary covariance (from stats::ARMAacf), then the
# filter rows x_t - sum_i phi_i x_{t-i}. Also the model's covariance.
dense_ar_whitening <- function(phi, runs) {
  p <- length(phi)
  n <- sum(runs)
  starts <- c(0, cumsum(runs))
  acf <- as.numeric(stats::ARMAacf(ar = phi, lag.max = max(runs, p)))
  gamma <- acf / (1 - sum(phi * acf[2:(p + 1)]))  # unit innovation variance
  H <- Sigma <- matrix(0, n, n)
  for (k in seq_along(runs)) {
    rows <- starts[k] + seq_len(runs[k])
    Sigma[rows, rows] <- stats::toeplitz(gamma[seq_len(runs[k])])
    head <- seq_len(min(p, runs[k]))
    H[rows[head], rows[head]] <- solve(t(chol(stats::toeplitz(gamma[head]))))
    for (t in setdiff(seq_len(runs[k]), head)) {
      H[rows[t], rows[t]] <- 1
      H[rows[t], rows[t - seq_len(p)]] <- -phi
    }
  }
  list(H = H, Sigma = Sigma)
}

# Kenward and Roger's corrected covariance of the coefficients of X under the
# AR model phi whose coefficients have covariance W, from dense matrices run
# by run (runs of one length share theirs): Omega = H'H, its derivative
# Ow = D'H + H'D along each direction w of W (D = -w on the filter rows'
# lags, 0 on the exact start's rows), P = X'Ow X, Q = X'Ow Sigma Ow X and
# the second derivative X'D'D X. Returns Phi, PhiA and the G_w.
dense_kr <- function(X, phi, W, runs) {
  p <- length(phi)
  k <- ncol(X)
  e <- eigen(W, symmetric = TRUE)
  dirs <- lapply(which(e$values > 1e-3 * max(e$values)), function(r) e$vectors[, r] * sqrt(e$values[r]))
  run_of <- rep(seq_along(runs), runs)
  A <- 0
  P <- Q <- UU <- rep(list(0), length(dirs))
  for (n in unique(runs)) {
    m <- sum(runs == n)
    Xs <- X[run_of %in% which(runs == n), , drop = FALSE]
    # The runs side by side (n x k m), so that M acts on all of them at once;
    # form(M) = sum over the runs of X_r' M X_r.
    side <- matrix(aperm(array(Xs, c(n, m, k)), c(1, 3, 2)), n)
    form <- function(M) crossprod(Xs, matrix(aperm(array(M %*% side, c(n, k, m)), c(1, 3, 2)), ncol = k))
    d <- dense_ar_whitening(phi, n)
    A <- A + form(crossprod(d$H))
    for (i in seq_along(dirs)) {
      D <- matrix(0, n, n)
      for (t in seq_len(max(n - p, 0)) + p) D[t, t - seq_len(p)] <- -dirs[[i]]
      Ow <- crossprod(D, d$H) + crossprod(d$H, D)
      P[[i]] <- P[[i]] + form(Ow)
      Q[[i]] <- Q[[i]] + form(Ow %*% d$Sigma %*% Ow)
      UU[[i]] <- UU[[i]] + form(crossprod(D))
    }
  }
  Phi <- solve(A)
  acc <- Reduce(`+`, Map(function(P, Q, UU) Q - 2 * P %*% Phi %*% P + UU, P, Q, UU))
  list(Phi = Phi, PhiA = Phi + Phi %*% acc %*% Phi, G = lapply(P, function(P) Phi %*% P %*% Phi))
}

# A stationary AR(p) from partial autocorrelations (Durbin-Levinson).
ar_from_partial <- function(kappa) {
  a <- numeric(0)
  for (k in kappa) a <- c(a - k * rev(a), k)
  a
}

test_that("stationary AR models start every run exactly, so the whitened runs are white", {
  runs <- c(9L, 2L, 7L)
  starts <- as.integer(c(0, cumsum(runs))[seq_along(runs)])
  for (phi in list(0.7, c(0.5, -0.3), c(0.4, 0.1, 0.2), c(0.9, -0.5, 0.2, 0.1))) {
    d <- dense_ar_whitening(phi, runs)
    H <- whiten_as_fitted(diag(sum(runs)), phi, numeric(0), starts)
    expect_equal(H, d$H, tolerance = 1e-12, label = toString(phi))
    expect_equal(H %*% d$Sigma %*% t(H), diag(sum(runs)), tolerance = 1e-10, label = toString(phi))
    Z <- matrix(seq_len(2 * sum(runs)) / 7, ncol = 2)
    expect_equal(adjoint_whiten(Z, list(phi = phi, theta = numeric(0)), list(starts = starts, lengths = runs)),
                 t(d$H) %*% Z, tolerance = 1e-12, label = toString(phi))
  }
  # Without a stationary model there is no exact start: the filter's rows.
  explosive <- c(1.2, 0.1)
  H <- whiten_as_fitted(diag(5), explosive, numeric(0), 0L)
  expect_equal(H[2, 1:2], c(-1.2, 1))
  expect_equal(H[1, 1], 1)
})

test_that("an AR(2) refit keeps every row and equals GLS with the model's covariance", {
  set.seed(31)
  runs <- c(30L, 24L)
  X <- cbind(run_design(run_lengths = runs), x = rnorm(54))
  Y <- replicate(3, c(arima.sim(list(ar = c(0.5, -0.3)), 30), arima.sim(list(ar = c(0.5, -0.3)), 24)))
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 2, pool = "global", progress = FALSE)
  expect_identical(unname(fit$burn_in), rep(0L, 3))
  expect_identical(unname(fit$df), rep(54L - 3L, 3))
  d <- dense_ar_whitening(unname(fit$noise$phi[1, ]), runs)
  Vi <- solve(d$Sigma)
  B <- solve(t(X) %*% Vi %*% X, t(X) %*% Vi %*% Y)
  expect_equal(unname(fit$coefficients), unname(B), tolerance = 1e-8)
})

test_that("the corrected covariance and its degrees of freedom match the dense formulas", {
  set.seed(5)
  runs <- c(30L, 25L)
  starts <- c(0L, 30L)
  X <- cbind(1, rnorm(55), sin(seq_len(55) / 4))
  phi <- c(0.5, -0.2, 0.1)
  W <- crossprod(matrix(rnorm(9), 3)) * 0.01
  kr <- dense_kr(X, phi, W, runs)
  Phi <- kr$Phi
  PhiA <- kr$PhiA
  G <- kr$G
  expect_length(G, 3)
  each <- contrast_small_samples(X, matrix(phi), 3L, matrix(as.vector(W)), starts, diag(3), FALSE)
  expect_equal(each$var0[, 1], diag(Phi), tolerance = 1e-10)
  expect_equal(each$var[, 1], diag(PhiA), tolerance = 1e-10)
  expect_equal(each$g2[, 1], vapply(1:3, function(i) sum(vapply(G, function(g) g[i, i]^2, 0)), 0),
               tolerance = 1e-10)
  C <- rbind(c(0, 1, 0), c(0, 0, 1))
  joint <- contrast_small_samples(X, matrix(phi), 3L, matrix(as.vector(W)), starts, C, TRUE)
  Theta <- t(C) %*% solve(C %*% PhiA %*% t(C)) %*% C
  expect_equal(matrix(joint$gram[, 1], 2), C %*% PhiA %*% t(C), tolerance = 1e-10)
  expect_equal(joint$a1, sum(vapply(G, function(g) sum(diag(Theta %*% g))^2, 0)), tolerance = 1e-10)
  expect_equal(joint$a2, sum(vapply(G, function(g) sum(diag(Theta %*% g %*% Theta %*% g)), 0)), tolerance = 1e-10)
  # With sigma2 the only uncertain parameter the F approximation is exact,
  # and Satterthwaite's t degrees of freedom are the residual ones.
  for (l in c(1, 3)) {
    kr <- kr_f_test(l, 2 * l^2 / 40, 2 * l / 40)
    expect_equal(c(kr$df2, kr$lambda), c(40, 1), tolerance = 1e-12)
  }
  expect_equal(t_test_df(40, 0), 40)
})

test_that("the correction matches the dense formulas for high orders, many directions and short runs", {
  # Orders beyond those the sweep over the rows unrolls, more directions
  # than it takes at once, runs shorter than the order or than twice it,
  # absorbed run intercepts (against the full design), and a series so long
  # that the rows of its twelve directions are not kept between models.
  set.seed(12)
  cases <- list(
    list(kappa = c(0.5, -0.3, 0.2, 0.1, -0.1, 0.15, 0.1, -0.05, 0.1, 0.05), runs = c(40L, 7L, 25L, 13L), k = 3L),
    list(kappa = c(0.5, -0.3, 0.2, 0.1, -0.1, 0.15, 0.1, -0.05, 0.1, 0.05), runs = c(40L, 7L, 25L, 13L), k = 2L,
         absorb = TRUE),
    list(kappa = c(0.6, -0.2, 0.1, 0.1, 0.05), runs = c(12L, 30L), k = 2L, absorb = TRUE),
    list(kappa = rep(c(0.3, -0.2), 6), runs = rep(100L, 120L), k = 13L)
  )
  for (cs in cases) {
    phi <- ar_from_partial(cs$kappa)
    p <- length(phi)
    n <- sum(cs$runs)
    starts <- as.integer(c(0, cumsum(cs$runs))[seq_along(cs$runs)])
    X <- cbind(matrix(rnorm(n * (cs$k - 1)), n), sin(seq_len(n) / 6))
    absorb <- isTRUE(cs$absorb)
    value <- if (absorb) runif(length(cs$runs), 0.5, 2)
    full <- if (absorb) cbind(X, run_design(run_lengths = cs$runs) %*% diag(value)) else cbind(1, X)
    W <- (crossprod(matrix(rnorm(p * p), p)) + p * diag(p)) * (0.001 / p^2)
    kr <- dense_kr(full, phi, W, cs$runs)
    label <- paste0("AR(", p, "), ", length(kr$G), " directions", if (absorb) ", absorbed")
    native <- contrast_small_samples(if (absorb) X else full, matrix(phi), p, matrix(as.vector(W)), starts,
                                     diag(ncol(full)), FALSE, intercepts = value)
    expect_equal(native$var0[, 1], diag(kr$Phi), tolerance = 1e-10, label = label)
    expect_equal(native$var[, 1], diag(kr$PhiA), tolerance = 1e-10, label = label)
    expect_equal(native$g2[, 1], rowSums(sapply(kr$G, diag)^2), tolerance = 1e-10, label = label)
  }
  expect_length(kr$G, 12)
})

test_that("a series' correction does not depend on the series fitted before it", {
  # Neighbours that share a model covariance share the work along its
  # directions: every series must come out as it does fitted alone.
  set.seed(13)
  runs <- c(50L, 40L)
  starts <- c(0L, 50L)
  n <- 90L
  X <- cbind(rnorm(n), sin(seq_len(n) / 5))
  Y <- matrix(rnorm(n * 6), n)
  phi <- rbind(c(0.5, 0.4, 0.3, 0.5, 0.2, 0.6), c(0.1, 0, 0.2, 0.1, 0, -0.1))
  p <- c(2L, 2L, 2L, 2L, 1L, 2L)
  W1 <- c(0.004, 0.001, 0.001, 0.003)
  W <- cbind(W1, W1, 2 * W1, W1, W1, W1)
  pass <- function(cols, X, ...) {
    m <- length(cols)
    vodnel:::gls_pass_cpp(Y, cols[1] - 1L, m, X, phi[, cols, drop = FALSE], matrix(0, 0, m), p[cols], integer(m),
                          integer(m), TRUE, starts, 2L, numeric(), W[, cols, drop = FALSE], ...)
  }
  for (absorb in c(FALSE, TRUE)) {
    design <- if (absorb) X else cbind(1, X)
    value <- if (absorb) c(1, 1)
    together <- pass(1:6, design, intercepts = value)
    for (j in 1:6) {
      alone <- pass(j, design, intercepts = value)
      expect_identical(together$std_errors[, j], alone$std_errors[, 1], label = paste(absorb, j))
      expect_identical(together$t_df[, j], alone$t_df[, 1], label = paste(absorb, j))
    }
    # The same covariances as a table of the distinct ones and each column's index into it.
    m <- 6L
    shared <- vodnel:::gls_pass_cpp(Y, 0L, m, design, phi, matrix(0, 0, m), p, integer(m), integer(m), TRUE, starts,
                                    2L, numeric(), cbind(W1, 2 * W1), intercepts = value,
                                    coef_index = c(1L, 1L, 2L, 1L, 1L, 1L))
    expect_identical(shared, together, label = paste(absorb, "indexed"))
  }
})

test_that("simulated AR series start every run from the stationary distribution and follow the recursion", {
  # Written out row by row: the first p rows of a run from start %*% z, the
  # others by the recursion; a run shorter than p has only its start.
  phi <- c(0.5, 0.2, -0.1)
  lengths <- c(40L, 2L, 25L)
  runs <- list(starts = c(0L, 40L, 42L), lengths = lengths, n_time = sum(lengths))
  z <- normal_draws(runs$n_time, 1:4, kSimSeed)
  x <- simulate_ar(phi, runs, 1:4)
  rho <- ARMAacf(ar = phi, lag.max = 3)  # lags 0 to 3
  gam <- rho[1:3] / (1 - sum(phi * rho[2:4]))  # autocovariances at unit innovation variance
  L <- t(chol(toeplitz(gam)))
  want <- z
  for (r in seq_along(lengths)) {
    rows <- runs$starts[r] + seq_len(lengths[r])
    head <- seq_len(min(3L, lengths[r]))
    want[rows[head], ] <- L[head, head, drop = FALSE] %*% z[rows[head], , drop = FALSE]  # L is lower-triangular
    for (t in rows[-head]) want[t, ] <- z[t, ] + colSums(phi * want[t - 1:3, ])
  }
  expect_equal(x, want, tolerance = 1e-12)
  one <- simulate_ar_columns(z, phi, L, runs$starts, threads = 1L)
  expect_equal(one, want, tolerance = 1e-12)
  expect_identical(simulate_ar_columns(z, phi, L, runs$starts, threads = 2L), one)
})

test_that("simulated innovations are standard normal, one stream per series whatever the blocks and threads", {
  z <- normal_draws(500L, 1:40, 11L, threads = 1L)
  expect_identical(dim(z), c(500L, 40L))
  expect_identical(normal_draws(500L, 1:40, 11L, threads = 2L), z)
  # A series' draws do not depend on the block it is drawn in.
  expect_identical(normal_draws(500L, 7:9, 11L), z[, 7:9])
  expect_false(identical(normal_draws(500L, 1:2, 12L), z[, 1:2]))
  expect_lt(abs(mean(z)), 4 / sqrt(length(z)))
  expect_lt(abs(sd(z) - 1), 0.02)
  expect_gt(stats::ks.test(as.vector(z), "pnorm")$p.value, 0.001)
  # Neighbouring series are not correlated.
  expect_lt(max(abs(cor(z)[upper.tri(diag(40))])), 0.2)
  expect_identical(dim(normal_draws(0L, 1:3, 11L)), c(0L, 3L))
})

test_that("the simulated series' lag sums made in one pass are those of the series made step by step", {
  lengths <- c(30L, 3L, 47L)
  runs <- list(starts = c(0L, 30L, 33L), lengths = lengths, n_time = sum(lengths))
  X <- cbind(run_design(run_lengths = lengths), trend = seq_len(runs$n_time) %% 7)
  map <- ols_map(X, runs)
  phi <- c(0.6, -0.2)
  series <- 5:16
  # Step by step: the series, the fit's residuals (least squares on X by
  # lm.fit, each run then centred), the within-run lag sums written out.
  x <- simulate_ar(phi, runs, series)
  r <- stats::lm.fit(X, x)$residuals
  id <- rep(seq_along(lengths), lengths)
  r <- r - apply(r, 2, function(v) ave(v, id))
  want <- matrix(0, 6, length(series))
  for (k in seq_along(lengths)) {
    rows <- runs$starts[k] + seq_len(lengths[k])
    for (l in 0:min(5L, lengths[k] - 1L)) {
      want[l + 1L, ] <- want[l + 1L, ] + colSums(r[rows[seq_len(lengths[k] - l)], , drop = FALSE] *
                                                   r[rows[seq_len(lengths[k] - l) + l], , drop = FALSE])
    }
  }
  one <- simulated_lag_sums(phi, ar_start(phi), runs, map, series, kSimSeed, 5L, threads = 1L)
  expect_equal(one, want, tolerance = 1e-10)
  expect_identical(simulated_lag_sums(phi, ar_start(phi), runs, map, series, kSimSeed, 5L, threads = 2L), one)
  # Without a map (a design of run intercepts alone) and without AR terms.
  white <- simulated_lag_sums(numeric(), ar_start(numeric()), runs, residual_map(), 1:3, kSimSeed, 2L)
  z <- normal_draws(runs$n_time, 1:3, kSimSeed)
  z <- z - apply(z, 2, function(v) ave(v, id))
  expect_equal(white[1, ], colSums(z^2), tolerance = 1e-12)
})

test_that("the measured sampling covariance is reproducible and leaves the caller's random numbers alone", {
  runs <- list(starts = 0L, lengths = 400L, n_time = 400L)
  map <- residual_map()
  correction <- acvf_correction(acvf_bias_matrix(map, runs, 8L))
  M <- correction$M
  set.seed(1)
  before <- .Random.seed
  a <- estimate_covariance(c(0.5, 0.2), 1:2, map, correction, runs)
  expect_identical(.Random.seed, before)
  expect_identical(estimate_covariance(c(0.5, 0.2), 1:2, map, correction, runs), a)
  # In one long run the estimates vary as the large-sample theory says,
  # within the simulation's error.
  expect_equal(a[["2"]]$cov, textbook_covariance(c(0.5, 0.2), M[1, 1]), tolerance = 0.15)
  # Short runs with intercepts and trends: far noisier in some direction.
  short <- list(starts = c(0L, 40L), lengths = c(40L, 40L), n_time = 80L)
  smap <- ols_map(run_design(run_lengths = c(40, 40), poly_degree = 1), short)
  sc <- acvf_correction(acvf_bias_matrix(smap, short, 10L))
  b <- estimate_covariance(c(0.5, 0.2), 2L, smap, sc, short)[["2"]]
  ratio <- eigen(solve(textbook_covariance(c(0.5, 0.2), sc$M[1, 1]), b$cov), only.values = TRUE)$values
  expect_gt(max(Re(ratio)), 2)
})

test_that("series with the same noise share one model, series with different noise keep their own", {
  set.seed(8)
  runs <- c(40, 40)
  X <- cbind(run_design(run_lengths = runs, poly_degree = 1), task = rep(rep(0:1, each = 5), 8))
  ar_runs <- function(phi, n) replicate(n, c(arima.sim(list(ar = phi), 40), arima.sim(list(ar = phi), 40)))
  same <- prewhiten_lm(ar_runs(0.5, 300), X, run_lengths = runs, order = 1, progress = FALSE)
  expect_lt(max(same$noise$edf), 0.25)
  expect_lt(stats::sd(same$noise$phi[, 1]), 0.05)
  # Little uncertainty is left in the shared model: the degrees of freedom
  # of the tests stay close to the residual ones.
  expect_gt(min(same$t_df["task", ]), 0.9 * same$df[[1]])
  apart <- prewhiten_lm(cbind(ar_runs(0.1, 150), ar_runs(0.8, 150)), X, run_lengths = runs, order = 1,
                        progress = FALSE)
  expect_gt(min(apart$noise$edf), 0.5)
  expect_gt(mean(apart$noise$phi[151:300, 1]) - mean(apart$noise$phi[1:150, 1]), 0.4)
  # Per-series models carry their uncertainty into the tests.
  col <- prewhiten_lm(ar_runs(0.5, 20), X, run_lengths = runs, order = 2, pool = "column", progress = FALSE)
  expect_true(all(col$t_df["task", ] < col$df))
})

test_that("contrasts, vcov and the fit's own tests agree under the correction", {
  set.seed(9)
  runs <- c(40, 40)
  X <- cbind(run_design(run_lengths = runs), a = rep(rep(0:1, each = 5), 8), b = rep(rep(0:1, each = 4), 10))
  Y <- replicate(12, c(arima.sim(list(ar = 0.6), 40), arima.sim(list(ar = 0.6), 40)))
  fit <- prewhiten_lm(Y, X, run_lengths = runs, order = 2, pool = "column", progress = FALSE)
  one <- contrast(fit, c(a = 1))
  expect_equal(one$std_error[1, ], fit$std_errors["a", ], tolerance = 1e-8)
  expect_equal(one$p_value[1, ], fit$p_values["a", ], tolerance = 1e-8)
  expect_equal(unname(one$df), unname(fit$t_df["a", ]), tolerance = 1e-8)
  expect_equal(sqrt(diag(vcov(fit, 3))), fit$std_errors[, 3], tolerance = 1e-8)
  both <- contrast(fit, c("a = 0", "b = 0"))
  expect_true(all(both$df2 < fit$df))
  expect_true(all(is.finite(both$p_value)))
})
