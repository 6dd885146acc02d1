# Bad input must end in an R error, never in a crash of the user's session.
# Both checks run in a child R process so that a crash fails the test instead
# of taking the test run down with it.

run_in_child <- function(fun, ...) {
  environment(fun) <- globalenv()
  callr::r(fun, args = list(...), libpath = .libPaths(), package = FALSE)
}

test_that("a seeded sweep of hostile arguments neither crashes nor writes on failure", {
  skip_on_cran()
  # memcheck runs R ~50x slower: a shorter sweep there, the full one everywhere
  # else (the sanitizer run included).
  n_calls <- if (nzchar(Sys.getenv("VODNEL_UNDER_VALGRIND"))) 2000L else 15000L
  sweep <- hostile_sweep
  environment(sweep) <- globalenv()
  res <- run_in_child(function(sweep, n, seed) {
    # A huge count asks for a huge result; cap R's vector heap so such a call
    # fails fast with R's allocation error instead of filling the machine.
    mem.maxVSize(4096)
    library(vodnel)
    sweep(n, seed)
  }, sweep = sweep, n = n_calls, seed = 20261216L)

  expect_identical(res$problems, character())
  expect_gte(sum(res$tried), n_calls)
  # The sweep is useless if nearly everything fails at the boundary.
  expect_true(all(res$errors < res$tried))
  expect_true(all(res$errors > 0L))
})

test_that("conversions and result building survive gctorture", {
  skip_on_cran()
  res <- run_in_child(function() {
    library(vodnel)
    ns <- asNamespace("vodnel")
    calls <- list(
      quote(yw_from_acvf_cpp(c(2, 1, 0.5), 2L)),
      quote(run_avg_acvf_cpp(matrix(1:12, 4, 3), 2L)),
      quote(segmented_acvf_cpp(c(1, 2, 3, 4), c(0L, 2L), 2L, TRUE, TRUE)),
      quote(parcel_means_cpp(matrix(as.double(1:12), 3, 4), c(1, 2, 1, 2), 0L, TRUE)),
      quote(hr_arma_fit_cpp(sin(1:40) + cos(1:40 * 0.7), 1L, 1L, 0L, 1L)),
      quote(hr_arma_fit_cpp(as.double(1:12), 4L, 4L, 0L, 0L)),
      quote(arma_whiten_inplace(matrix(1:10, 5, 2), matrix(1, 5, 1), 0.5, 0.2, c(0L, 3L), TRUE, FALSE)),
      quote(arma_whiten_void(matrix(as.double(1:10), 5, 2), matrix(1, 5, 1), 0.5, numeric(), 0L, TRUE, FALSE)),
      quote(ols_pass_cpp(matrix(1:12, 6, 2), 0L, 2L, matrix(1 / sqrt(6), 6), c(0L, 3L), 2L, 1)),
      quote(gls_pass_cpp(matrix(as.double(1:12), 6, 2), 1L, 1L, cbind(1, 1:6), matrix(0.5, 1, 1),
                         matrix(0.2, 1, 1), 1L, 1L, 1L, TRUE, c(0L, 3L), 2L, c(1, 0))),
      quote(lag_sum_pass_cpp(matrix(as.double(1:12), 6, 2), 0L, 2L, c(0L, 3L), 3L)),
      quote(contrast_gram_cpp(cbind(1, 1:6), matrix(0.5, 1, 2), matrix(0, 0, 2), c(1L, 1L), c(0L, 0L),
                              c(0L, 1L), TRUE, 0L, diag(2))),
      quote(arma_acvf_fit_cpp(cbind(c(1, 0.5, 0.25, 0.125), c(1, 0.9, 0.1, 0.9)), 1L, 1L, 0.9, 16L)),
      quote(levinson_columns_cpp(cbind(c(1, 0.5, 0.2)), 2L)),
      quote(gls_pass_cpp(matrix(as.double(1:12), 6, 2), 0L, 2L, cbind(1, 1:6), matrix(c(0.5, 0.2), 2, 2),
                         matrix(0, 0, 2), c(2L, 2L), c(0L, 0L), c(0L, 0L), TRUE, c(0L, 3L), 2L, c(1, 0),
                         matrix(c(0.02, 0.01, 0.01, 0.03), 4, 2))),
      quote(contrast_small_sample_cpp(cbind(1, 1:8), matrix(c(0.5, 0.2), 2, 2), c(2L, 2L),
                                      matrix(c(0.02, 0.01, 0.01, 0.03), 4, 2), c(0L, 4L), diag(2), TRUE)),
      quote(whiten_refit_cpp(matrix(as.double(1:10), 5, 2), c(0.5, 0.2), numeric(), c(0L, 3L))),
      quote(run_start_rows_cpp(c(0.5, 0.2, 0.1), c(0.4, -0.2))),
      quote(run_start_columns_cpp(cbind(c(0.5, 0.1), 0.3), cbind(c(0.4, 0), -0.5), c(2L, 1L), c(1L, 2L), c(9L, 3L))),
      quote(tryCatch(parcel_means_cpp(matrix(1, 2, 2), c(1L, 3L), 2L, FALSE), error = conditionMessage)),
      quote(tryCatch(run_avg_acvf_cpp(NULL, 1L), error = conditionMessage))
    )
    plain <- lapply(calls, eval, envir = ns)
    gctorture(TRUE)
    tortured <- lapply(calls, eval, envir = ns)
    gctorture(FALSE)
    identical(plain, tortured)
  })
  expect_true(res)
})
