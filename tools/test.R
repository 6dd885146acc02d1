# Runs the test suite against a fresh build of this checkout.
#   Rscript tools/test.R
# Installs missing dependencies, installs the package into a private library,
# runs testthat, prints a closing "N passed, N failed" line and exits non-zero
# when any expectation failed or errored.
source(file.path("tools", "deps.R"))
install_missing(".", extra = "testthat (>= 3.0.0)")

lib <- file.path(tempdir(), "vodnel-test-lib")
dir.create(lib, showWarnings = FALSE)
r_bin <- file.path(R.home("bin"), "R")
status <- system2(r_bin, c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                           paste0("--library=", shQuote(lib)), "."))
if (status != 0) {
  cat("0 passed, 1 failed\n")
  quit(status = 1)
}
.libPaths(c(lib, .libPaths()))

results <- testthat::test_dir(
  file.path("tests", "testthat"), package = "vodnel", load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE, stop_on_warning = FALSE
)

expectations <- unlist(lapply(results, function(test) test$results), recursive = FALSE)
kind <- vapply(expectations, function(e) class(e)[1], character(1))
n_failed <- sum(kind %in% c("expectation_failure", "expectation_error"))
n_passed <- sum(kind == "expectation_success")
cat(sprintf("Tests: %d passed, %d failed\n", n_passed, n_failed))
quit(status = if (n_failed > 0) 1 else 0)
