# ARMA(p, q) fits from autocovariances (a Whittle fit to the spectrum of a long autoregression):
# argument checks, exact recovery of known models, agreement with an optim() fit of the same
# objective and with stats::arima, the MA modulus bound, scale invariance and per-column failures.
# References come from helper-arma-acvf.R and helper-arma.R (min_root_mod).

fit_acvf <- function(G, p, q, mu = 0.99, n_freq = 256L) {
  arma_acvf_fit_cpp(as.matrix(G), as.integer(p), as.integer(q), mu, as.integer(n_freq))
}
max_diff <- function(fit, j, phi, theta) {
  max(abs(c(fit$phi[, j] - phi, fit$theta[, j] - theta)))
}

test_that("arguments are checked in a fixed order before anything is fitted", {
  G <- matrix(arma_acvf(0.5, numeric(), 4), 5, 2)
  big <- .Machine$integer.max
  cases <- list(  # G, p, q, max_ma_modulus, n_freq; expected message
    "p < 0" = list(list(G, -1L, 1L, 0.9, 64L), "p must be >= 0"),
    "p NA" = list(list(G, NA_integer_, 1L, 0.9, 64L), "p must be >= 0"),
    "p < 0 before q < 0" = list(list(G, -1L, -1L, 0.9, 64L), "p must be >= 0"),
    "q < 0" = list(list(G, 1L, -1L, 0.9, 64L), "q must be >= 0"),
    "huge p" = list(list(G, big, 0L, 0.9, 64L), "p and q must be <= 100"),
    "q just over" = list(list(G, 0L, 101L, 0.9, 64L), "p and q must be <= 100"),
    "no orders" = list(list(G, 0L, 0L, 0.9, 64L), "p + q must be >= 1"),
    "no orders on no rows" = list(list(G[0, ], 0L, 0L, 0.9, 64L), "p + q must be >= 1"),
    "too few lags" = list(list(G, 2L, 3L, 0.9, 64L), "G must have at least p + q + 1 rows"),
    "no rows" = list(list(G[0, ], 1L, 0L, 0.9, 64L), "G must have at least p + q + 1 rows"),
    "too many lags" = list(list(matrix(1, 100002, 1), 1L, 0L, 0.9, 64L),
                           "G must have at most 100001 rows"),
    "lags before modulus" = list(list(G, 3L, 2L, 2, 1L), "G must have at least p + q + 1 rows"),
    "modulus 0" = list(list(G, 1L, 1L, 0, 64L), "max_ma_modulus must be in (0, 1)"),
    "modulus 1" = list(list(G, 1L, 1L, 1, 64L), "max_ma_modulus must be in (0, 1)"),
    "modulus NaN" = list(list(G, 1L, 1L, NaN, 64L), "max_ma_modulus must be in (0, 1)"),
    "modulus before n_freq" = list(list(G, 1L, 1L, -1, 0L), "max_ma_modulus must be in (0, 1)"),
    "n_freq 15" = list(list(G, 1L, 1L, 0.9, 15L), "n_freq must be between 16 and 65536"),
    "n_freq too big" = list(list(G, 1L, 1L, 0.9, 65537L), "n_freq must be between 16 and 65536"),
    "n_freq NA" = list(list(G, 1L, 1L, 0.9, NA_integer_), "n_freq must be between 16 and 65536")
  )
  for (nm in names(cases)) {
    expect_error(do.call(arma_acvf_fit_cpp, cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE,
                 class = "Rcpp::exception", label = nm)
  }
  # The limits themselves are accepted: p + q = L, the smallest and largest grids, no columns.
  expect_true(all(fit_acvf(G, 2, 2, n_freq = 16L)$ok))
  expect_true(all(fit_acvf(G, 1, 0, n_freq = 65536L)$ok))
  none <- fit_acvf(G[, 0, drop = FALSE], 2, 1)
  expect_identical(dim(none$phi), c(2L, 0L))
  expect_identical(dim(none$theta), c(1L, 0L))
  expect_identical(none[c("sigma2", "ok", "at_bound")],
                   list(sigma2 = numeric(), ok = logical(), at_bound = logical()))
})

test_that("known models are recovered from their exact autocovariances", {
  cases <- list(  # phi, theta
    "AR(1)" = list(0.6, numeric()),
    "MA(1)" = list(numeric(), 0.5),
    "ARMA(1, 1)" = list(0.6, 0.3),
    "ARMA(2, 1)" = list(c(0.5, -0.3), 0.4),
    "ARMA(1, 2)" = list(0.7, c(0.3, -0.2)),
    "ARMA(1, 1), nearly cancelling" = list(0.5, -0.45)
  )
  for (nm in names(cases)) {
    phi <- cases[[nm]][[1]]
    theta <- cases[[nm]][[2]]
    p <- length(phi)
    q <- length(theta)
    G <- cbind(arma_acvf(phi, theta, 40, sigma2 = 2), arma_acvf(phi, theta, 40, sigma2 = 0.5))
    fit <- fit_acvf(G, p, q)
    expect_identical(names(fit), c("phi", "theta", "sigma2", "ok", "at_bound", "definite"), label = nm)
    expect_identical(dim(fit$phi), c(p, 2L), label = nm)
    expect_identical(dim(fit$theta), c(q, 2L), label = nm)
    for (j in 1:2) expect_lt(max_diff(fit, j, phi, theta), 1e-6, label = paste(nm, j))
    expect_equal(fit$sigma2, c(2, 0.5), tolerance = 1e-6, label = nm)
    expect_identical(fit$ok, c(TRUE, TRUE), label = nm)
    expect_identical(fit$at_bound, c(FALSE, FALSE), label = nm)
    expect_identical(fit$definite, c(TRUE, TRUE), label = nm)
  }
})

test_that("on sample autocovariances the fit matches optim() on the same objective", {
  set.seed(42)
  models <- list(list(0.6, 0.3), list(c(0.5, -0.3), 0.4), list(-0.4, c(0.5, 0.2)))
  X <- sapply(rep(models, each = 2), function(m) stats::arima.sim(list(ar = m[[1]], ma = m[[2]]), 300))
  G <- apply(X, 2, sample_acvf, L = 12)
  for (pq in list(c(1, 0), c(0, 1), c(1, 1), c(2, 1), c(1, 2))) {
    p <- pq[1]
    q <- pq[2]
    fit <- fit_acvf(G, p, q)
    for (j in seq_len(ncol(G))) {
      # Independent starts on both sides of zero, plus our own answer: optim must neither move
      # away from it nor find a lower minimum elsewhere (some of these objectives have two).
      unit <- function(i, v) replace(numeric(p + q), i, v)
      starts <- list(numeric(p + q), c(fit$phi[, j], fit$theta[, j]))
      if (q > 0) starts <- c(starts, list(unit(p + 1, 0.5), unit(p + 1, -0.5)))
      if (p > 0 && q > 0) {
        starts <- c(starts, list(unit(1, 0.5) + unit(p + 1, -0.5), unit(1, -0.5) + unit(p + 1, 0.5)))
      }
      ref <- arma_acvf_ref(G[, j], p, q, starts = starts)
      label <- sprintf("ARMA(%d, %d), column %d", p, q, j)
      expect_lt(max_diff(fit, j, ref$phi, ref$theta), 1e-5, label = label)
      expect_equal(fit$sigma2[j], ref$sigma2, tolerance = 1e-8, label = label)
    }
  }
})

test_that("where the objective has two local minima the fit finds the lower one", {
  # ARMA(2, 1) autocovariances fitted with fewer parameters: a search from zero alone ends in the
  # worse basin for all of these.
  cases <- list(
    "MA(1) to ARMA(2, 1)" = list(c(0.4, -0.6), -0.8, c(0, 1)),
    "ARMA(1, 1) to ARMA(2, 1)" = list(c(-0.4, -0.6), 0.8, c(1, 1)),
    "ARMA(1, 1) to ARMA(2, 1), milder" = list(c(-0.4, -0.3), 0.4, c(1, 1))
  )
  grid <- as.matrix(expand.grid(seq(-0.8, 0.8, by = 0.4), seq(-0.8, 0.8, by = 0.4)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    p <- cs[[3]][1]
    q <- cs[[3]][2]
    g <- arma_acvf(cs[[1]], cs[[2]], 30)
    fit <- fit_acvf(cbind(g), p, q)
    starts <- lapply(seq_len(nrow(grid)), function(i) unname(grid[i, seq_len(p + q)]))
    ref <- arma_acvf_ref(g, p, q, starts = starts)
    expect_lt(max_diff(fit, 1, ref$phi, ref$theta), 1e-5, label = nm)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-8, label = nm)
  }
})

test_that("on long series the estimates are close to stats::arima's", {
  set.seed(7)
  cases <- list("ARMA(1, 1)" = list(0.6, 0.3), "ARMA(2, 1)" = list(c(0.5, -0.3), 0.4))
  for (nm in names(cases)) {
    phi <- cases[[nm]][[1]]
    theta <- cases[[nm]][[2]]
    x <- as.numeric(stats::arima.sim(list(ar = phi, ma = theta), n = 20000, sd = 1.5))
    ml <- stats::arima(x, order = c(length(phi), 0, length(theta)), method = "CSS-ML")
    fit <- fit_acvf(sample_acvf(x, 30), length(phi), length(theta))
    est <- unname(ml$coef[seq_along(c(phi, theta))])
    expect_lt(max(abs(c(fit$phi, fit$theta) - est)), 0.02, label = nm)
    expect_equal(fit$sigma2, ml$sigma2, tolerance = 0.02, label = nm)
  }
})

test_that("the MA modulus bound holds and is reported when it is active", {
  # A true MA root of modulus 1 / 0.97 under a bound of 0.9: theta lands on the bound. With an AR
  # part, phi is then the best AR coefficient for theta fixed at 0.9.
  G <- cbind(arma_acvf(numeric(), 0.97, 60), arma_acvf(numeric(), 0.8, 60))
  fit <- fit_acvf(G, 0, 1, mu = 0.9)
  expect_equal(fit$theta[1, 1], 0.9, tolerance = 1e-8)
  expect_identical(fit$at_bound, c(TRUE, FALSE))
  expect_lt(abs(fit$theta[1, 2] - 0.8), 1e-6)

  g <- arma_acvf(0.5, 0.97, 60)
  fit <- fit_acvf(cbind(g), 1, 1, mu = 0.9)
  spec <- long_ar_spectrum(g, 256L)
  best_phi <- stats::optimize(function(ph) whittle_s2(ph, 0.9, spec), c(-0.99, 0.99), tol = 1e-12)
  expect_equal(fit$theta[1, 1], 0.9, tolerance = 1e-8)
  expect_lt(abs(fit$phi[1, 1] - best_phi$minimum), 1e-6)
  expect_equal(fit$sigma2, best_phi$objective, tolerance = 1e-8)
  expect_true(fit$at_bound)

  # Short, rough series from models with unit-circle or non-invertible parts: every model returned
  # is stationary, within the bound, and flagged exactly when a root is within 0.1% of it.
  set.seed(3)
  mu <- 0.8
  models <- list(list(0.95, numeric()), list(numeric(), 1.5), list(0.5, -0.9), list(c(1.2, -0.5), 2))
  X <- sapply(rep(models, each = 8), function(m) stats::arima.sim(list(ar = m[[1]], ma = m[[2]]), 40))
  G <- apply(X, 2, sample_acvf, L = 8)
  for (pq in list(c(1, 1), c(2, 2), c(0, 3))) {
    fit <- fit_acvf(G, pq[1], pq[2], mu = mu)
    label <- sprintf("ARMA(%d, %d)", pq[1], pq[2])
    expect_true(all(fit$ok), label = label)
    ar_mod <- apply(fit$phi, 2, min_root_mod, type = "ar")
    ma_mod <- apply(fit$theta, 2, min_root_mod, type = "ma") * mu
    expect_true(all(ar_mod > 1), label = label)
    expect_true(all(ma_mod >= 1 - 1e-9), label = label)
    expect_identical(fit$at_bound, ma_mod <= 1 + 1e-3, label = label)
  }
})

test_that("scaling G scales sigma2 only", {
  set.seed(11)
  X <- sapply(1:4, function(i) stats::arima.sim(list(ar = 0.5, ma = 0.4), 200))
  G <- apply(X, 2, sample_acvf, L = 10)
  for (pq in list(c(1, 1), c(2, 1))) {
    fit <- fit_acvf(G, pq[1], pq[2], mu = 0.9)
    for (scale in c(1e-12, 1e12)) {
      scaled <- fit_acvf(G * scale, pq[1], pq[2], mu = 0.9)
      label <- paste(toString(pq), scale)
      expect_equal(scaled$phi, fit$phi, tolerance = 1e-10, label = label)
      expect_equal(scaled$theta, fit$theta, tolerance = 1e-10, label = label)
      expect_equal(scaled$sigma2, fit$sigma2 * scale, tolerance = 1e-10, label = label)
      expect_identical(scaled[c("ok", "at_bound")], fit[c("ok", "at_bound")], label = label)
    }
  }
})

test_that("bad columns fail alone; autocovariances that are not positive definite are reported", {
  g <- arma_acvf(0.6, 0.3, 8)
  G <- cbind(good = g, nan = replace(g, 3, NaN), na = replace(g, 9, NA), inf = replace(g, 2, Inf),
             zero_var = replace(g, 1, 0), negative = -g, overflow = c(1e-300, 1e300, numeric(7)),
             lag1_beyond = c(1, 1.2, numeric(7)),
             not_pd = c(1, 0.9, 0.1, 0.9, -0.8, 0.95, 0, 0.5, 0.99), white = c(1, numeric(8)))
  fit <- fit_acvf(G, 1, 1, mu = 0.9, n_freq = 64L)
  failed <- c("nan", "na", "inf", "zero_var", "negative", "overflow", "lag1_beyond")
  expect_identical(fit$ok, !colnames(G) %in% failed)
  bad <- colnames(G) %in% failed
  expect_true(all(is.na(fit$phi[, bad])) && all(is.na(fit$theta[, bad])))
  expect_true(all(is.na(fit$sigma2[bad])) && all(is.na(fit$at_bound[bad])) && all(is.na(fit$definite[bad])))
  expect_true(all(is.finite(c(fit$phi[, !bad], fit$theta[, !bad], fit$sigma2[!bad]))))

  # Not positive definite (rho(2) = 0.1 cannot follow rho(1) = 0.9): said so, and fitted to the
  # spectrum of the lags before, here the AR(1) with phi 0.9, not to a long autoregression pressed
  # onto the unit circle.
  j <- which(colnames(G) == "not_pd")
  expect_identical(fit$definite, ifelse(bad, NA, colnames(G) != "not_pd"))
  alone <- fit_acvf(cbind(c(1, 0.9, 0.81)), 1, 1, mu = 0.9, n_freq = 64L)
  expect_equal(c(fit$phi[, j], fit$theta[, j], fit$sigma2[j]), c(alone$phi, alone$theta, alone$sigma2),
               tolerance = 1e-10)
  expect_equal(fit$sigma2[j], 1 - 0.9^2, tolerance = 1e-6)
  # White noise: any cancelling pair phi = -theta is optimal; the simpler model, white noise, is
  # returned, with the exact variance.
  w <- which(colnames(G) == "white")
  expect_identical(c(fit$phi[, w], fit$theta[, w]), c(0, 0))
  expect_equal(fit$sigma2[w], 1, tolerance = 1e-10)

  # Each column is fitted on its own: the same bits alone as in the chunk, and on every call.
  for (k in which(!bad)) {
    alone <- fit_acvf(G[, k, drop = FALSE], 1, 1, mu = 0.9, n_freq = 64L)
    expect_identical(c(alone$phi, alone$theta, alone$sigma2),
                     c(fit$phi[, k], fit$theta[, k], fit$sigma2[k]), label = colnames(G)[k])
  }
  expect_identical(fit_acvf(G, 1, 1, mu = 0.9, n_freq = 64L), fit)
})

test_that("over-parameterised fits return the model without the common factor, whatever the scale", {
  cases <- list(  # true model, orders fitted, what comes back
    "white noise as ARMA(1, 1)" = list(list(numeric(), numeric()), c(1, 1), list(0, 0)),
    "white noise as ARMA(2, 2)" = list(list(numeric(), numeric()), c(2, 2), list(c(0, 0), c(0, 0))),
    "AR(1) as ARMA(2, 1)" = list(list(0.6, numeric()), c(2, 1), list(c(0.6, 0), 0)),
    "MA(1) as ARMA(1, 2)" = list(list(numeric(), 0.5), c(1, 2), list(0, c(0.5, 0))),
    "ARMA(1, 1) as ARMA(2, 2)" = list(list(0.5, 0.3), c(2, 2), list(c(0.5, 0), c(0.3, 0)))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    g <- arma_acvf(cs[[1]][[1]], cs[[1]][[2]], 30)
    for (scale in c(1, 3e-7, 7e5)) {
      fit <- fit_acvf(cbind(g * scale), cs[[2]][1], cs[[2]][2])
      label <- paste(nm, "scale", scale)
      expect_equal(c(fit$phi, fit$theta), unlist(cs[[3]]), tolerance = 1e-6, label = label)
      # Exactly zero where the common factor went, and the same model for any scale of G.
      gone <- c(seq_along(fit$phi) > length(cs[[1]][[1]]), seq_along(fit$theta) > length(cs[[1]][[2]]))
      expect_true(all(c(fit$phi, fit$theta)[gone] == 0), label = label)
      if (scale == 1) base <- fit
      expect_equal(c(fit$phi, fit$theta), c(base$phi, base$theta), tolerance = 1e-12, label = label)
      expect_equal(fit$sigma2 / scale, base$sigma2, tolerance = 1e-12, label = label)
    }
  }
  # A model close to cancelling, but not cancelling, keeps both parts.
  fit <- fit_acvf(cbind(arma_acvf(0.5, -0.45, 40)), 1, 1)
  expect_lt(max(abs(c(fit$phi, fit$theta) - c(0.5, -0.45))), 1e-6)
})
