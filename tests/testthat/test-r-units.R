# Results that once went silently wrong at extreme units or counts, each next to its baseline.

test_that("units and offsets of the data and design leave the p values as they were", {
  set.seed(51)
  runs <- c(60, 60)
  X <- task_design(runs, period = 12)
  Y <- sim_noise(6, runs, ar = 0.6, ma = 0.2) + X[, "task"] * rep(c(0, 0.5), each = 3)
  scaled_task <- function(s) {
    Xs <- X
    Xs[, "task"] <- Xs[, "task"] * s
    Xs
  }
  # Y, X, tolerance of the p values, the rows compared: an offset of 1e12 moves the run intercepts
  # (and only them) and leaves Y about 4 of its digits.
  all_rows <- colnames(X)
  cases <- list(
    "Y * 1e200" = list(Y * 1e200, X, 1e-6, all_rows), "Y * 1e-200" = list(Y * 1e-200, X, 1e-6, all_rows),
    "Y + 1e12" = list(Y + 1e12, X, 1e-3, "task"),
    "task * 1e200" = list(Y, scaled_task(1e200), 1e-6, all_rows),
    "task * 1e-200" = list(Y, scaled_task(1e-200), 1e-6, all_rows)
  )
  for (pool in c("local", "global", "column")) {
    base <- prewhiten_lm(Y, X, run_lengths = runs, pool = pool, progress = FALSE)
    for (nm in names(cases)) {
      cs <- cases[[nm]]
      label <- paste(pool, nm)
      got <- expect_no_warning(prewhiten_lm(cs[[1]], cs[[2]], run_lengths = runs, pool = pool, progress = FALSE))
      rows <- cs[[4]]
      expect_equal(got$p_values[rows, ], base$p_values[rows, ], tolerance = cs[[3]], label = label)
      expect_equal(got$ols$p_values[rows, ], base$ols$p_values[rows, ], tolerance = cs[[3]],
                   label = paste(label, "OLS"))
      expect_equal(got$diagnostics$acf_after, base$diagnostics$acf_after, tolerance = cs[[3]], label = label)
      expect_identical(got$df, base$df, label = label)
    }
  }
  # The noise model, too: the same coefficients, the variance in the units of the data.
  base <- fit_noise(Y, run_lengths = runs, pool = "global", progress = FALSE)
  for (s in c(1e-150, 1e150)) {
    got <- fit_noise(Y * s, run_lengths = runs, pool = "global", progress = FALSE)
    expect_equal(coef(got), coef(base), tolerance = 1e-10, label = format(s))
    expect_equal(unname(got$sigma2) / s^2, unname(base$sigma2), tolerance = 1e-10, label = format(s))
  }
})

test_that("residual autocorrelations do not depend on units, and a column without variation is named", {
  set.seed(52)
  E <- sim_noise(3, c(50, 50), ar = 0.4)
  base <- residual_acf(E, run_lengths = c(50, 50), max_lag = 3)
  for (s in c(1e-170, 1e-300, 1e200)) {
    expect_equal(residual_acf(E * s, run_lengths = c(50, 50), max_lag = 3), base, tolerance = 1e-10,
                 label = format(s))
  }
  flat <- cbind(E, rep(c(2, 7), each = 50))  # constant within each run
  expect_warning(got <- residual_acf(flat, run_lengths = c(50, 50), max_lag = 3), "y4",
                 class = "vodnel_warning_constant")
  expect_true(all(is.na(got[, 4])))
  expect_identical(got[, 1:3], base)
})

test_that("the passes refuse counts that are NA or out of range instead of guessing", {
  Y <- matrix(as.double(1:12), 6, 2)
  sums <- function(...) {
    args <- utils::modifyList(list(Y = Y, first_col = 0L, n_cols = 2L, run_starts = 0L, max_lag = 2L),
                              list(...))
    do.call(vodnel:::lag_sum_pass_cpp, args)
  }
  cases <- list(
    "n_cols NA (once: every column)" = list(list(n_cols = NA_integer_), "n_cols is NA"),
    "max_lag beyond the integers" = list(list(max_lag = 1e10), "max_lag is NA"),
    "max_lag NA" = list(list(max_lag = NA_integer_), "max_lag is NA"),
    "first_col NA" = list(list(first_col = NA_integer_), "first_col is NA")
  )
  for (nm in names(cases)) {
    expect_error(suppressWarnings(do.call(sums, cases[[nm]][[1]])), cases[[nm]][[2]], fixed = TRUE,
                 class = "Rcpp::exception", label = nm)
  }
  # Through the package's wrapper the error carries our class, the native one as its parent.
  cnd <- tryCatch(vodnel:::lag_sum_columns(list(Y = Y, first = 0L, n = NA_integer_), 0L, 2L), error = identity)
  expect_s3_class(cnd, "vodnel_error_native")
  expect_s3_class(cnd$parent, "Rcpp::exception")
})
