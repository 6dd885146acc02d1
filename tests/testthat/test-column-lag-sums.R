lag_sums <- function(Y, run_starts, max_lag, skip = 0L) {
  vodnel:::column_lag_sums_cpp(Y, as.integer(run_starts), as.integer(max_lag), as.integer(skip))
}

test_that("column lag sums are the segmented autocovariance of each column times its length", {
  set.seed(5)
  Y <- matrix(stats::rnorm(13 * 4), 13, 4)
  layouts <- list(one_run = 0L, three_runs = c(0L, 5L, 9L),
                  run_of_one = c(0L, 6L, 7L), last_run_of_one = c(0L, 12L))
  for (nm in names(layouts)) {
    for (max_lag in c(0L, 3L, 20L)) {
      got <- lag_sums(Y, layouts[[nm]], max_lag)
      expect_identical(dim(got), c(max_lag + 1L, 4L))
      # The same chains as the segmented routine, so dividing by its divisor gives its bits.
      want <- apply(Y, 2, vodnel:::segmented_acvf_cpp, layouts[[nm]], max_lag, FALSE, TRUE)
      expect_identical(got / nrow(Y), matrix(want, max_lag + 1), label = paste(nm, max_lag))
    }
  }
})

test_that("skip leaves out the first rows of every run before centring", {
  set.seed(6)
  Y <- matrix(stats::rnorm(14 * 3), 14, 3)
  starts <- c(0L, 2L, 8L, 9L)  # runs of 2, 6, 1 and 5 rows
  for (skip in 0:3) {  # skip 2 empties the first run, skip 1 the run of one
    got <- lag_sums(Y, starts, 4L, skip)
    want <- apply(Y, 2, lag_sums_ref, starts, 4L, skip)
    expect_equal(got, want, tolerance = 1e-13, label = paste("skip", skip))
  }
  # A skip longer than every run leaves nothing: all sums stay 0.
  expect_identical(lag_sums(Y, starts, 2L, 6L), matrix(0, 3, 3))
})

test_that("a missing value stays in its column, and rows a skip drops are never read", {
  Y <- cbind(c(1, 4, 2, 8, 5, 7), c(3, 1, 4, 1, 5, 9), c(2, 7, 1, 8, 2, 8))
  starts <- c(0L, 3L)
  clean <- lag_sums(Y, starts, 2L)
  Y[2, 2] <- NaN
  got <- lag_sums(Y, starts, 2L)
  expect_identical(got[, -2], clean[, -2])
  expect_true(all(is.nan(got[, 2])))
  # Non-finite values in the rows a skip drops take no part at all.
  Y[2, 2] <- 1
  Y[c(1, 4), 2] <- c(NA, Inf)  # the first row of each run
  Y0 <- Y
  Y0[c(1, 4), 2] <- 0
  got <- lag_sums(Y, starts, 2L, 1L)
  expect_true(all(is.finite(got)))
  expect_identical(got, lag_sums(Y0, starts, 2L, 1L))
})

test_that("column lag sums check their arguments in a fixed order", {
  Y <- matrix(as.double(1:12), 6, 2)
  big <- .Machine$integer.max
  cases <- list(
    negative_lag = list(-1L, 0L, 0L, "max_lag must be >= 0"),
    na_lag = list(NA_integer_, 0L, 0L, "max_lag must be >= 0"),
    negative_lag_first = list(-1L, -1L, 7L, "max_lag must be >= 0"),
    negative_skip = list(2L, -1L, 0L, "skip must be >= 0"),
    skip_before_runs = list(2L, -1L, c(0L, 9L), "skip must be >= 0"),
    start_not_zero = list(2L, 0L, c(1L, 3L), "run_starts must start at 0"),
    empty_starts = list(2L, 0L, integer(), "run_starts must start at 0"),
    out_of_bounds = list(2L, 0L, c(0L, 6L), "run_starts out of bounds"),
    na_start = list(2L, 0L, c(0L, NA), "run_starts out of bounds"),
    not_increasing = list(2L, 0L, c(0L, 3L, 3L), "run_starts must be strictly increasing"),
    runs_before_lag_size = list(big, 0L, c(0L, 9L), "run_starts out of bounds"),
    lag_too_large = list(big, 0L, 0L, "max_lag must be < .Machine$integer.max")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_error(vodnel:::column_lag_sums_cpp(Y, cs[[3]], cs[[1]], cs[[2]]), cs[[4]],
                 fixed = TRUE, class = "Rcpp::exception", label = nm)
  }
  expect_identical(lag_sums(Y[, 0], 0L, 2L), matrix(0, 3, 0))
})
