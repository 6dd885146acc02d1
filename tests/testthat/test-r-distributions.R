# The p-values of every coefficient's t test and every series' Ljung-Box test
# are computed in the threaded native code; R's pt() and pchisq() are the
# reference, in the body and far into both tails.

test_that("two-sided t p-values agree with pt() in both tails and for any degrees of freedom", {
  t <- c(0, 1e-300, -0.5, 1, 1.96, -3, 10, 38, -200, 1e5)
  for (df in c(0.5, 1, 2.5, 7, 41.3, 390, 1e5, 1e9)) {
    got <- two_sided_p(t, df)
    want <- 2 * stats::pt(-abs(t), df)
    # relative agreement where R's value is a normal number; both underflow together
    keep <- want > 1e-300
    expect_equal(got[keep], want[keep], tolerance = 1e-12, label = paste("df", df))
    expect_true(all(got[!keep] < 1e-290), label = paste("df", df))
  }
  # one df per statistic, kept dimensions and names; NA, infinite t and infinite df
  tv <- matrix(c(2, -1, NA, Inf), 2, dimnames = list(c("a", "b"), c("s1", "s2")))
  df <- matrix(c(3, 10.5, 4, 8), 2)
  p <- two_sided_p(tv, df)
  expect_identical(dimnames(p), dimnames(tv))
  expect_identical(names(two_sided_p(c(a = 1, b = -2), 3)), c("a", "b"))
  expect_equal(p[, "s1"], 2 * stats::pt(-abs(tv[, "s1"]), df[, 1]), tolerance = 1e-14)
  expect_true(is.na(p["a", "s2"]))
  expect_identical(p["b", "s2"], 0)
  expect_equal(two_sided_p(1.5, Inf), 2 * stats::pnorm(-1.5), tolerance = 1e-14)
  expect_true(is.nan(two_sided_p(1, 0)))
})

test_that("chi-squared upper-tail p-values agree with pchisq()", {
  q <- c(0, 1e-10, 0.5, 3, 10, 60, 400, 3000)
  for (df in c(0.3, 1, 2, 7.4, 10, 250)) {
    want <- stats::pchisq(q, df, lower.tail = FALSE)
    keep <- want > 1e-300
    expect_equal(upper_chisq_p(q, df)[keep], want[keep], tolerance = 1e-12, label = paste("df", df))
  }
  expect_equal(upper_chisq_p(c(2, NA, -1, Inf), c(3, 3, 3, 3)), c(stats::pchisq(2, 3, lower.tail = FALSE), NA, 1, 0))
})

test_that("the non-finite check finds missing and infinite values wherever they are", {
  x <- matrix(stats::rnorm(3e5), 300)
  expect_identical(nonfinite_kinds(x), c(FALSE, FALSE))
  for (case in list(list(at = 1, value = NA, want = c(TRUE, FALSE)),
                    list(at = length(x), value = NaN, want = c(TRUE, FALSE)),
                    list(at = 123457, value = -Inf, want = c(FALSE, TRUE)))) {
    y <- x
    y[case$at] <- case$value
    expect_identical(nonfinite_kinds(y), case$want)
    expect_identical(nonfinite_kinds(y, threads = 2L), case$want)
  }
  y <- x
  y[c(5, 2e5)] <- c(NA, Inf)
  expect_identical(nonfinite_kinds(y), c(TRUE, TRUE))
  expect_identical(nonfinite_kinds(numeric()), c(FALSE, FALSE))
})
