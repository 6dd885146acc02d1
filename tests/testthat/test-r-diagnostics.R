test_that("run-aware autocorrelations and Ljung-Box statistics match base R on one run", {
  set.seed(41)
  E <- sim_noise(3, 120, ar = 0.4)
  got <- residual_acf(E, max_lag = 4)
  lb <- ljung_box(E, lags = 4, fitdf = 1)
  for (j in 1:3) {
    expect_equal(unname(got[, j]), acf(E[, j], lag.max = 4, plot = FALSE)$acf[-1], label = paste("acf", j))
    ref <- Box.test(E[, j], lag = 4, type = "Ljung-Box", fitdf = 1)
    expect_equal(lb$statistic[j], unname(ref$statistic), label = paste("Q", j))
    expect_equal(lb$p.value[j], ref$p.value, label = paste("p", j))
  }
  expect_identical(rownames(got), paste0("lag", 1:4))
})

test_that("no lagged product crosses a run boundary", {
  # two runs, each a straight line: within a run the centred products are
  # known; across the boundary they would change the result
  e <- matrix(c(1, 2, 3, 10, 20, 30))
  got <- residual_acf(e, run_lengths = c(3, 3), max_lag = 2)
  # run means 2 and 20; deviations (-1, 0, 1) and (-10, 0, 10)
  c0 <- (2 + 200) / 6
  c1 <- (0 + 0) / 6
  c2 <- (-1 - 100) / 6
  expect_equal(unname(got[, 1]), c(c1, c2) / c0)
  lb <- ljung_box(e, run_lengths = c(3, 3), lags = 2)
  expect_equal(lb$statistic, 6 * 8 * ((c1 / c0)^2 / 4 + (c2 / c0)^2 / 2))
})
