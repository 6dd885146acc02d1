# Root reflection of the AR and MA polynomials, as hr_arma_fit_cpp applies it in every pass: observed
# through that fit on series whose least-squares estimates are known from lm.fit(), and directly,
# for the hand-computed cases no series produces exactly (a unit root, a zero highest-lag
# coefficient, NaN), through reflect_roots_cpp, which runs the same native routine on a copy.

test_that("fits stabilise their estimates exactly as a polyroot reflection would", {
  set.seed(11)
  x_ma <- c(0, 0.9, -1, 0.7, 0.4, 0.4, 0.3, -0.6, 0.8, 0.3, 0.5, -0.1)
  cases <- list(
    "stationary AR(1) is kept" = list(y = as.numeric(arima.sim(list(ar = 0.5), 60)), p = 1, q = 0,
                                      moved = FALSE),
    "explosive AR(1)" = list(y = 1.5^(0:14), p = 1, q = 0, moved = TRUE),
    "explosive alternating AR(1)" = list(y = (-1.3)^(0:14), p = 1, q = 0, moved = TRUE),
    "AR(2), one real root inside" = list(y = 1.2^(0:14) + rep(c(0.5, -0.5), length.out = 15),
                                         p = 2, q = 0, moved = TRUE),
    "AR(2), complex pair inside" = list(y = 1.1^(0:24) * cos(0:24), p = 2, q = 0, moved = TRUE),
    "MA(1) beyond the unit circle" = list(y = x_ma, p = 0, q = 1, moved = TRUE)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- hr_arma_fit_cpp(cs$y, cs$p, cs$q, 0L, 0L)
    ref <- hr_ref(cs$y, cs$p, cs$q, fit$p_big, 0)
    beta <- ref$beta[[1]]
    raw_mod <- min(min_root_mod(beta[seq_len(cs$p)], "ar"), min_root_mod(beta[cs$p + seq_len(cs$q)], "ma"))
    # The case exercises what its name says.
    expect_identical(raw_mod <= 1, cs$moved, label = paste(nm, "least-squares roots inside"))
    expect_true(fit$ok, label = nm)
    expect_equal(coefs(fit), ref[c("phi", "theta")], tolerance = 1e-10, label = nm)
    expect_equal(fit$sigma2, ref$sigma2, tolerance = 1e-10, label = paste(nm, "sigma2"))
    expect_gt(min_root_mod(coefs(fit)$phi, "ar"), 1, label = paste(nm, "AR roots"))
    expect_gt(min_root_mod(coefs(fit)$theta, "ma"), 1, label = paste(nm, "MA roots"))
  }
  # One root of an AR(1) is simply 1 / beta; reflected it becomes 1.0001 * beta.
  x <- 1.5^(0:14) - mean(1.5^(0:14))
  b <- lm.fit(cbind(x[-15]), x[-1])$coefficients[[1]]
  expect_equal(as.numeric(hr_arma_fit_cpp(1.5^(0:14), 1L, 0L, 0L, 0L)$phi), 1 / (1.0001 * b),
               tolerance = 1e-12)
})

test_that("every returned model is stationary and invertible, whatever the series", {
  set.seed(5)
  series <- list(
    trend = as.numeric(1:40), walk = cumsum(rnorm(50)), geometric = 2^(0:19),
    alternating = (-1.1)^(0:30), noise = rnorm(15), spikes = c(rep(0, 20), 50, rep(0, 20)),
    seasonal = sin(0:59 * pi / 2) + rnorm(60, sd = 0.01)
  )
  for (nm in names(series)) {
    for (pq in list(c(1, 0), c(2, 0), c(0, 1), c(1, 1), c(2, 2), c(3, 1))) {
      lab <- sprintf("%s, ARMA(%d, %d)", nm, pq[1], pq[2])
      capture.output(fit <- hr_arma_fit_cpp(series[[nm]], pq[1], pq[2], 0L, 2L), type = "message")
      expect_true(fit$ok, label = lab)
      expect_gt(min_root_mod(coefs(fit)$phi, "ar"), 1, label = paste(lab, "AR roots"))
      expect_gt(min_root_mod(coefs(fit)$theta, "ma"), 1, label = paste(lab, "MA roots"))
    }
  }
})

reflect <- function(coef, ar) vodnel:::reflect_roots_cpp(as.double(coef), ar)

test_that("reflection reproduces the hand-computed cases", {
  moved <- list(  # coefficient vector, polynomial, expected result
    "AR(1) 2" = list(2, TRUE, 0.49995000499950004),
    "AR(1) unit root" = list(1, TRUE, 0.9999000099990001),
    "AR(1) -1" = list(-1, TRUE, -0.9999000099990001),
    "MA(1) 2" = list(2, FALSE, 0.49995000499950004),
    "MA(1) -1" = list(-1, FALSE, -0.9999000099990001),
    "AR(2) roots 1 and -2" = list(c(0.5, 0.5), TRUE, c(0.4999000099990001, 0.49995000499950004)),
    "AR(2) zero last lag" = list(c(2, 0), TRUE, c(0.49995000499950004, 0)),
    "MA(2) zero last lag" = list(c(-2, 0), FALSE, c(-0.49995000499950004, 0))
  )
  for (nm in names(moved)) {
    cs <- moved[[nm]]
    expect_equal(reflect(cs[[1]], cs[[2]]), cs[[3]], tolerance = 1e-14, label = nm)
  }
  kept <- list(  # left bit for bit as passed
    "empty AR" = list(numeric(), TRUE), "empty MA" = list(numeric(), FALSE),
    "AR(1) 0.5" = list(0.5, TRUE), "MA(1) 0.5" = list(0.5, FALSE),
    "AR(1) just outside" = list(1 / 1.0000001, TRUE),
    "all zero AR" = list(c(0, 0, 0), TRUE), "all zero MA" = list(c(0, 0), FALSE),
    "negative zero" = list(-0, TRUE),
    "stationary AR(2)" = list(c(0.5, -0.3), TRUE), "invertible MA(3)" = list(c(0.4, 0.2, 0.1), FALSE),
    "tiny coefficients" = list(c(1e-300, -1e-300), TRUE)
  )
  for (nm in names(kept)) {
    expect_identical(bits(reflect(kept[[nm]][[1]], kept[[nm]][[2]])), bits(kept[[nm]][[1]]), label = nm)
  }
})

test_that("non-finite coefficients raise the root finder's error", {
  cases <- list(
    "AR NaN" = list(NaN, TRUE), "AR NA" = list(c(0.5, NA), TRUE),
    "MA Inf" = list(c(0.5, Inf), FALSE), "MA -Inf" = list(-Inf, FALSE),
    "AR NaN beside a root inside" = list(c(2, NaN), TRUE)
  )
  for (nm in names(cases)) {
    expect_error(reflect(cases[[nm]][[1]], cases[[nm]][[2]]), class = "std::runtime_error", label = nm)
  }
})

test_that("reflection agrees with polyroot on random polynomials and keeps the MA correlations", {
  set.seed(2024)
  for (i in 1:200) {
    k <- sample(1:5, 1)
    coef <- rnorm(k, sd = sample(c(0.3, 1, 3), 1))
    ar <- i %% 2 == 0
    type <- if (ar) "ar" else "ma"
    lab <- sprintf("case %d (%s %s)", i, type, paste(signif(coef, 3), collapse = ", "))
    got <- reflect(coef, ar)
    expect_equal(got, reflect_ref(coef, type), tolerance = 1e-8, label = lab)
    expect_gt(min_root_mod(got, type), 1, label = lab)
    if (!ar) {
      # Mirroring an MA root scales the spectrum by a constant, so the autocorrelations stay; the
      # extra factor 1.0001 moves them only slightly.
      expect_equal(ARMAacf(ma = got, lag.max = k), ARMAacf(ma = coef, lag.max = k),
                   tolerance = 1e-3, label = paste(lab, "ARMAacf"))
    }
  }
})
