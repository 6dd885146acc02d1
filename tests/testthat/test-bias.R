# The bias matrix M of residual lag sums: E[S_j] = sum_l gamma_l M[j, l].

test_that("the bias matrix matches the dense run-indicator form", {
  set.seed(11)
  run_sets <- list("one run" = 9, "unequal runs" = c(6, 4, 7), "a run of one" = c(5, 1, 4),
                   "a run of two" = c(2, 6, 5))
  for (nm in names(run_sets)) {
    rl <- run_sets[[nm]]
    runs <- bias_runs(rl)
    n_time <- sum(rl)
    id <- rep(seq_along(rl), rl)
    D <- outer(id, seq_along(rl), "==") * 1
    task <- rep(c(0, 0, 1, 1), length.out = n_time)
    X <- cbind(D, task = task)
    # Intercepts last, and only a global one plus a covariate constant within runs.
    X2 <- cbind(task, drift = seq_len(n_time) / n_time, 1, level = D %*% seq_along(rl)^2)
    basis <- function(X) qr.Q(qr(X))[, seq_len(qr(X)$rank), drop = FALSE]
    Q <- basis(X)
    Q2 <- basis(X2)  # rank-deficient with one run: the level is the intercept
    U <- matrix(rnorm(n_time * 3), n_time)
    V <- matrix(rnorm(n_time * 3), n_time)
    # A GLS-like map whose first columns are constant within runs.
    U2 <- cbind(D %*% rnorm(length(rl)), D %*% rnorm(length(rl)), rnorm(n_time))
    maps <- list(
      centring = list(vodnel:::residual_map(), NULL, NULL),
      "ols, run intercepts" = list(vodnel:::ols_map(X, runs), Q, Q),
      "ols, run-level covariate" = list(vodnel:::ols_map(X2, runs), Q2, Q2),
      gls = list(vodnel:::residual_map(U, V), U, V),
      "gls, run-constant columns" = list(vodnel:::residual_map(U2, V), U2, V)
    )
    for (kind in names(maps)) for (L in 0:6) {
      m <- maps[[kind]]
      expect_equal(vodnel:::acvf_bias_matrix(m[[1]], runs, L), dense_bias_matrix(m[[2]], m[[3]], rl, L),
                   tolerance = 1e-10, label = sprintf("%s, %s, L = %d", nm, kind, L))
    }
  }
})

test_that("the bias matrix gives the expected lag sums of residuals", {
  # Straight from the definition: r = A e with A a dense T x T map, e with a
  # Toeplitz covariance inside each run, E[r' J_j r] = tr(J_j A Sigma A').
  set.seed(5)
  rl <- c(5, 3)
  runs <- bias_runs(rl)
  n_time <- sum(rl)
  id <- rep(seq_along(rl), rl)
  gamma <- c(1.5, 0.6, -0.3, 0.2)
  L <- length(gamma) - 1L
  Sigma <- matrix(0, n_time, n_time)
  for (k in seq_along(rl)) {
    rows <- which(id == k)
    Sigma[rows, rows] <- toeplitz(c(gamma, numeric(rl[k]))[seq_len(rl[k])])
  }
  shift <- function(j) outer(seq_len(n_time), seq_len(n_time), function(s, t) (t == s + j & id[s] == id[t]) * 1)
  centre <- diag(n_time) - outer(id, id, "==") / rl[id]
  X <- cbind(1, seq_len(n_time), rep(c(0, 1), 4))
  Q <- qr.Q(qr(X))
  U <- matrix(rnorm(n_time * 3), n_time)
  V <- matrix(rnorm(n_time * 3), n_time)
  cases <- list(
    centring = list(vodnel:::residual_map(), diag(n_time)),
    ols = list(vodnel:::ols_map(X, runs), diag(n_time) - tcrossprod(Q)),
    gls = list(vodnel:::residual_map(U, V), diag(n_time) - tcrossprod(U, V))
  )
  for (kind in names(cases)) {
    A <- centre %*% cases[[kind]][[2]]
    want <- vapply(0:L, function(j) sum(diag(shift(j) %*% A %*% Sigma %*% t(A))), numeric(1))
    got <- drop(vodnel:::acvf_bias_matrix(cases[[kind]][[1]], runs, L) %*% gamma)
    expect_equal(got, want, tolerance = 1e-12, label = kind)
  }
})

test_that("ols_map keeps the column space of the design and nothing else", {
  runs <- bias_runs(c(4, 6))
  x <- c(0, 1, 3, 2, 5, 4, 4, 1, 0, 2)
  D <- cbind(rep(1:0, c(4, 6)), rep(0:1, c(4, 6)))
  Q <- qr.Q(qr(cbind(1, x)))
  want <- dense_bias_matrix(Q, Q, runs$lengths, 3)
  redundant <- vodnel:::ols_map(cbind(1, x, 2 * x - 1), runs)
  expect_equal(vodnel:::acvf_bias_matrix(redundant, runs, 3), want, tolerance = 1e-10)
  # Run intercepts are removed by the centring: only the within-run column is kept.
  expect_equal(ncol(vodnel:::ols_map(cbind(D, x), runs)$U), 1L)
  centring <- dense_bias_matrix(NULL, NULL, runs$lengths, 3)
  for (X in list(NULL, matrix(0, 10, 0), D, cbind(D %*% c(2, -1), 0))) {
    expect_equal(vodnel:::acvf_bias_matrix(vodnel:::ols_map(X, runs), runs, 3), centring,
                 tolerance = 1e-10, label = if (is.null(X)) "no design" else paste(ncol(X), "between-run columns"))
  }
})
