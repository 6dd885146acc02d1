# Threads inside one process, and designs with many runs.

test_that("fits, noise models, contrasts and group models are the same to the last bit for 1 and 2 threads", {
  # Enough series for several blocks of every routine (passes: 32 columns,
  # ARMA fits: 8, group fits: 64), short enough to run in a second.
  set.seed(41)
  runs <- c(30, 25)
  n <- sum(runs)
  task <- rep(rep(c(0, 1), each = 5), length.out = n)
  X <- cbind(run_design(run_lengths = runs), task = task)
  Y <- replicate(150, c(arima.sim(list(ar = 0.6), 30), arima.sim(list(ar = 0.6, ma = 0.3), 25))) +
    outer(task, rep(c(0, 1), 75))
  parcels <- rep(1:3, 50)
  fits <- function(threads) {
    list(
      local = prewhiten_lm(Y, X, run_lengths = runs, parcels = parcels, progress = FALSE, threads = threads),
      global = prewhiten_lm(Y, X, run_lengths = runs, pool = "global", progress = FALSE, threads = threads),
      column = suppressWarnings(prewhiten_lm(Y, X, run_lengths = runs, pool = "column", method = "arma",
                                             order = c(1, 1), progress = FALSE, threads = threads)),
      noise = suppressWarnings(fit_noise(Y, run_lengths = runs, X = X, method = "arma", pool = "column",
                                         progress = FALSE, threads = threads))
    )
  }
  one <- fits(1L)
  two <- fits(2L)
  parts <- c("coefficients", "std_errors", "t_df", "sigma", "df", "burn_in", "diagnostics")
  for (nm in c("local", "global", "column")) {
    expect_identical(two[[nm]][parts], one[[nm]][parts], label = nm)
    expect_identical(two[[nm]]$noise$phi, one[[nm]]$noise$phi, label = nm)
    expect_identical(two[[nm]]$noise$coef_cov, one[[nm]]$noise$coef_cov, label = nm)
  }
  expect_identical(two$noise[c("phi", "theta", "sigma2")], one$noise[c("phi", "theta", "sigma2")])
  # The post-fit routines: contrasts' Gram matrices and their correction.
  L <- rbind(task = c(0, 0, 1))
  for (nm in c("local", "column")) {
    withr_threads <- function(n, expr) {
      old <- options(vodnel.threads = n)
      on.exit(options(old))
      expr
    }
    c1 <- withr_threads(1L, contrast(one[[nm]], L))
    c2 <- withr_threads(2L, contrast(one[[nm]], L))
    expect_identical(c2, c1, label = nm)
    v1 <- withr_threads(1L, vcov(one[[nm]]))
    v2 <- withr_threads(2L, vcov(one[[nm]]))
    expect_identical(v2, v1, label = nm)
  }
  # Second level: 150 series of 12 subjects.
  E <- matrix(rnorm(150 * 12), 150, 12)
  V <- matrix(stats::runif(150 * 12, 0.5, 2), 150, 12)
  g1 <- vodnel:::group_fit_cpp(E, V, matrix(1, 12, 1), matrix(1, 1, 1), TRUE, numeric(), 0L, 150L, 1e-8, 100L, 1L)
  g2 <- vodnel:::group_fit_cpp(E, V, matrix(1, 12, 1), matrix(1, 1, 1), TRUE, numeric(), 0L, 150L, 1e-8, 100L, 2L)
  expect_identical(g2, g1)
})

test_that("the thread count comes from the argument, then the option, and is checked", {
  Y <- matrix(rnorm(40), 20, 2)
  X <- cbind(1, seq_len(20))
  old <- options(vodnel.threads = 1L)
  on.exit(options(old))
  expect_identical(vodnel:::native_threads(), 1L)
  f <- function(threads) {
    vodnel:::local_threads(threads)
    vodnel:::native_threads()
  }
  expect_identical(f(3L), 3L)
  expect_identical(f(NULL), 1L)
  expect_identical(vodnel:::native_threads(), 1L)  # the argument's value ends with its call
  options(vodnel.threads = NULL)
  expect_identical(vodnel:::native_threads(), as.integer(parallelly::availableCores()))
  # Without argument or option the cores are asked once per call and
  # forgotten when it returns; another process (a forked worker) asks anew.
  cache <- vodnel:::thread_cache
  g <- function() {
    vodnel:::local_threads(NULL)
    first <- vodnel:::native_threads()
    cache$cores$n <- 7L  # what the call found, used by its native calls
    seen <- vodnel:::native_threads()
    cache$cores$pid <- -1L
    c(first, seen, vodnel:::native_threads())
  }
  cores <- as.integer(parallelly::availableCores())
  expect_identical(g(), c(cores, 7L, cores))
  expect_null(cache$cores)
  for (bad in list(0, 1.5, "2", NA, c(1, 2))) {
    expect_error(prewhiten_lm(Y, X, threads = bad, progress = FALSE), class = "vodnel_error_arg",
                 label = deparse(bad))
  }
  options(vodnel.threads = 0)
  expect_error(prewhiten_lm(Y, X, progress = FALSE), "vodnel.threads", class = "vodnel_error_arg")
})

test_that("absorbed run intercepts give the fit of the full design", {
  # Twelve runs with one intercept each, absorbed; the same span written as a
  # constant plus eleven run contrasts is not absorbed and goes through the
  # full least-squares step. Everything but the parametrisation must agree.
  set.seed(7)
  runs <- rep(c(12, 9, 15, 10, 11, 8), 2)
  n <- sum(runs)
  R <- length(runs)
  task <- rep(rep(c(0, 1), each = 4), length.out = n)
  drift <- unlist(lapply(runs, function(l) seq(-1, 1, length.out = l)))
  Y <- replicate(6, as.numeric(arima.sim(list(ar = 0.5), n))) + outer(task, c(0, 0, 1, 1, 2, 0.5)) +
    rnorm(R)[rep(seq_len(R), runs)]
  D <- run_design(run_lengths = runs)
  X_runs <- cbind(D, task = task, drift = drift)
  X_full <- cbind(const = 1, D[, -1], task = task, drift = drift)
  expect_false(is.null(vodnel:::run_intercepts(X_runs, vodnel:::resolve_runs(runs, NULL, n, NULL))))
  expect_null(vodnel:::run_intercepts(X_full, vodnel:::resolve_runs(runs, NULL, n, NULL)))
  # Run r's intercept in the contrast form: const + contrast r (r > 1).
  to_runs <- rbind(c(1, rep(0, R - 1)), cbind(1, diag(R - 1)))
  other <- c("task", "drift")
  # With iterations, the next round's bias correction uses the prewhitened
  # fit's residual map, of the absorbed design in the one case.
  cases <- list(local = list(), global = list(pool = "global"),
                arma = list(pool = "column", method = "arma", order = c(1, 1)),
                iterated = list(pool = "global", iterations = 1L))
  for (nm in names(cases)) {
    args <- c(list(run_lengths = runs, progress = FALSE), cases[[nm]])
    a <- suppressWarnings(do.call(prewhiten_lm, c(list(Y, X_runs), args)))
    b <- suppressWarnings(do.call(prewhiten_lm, c(list(Y, X_full), args)))
    for (fit in c("prewhitened", "ols")) {
      fa <- if (fit == "ols") a$ols else a
      fb <- if (fit == "ols") b$ols else b
      label <- paste(nm, fit)
      expect_equal(fa$coefficients[other, ], fb$coefficients[other, ], tolerance = 1e-10, label = label)
      expect_equal(fa$std_errors[other, ], fb$std_errors[other, ], tolerance = 1e-10, label = label)
      expect_equal(unname(fa$coefficients[seq_len(R), ]), unname(to_runs %*% fb$coefficients[seq_len(R), ]),
                   tolerance = 1e-10, label = label)
      expect_identical(fa$df, fb$df, label = label)
    }
    expect_equal(a$t_df[other, ], b$t_df[other, ], tolerance = 1e-8, label = nm)
    expect_equal(a$sigma, b$sigma, tolerance = 1e-12, label = nm)
    # The intercepts' standard errors: c'Vc of the full design's covariance.
    Vb <- vcov(b)
    for (j in seq_len(ncol(Y))) {
      V <- Vb[seq_len(R), seq_len(R), j]
      se <- sqrt(diag(to_runs %*% V %*% t(to_runs)))
      expect_equal(unname(a$std_errors[seq_len(R), j]), se, tolerance = 1e-8, label = paste(nm, j))
      df_run1 <- b$t_df[1L, j]
      expect_equal(a$t_df[1L, j], df_run1, tolerance = 1e-8, label = paste(nm, j))
    }
  }
  # Least squares against lm.fit on the plain design.
  ref <- lm.fit(X_runs, Y)
  expect_equal(a$ols$coefficients, ref$coefficients, tolerance = 1e-10, ignore_attr = TRUE)
  # The residuals kept, and a design of intercepts alone.
  k <- prewhiten_lm(Y, X_runs, run_lengths = runs, keep_residuals = TRUE, progress = FALSE)
  expect_equal(k$residuals, Y - X_runs %*% k$coefficients, tolerance = 1e-12, ignore_attr = TRUE)
  only <- prewhiten_lm(Y, D, run_lengths = runs, order = 1, progress = FALSE)
  expect_equal(only$ols$coefficients, lm.fit(D, Y)$coefficients, tolerance = 1e-12, ignore_attr = TRUE)
  expect_true(all(is.finite(only$std_errors)))
})

test_that("only a full set of run intercepts is absorbed", {
  runs <- c(3, 4, 2)
  r <- vodnel:::resolve_runs(runs, NULL, sum(runs), NULL)
  D <- run_design(run_lengths = runs)
  task <- c(0, 1, 0, 1, 1, 0, 0, 1, 0)
  found <- function(X) vodnel:::run_intercepts(X, r)
  # Scaled, reordered and integer intercepts are found, in run order.
  a <- found(cbind(task, 2 * D[, 3], D[, 1], D[, 2]))
  expect_identical(a$cols, c(3L, 4L, 2L))
  expect_identical(a$value, c(1, 1, 2))
  expect_identical(a$other, 1L)
  expect_identical(found(cbind(task, D * 1L))$cols, 2:4)
  # Not a full set: a column that is also nonzero on another run, one with a
  # hole in its run, a missing run, two intercepts of one run.
  leaks <- D
  leaks[4, 1] <- 1
  hole <- D
  hole[2, 1] <- 0
  for (X in list(cbind(leaks, task), cbind(hole, task), cbind(D[, -2], task), cbind(D, D[, 2], task))) {
    expect_null(found(X))
  }
  # A run of one row: its intercept is nonzero on that row alone.
  r1 <- vodnel:::resolve_runs(c(3, 1), NULL, 4, NULL)
  expect_identical(vodnel:::run_intercepts(cbind(run_design(run_lengths = c(3, 1)), 1:4), r1)$cols, 1:2)
})

test_that("contrasts, covariances and anova of absorbed intercepts are those of the full design", {
  # The fit with its run intercepts absorbed (scaled by 2 on every other run)
  # against the same span written as a constant plus run contrasts, which
  # is not absorbed: contrasts of the first map to contrasts of the second
  # through to_runs, and covariances by congruence.
  set.seed(11)
  runs <- c(12, 9, 15, 10, 11, 8, 13, 10)
  n <- sum(runs)
  R <- length(runs)
  task <- rep(rep(c(0, 1), each = 4), length.out = n)
  drift <- unlist(lapply(runs, function(l) seq(-1, 1, length.out = l)))
  Y <- replicate(5, as.numeric(arima.sim(list(ar = 0.5), n))) + outer(task, c(0, 1, 1, 2, 0.5))
  value <- rep(c(1, 2), length.out = R)
  D <- run_design(run_lengths = runs)
  X_runs <- cbind(D %*% diag(value), task = task, drift = drift)
  colnames(X_runs)[seq_len(R)] <- paste0("run", seq_len(R))
  X_full <- cbind(const = 1, D[, -1], task = task, drift = drift)
  # Coefficient of run r (value[r] on its rows) = (const + contrast r) / value[r].
  to_runs <- rbind(c(1, rep(0, R - 1)), cbind(1, diag(R - 1))) / value
  M <- rbind(cbind(to_runs, matrix(0, R, 2)), cbind(matrix(0, 2, R), diag(2)))
  to_full <- function(L) `colnames<-`(L %*% M, NULL)
  L_t <- rbind(task = c(rep(0, R), 1, -0.5))
  L_run <- rbind(runs = c(1, -1, rep(0, R - 2), 0, 0))
  L_F <- rbind(a = c(rep(0, R), 1, 0), b = c(0.5, rep(0, R - 2), 2, 1, 0), c = c(rep(0, R), 0, 1))
  cases <- list(local = list(), global = list(pool = "global"),
                arma = list(pool = "column", method = "arma", order = c(1, 1)))
  for (nm in names(cases)) {
    fit <- function(X) {
      suppressWarnings(do.call(prewhiten_lm, c(list(Y, X, run_lengths = runs, progress = FALSE), cases[[nm]])))
    }
    a <- fit(X_runs)
    b <- fit(X_full)
    for (L in list(L_t, L_run, L_F)) {
      ca <- contrast(a, L)
      cb <- contrast(b, to_full(L))
      stat <- if (ca$test == "t") "t_value" else "f_value"
      df <- if (ca$test == "t") "df" else "df2"
      label <- paste(nm, nrow(L), ca$test)
      expect_equal(ca[[stat]], cb[[stat]], tolerance = 1e-8, label = label)
      expect_equal(ca[[df]], cb[[df]], tolerance = 1e-8, label = label)
      expect_equal(ca$p_value, cb$p_value, tolerance = 1e-8, label = label)
    }
    for (small_sample in c(TRUE, FALSE)) {
      Va <- vcov(a, small_sample = small_sample)
      Vb <- vcov(b, small_sample = small_sample)
      for (j in seq_len(ncol(Y))) {
        expect_equal(unname(Va[, , j]), M %*% Vb[, , j] %*% t(M), tolerance = 1e-8,
                     label = paste(nm, small_sample, j))
      }
    }
    # Nested fits without the drift: an F test of one contrast.
    drop <- function(X) X[, colnames(X) != "drift"]
    expect_equal(anova(fit(drop(X_runs)), a), anova(fit(drop(X_full)), b), tolerance = 1e-8, label = nm)
    # A fit saved without the record of its intercepts finds them again.
    old <- a[names(a) != "absorbed"]
    class(old) <- class(a)
    expect_identical(contrast(old, L_F), contrast(a, L_F), label = nm)
    expect_identical(vcov(old), vcov(a), label = nm)
  }
  # 1 and 2 threads give the same covariances, bit for bit.
  with_threads <- function(n, expr) {
    old <- options(vodnel.threads = n)
    on.exit(options(old))
    expr
  }
  many <- prewhiten_lm(cbind(Y, Y[, 5:1] + rnorm(n), replicate(30, rnorm(n))), X_runs, run_lengths = runs,
                       pool = "column", order = 1, progress = FALSE)
  expect_identical(with_threads(2L, vcov(many)), with_threads(1L, vcov(many)))
  expect_identical(with_threads(2L, contrast(many, L_F)), with_threads(1L, contrast(many, L_F)))
})

test_that("the native contrast routines give the full design's results with the intercepts absorbed", {
  # Intercepts interleaved with the other columns and scaled; models whose
  # coefficient covariance ranges from small to so large that the corrected
  # covariance must be clamped; plug-in covariances with rows left out and
  # MA parts. Each is computed once on the full design, once absorbed.
  set.seed(3)
  runs <- c(7, 9, 6, 8, 10)
  n <- sum(runs)
  starts <- as.integer(cumsum(c(0, runs[-length(runs)])))
  value <- c(1, 2, 0.5, 1, 3)
  D <- run_design(run_lengths = runs) %*% diag(value)
  X <- cbind(D[, 1:2], rnorm(n), D[, 3:5], sin(seq_len(n) / 3))
  other <- c(3L, 7L)
  order <- c(other, 1L, 2L, 4L, 5L, 6L)
  C <- rbind(c(1, 0, 2, 0, 0, -1, 0.5), c(0, 0, 1, 0, 0, 0, 0), c(1, -1, 0, 0, 0, 0, 0))
  phi <- cbind(c(0.5, 0.2), c(-0.3, 0.1), c(0.6, 0))
  p <- c(2L, 2L, 1L)
  small_sample <- function(X, C, W, joint, ...) {
    vodnel:::contrast_small_sample_cpp(X, phi, p, W, starts, C, joint, ...)
  }
  small_sample_cases <- function(X, C, starts, other, order, value) {
    n <- nrow(X)
    for (s in c(0.001, 0.05, 3)) {
      W <- matrix(c(s, s / 4, s / 4, s), 4, 3)
      for (joint in c(FALSE, TRUE)) {
        expect_equal(vodnel:::contrast_small_sample_cpp(X[, other], phi, p, W, starts, C[, order], joint,
                                                        intercepts = value),
                     vodnel:::contrast_small_sample_cpp(X, phi, p, W, starts, C, joint),
                     tolerance = 1e-10, label = paste(length(starts), "runs", s, joint))
      }
      # The fit's own standard errors, clamped or not.
      Y <- matrix(rnorm(n * 3), n, 3)
      gls <- function(X, ...) {
        vodnel:::gls_pass_cpp(Y, 0L, 3L, X, phi, matrix(0, 0, 3), p, integer(3), integer(3), TRUE, starts, 2L,
                              numeric(), W, ...)$std_errors
      }
      expect_equal(gls(X[, other], intercepts = value), gls(X)[order, ], tolerance = 1e-10,
                   label = paste(length(starts), "runs", s))
    }
  }
  small_sample_cases(X, C, starts, other, order, value)
  # Two runs: the two-lag models' corrections have as many directions times
  # columns as the design has coefficients, and are checked another way.
  X2 <- cbind(run_design(run_lengths = c(15, 12)) %*% diag(c(2, 0.5)), rnorm(27), cos(seq_len(27) / 2))
  C2 <- rbind(c(1, -1, 0, 2), c(0, 0, 1, -1))
  small_sample_cases(X2, C2, c(0L, 15L), c(3L, 4L), c(3L, 4L, 1L, 2L), c(2, 0.5))
  theta <- rbind(c(0.4, 0, 0.3))
  for (burn in list(integer(3), c(2L, 1L, 3L))) {
    gram <- function(X, C, ...) {
      vodnel:::contrast_gram_cpp(X, phi, theta, p, c(1L, 0L, 1L), burn, TRUE, starts, C, ...)
    }
    expect_equal(gram(X[, other], C[, order], intercepts = value), gram(X, C), tolerance = 1e-12,
                 label = paste(burn, collapse = " "))
    # Variances alone: the blocks' diagonals, to the bit, absorbed or not.
    m <- nrow(C)
    on_diagonal <- (seq_len(m) - 1L) * m + seq_len(m)
    full <- gram(X[, other], C[, order], intercepts = value)
    expect_identical(gram(X[, other], C[, order], intercepts = value, diagonal = TRUE),
                     full[on_diagonal, , drop = FALSE])
    expect_identical(gram(X, C, diagonal = TRUE), gram(X, C)[on_diagonal, , drop = FALSE])
  }
  # The intercepts are checked like those of the passes.
  expect_error(small_sample(X[, other], C[, order], matrix(0.01, 4, 3), TRUE, intercepts = value[-1]),
               "one value per run")
  expect_error(vodnel:::contrast_gram_cpp(X[, other], phi, theta, p, c(1L, 0L, 1L), integer(3), TRUE, starts,
                                          C[, order], intercepts = replace(value, 2, 0)), "finite and nonzero")
})
