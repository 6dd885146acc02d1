test_that("whitening matches base R's filters run by run", {
  Y <- cbind(c(1, 2, 3, 4, 5, 6), c(0, -1, 2, 2, 0, 1))
  cases <- list(ar1 = list(0.5, numeric()), ar2 = list(c(0.5, 0.25), numeric()),
                ma1 = list(numeric(), 0.5), arma11 = list(0.5, -0.3))
  for (nm in names(cases)) for (runs in list(6, c(2, 4), c(5, 1))) {
    phi <- cases[[nm]][[1]]
    theta <- cases[[nm]][[2]]
    got <- whiten(Y, Y[, 1, drop = FALSE], phi = phi, theta = theta, run_lengths = runs)
    label <- paste(nm, toString(runs))
    expect_equal(got$Y, ref_whiten(Y, runs, phi, theta), label = label)
    expect_equal(got$X, ref_whiten(Y[, 1, drop = FALSE], runs, phi, theta), label = label)
  }
  # the exact AR(1) start scales the first sample of every run by sqrt(1 - phi^2)
  got <- whiten(Y[, 1, drop = FALSE], phi = 0.6, run_lengths = c(3, 3), exact_first = TRUE)$Y
  expect_equal(got[, 1], c(0.8, 1.4, 1.8, 3.2, 2.6, 3.0))
})

test_that("whiten() leaves the caller's matrices alone unless asked to overwrite them", {
  Y <- matrix(as.numeric(1:12), 6, 2)
  X <- cbind(1, as.numeric(1:6))
  Y0 <- Y
  X0 <- X
  Yint <- matrix(1:12, 6, 2)
  w <- whiten(Y, X, phi = 0.5, run_lengths = c(3, 3))
  w_int <- whiten(Yint, X, phi = 0.5, run_lengths = c(3, 3))
  expect_identical(Y, Y0)
  expect_identical(X, X0)
  expect_identical(Yint, matrix(1:12, 6, 2))
  expect_equal(w_int$Y, w$Y)

  alias <- Y  # bound to the same matrix: an in-place write shows through both
  res <- whiten(Y, X, phi = 0.5, run_lengths = c(3, 3), inplace = TRUE)
  expect_equal(Y, w$Y)
  expect_equal(X, w$X)
  expect_equal(alias, w$Y)
  expect_equal(res$Y, w$Y)

  # integer storage would be converted to a private copy and the call would
  # silently change nothing: refused
  expect_error(whiten(Yint, X, phi = 0.5, inplace = TRUE), "`Y` stored as double",
               class = "vodnel_error_arg")
  expect_identical(Yint, matrix(1:12, 6, 2))
  Y2 <- Y0
  expect_error(whiten(Y2, matrix(1L, 6, 1), phi = 0.5, inplace = TRUE), "`X` stored as double",
               class = "vodnel_error_arg")
  expect_identical(Y2, Y0)
  noise <- fit_noise(cbind(sin(1:6), cos(1:6)), pool = "column", order = 1)
  expect_error(whiten(Y2, noise = noise, inplace = TRUE), "needs one model for all columns",
               class = "vodnel_error_arg")
})

test_that("per-parcel and per-column models whiten each group with its own model", {
  set.seed(11)
  runs <- c(40, 35)
  E <- cbind(sim_noise(3, runs, ar = 0.7), sim_noise(3, runs, ar = -0.4))
  X <- task_design(runs, period = 10)
  starts <- c(0L, 40L)
  parcels <- c("p", "p", "p", "q", "q", "q")
  for (pool in c("parcel", "column")) {
    noise <- fit_noise(E, pool = pool, parcels = if (pool == "parcel") parcels, order = 1,
                       run_lengths = runs)
    w <- whiten(E, X, noise = noise)
    n_models <- length(noise$labels)
    expect_length(w$X, n_models)
    for (j in seq_len(ncol(E))) {
      m <- w$groups[j]
      direct <- vodnel:::arma_whiten_inplace(E[, j, drop = FALSE] * 1, X * 1, noise$phi[m, 1],
                                             numeric(), starts, FALSE, FALSE)
      expect_equal(w$Y[, j], direct$Y[, 1], label = paste(pool, "column", j))
      expect_equal(w$X[[m]], direct$X, label = paste(pool, "design of column", j))
    }
  }
  expect_identical(w$groups, 1:6)
  expect_gt(noise$phi[1, 1], 0.4)
  expect_lt(noise$phi[6, 1], -0.1)
})

test_that("a failed noise model is reported and never applied", {
  E <- matrix(rnorm(120), 60, 2)
  noise <- fit_noise(E, method = "arma", order = c(1, 0), pool = "column")
  noise$ok[2] <- FALSE
  noise$sigma2[2] <- NA
  expect_output(print(noise), "FAILED fits: 1 of 2 \\(y2\\)")
  expect_warning(w <- whiten(E, noise = noise), "1 noise model failed to fit \\(y2\\); its columns are set to `NA`",
                 class = "vodnel_warning_failed_fits")
  expect_true(all(is.na(w$Y[, 2])))
  expect_false(anyNA(w$Y[, 1]))
  glob <- fit_noise(E, method = "arma", order = c(1, 0), pool = "global")
  glob$ok[1] <- FALSE
  expect_output(print(glob), "FIT FAILED")
  expect_error(whiten(E, noise = glob, inplace = TRUE), "failed fit", class = "vodnel_error_arg")
})

test_that("the start-up excess variance matches the exact covariance of the whitened run", {
  cases <- list(ar1 = list(0.6, numeric()), ar2 = list(c(0.5, 0.3), numeric()),
                arma11 = list(0.6, 0.3), ma2 = list(numeric(), c(0.5, -0.3)),
                arma21 = list(c(0.4, 0.2), 0.7))
  n <- 25
  for (nm in names(cases)) {
    phi <- cases[[nm]][[1]]
    theta <- cases[[nm]][[2]]
    # Covariance of one run in units of the innovation variance.
    psi <- c(1, ARMAtoMA(phi, theta, 3000))
    g <- vapply(0:(n - 1), function(k) sum(psi[1:(length(psi) - k)] * psi[(1 + k):length(psi)]), 0)
    H <- ref_whiten(diag(n), n, phi, theta)  # the whitening filter as a matrix
    want <- diag(H %*% toeplitz(g) %*% t(H)) - 1
    got <- vodnel:::startup_excess_columns(matrix(phi, ncol = 1), matrix(theta, ncol = 1), n, 0.01,
                                           path = TRUE)
    expect_equal(got[, 1], want, tolerance = 1e-8, label = nm)
  }
  # burn-in: none for models started exactly (stationary and invertible);
  # otherwise max(p, q), more while an MA transient lasts; many models at
  # once give what each gives alone
  burn <- function(phi, theta, exact = TRUE) {
    vodnel:::burn_in_columns(matrix(phi, ncol = 1), matrix(theta, ncol = 1), length(phi), length(theta),
                             exact, 100)
  }
  expect_identical(burn(c(0.5, 0.3), numeric()), 0L)
  expect_identical(burn(c(0.5, 0.3), numeric(), FALSE), 2L)
  expect_identical(burn(c(1.2, -0.1), numeric()), 2L)  # not stationary: no exact start
  expect_identical(burn(0.6, numeric()), 0L)
  expect_identical(burn(0.6, numeric(), FALSE), 1L)
  expect_identical(burn(0.6, 0.8), 0L)
  expect_identical(burn(1.1, 0.8), max(which(vodnel:::startup_excess_columns(
    matrix(1.1), matrix(0.8), 100, 0.01, path = TRUE)[, 1] > 0.01)))
  ex <- vodnel:::startup_excess_columns(matrix(0.6), matrix(0.8), 100, 0.01, path = TRUE)[, 1]
  expect_identical(burn(0.6, 0.8, FALSE), max(which(ex > 0.01)))
  expect_gt(burn(0.6, 0.8, FALSE), 5L)
  expect_gte(burn(0.6, -1.25), 1L)  # not invertible: no exact start
  models <- rbind(c(0.6, 0.8), c(0.9, -0.8), c(-0.5, 0.5), c(0, 0.9), c(0.3, -1.25))
  for (exact in c(TRUE, FALSE)) {
    together <- vodnel:::burn_in_columns(t(models[, 1, drop = FALSE]), t(models[, 2, drop = FALSE]),
                                         rep(1L, 5), rep(1L, 5), exact, 100)
    expect_identical(together, vapply(1:5, function(i) burn(models[i, 1], models[i, 2], exact), integer(1)))
  }
})

test_that("the refit's whitening of a run is the inverse Cholesky factor of its stationary covariance", {
  # ARMA models including an MA root at the invertibility bound; runs shorter
  # than the exact start and longer than where it hands over to the filter.
  cases <- list(arma11 = list(0.5, 0.3), ma1_bound = list(numeric(), -0.794),
                arma22 = list(c(0.6, -0.2), c(0.4, 0.3)), arma11_bound = list(0.9, -0.794),
                arma31 = list(c(0.3, 0.2, 0.1), -0.5), ar3 = list(c(0.5, -0.2, 0.1), numeric()),
                beyond_compiled = list(c(0.3, rep(0.05, 8)), c(0.3, -0.2, 0.1, 0.1, -0.1)))
  runs <- c(9L, 260L, 31L)
  starts <- c(0L, cumsum(runs)[-3])
  set.seed(3)
  Z <- matrix(rnorm(sum(runs) * 3), ncol = 3)
  for (nm in names(cases)) {
    phi <- cases[[nm]][[1]]
    theta <- cases[[nm]][[2]]
    want <- ref_whiten_exact(Z, runs, phi, theta)
    expect_equal(vodnel:::whiten_as_fitted(Z, phi, theta, starts), want, tolerance = 1e-10, label = nm)
    # the transpose, used for the residual map of the refit: <H z, w> = <z, H'w>
    W <- Z[, 3:1]
    Ht <- vodnel:::adjoint_whiten(W, list(phi = phi, theta = theta), list(starts = starts, lengths = runs))
    expect_equal(crossprod(Z, Ht), crossprod(want, W), tolerance = 1e-10, label = paste(nm, "adjoint"))
  }
})

test_that("whitening in place refuses what it could not overwrite once and only once", {
  A <- matrix(c(1, 3, 2, 5, 4, 6, 0, 1), 4, 2)
  A0 <- A
  B <- A  # bound to the same matrix as A
  cases <- list(
    "the same matrix twice" = list(quote(whiten(A, A, phi = 0.5, inplace = TRUE)),
                                   "`Y` and `X` must be different matrices with `inplace = TRUE`"),
    "two names for one matrix" = list(quote(whiten(A, B, phi = 0.5, inplace = TRUE)), "whitened twice"),
    "equal copies" = list(quote(whiten(A, A0 * 1, phi = 0.5, inplace = TRUE)), "whitened twice"),
    "data frame" = list(quote(whiten(as.data.frame(A), phi = 0.5, inplace = TRUE)),
                        "needs `Y` as a matrix, not a data frame"),
    "vector" = list(quote(whiten(A[, 1], phi = 0.5, inplace = TRUE)), "needs `Y` as a matrix, not a double vector"),
    "design as a data frame" = list(quote(whiten(A, data.frame(x = 1:4 * 1), phi = 0.5, inplace = TRUE)),
                                    "needs `X` as a matrix")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], class = "vodnel_error_arg", label = nm)
    expect_identical(A, A0, label = paste(nm, "leaves A alone"))
  }
  # copies are always safe: data and design whitened once each
  w <- whiten(A, A, phi = 0.5)
  expect_equal(w$Y, ref_whiten(A, 4, 0.5, numeric()))
  expect_identical(w$X, w$Y)
})

test_that("coefficients that are not stationary or not invertible are applied with one warning", {
  Y <- matrix(c(1, 0, 2, 1, 0, 1), 6, 1)
  cases <- list(
    "MA root inside" = list(list(theta = 5), "`theta` is not invertible.*modulus 0.2"),
    "MA root on the circle" = list(list(theta = -1), "`theta` is not invertible"),
    "AR unit root" = list(list(phi = 1), "`phi` is not stationary.*modulus 1,"),
    "AR(2) root inside" = list(list(phi = c(0.5, 0.6)), "`phi` is not stationary"),
    "both" = list(list(phi = 1.2, theta = 2), "`phi` is not stationary.*\n.*`theta` is not invertible"),
    "stable ARMA" = list(list(phi = 0.5, theta = -0.3), NULL),
    "trailing zeros" = list(list(phi = c(0.5, 0), theta = c(0.4, 0)), NULL),
    "white noise" = list(list(phi = numeric()), NULL),
    "AR(2) near the edge" = list(list(phi = c(1.2, -0.3)), NULL)  # roots 1.18 and 2.82
  )
  for (nm in names(cases)) {
    args <- c(list(Y), cases[[nm]][[1]])
    # the reference: Mod(polyroot()) of 1 - phi z - ... and 1 + theta z + ...
    phi <- if (is.null(args$phi)) 0 else args$phi
    theta <- if (is.null(args$theta)) 0 else args$theta
    unstable <- any(Mod(polyroot(c(1, -phi))) <= 1) || any(Mod(polyroot(c(1, theta))) <= 1)
    expect_identical(unstable, !is.null(cases[[nm]][[2]]), label = paste(nm, "reference"))
    if (unstable) {
      expect_warning(w <- do.call(whiten, args), cases[[nm]][[2]], class = "vodnel_warning_coefficients",
                     label = nm)
    } else {
      expect_no_warning(w <- do.call(whiten, args))
    }
    expect_equal(w$Y, ref_whiten(Y, 6, args$phi, args$theta), label = paste(nm, "still whitened"))
  }
  # a noise model edited by hand is named
  set.seed(3)
  E <- matrix(rnorm(160), 40, 4, dimnames = list(NULL, c("a", "b", "c", "d")))
  noise <- fit_noise(E, pool = "column", order = 1)
  noise$phi[c("b", "d"), 1] <- c(1.5, -2)
  expect_warning(whiten(E, noise = noise), "2 of 4 models are not stationary.*: b, d\\.",
                 class = "vodnel_warning_coefficients")
})
