# Hannan-Rissanen ARMA(p, q) fits: arguments, result shape, the long autoregression, the
# regression passes and the failure result. References come from helper-arma.R (acf, a Toeplitz
# solve, lm.fit on embed() designs, stats::filter) and from stats::arima.

fit_quietly <- function(...) {
  out <- capture.output(res <- hr_arma_fit_cpp(...), type = "message")
  list(res = res, console = out)
}

test_that("bad orders, short series and hostile counts are refused", {
  big <- .Machine$integer.max
  y <- as.numeric(1:50)
  cases <- list(
    "p < 0" = list(list(y, -1L, 0L, 0L, 0L), "p and q must be >= 0"),
    "q < 0" = list(list(y, 0L, -1L, 0L, 0L), "p and q must be >= 0"),
    "p NA" = list(list(y, NA_integer_, 1L, 0L, 0L), "p and q must be >= 0"),
    "p < 0 on a short series" = list(list(1:5, -1L, 0L, 0L, 0L), "p and q must be >= 0"),
    "9 values" = list(list(as.numeric(1:9), 1L, 0L, 0L, 0L), "series too short"),
    "no values" = list(list(numeric(), 0L, 0L, 0L, 0L), "series too short"),
    "short beats huge p" = list(list(as.numeric(1:9), big, 0L, 0L, 0L), "series too short"),
    "huge p" = list(list(y, big, 0L, 0L, 0L), "p, q, p_big and iter must be <= 100000"),
    "huge q" = list(list(y, 0L, big, 0L, 0L), "p, q, p_big and iter must be <= 100000"),
    "huge p_big" = list(list(y, 1L, 1L, big, 0L), "p, q, p_big and iter must be <= 100000"),
    "huge iter" = list(list(y, 1L, 1L, 0L, big), "p, q, p_big and iter must be <= 100000"),
    "p just over" = list(list(y, 100001L, 0L, 0L, 0L), "p, q, p_big and iter must be <= 100000")
  )
  for (nm in names(cases)) {
    expect_error(do.call(hr_arma_fit_cpp, cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE,
                 class = "Rcpp::exception", label = nm)
  }
  # A design beyond the matrix library's 2^32 - 1 elements (200001 rows, 200000 columns) is
  # refused when it is allocated; without a pass it is never needed.
  long <- rnorm(300001)
  expect_error(hr_arma_fit_cpp(long, 100000L, 100000L, 0L, 0L), class = "std::logic_error")
  expect_true(hr_arma_fit_cpp(long, 100000L, 100000L, 0L, -1L)$ok)
  # At the bound a count is still accepted: p = 100000 on 50 values is a failure result.
  expect_false(hr_arma_fit_cpp(y, 100000L, 0L, 0L, 0L)$ok)
  expect_true(hr_arma_fit_cpp(as.numeric(1:10), 1L, 0L, 0L, 0L)$ok)
})

test_that("the long autoregression order follows the default rule unless p_big is given", {
  cases <- list(  # n, p, q, p_big, expected order
    "n = 10, ARMA(1, 1)" = c(10, 1, 1, 0, 8),
    "n = 200, ARMA(2, 2)" = c(200, 2, 2, 0, 9),
    "n = 12, ARMA(3, 4), capped by n - 2" = c(12, 3, 4, 0, 10),
    "n = 1000, ARMA(20, 20), capped at 40" = c(1000, 20, 20, 0, 40),
    "negative p_big" = c(200, 1, 0, -3, 8),
    "NA p_big" = c(200, 1, 0, NA, 8),
    "explicit p_big" = c(200, 1, 0, 3, 3),
    "p_big beyond n" = c(100, 1, 1, 500, 500),
    "failure result reports it too" = c(10, 4, 3, 0, 8)
  )
  set.seed(1)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- hr_arma_fit_cpp(rnorm(cs[1]), cs[2], cs[3], cs[4], 0L)
    expect_identical(fit$p_big, as.integer(cs[5]), label = nm)
  }
})

test_that("results have the documented shape in every outcome", {
  set.seed(2)
  y10 <- rnorm(10)
  outcomes <- list(
    fit = list(hr_arma_fit_cpp(rnorm(80), 2L, 1L, 0L, 1L), 2, 1, 1L, TRUE),
    "pure noise" = list(hr_arma_fit_cpp(rnorm(80), 0L, 0L, 0L, 5L), 0, 0, 5L, TRUE),
    "no pass" = list(hr_arma_fit_cpp(rnorm(80), 1L, 2L, 0L, -1L), 1, 2, -1L, TRUE),
    "NA iter" = list(hr_arma_fit_cpp(rnorm(80), 1L, 0L, 0L, NA_integer_), 1, 0, NA_integer_, TRUE),
    failure = list(hr_arma_fit_cpp(y10, 4L, 3L, 0L, 3L), 4, 3, 3L, FALSE)
  )
  for (nm in names(outcomes)) {
    o <- outcomes[[nm]]
    res <- o[[1]]
    expect_named(res, c("phi", "theta", "sigma2", "p_big", "iter", "ok"))
    expect_identical(dim(res$phi), c(as.integer(o[[2]]), 1L), label = paste(nm, "phi dim"))
    expect_identical(dim(res$theta), c(as.integer(o[[3]]), 1L), label = paste(nm, "theta dim"))
    expect_true(is.double(res$phi) && is.double(res$theta), label = paste(nm, "coefficient type"))
    expect_true(is.double(res$sigma2) && length(res$sigma2) == 1L, label = paste(nm, "sigma2"))
    expect_identical(res$iter, o[[4]], label = paste(nm, "iter as passed"))
    expect_identical(res$ok, o[[5]], label = paste(nm, "ok"))
    expect_true(is.integer(res$p_big) && length(res$p_big) == 1L, label = paste(nm, "p_big"))
  }
  # The failure result, exactly: N = 10 - 4 = 6 rows cannot carry 7 coefficients.
  expect_identical(
    fit_quietly(y10, 4L, 3L, 0L, 0L),
    list(res = list(phi = matrix(0, 4, 1), theta = matrix(0, 3, 1), sigma2 = NA_real_,
                    p_big = 8L, iter = 0L, ok = FALSE), console = character())
  )
  # One row more than coefficients is enough.
  expect_true(hr_arma_fit_cpp(y10, 3L, 3L, 0L, 0L)$ok)
})

test_that("the caller's series is left as it was", {
  y <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8)
  keep <- y + 0
  hr_arma_fit_cpp(y, 1L, 1L, 0L, 2L)
  expect_identical(y, keep)
})

test_that("a pure noise model is the mean square of the centred series", {
  set.seed(3)
  y <- rnorm(37, mean = 5)
  for (iter in c(-1L, 0L, 4L)) {
    fit <- hr_arma_fit_cpp(y, 0L, 0L, 0L, iter)
    expect_equal(fit$sigma2, mean((y - mean(y))^2), tolerance = 1e-14, label = paste("iter", iter))
    expect_true(fit$ok)
  }
})

test_that("without a regression pass the variance comes from the long autoregression", {
  set.seed(4)
  y <- as.numeric(arima.sim(list(ar = 0.7, ma = -0.4), 150)) + 2
  x <- y - mean(y)
  for (P in c(0L, 5L, 20L)) {
    fit <- hr_arma_fit_cpp(y, 1L, 1L, P, -1L)
    e <- arma_innov(x, long_ar_ref(x, fit$p_big))
    expect_equal(coefs(fit), list(phi = 0, theta = 0), label = paste("P", P))
    expect_equal(fit$sigma2, mean(e^2), tolerance = 1e-10, label = paste("P", P))
  }
  # Lags beyond the series have no pairs: with p_big = 500 on 100 values the recursion still runs.
  fit <- hr_arma_fit_cpp(y[1:100], 1L, 1L, 500L, -1L)
  expect_true(fit$ok && is.finite(fit$sigma2) && fit$p_big == 500L)
})

test_that("pure AR fits are the least-squares fit on the lagged design, whatever iter is", {
  set.seed(5)
  y <- as.numeric(arima.sim(list(ar = c(0.6, -0.2)), 120)) - 1
  x <- y - mean(y)
  for (p in 1:3) {
    b <- unname(lm.fit(lag_cols(x, p, p), x[-seq_len(p)])$coefficients)
    sigma2 <- mean(arma_innov(x, b)^2)
    for (iter in c(0L, 2L)) {
      fit <- hr_arma_fit_cpp(y, p, 0L, 0L, iter)
      lab <- sprintf("AR(%d), iter %d", p, iter)
      expect_equal(coefs(fit)$phi, b, tolerance = 1e-10, label = lab)
      expect_equal(fit$sigma2, sigma2, tolerance = 1e-10, label = paste(lab, "sigma2"))
    }
  }
})

test_that("each pass regresses on the previous pass's innovations", {
  set.seed(6)
  y <- as.numeric(arima.sim(list(ar = 0.5, ma = 0.6), 90))
  z <- as.numeric(arima.sim(list(ar = c(0.4, 0.3), ma = c(-0.5, 0.2)), 200))
  cases <- list(list(y, 1, 1), list(y, 0, 2), list(z, 2, 2), list(z, 2, 1), list(y, 3, 1))
  for (cs in cases) {
    for (iter in c(0L, 1L, 2L)) {
      fit <- hr_arma_fit_cpp(cs[[1]], cs[[2]], cs[[3]], 0L, iter)
      ref <- hr_ref(cs[[1]], cs[[2]], cs[[3]], fit$p_big, iter)
      lab <- sprintf("ARMA(%d, %d) on %d values, iter %d", cs[[2]], cs[[3]], length(cs[[1]]), iter)
      expect_equal(coefs(fit), ref[c("phi", "theta")], tolerance = 1e-9, label = lab)
      expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-9, label = paste(lab, "sigma2"))
    }
  }
  # More passes do change an ARMA estimate.
  a <- hr_arma_fit_cpp(y, 1L, 1L, 0L, 0L)
  b <- hr_arma_fit_cpp(y, 1L, 1L, 0L, 2L)
  expect_false(isTRUE(all.equal(coefs(a), coefs(b))))
})

test_that("long series give estimates close to the truth and to stats::arima", {
  set.seed(7)
  cases <- list(
    "ARMA(1, 1)" = list(ar = 0.6, ma = 0.3),
    "ARMA(2, 1)" = list(ar = c(0.5, -0.3), ma = 0.4)
  )
  for (nm in names(cases)) {
    model <- cases[[nm]]
    p <- length(model$ar)
    y <- as.numeric(arima.sim(model, 4000)) + 10
    fit <- hr_arma_fit_cpp(y, p, 1L, 0L, 2L)
    ml <- stats::arima(y, order = c(p, 0, 1))
    est <- c(coefs(fit)$phi, coefs(fit)$theta)
    expect_true(fit$ok, label = nm)
    expect_lt(max(abs(est - c(model$ar, model$ma))), 0.1, label = paste(nm, "distance to truth"))
    expect_lt(max(abs(est - ml$coef[seq_len(p + 1)])), 0.03, label = paste(nm, "distance to arima"))
    expect_lt(abs(fit$sigma2 - 1), 0.1, label = paste(nm, "sigma2 distance to 1"))
  }
})

# The solver's notices are Armadillo's words; what the tests check is that one comes per pass, on
# the error console, each a line of its own after an empty one.
notices <- function(console) sum(nzchar(console))

test_that("a constant series gets the solver's singular notice in every pass and a zero model", {
  for (iter in 0:2) {
    got <- fit_quietly(rep(3, 20), 1L, 1L, 0L, iter)
    expect_identical(notices(got$console), iter + 1L, label = paste("console, iter", iter))
    expect_identical(got$console[c(TRUE, FALSE)], rep("", iter + 1), label = paste("console, iter", iter))
    expect_identical(got$res[c("phi", "theta", "sigma2", "ok")],
                     list(phi = matrix(0, 1, 1), theta = matrix(0, 1, 1), sigma2 = 0, ok = TRUE),
                     label = paste("result, iter", iter))
  }
})

test_that("a nearly collinear design gets one solver notice and still a fit", {
  # Three lags of a demeaned geometric series are exactly collinear in real arithmetic; with the
  # reference LAPACK the condition estimate comes out tiny but positive, hence the rcond variant.
  # Another LAPACK may round it to 0 and print the singular variant instead.
  got <- fit_quietly(2^(0:19), 3L, 0L, 0L, 0L)
  expect_length(got$console, 2)
  expect_identical(got$console[1], "")
  expect_identical(notices(got$console), 1L)
  expect_true(got$res$ok)
  expect_gt(min_root_mod(coefs(got$res)$phi, "ar"), 1)
})

test_that("ordinary fits print nothing", {
  set.seed(8)
  got <- fit_quietly(rnorm(100), 2L, 2L, 0L, 3L)
  expect_identical(got$console, character())
})

test_that("non-finite values end in the failure result, or in a non-finite variance for noise", {
  y <- as.numeric(1:30)
  cases <- list(
    "NaN" = replace(y, 7, NaN), "NA" = replace(y, 30, NA), "Inf" = replace(y, 1, Inf),
    "both infinities" = replace(y, c(3, 9), c(Inf, -Inf)),
    "products overflow" = replace(y, c(5, 6), c(1e300, -1e300))
  )
  for (nm in names(cases)) {
    models <- list(c(1, 0), c(0, 1), c(2, 1))
    # Overflowing products spoil the long autoregression, which only the MA columns see: a pure
    # AR fit of that series regresses on finite lags and succeeds.
    if (nm == "products overflow") models <- models[-1]
    for (pq in models) {
      lab <- sprintf("%s, ARMA(%d, %d)", nm, pq[1], pq[2])
      got <- fit_quietly(cases[[nm]], pq[1], pq[2], 0L, 2L)
      expect_identical(got$res, list(phi = matrix(0, pq[1], 1), theta = matrix(0, pq[2], 1),
                                     sigma2 = NA_real_, p_big = 8L, iter = 2L, ok = FALSE),
                       label = lab)
      # The one failed solve announces itself before giving up; no later pass runs.
      expect_length(got$console, 2)
      expect_identical(notices(got$console), 1L, label = paste(lab, "console"))
    }
    noise <- hr_arma_fit_cpp(cases[[nm]], 0L, 0L, 0L, 0L)
    expect_true(noise$ok && !is.finite(noise$sigma2), label = paste(nm, "noise"))
  }
})
