# The .Call boundary: registration, argument conversion and how C++ failures
# reach R. These go through the internal wrappers exactly as the R layer does.

catch_condition <- function(expr) tryCatch(expr, error = identity)

# A conversion or routine error: its class, and what its message must tell (Rcpp words its own
# conversion messages, so only the facts in them are checked: the types or the extent).
expect_cpp_error <- function(expr, class, mentions = character()) {
  cnd <- catch_condition(expr)
  label <- paste0("`", deparse(substitute(expr))[1], "`")
  expect_s3_class(cnd, "error")
  expect_identical(class(cnd), c(class, "C++Error", "error", "condition"), label = label)
  for (m in mentions) expect_match(conditionMessage(cnd), m, fixed = TRUE, label = label)
}

test_that("the routines are registered with their argument counts and nothing else is found", {
  routines <- getDLLRegisteredRoutines("vodnel")$.Call
  counts <- vapply(routines, function(r) r$numParameters, integer(1))
  expected <- c(
    `_vodnel_hr_arma_fit_cpp` = 5L, `_vodnel_parcel_means_cpp` = 4L,
    `_vodnel_run_avg_acvf_cpp` = 2L, `_vodnel_segmented_acvf_cpp` = 5L,
    `_vodnel_yw_from_acvf_cpp` = 2L, `_vodnel_arma_whiten_inplace` = 7L,
    `_vodnel_arma_whiten_void` = 7L,
    `_vodnel_ols_pass_cpp` = 9L, `_vodnel_gls_pass_cpp` = 18L, `_vodnel_lag_sum_pass_cpp` = 6L,
    `_vodnel_contrast_gram_cpp` = 12L, `_vodnel_contrast_small_sample_cpp` = 10L,
    `_vodnel_arma_acvf_fit_cpp` = 6L, `_vodnel_whiten_refit_cpp` = 4L, `_vodnel_run_start_rows_cpp` = 2L,
    `_vodnel_run_start_columns_cpp` = 5L,
    `_vodnel_levinson_columns_cpp` = 2L, `_vodnel_roots_outside_cpp` = 2L,
    `_vodnel_reflect_roots_cpp` = 2L, `_vodnel_group_fit_cpp` = 11L, `_vodnel_ratio_bias_cpp` = 3L,
    `_vodnel_run_intercepts_cpp` = 2L, `_vodnel_two_sided_p_cpp` = 3L, `_vodnel_upper_chisq_p_cpp` = 3L,
    `_vodnel_nonfinite_kinds_cpp` = 2L, `_vodnel_ljung_box_cpp` = 6L,
    `_vodnel_corrected_autocorrelations_cpp` = 5L, `_vodnel_bind_columns_cpp` = 4L, `_vodnel_simulate_ar_cpp` = 5L,
    `_vodnel_normal_draws_cpp` = 5L, `_vodnel_residual_map_columns_cpp` = 5L,
    `_vodnel_simulated_lag_sums_cpp` = 11L
  )
  expect_identical(counts[names(expected)], expected)
  expect_length(routines, length(expected))
  expect_length(getDLLRegisteredRoutines("vodnel")$.C, 0)

  # dynamic lookup is off: only the table is searched, so a routine can be
  # named by its string but nothing outside the table can be reached
  expect_identical(
    .Call("_vodnel_yw_from_acvf_cpp", c(1, 0.5), 1L, PACKAGE = "vodnel")$phi, 0.5
  )
  expect_error(getNativeSymbolInfo("R_init_vodnel", PACKAGE = "vodnel"))
  expect_error(getNativeSymbolInfo("ar1_first_scale", PACKAGE = "vodnel"))
})

test_that("conversion failures reach R with Rcpp's classes and say what arrived and what was wanted", {
  m <- matrix(1, 3, 2)
  cases <- list(  # call, class, what the message names
    "NULL where a double vector is expected" = list(
      quote(yw_from_acvf_cpp(NULL, 1L)), "Rcpp::not_compatible", c("NULL", "double")),
    "character where a double matrix is expected" = list(
      quote(run_avg_acvf_cpp("a", 1L)), "Rcpp::not_compatible", c("character", "double")),
    "data frame where a matrix is expected" = list(
      quote(run_avg_acvf_cpp(data.frame(a = 1:3), 1L)), "Rcpp::not_compatible", c("list", "double")),
    "plain vector where a matrix is expected" = list(
      quote(run_avg_acvf_cpp(c(1, 2, 3), 1L)), "Rcpp::not_a_matrix", character()),
    "list where an integer vector is expected" = list(
      quote(parcel_means_cpp(m, list(1, 2), 0L, FALSE)), "Rcpp::not_compatible", c("list", "integer")),
    "scalar given as NULL" = list(
      quote(run_avg_acvf_cpp(m, NULL)), "Rcpp::not_compatible", "0"),
    "scalar given as a zero-length vector" = list(
      quote(yw_from_acvf_cpp(c(1, 0.5), integer())), "Rcpp::not_compatible", "0"),
    "scalar given two values" = list(
      quote(yw_from_acvf_cpp(c(1, 0.5), c(1L, 2L))), "Rcpp::not_compatible", "2"),
    "logical scalar given as a string" = list(
      quote(parcel_means_cpp(m, 1:2, 0L, "TRUE")), "Rcpp::not_compatible", c("character", "logical")),
    "integer scalar given as a function" = list(
      quote(hr_arma_fit_cpp(as.double(1:20), sum, 0L, 0L, 0L)), "Rcpp::not_compatible",
      c("builtin", "integer")),
    "armadillo vector given a list" = list(
      quote(hr_arma_fit_cpp(list(1, 2), 1L, 0L, 0L, 0L)), "Rcpp::not_compatible", c("list", "double"))
  )
  for (nm in names(cases)) {
    cnd <- catch_condition(eval(cases[[nm]][[1]]))
    expect_identical(class(cnd), c(cases[[nm]][[2]], "C++Error", "error", "condition"),
                     label = nm)
    for (what in cases[[nm]][[3]]) expect_match(conditionMessage(cnd), what, fixed = TRUE, label = nm)
  }
})

test_that("views and constant references are converted before scalars and by-value matrices", {
  # gamma (a constant reference) is converted before p: the NULL refused is gamma's
  expect_cpp_error(yw_from_acvf_cpp(NULL, NULL), "Rcpp::not_compatible", c("NULL", "double"))
  # phi (an Armadillo view) comes before Y, which is taken by value
  expect_cpp_error(
    arma_whiten_inplace("Y", "X", NULL, numeric(), 0L, FALSE, FALSE),
    "Rcpp::not_compatible", c("NULL", "double")
  )
  expect_cpp_error(
    arma_whiten_void(1:3, matrix(0, 3, 1), 0.5, numeric(), 0L, FALSE, FALSE),
    "Rcpp::not_a_matrix"
  )
})

test_that("scalars and vectors are coerced the way R coerces them", {
  y <- c(1, 2, 3, 4)
  starts <- c(0L, 2L)
  # demean and unbiased are logical scalars: NA, 2 and 0.5 are TRUE; 0 is FALSE
  truthy <- list(TRUE, NA, 2, 0.5, 1L, as.raw(1), 1i)
  falsy <- list(FALSE, 0, 0L, as.raw(0))
  for (flag in truthy) {
    expect_identical(segmented_acvf_cpp(y, starts, 2L, flag, TRUE), c(0.25, -0.25, 0),
                     label = paste("truthy", deparse(flag)))
  }
  for (flag in falsy) {
    expect_identical(segmented_acvf_cpp(y, starts, 2L, flag, TRUE), c(0.25, -0.125, 0),
                     label = paste("falsy", deparse(flag)))
  }

  # integer scalars: doubles are truncated toward zero, NA arrives as the
  # most negative int (so max_lag NA is negative, K NA means "use the largest")
  expect_identical(segmented_acvf_cpp(y, starts, 2.9, TRUE, TRUE), c(0.25, -0.25, 0))
  expect_cpp_error(segmented_acvf_cpp(y, starts, NA_integer_, TRUE, TRUE),
                   "Rcpp::exception", "max_lag must be >= 0")
  resid <- cbind(c(1, 2, 3), c(10, 20, 30), c(3, 5, 7))
  expect_identical(parcel_means_cpp(resid, c(1L, 2L, 1L), NA_integer_, FALSE),
                   parcel_means_cpp(resid, c(1L, 2L, 1L), 2L, FALSE))

  # integer vectors: doubles are truncated, factors are read as their codes,
  # double vectors and matrices are read as their elements
  expect_identical(parcel_means_cpp(resid, c(1.9, 2.2, 1), 0L, FALSE),
                   parcel_means_cpp(resid, c(1L, 2L, 1L), 0L, FALSE))
  expect_identical(parcel_means_cpp(resid, factor(c("a", "b", "a")), 0L, FALSE),
                   parcel_means_cpp(resid, c(1L, 2L, 1L), 0L, FALSE))
  expect_identical(segmented_acvf_cpp(matrix(y, 2, 2), starts, 2L, TRUE, TRUE),
                   segmented_acvf_cpp(y, starts, 2L, TRUE, TRUE))
  # integer, logical and complex storage is converted to double
  expect_identical(run_avg_acvf_cpp(matrix(1:6, 3, 2), 1L),
                   run_avg_acvf_cpp(matrix(as.double(1:6), 3, 2), 1L))
  expect_warning(complex_gamma <- yw_from_acvf_cpp(c(1 + 5i, 0.5 + 0i), 1L))  # R's coercion warning
  expect_identical(complex_gamma, yw_from_acvf_cpp(c(1, 0.5), 1L))
})

test_that("errors raised inside a routine carry their text and Rcpp's condition layout", {
  cnd <- catch_condition(parcel_means_cpp(matrix(1, 2, 2), c(1L, 3L), 2L, FALSE))
  expect_identical(class(cnd), c("Rcpp::exception", "C++Error", "error", "condition"))
  expect_identical(conditionMessage(cnd), "parcel id out of range")
  expect_identical(names(unclass(cnd)), c("message", "call", "cppstack"))
  # R code can catch the condition by any of its four classes
  for (cls in c("Rcpp::exception", "C++Error", "error", "condition")) {
    handler <- stats::setNames(list(function(e) "caught"), cls)
    caught <- do.call(tryCatch, c(list(quote(yw_from_acvf_cpp(numeric(), 0L))), handler))
    expect_identical(caught, "caught", label = cls)
  }
})

test_that("no routine touches R's random-number stream", {
  set.seed(42)
  before <- .Random.seed
  invisible(yw_from_acvf_cpp(c(1, 0.5), 1L))
  invisible(run_avg_acvf_cpp(matrix(as.double(1:12), 4, 3), 2L))
  expect_identical(.Random.seed, before)
})
