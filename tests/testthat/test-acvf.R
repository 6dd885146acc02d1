run_avg <- function(x, max_lag) vodnel:::run_avg_acvf_cpp(x, max_lag)
segmented <- function(y, run_starts, max_lag, unbiased = FALSE, demean = TRUE) {
  vodnel:::segmented_acvf_cpp(y, run_starts, max_lag, unbiased, demean)
}

# ---- run-averaged autocovariance ----------------------------------------------------------------

test_that("run-averaged autocovariance is the column average of stats::acf with divisor n - k", {
  set.seed(21)
  cases <- list(
    one_column = list(matrix(stats::rnorm(40), 40), 6L),
    three_columns = list(matrix(stats::rnorm(150), 50), 10L),
    lag_cut_to_n_minus_1 = list(matrix(stats::rnorm(12), 4), 9L),
    # More lags than one register sweep holds, and a column longer than one deviation chunk.
    many_lags = list(matrix(stats::rnorm(240), 80, 3), 45L),
    long_column = list(matrix(stats::rnorm(5000), 5000), 12L)
  )
  for (nm in names(cases)) {
    x <- cases[[nm]][[1]]
    max_lag <- cases[[nm]][[2]]
    L <- min(max_lag, nrow(x) - 1)
    want <- rowMeans(apply(x, 2, acvf_acf_unbiased, lag_max = L))
    got <- run_avg(x, max_lag)
    expect_length(got, L + 1)
    expect_equal(got, unname(want), tolerance = 1e-12, label = nm)
  }
})

test_that("run-averaged autocovariance handles the small and empty cases exactly", {
  cases <- list(
    worked_one_column = list(matrix(c(1, 2, 3)), 5L, c(2 / 3, 0, -1)),
    constant_column_counts = list(cbind(c(1, 2, 3), c(0, 0, 0)), 2L, c(1 / 3, 0, -0.5)),
    no_rows = list(matrix(numeric(), 0, 3), 3L, c(0, 0, 0, 0)),
    no_columns = list(matrix(numeric(), 3, 0), 3L, c(0, 0, 0, 0)),
    one_row = list(matrix(c(4, -7, 1e300), 1), 8L, 0),
    lag_zero_pooled = list(cbind(c(1, 3), c(2, 6)), 0L, (1 + 1 + 4 + 4) / 4),
    integer_storage = list(matrix(1:3), 5L, c(2 / 3, 0, -1))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(run_avg(cs[[1]], cs[[2]]), cs[[3]], label = nm)
  }
})

test_that("run-averaged autocovariance: one missing value spoils every lag", {
  x <- cbind(c(1, 2, 3, 4, 5), c(2, NA, 1, 0, 3))
  for (value in list(NA_real_, NaN, Inf)) {
    x[2, 2] <- value
    got <- run_avg(x, 3L)
    expect_length(got, 4)
    expect_true(all(is.na(got)), label = paste("value", value))
  }
})

test_that("run-averaged autocovariance refuses a negative or unrepresentable max_lag", {
  big <- .Machine$integer.max
  cases <- list(
    negative = list(matrix(1:6, 3), -1L, "max_lag must be >= 0"),
    negative_no_rows = list(matrix(numeric(), 0, 2), -1L, "max_lag must be >= 0"),
    na = list(matrix(1:6, 3), NA_integer_, "max_lag must be >= 0"),
    # An empty matrix gets max_lag + 1 zeros, and that length does not fit an R integer.
    largest_no_rows = list(matrix(numeric(), 0, 2), big, "max_lag must be < .Machine$integer.max")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_error(run_avg(cs[[1]], cs[[2]]), cs[[3]], fixed = TRUE, class = "Rcpp::exception",
                 label = nm)
  }
  # With data the lags are cut to nrow - 1, so the largest max_lag is fine there.
  expect_identical(run_avg(matrix(c(1, 2, 3)), big), c(2 / 3, 0, -1))
})

test_that("run-averaged autocovariance is bit-identical to the documented summation order", {
  set.seed(22)
  cases <- list(
    small = list(c(7, 3), 2L),
    one_sweep = list(c(30, 4), 10L),
    two_sweeps = list(c(60, 3), 40L),
    odd_lags = list(c(25, 5), 4L),
    all_lags = list(c(9, 2), 50L),
    long = list(c(2600, 1), 20L)  # crosses a deviation chunk boundary
  )
  for (nm in names(cases)) {
    dims <- cases[[nm]][[1]]
    x <- matrix(acvf_wild(prod(dims)), dims[1], dims[2])
    expect_identical(run_avg(x, cases[[nm]][[2]]), acvf_seq_run_avg(x, cases[[nm]][[2]]),
                     label = nm)
  }
})

# ---- segmented autocovariance -------------------------------------------------------------------

test_that("segmented autocovariance matches stats::acf run by run", {
  set.seed(23)
  y <- stats::rnorm(40)
  cases <- list(
    one_run = list(40, 8L),
    three_runs = list(c(15, 10, 15), 6L),
    short_runs = list(c(1, 3, 2, 34), 5L),
    lag_beyond_runs = list(c(12, 28), 30L),
    many_lags = list(c(35, 5), 33L)
  )
  for (nm in names(cases)) {
    lens <- cases[[nm]][[1]]
    max_lag <- cases[[nm]][[2]]
    starts <- as.integer(cumsum(c(0, lens))[seq_along(lens)])
    for (unbiased in c(FALSE, TRUE)) for (demean in c(TRUE, FALSE)) {
      label <- sprintf("%s unbiased=%s demean=%s", nm, unbiased, demean)
      got <- segmented(y, starts, max_lag, unbiased, demean)
      expect_length(got, max_lag + 1)
      expect_equal(got, acvf_acf_by_run(y, lens, max_lag, unbiased, demean), tolerance = 1e-12,
                   label = label)
    }
  }
})

test_that("segmented autocovariance reproduces the worked examples", {
  y <- c(1, 2, 3, 4)
  cases <- list(
    demean_biased = list(y, c(0L, 2L), 2L, FALSE, TRUE, c(0.25, -0.125, 0)),
    demean_unbiased = list(y, c(0L, 2L), 2L, TRUE, TRUE, c(0.25, -0.25, 0)),
    raw_biased = list(y, c(0L, 2L), 2L, FALSE, FALSE, c(7.5, 3.5, 0)),
    raw_unbiased = list(y, c(0L, 2L), 2L, TRUE, FALSE, c(7.5, 7, 0)),
    # One run, lags from n on have no pairs: 0 in both modes.
    lags_past_end = list(c(1, 3), 0L, 4L, TRUE, TRUE, c(1, -1, 0, 0, 0)),
    lags_past_end_biased = list(c(1, 3), 0L, 4L, FALSE, TRUE, c(1, -0.5, 0, 0, 0)),
    # A run of length 1: deviation 0 at lag 0, but it counts in the divisors.
    single_point_run = list(c(5, 1, 3), c(0L, 1L), 1L, TRUE, TRUE, c(2 / 3, -1)),
    single_point_biased = list(c(5, 1, 3), c(0L, 1L), 1L, FALSE, TRUE, c(2 / 3, -1 / 3)),
    integer_storage = list(1:4, c(0L, 2L), 2L, FALSE, FALSE, c(7.5, 3.5, 0))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_identical(segmented(cs[[1]], cs[[2]], cs[[3]], cs[[4]], cs[[5]]), cs[[6]], label = nm)
  }
})

test_that("segmented autocovariance lets non-finite values reach only what they touch", {
  y <- c(1, NaN, 3, 4, 5, 6)
  starts <- c(0L, 3L)
  # Raw products: lag 2 pairs (1, 3) and (4, 6) avoid the NaN; lags 0 and 1 do not.
  raw <- segmented(y, starts, 3L, FALSE, FALSE)
  expect_identical(is.na(raw), c(TRUE, TRUE, FALSE, FALSE), label = "raw")
  expect_identical(raw[3:4], c((1 * 3 + 4 * 6) / 6, 0), label = "raw finite lags")
  # Centred: the first run's mean is NaN, so every lag below its length is.
  centred <- segmented(y, starts, 3L, TRUE, TRUE)
  expect_identical(is.na(centred), c(TRUE, TRUE, TRUE, FALSE), label = "centred")
})

test_that("segmented autocovariance checks its arguments in the documented order", {
  y5 <- c(1, 2, 3, 4, 5)
  cases <- list(
    empty_y = list(numeric(), 0L, -1L, "y is empty"),
    empty_y_bad_starts = list(numeric(), integer(), 2L, "y is empty"),
    negative_lag = list(y5, 0L, -1L, "max_lag must be >= 0"),
    negative_lag_bad_starts = list(y5, c(3L, 1L), -1L, "max_lag must be >= 0"),
    na_lag = list(y5, 0L, NA_integer_, "max_lag must be >= 0"),
    largest_lag = list(y5, 0L, .Machine$integer.max, "max_lag must be < .Machine$integer.max"),
    no_starts = list(y5, integer(), 2L, "run_starts must start at 0"),
    not_from_zero = list(y5, c(1L, 3L), 2L, "run_starts must start at 0"),
    at_n = list(y5, c(0L, 5L), 2L, "run_starts out of bounds"),
    negative = list(y5, c(0L, -1L), 2L, "run_starts out of bounds"),
    na = list(y5, c(0L, NA), 2L, "run_starts out of bounds"),
    repeated = list(y5, c(0L, 3L, 3L), 2L, "run_starts must be strictly increasing"),
    decreasing_first = list(y5, c(2L, 1L), 2L, "run_starts must be strictly increasing"),
    bounds_before_order = list(y5, c(0L, 7L, 2L), 2L, "run_starts out of bounds"),
    order_before_start = list(y5, c(3L, 1L, 9L), 2L, "run_starts must be strictly increasing")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    expect_error(segmented(cs[[1]], cs[[2]], cs[[3]]), cs[[4]], fixed = TRUE,
                 class = "Rcpp::exception", label = nm)
  }
})

test_that("segmented autocovariance is bit-identical to the documented summation order", {
  set.seed(24)
  cases <- list(
    one_run = list(c(50), 10L),
    uneven_runs = list(c(7, 1, 19, 33), 12L),
    runs_shorter_than_lags = list(c(3, 4, 2), 9L),
    two_sweeps = list(c(70, 45), 40L),
    long_run = list(c(2600, 300), 21L)  # crosses a deviation chunk boundary
  )
  for (nm in names(cases)) {
    lens <- cases[[nm]][[1]]
    max_lag <- cases[[nm]][[2]]
    y <- acvf_wild(sum(lens))
    starts <- as.integer(cumsum(c(0, lens))[seq_along(lens)])
    for (unbiased in c(FALSE, TRUE)) for (demean in c(TRUE, FALSE)) {
      label <- sprintf("%s unbiased=%s demean=%s", nm, unbiased, demean)
      expect_identical(segmented(y, starts, max_lag, unbiased, demean),
                       acvf_seq_segmented(y, starts, max_lag, unbiased, demean), label = label)
    }
  }
})
