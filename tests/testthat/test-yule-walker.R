yw <- function(gamma, p) vodnel:::yw_from_acvf_cpp(gamma, p)

test_that("Yule-Walker agrees with the Toeplitz solution and with acf2AR", {
  set.seed(11)
  ar2 <- stats::ARMAacf(ar = c(0.5, -0.3), lag.max = 6)  # autocorrelations of a stationary AR(2)
  series <- stats::arima.sim(list(ar = c(0.6, 0.2)), n = 300)
  sample_acvf <- drop(stats::acf(series, lag.max = 8, type = "covariance", plot = FALSE)$acf)
  cases <- list(
    ar1_p1 = list(gamma = 2 * 0.7^(0:3), p = 1),
    ar1_p3 = list(gamma = 2 * 0.7^(0:3), p = 3),
    ar2_p2 = list(gamma = 3 * unname(ar2), p = 2),
    ar2_p5 = list(gamma = 3 * unname(ar2), p = 5),
    sample_p4 = list(gamma = sample_acvf, p = 4),
    sample_p8 = list(gamma = sample_acvf, p = 8)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    got <- yw(cs$gamma, cs$p)
    want <- acvf_yw_solve(cs$gamma, cs$p)
    expect_equal(got$phi, want$phi, tolerance = 1e-10, label = paste(nm, "phi"))
    expect_equal(got$sigma2, want$sigma2, tolerance = 1e-10, label = paste(nm, "sigma2"))
    from_acf2ar <- stats::acf2AR(cs$gamma / cs$gamma[1])[cs$p, seq_len(cs$p)]
    expect_equal(got$phi, from_acf2ar, tolerance = 1e-10, ignore_attr = TRUE,
                 label = paste(nm, "acf2AR"))
  }
})

test_that("Yule-Walker returns a list of a plain phi vector and a scalar sigma2", {
  for (p in c(0L, 1L, 3L)) {
    got <- yw(c(1, 0.5, 0.2, 0.1), p)
    expect_identical(names(got), c("phi", "sigma2"), label = paste("p =", p))
    expect_null(attributes(got$phi), label = paste("phi attributes, p =", p))
    expect_type(got$phi, "double")
    expect_length(got$phi, p)
    expect_type(got$sigma2, "double")
    expect_length(got$sigma2, 1)
  }
})

test_that("Yule-Walker degenerate inputs and floors give the documented values", {
  # The value of v that falls to (0, 1e-20]: kappa just below 1 on a small variance.
  g0 <- 2e-12
  g1 <- (1 - 1e-9) * g0
  k1 <- g1 / g0
  v1 <- (1 - k1 * k1) * g0
  cases <- list(
    order0 = list(c(5), 0L, numeric(), 5),
    order0_negative = list(c(-1), 0L, numeric(), -1),
    order0_na = list(NA_real_, 0L, numeric(), NA_real_),
    order0_extra = list(c(5, 100, -3), 0L, numeric(), 5),
    at_floor = list(c(1e-12, 0.5, 0.2, 0.1), 3L, c(0, 0, 0), 0),
    zero = list(c(0, 0.5, 0.2, 0.1), 3L, c(0, 0, 0), 0),
    negative = list(c(-2, 0.5, 0.2, 0.1), 3L, c(0, 0, 0), 0),
    na = list(c(NA, 0.5, 0.2, 0.1), 3L, c(0, 0, 0), 0),
    inf = list(c(Inf, 0.5, 0.2, 0.1), 3L, c(0, 0, 0), 0),
    minus_inf = list(c(-Inf, 0.5, 0.2, 0.1), 3L, c(0, 0, 0), 0),
    ar1 = list(c(1, 0.5), 1L, 0.5, 0.75),
    ar1_as_ar2 = list(c(2, 1, 0.5), 2L, c(0.5, 0), 1.5),
    ar1_extra = list(c(2, 1, 0.5, 99, -99), 2L, c(0.5, 0), 1.5),
    kappa_one = list(c(1, 1), 1L, 1, 1e-12),
    kappa_two = list(c(1, 2), 1L, 2, 1e-12),
    floored_then_flat = list(c(1, 1, 1), 2L, c(1, 0), 1e-12),
    tiny_v = list(c(g0, g1, 0.3), 2L, c(k1, 0), v1),
    nan_lag1 = list(c(1, NaN, 0.5), 2L, c(NaN, 0), NaN)
  )
  expect_true(v1 > 0 && v1 <= 1e-20)
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    got <- yw(cs[[1]], cs[[2]])
    expect_identical(got$phi, cs[[3]], label = paste(nm, "phi"))
    expect_identical(got$sigma2, cs[[4]], label = paste(nm, "sigma2"))
  }
})

test_that("Yule-Walker checks p first, then the length of gamma", {
  cases <- list(
    negative_p = list(c(1, 0.5), -1L, "p must be >= 0"),
    negative_p_empty_gamma = list(numeric(), -1L, "p must be >= 0"),
    na_p = list(c(1, 0.5), NA_integer_, "p must be >= 0"),
    empty_gamma = list(numeric(), 0L, "gamma must have length >= p+1"),
    short_gamma = list(c(1, 0.5), 2L, "gamma must have length >= p+1"),
    # p + 1 would wrap to a negative int; the comparison is made in 64 bits.
    largest_p = list(c(1, 0.5), .Machine$integer.max, "gamma must have length >= p+1")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_error(yw(cs[[1]], cs[[2]]), cs[[3]], fixed = TRUE, class = "Rcpp::exception",
                 label = nm)
  }
})

test_that("Yule-Walker is bit-identical to the recursion in its documented order", {
  set.seed(12)
  for (i in 1:4) {
    series <- cumsum(stats::rnorm(200)) * 10^(i - 2)
    gamma <- drop(stats::acf(series, lag.max = 12, type = "covariance", plot = FALSE)$acf)
    for (p in c(1L, 2L, 5L, 12L)) {
      expect_identical(yw(gamma, p), acvf_seq_yw(gamma, p), label = paste("series", i, "p", p))
    }
  }
  # Not positive definite: reflection coefficients beyond 1 and the variance floor along the way.
  gamma <- c(1, 0.9, -0.95, 0.99, 0.2, -1.5)
  expect_identical(yw(gamma, 5L), acvf_seq_yw(gamma, 5L), label = "indefinite")
})
