test_that("whitening reproduces the worked examples", {
  x5 <- c(1, 2, 3, 4, 5)
  cases <- list(
    "AR(1)" = list(x5, 0.5, numeric(), 0, FALSE, c(1, 1.5, 2, 2.5, 3)),
    "AR(1), restart at row 3" = list(x5, 0.5, numeric(), c(0, 3), FALSE, c(1, 1.5, 2, 4, 3)),
    "AR(1) 0.6, exact first" = list(x5, 0.6, numeric(), c(0, 3), TRUE, c(0.8, 1.4, 1.8, 3.2, 2.6)),
    "AR(1) 0.6, plain first" = list(x5, 0.6, numeric(), c(0, 3), FALSE, c(1, 1.4, 1.8, 4, 2.6)),
    "AR(1), run of length 1 scaled" = list(x5, 0.6, numeric(), c(0, 4), TRUE,
                                           c(0.8, 1.4, 1.8, 2.2, 4)),
    "MA(1) uses filtered values" = list(x5, numeric(), 0.5, 0, FALSE,
                                        c(1, 1.5, 2.25, 2.875, 3.5625)),
    "ARMA(1,1), two runs" = list(x5, 0.5, 0.5, c(0, 2), FALSE, c(1, 1, 3, 1, 2.5)),
    "AR(2), lag 1 only on row 2" = list(c(1, 1, 1, 1), c(0.5, 0.25), numeric(), 0, FALSE,
                                        c(1, 0.5, 0.25, 0.25)),
    "AR(1), NaN reaches one row on" = list(c(1, NaN, 3, 4), 0.5, numeric(), 0, FALSE,
                                            c(1, NaN, NaN, 2.5)),
    "MA(1), NaN runs to the end" = list(c(1, NaN, 3, 4), numeric(), 0.5, 0, FALSE,
                                        c(1, NaN, NaN, NaN)),
    "zero coefficient still multiplies" = list(c(Inf, 1), 0, numeric(), 0, FALSE, c(Inf, NaN))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    got <- whiten_copy(matrix(cs[[1]]), phi = cs[[2]], theta = cs[[3]], run_starts = cs[[4]],
                       exact_first = cs[[5]])$Y
    expect_equal(got, matrix(cs[[6]]), label = nm)
  }
})

test_that("the exact first-sample scale is sqrt(1 - phi^2), and 1 without a stationary variance", {
  # ar1_first_scale is not registered with R; it shows as the ratio between the
  # first sample of each run with and without exact_first.
  x <- matrix(c(2, 3, 5, -7, 11, 13))
  starts <- c(0, 2, 5)
  expect_equal(sqrt(1 - 0.6 * 0.6), 0.8)
  scales <- list("0.6" = list(0.6, sqrt(1 - 0.6 * 0.6)), "-0.6" = list(-0.6, sqrt(1 - 0.6 * 0.6)),
                 "0.999" = list(0.999, sqrt(1 - 0.999 * 0.999)), "0" = list(0, 1),
                 "1" = list(1, 1), "-1" = list(-1, 1), "1.5" = list(1.5, 1),
                 "-1.5" = list(-1.5, 1), "NaN" = list(NaN, 1))
  for (nm in names(scales)) {
    phi <- scales[[nm]][[1]]
    scaled <- whiten_copy(x, phi = phi, run_starts = starts, exact_first = TRUE)$Y
    plain <- whiten_copy(x, phi = phi, run_starts = starts)$Y
    first <- starts + 1
    # NaN makes every first sample NaN either way; equal bits still show c = 1.
    expect_identical(bits(scaled[first]), bits(plain[first] * scales[[nm]][[2]]),
                     label = paste("first samples, phi =", nm))
    expect_identical(bits(scaled[-first]), bits(plain[-first]),
                     label = paste("other samples, phi =", nm))
  }
  # Only a pure AR(1) is scaled.
  for (model in list(list(0.6, 0.3), list(c(0.6, 0.1), numeric()), list(numeric(), 0.6))) {
    label <- sprintf("p = %d, q = %d", length(model[[1]]), length(model[[2]]))
    expect_identical(
      whiten_copy(x, phi = model[[1]], theta = model[[2]], run_starts = starts, exact_first = TRUE),
      whiten_copy(x, phi = model[[1]], theta = model[[2]], run_starts = starts),
      label = label
    )
  }
})

test_that("whitening matches stats::filter run by run", {
  set.seed(42)
  long <- matrix(rnorm(600 * 3), 600, 3)
  models <- list(
    "AR(1)" = list(0.7, numeric()), "AR(3)" = list(c(0.5, -0.3, 0.1), numeric()),
    "AR(7)" = list(c(0.3, 0.2, -0.1, 0.05, 0.02, -0.01, 0.01), numeric()),
    "MA(1)" = list(numeric(), -0.4), "MA(2)" = list(numeric(), c(0.4, 0.2)),
    "ARMA(1,1)" = list(0.6, 0.3), "ARMA(2,2)" = list(c(0.5, -0.2), c(0.3, 0.1)),
    "ARMA(4,1)" = list(c(0.3, -0.1, 0.05, 0.02), 0.2),
    "ARMA(5,3)" = list(rep(0.1, 5), c(0.2, 0.1, 0.05)),
    "ARMA(10,6)" = list(rep(0.05, 10), rep(0.05, 6))
  )
  layouts <- list("one long run" = 0, "three runs" = c(0, 250, 251),
                  "runs of 1 and 2" = c(0, 1, 3, 598))
  for (nm in names(models)) for (lay in names(layouts)) {
    phi <- models[[nm]][[1]]
    theta <- models[[nm]][[2]]
    got <- whiten_copy(long, phi = phi, theta = theta, run_starts = layouts[[lay]])$Y
    expect_equal(got, filter_runs(long, phi, theta, layouts[[lay]]), tolerance = 1e-12,
                 label = paste(nm, lay, sep = ", "))
  }
})

test_that("every element gets the stated operations in the stated order, bit for bit", {
  set.seed(7)
  Y <- matrix(rnorm(31 * 9), 31, 9)  # 9 columns: two blocks of four and one left over
  Y[sample(length(Y), 20)] <- 0
  starts <- c(0L, 1L, 12L, 20L)
  Y[starts + 1, ] <- -0  # a run start with a zero history: -0 - phi * 0 depends on phi's sign
  X <- matrix(rnorm(31 * 2), 31, 2)
  models <- list(
    "AR(1)" = list(0.45, numeric()), "AR(1) negative" = list(-0.45, numeric()),
    "AR(2)" = list(c(0.3, -0.6), numeric()), "AR(3)" = list(c(0.3, -0.6, 0.2), numeric()),
    "AR(4)" = list(c(0.3, -0.6, 0.2, -0.1), numeric()),
    "AR(6)" = list(c(0.3, -0.6, 0.2, -0.1, 0.05, 0.7), numeric()),
    "MA(1)" = list(numeric(), -0.35), "MA(2)" = list(numeric(), c(-0.35, 0.25)),
    "MA(3)" = list(numeric(), c(-0.35, 0.25, 0.1)), "ARMA(1,1)" = list(0.6, -0.3),
    "ARMA(1,2)" = list(-0.6, c(0.3, 0.2)), "ARMA(2,1)" = list(c(0.6, -0.2), 0.3),
    "ARMA(3,2)" = list(c(0.6, -0.2, 0.1), c(0.3, -0.2)),
    "ARMA(4,2)" = list(c(0.6, -0.2, 0.1, 0.3), c(0.3, -0.2)),
    "ARMA(5,3)" = list(c(0.6, -0.2, 0.1, 0.3, -0.5), c(0.3, -0.2, 0.4)),
    "ARMA(8,4)" = list(c(0.6, -0.2, 0.1, 0.3, -0.5, 0.05, 0.2, -0.1), c(0.3, -0.2, 0.4, 0.1)),
    # orders beyond the compiled kernels
    "AR(9)" = list(c(0.6, -0.2, 0.1, 0.3, -0.5, 0.05, 0.2, -0.1, 0.15), numeric()),
    "MA(5)" = list(numeric(), c(0.3, -0.2, 0.4, 0.1, -0.05)),
    "ARMA(1,5)" = list(-0.4, c(0.3, -0.2, 0.4, 0.1, -0.05))
  )
  for (nm in names(models)) for (exact in c(FALSE, TRUE)) {
    phi <- models[[nm]][[1]]
    theta <- models[[nm]][[2]]
    got <- whiten_copy(Y, X, phi, theta, starts, exact_first = exact)
    label <- paste0(nm, if (exact) ", exact first")
    expect_identical(bits(got$Y), bits(whiten_loop(Y, phi, theta, starts, exact)),
                     label = paste(label, "Y"))
    expect_identical(bits(got$X), bits(whiten_loop(X, phi, theta, starts, exact)),
                     label = paste(label, "X"))
  }
  # The signed zero at a run start, spelled out: -0 - (0.5 * 0) is -0, -0 - (-0.5 * 0) is +0.
  z <- matrix(c(-0, 1))
  expect_identical(1 / whiten_copy(z, phi = 0.5)$Y[1], -Inf)
  expect_identical(1 / whiten_copy(z, phi = -0.5)$Y[1], Inf)
  expect_identical(1 / whiten_copy(z, theta = -0.5)$Y[1], Inf)
})

test_that("non-finite values stay inside their run and column", {
  set.seed(3)
  clean <- matrix(rnorm(12 * 6), 12, 6)  # six columns: a block of four and two more
  dirty <- clean
  dirty[3, 2] <- NaN
  dirty[9, 5] <- Inf
  dirty[7, 4] <- NA
  starts <- c(0L, 6L)
  hit <- matrix(FALSE, 12, 6)
  hit[3:6, 2] <- hit[9:12, 5] <- hit[7:12, 4] <- TRUE  # from the bad row to the end of its run
  for (model in list(list(0.5, numeric()), list(numeric(), 0.5), list(c(0.5, 0.2), 0.3))) {
    label <- sprintf("p = %d, q = %d", length(model[[1]]), length(model[[2]]))
    got <- whiten_copy(dirty, phi = model[[1]], theta = model[[2]], run_starts = starts)$Y
    want <- whiten_copy(clean, phi = model[[1]], theta = model[[2]], run_starts = starts)$Y
    expect_identical(got[!hit], want[!hit], label = paste(label, "outside"))
    expect_true(all(!is.finite(got[cbind(c(3, 9, 7), c(2, 5, 4))])),
                label = paste(label, "at the bad values"))
  }
})

test_that("p = q = 0 leaves both matrices alone and never looks at run_starts", {
  Y <- matrix(c(1, -0, NaN, 4), 2)
  X <- matrix(1:3 + 0.5, 3)
  Y0 <- Y * 1
  X0 <- X * 1
  for (starts in list(integer(), 1L, c(0L, 99L), c(0L, 1L, 1L), NA_integer_)) {
    label <- paste0("run_starts = c(", toString(starts), ")")
    res <- vodnel:::arma_whiten_inplace(Y, X, numeric(), numeric(), starts, TRUE, FALSE)
    expect_identical(names(res), c("Y", "X"), label = label)
    expect_identical(bits(res$Y), bits(Y0), label = label)
    expect_identical(res$X, X0, label = label)
    expect_null(vodnel:::arma_whiten_void(Y, X, numeric(), numeric(), starts, TRUE, FALSE),
                label = label)
    expect_identical(bits(Y), bits(Y0), label = label)
  }
})

test_that("bad run starts are refused with their own message, before anything is written", {
  Y <- matrix(as.double(1:20), 10, 2)
  Y0 <- Y * 1
  X <- matrix(as.double(1:10), 10, 1)
  X0 <- X * 1
  cases <- list(
    "empty" = list(integer(), "run_starts must contain at least one index (0)"),
    "starts at 1" = list(c(1L, 5L), "run_starts must be 0-based with first element equal to 0"),
    "starts at NA" = list(c(NA, 0L), "run_starts must be 0-based with first element equal to 0"),
    "negative" = list(c(0L, -3L), "run_starts value out of bounds"),
    "equal to nrow" = list(c(0L, 10L), "run_starts value out of bounds"),
    "NA later" = list(c(0L, NA), "run_starts value out of bounds"),
    "repeated" = list(c(0L, 5L, 5L), "run_starts must be strictly increasing"),
    "decreasing" = list(c(0L, 5L, 3L), "run_starts must be strictly increasing"),
    "bounds before order" = list(c(0L, 7L, -1L), "run_starts value out of bounds"),
    "earlier failure wins" = list(c(0L, 5L, 4L, 10L), "run_starts must be strictly increasing")
  )
  for (nm in names(cases)) {
    for (entry in c("arma_whiten_inplace", "arma_whiten_void")) {
      f <- getFromNamespace(entry, "vodnel")
      expect_error(f(Y, X, 0.5, 0.2, cases[[nm]][[1]], FALSE, FALSE), cases[[nm]][[2]],
                   fixed = TRUE, class = "Rcpp::exception", label = paste(entry, nm))
      expect_identical(Y, Y0, label = paste(entry, nm, "Y untouched"))
      expect_identical(X, X0, label = paste(entry, nm, "X untouched"))
    }
  }
  # Shapes: no rows at all, and no columns (the checks still run).
  expect_error(whiten_copy(matrix(0, 0, 3), phi = 0.5), "run_starts value out of bounds",
               fixed = TRUE, class = "Rcpp::exception")
  expect_error(whiten_copy(matrix(0, 4, 0), theta = 0.5, run_starts = c(0, 4)),
               "run_starts value out of bounds", fixed = TRUE, class = "Rcpp::exception")
  empty <- whiten_copy(matrix(0, 4, 0), matrix(0, 4, 0), theta = 0.5, run_starts = c(0, 2))
  expect_identical(empty$Y, matrix(0, 4, 0))
})

test_that("run starts are checked against Y, then X, before either is whitened", {
  # Each matrix has its own row count; a start that fits Y but not a shorter X
  # must not leave the caller's Y whitened behind an error.
  cases <- list(
    "fits Y, not X" = list(10, 6, c(0L, 8L), "run_starts value out of bounds"),
    "Y fails first (bounds)" = list(3, 10, c(0L, 5L, 4L), "run_starts value out of bounds"),
    "Y fails first (order)" = list(10, 3, c(0L, 5L, 4L), "run_starts must be strictly increasing")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    Y <- matrix(seq_len(cs[[1]] * 2) + 0.5, cs[[1]], 2)
    X <- matrix(seq_len(cs[[2]]) + 0.5, cs[[2]], 1)
    Y0 <- Y * 1
    X0 <- X * 1
    expect_error(vodnel:::arma_whiten_void(Y, X, 0.5, numeric(), cs[[3]], FALSE, FALSE), cs[[4]],
                 fixed = TRUE, class = "Rcpp::exception", label = nm)
    expect_identical(Y, Y0, label = paste(nm, "Y untouched"))
    expect_identical(X, X0, label = paste(nm, "X untouched"))
  }
  # Starts that fit both: the last run ends at each matrix's own last row.
  Y <- matrix(rnorm(10), 10)
  X <- matrix(rnorm(12), 12)
  res <- whiten_copy(Y, X, phi = 0.5, theta = 0.25, run_starts = c(0, 4))
  expect_equal(res$Y, filter_runs(Y, 0.5, 0.25, c(0, 4)))
  expect_equal(res$X, filter_runs(X, 0.5, 0.25, c(0, 4)))
})

test_that("double matrices are whitened in place, other storage in a private copy", {
  int_y <- matrix(c(1L, 2L, 3L, 4L, 5L, -2L), 3)
  int_x <- matrix(c(4L, 0L, 7L), 3)
  want_y <- filter_runs(int_y * 1, 0.5, 0.2, 0)
  want_x <- filter_runs(int_x * 1, 0.5, 0.2, 0)
  for (entry in c("arma_whiten_inplace", "arma_whiten_void")) {
    f <- getFromNamespace(entry, "vodnel")
    # Doubles: the caller's own objects change.
    Y <- int_y * 1
    X <- int_x * 1
    res <- f(Y, X, 0.5, 0.2, 0L, FALSE, FALSE)
    expect_equal(Y, want_y, label = paste(entry, "double Y"))
    expect_equal(X, want_x, label = paste(entry, "double X"))
    if (entry == "arma_whiten_void") {
      expect_null(res, label = entry)
    } else {
      expect_identical(names(res), c("Y", "X"))
      expect_identical(res$Y, Y, label = "returned Y is the caller's Y")
      expect_identical(res$X, X, label = "returned X is the caller's X")
    }
    # Integers: the caller's objects stay; only the returned copies are whitened.
    Yi <- int_y
    Xi <- int_x
    res <- f(Yi, Xi, 0.5, 0.2, 0L, FALSE, FALSE)
    expect_identical(Yi, int_y, label = paste(entry, "integer Y"))
    expect_identical(Xi, int_x, label = paste(entry, "integer X"))
    if (entry == "arma_whiten_void") {
      expect_null(res, label = entry)
    } else {
      expect_type(res$Y, "double")
      expect_equal(res$Y, want_y, label = "converted Y")
      expect_equal(res$X, want_x, label = "converted X")
    }
  }
})

test_that("two R variables bound to one double matrix both see the whitening", {
  a <- matrix(c(1, 2, 3, 4, 5))
  b <- a
  vodnel:::arma_whiten_void(b, matrix(0, 5, 0), 0.5, numeric(), 0L, FALSE, FALSE)
  expect_identical(a, matrix(c(1, 1.5, 2, 2.5, 3)))
  expect_identical(b, a)
})

test_that("reserved_flag changes nothing", {
  set.seed(11)
  Y <- matrix(rnorm(40), 20, 2)
  expect_identical(
    whiten_copy(Y, Y, phi = c(0.4, 0.1), theta = 0.3, run_starts = c(0, 7), reserved_flag = TRUE),
    whiten_copy(Y, Y, phi = c(0.4, 0.1), theta = 0.3, run_starts = c(0, 7), reserved_flag = FALSE)
  )
})

test_that("every long native loop stops at its next poll when the user interrupts", {
  skip_on_os("windows")  # the interrupt is a SIGINT the child process sends itself
  skip_if_not_installed("callr")
  skip_if_not(dir.exists(file.path(find.package("vodnel"), "libs")), "vodnel is not installed")
  # A child R makes an interrupt pending (R acts on it only at its next check, in Sys.sleep() below
  # at the latest) and then calls a routine: "inside" means the routine found it at one of its own
  # polls and returned through R's interrupt; "returned" that it ran to the end without polling.
  # Each call does far more than one poll's worth of work, and without polls takes under a second.
  # The signal reaches the R thread at once only while the process has no other thread, so the
  # child is a plain Rscript, and the Hannan-Rissanen fit, whose LAPACK call may start a thread,
  # comes last.
  child <- function() {
    library(vodnel)
    Y <- matrix(1, 50, 130)
    G <- matrix(c(1, 0.5, numeric(98)), 100, 3)
    env <- list2env(list(Y = Y, G = G), parent = asNamespace("vodnel"))
    where <- function(expr) {
      at <- "not started"
      tryCatch({
        tools::pskill(Sys.getpid(), tools::SIGINT)
        at <- "inside"
        eval(expr, env)
        at <- "returned"
        Sys.sleep(0.01)
      }, interrupt = function(e) NULL)
      at
    }
    calls <- list(
      yule_walker = quote(yw_from_acvf_cpp(c(1, 0.5, numeric(2999)), 3000L)),
      run_averaged = quote(run_avg_acvf_cpp(matrix(as.double(1:1e5), 1e4, 10), 100L)),
      segmented = quote(segmented_acvf_cpp(as.double(1:1e5), 0L, 50L, TRUE, TRUE)),
      segmented_raw = quote(segmented_acvf_cpp(as.double(1:1e5), 0L, 50L, TRUE, FALSE)),
      parcel_means = quote(parcel_means_cpp(matrix(0, 1e4, 200), rep(1L, 200), 1L, FALSE)),
      whittle = quote(arma_acvf_fit_cpp(G, 1L, 1L, 0.9, 256L)),
      levinson = quote(levinson_columns_cpp(matrix(c(1, 0.5, numeric(2999))), 3000L)),
      whiten = quote(arma_whiten_void(Y, Y[, 1:3], 0.5, numeric(), 0L, FALSE, FALSE)),
      lag_sums = quote(lag_sum_pass_cpp(Y, 0L, 130L, 0L, 5L)),
      least_squares = quote(ols_pass_cpp(Y, 0L, 130L, matrix(1 / sqrt(50), 50), 0L, 5L, numeric())),
      hannan_rissanen = quote(hr_arma_fit_cpp(sin(1:2000), 50L, 50L, 100000L, 100000L))
    )
    list(where = vapply(calls, where, character(1)), untouched = all(Y == 1))
  }
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, out)))
  writeLines(c(paste0(".libPaths(", paste(deparse(.libPaths()), collapse = ""), ")"),
               paste("child <-", paste(deparse(child), collapse = "\n")),
               sprintf("saveRDS(child(), %s)", deparse(out))), script)
  callr::rscript(script, show = FALSE, timeout = 120)
  got <- readRDS(out)
  expect_identical(got$where, stats::setNames(rep("inside", length(got$where)), names(got$where)))
  # The filter polls before its first column: nothing was written.
  expect_true(got$untouched)
})

test_that("a user interrupt stops the filter at the next 64-column poll", {
  # Timing-based (an interrupt sent while the child is busy): run only when asked for.
  skip_if_not(identical(Sys.getenv("VODNEL_TIMING_TESTS"), "true"), "set VODNEL_TIMING_TESTS=true to run")
  skip_on_os("windows")  # the child is signalled with SIGINT
  skip_if_not_installed("callr")
  skip_if_not(dir.exists(file.path(find.package("vodnel"), "libs")), "vodnel is not installed")
  # The timing below assumes native speed; memcheck runs the filter ~50x slower.
  skip_if(nzchar(Sys.getenv("VODNEL_UNDER_VALGRIND")), "timing-based, too slow under valgrind")

  # The child whitens identical columns with a slow high-order filter (about
  # 2 s per 64 columns), writes a flag file just before the call, and reports
  # which columns of Y and X came back whitened, untouched, or neither.
  child <- function(n_y, ready) {
    n <- 16000L
    col <- sin(seq_len(n))
    phi <- rep(1e-4, 500)
    theta <- rep(-1e-4, 500)
    Y <- matrix(col, n, n_y)
    X <- matrix(col, n, 3)
    done <- vodnel:::arma_whiten_inplace(matrix(col), matrix(0, n, 0), phi, theta, 0L,
                                         FALSE, FALSE)$Y[, 1]
    writeLines("ready", ready)
    status <- tryCatch({
      vodnel:::arma_whiten_void(Y, X, phi, theta, 0L, FALSE, FALSE)
      "finished"
    }, interrupt = function(e) "interrupted")
    state <- function(M) {
      apply(M, 2, function(m) {
        if (identical(m, done)) "whitened" else if (identical(m, col)) "untouched" else "other"
      })
    }
    list(status = status, Y = state(Y), X = state(X))
  }
  run_child <- function(n_y) {
    ready <- tempfile()
    on.exit(unlink(ready))
    proc <- callr::r_bg(child, list(n_y, ready), libpath = .libPaths())
    on.exit(proc$kill(), add = TRUE)
    deadline <- Sys.time() + 60
    while (!file.exists(ready) && proc$is_alive() && Sys.time() < deadline) Sys.sleep(0.05)
    Sys.sleep(0.5)  # well inside the first 64 columns
    proc$interrupt()
    proc$wait(60000)
    proc$get_result()
  }

  # Found by the poll before column 64 of Y: a whitened prefix of 64 columns.
  got <- run_child(128)
  expect_identical(got$status, "interrupted")
  expect_identical(got$Y, rep(c("whitened", "untouched"), each = 64))
  expect_identical(got$X, rep("untouched", 3))

  # After Y's last poll: found before column 0 of X, so Y is complete and X untouched.
  got <- run_child(64)
  expect_identical(got$status, "interrupted")
  expect_identical(got$Y, rep("whitened", 64))
  expect_identical(got$X, rep("untouched", 3))
})
