# Runs the test suite against a fresh build of this checkout.
#   Rscript tools/test.R                      # build into a private library, then test
#   Rscript tools/test.R --library=DIR --no-build   # test a build already in DIR
# Installs missing dependencies, runs testthat, prints a closing
# "N passed, N failed" line and exits non-zero when any expectation failed or
# errored (or when the package did not build).
args <- commandArgs(trailingOnly = TRUE)
lib_arg <- grep("^--library=", args, value = TRUE)
lib <- if (length(lib_arg)) sub("^--library=", "", lib_arg[1]) else
  file.path(tempdir(), "vodnel-test-lib")
build <- !"--no-build" %in% args

source(file.path("tools", "deps.R"))
install_missing(".", extra = "testthat (>= 3.0.0)")

if (build) {
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  # --preclean: objects left in src/ by another build (roxygen2, for one,
  # compiles with debug flags) must never be linked into the tested library.
  if (!nzchar(Sys.getenv("MAKEFLAGS"))) Sys.setenv(MAKEFLAGS = paste0("-j", parallel::detectCores()))
  status <- system2(file.path(R.home("bin"), "R"),
                    c("CMD", "INSTALL", "--preclean", "--no-multiarch", "--no-test-load",
                      paste0("--library=", shQuote(lib)), "."))
  if (status != 0) {
    cat("Tests: 0 passed, 1 failed (the package did not build)\n")
    quit(status = 1)
  }
}
.libPaths(c(lib, .libPaths()))
# The slower checks (hostile-input sweep, gctorture) are skipped on CRAN only.
Sys.setenv(NOT_CRAN = "true")
# Report every failure, not only the first few.
options(testthat.progress.max_fails = Inf)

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
