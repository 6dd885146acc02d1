# Results must not depend on where the chunks and subjects run, nor on how
# the columns are cut into chunks: every per-column result comes from that
# column alone, and pooled sums are taken in column order afterwards. Starting
# local workers takes seconds, so one block holds every check that needs them.

# The parts of a fit that must not move by a single bit.
fit_results <- function(fit) {
  list(coefficients = fit$coefficients, std_errors = fit$std_errors, p_values = fit$p_values,
       df = fit$df, burn_in = fit$burn_in, phi = fit$noise$phi, theta = fit$noise$theta,
       sigma2 = fit$noise$sigma2, p = fit$noise$p, q = fit$noise$q, diagnostics = fit$diagnostics,
       ols = fit$ols)
}

test_that("fits and studies are identical under every plan and chunk size", {
  skip_on_cran()
  set.seed(41)
  runs <- c(30, 30)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(37, runs, ar = 0.5, ma = 0.3) + 0.5 * X[, "task"]  # 60 x 37: chunks of 5 leave 2
  Y[, 1:5] <- Y[, 1:5] + 0.8 * X[, "task"]
  parcels <- rep(c("a", "b", "c"), length.out = 37)
  cases <- list(
    default = list(),
    column = list(pool = "column"),
    parcel_iterated = list(pool = "parcel", parcels = parcels, iterations = 1),
    arma = list(method = "arma", parcels = parcels)
  )
  fit_all <- function(chunk_size) {
    lapply(cases, function(args) {
      fit <- do.call(prewhiten_lm, c(list(Y, X, run_lengths = runs, chunk_size = chunk_size,
                                          progress = FALSE), args))
      fit_results(fit)
    })
  }
  # A study: two loaders, one subject given as data, one loader that fails.
  subject_Y <- function(seed) {
    set.seed(seed)
    sim_noise(8, runs, ar = 0.6)
  }
  subjects <- list(
    a = function() list(Y = subject_Y(1)),
    b = list(Y = subject_Y(2), pool = "column"),
    c = function() stop("no data for c"),
    d = function() list(Y = subject_Y(4), method = "arma", order = c(1, 1))
  )
  run_study <- function() {
    suppressWarnings(prewhiten_study(subjects, X = X, run_lengths = runs, progress = FALSE))
  }
  # Subjects reduced to their contrasts where they are fitted, and the group
  # model of 37 series (cut into chunks of 5 for two workers).
  kept_study <- function() {
    suppressWarnings(prewhiten_study(subjects, X = X, run_lengths = runs, contrasts = c(task = 1),
                                     keep = "contrasts", progress = FALSE))
  }
  group_x <- list(estimate = matrix(rnorm(37 * 8), 37, 8),
                  variance = matrix(rexp(37 * 8), 37, 8))
  group_results <- function() {
    g <- group_lm(group_x)
    ct <- contrast(g, 1)
    list(g[c("coefficients", "std_errors", "df", "tau2", "n_subjects")], ct$t_value, ct$df)
  }

  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  sequential <- fit_all(NULL)
  chunked <- fit_all(5)
  study_here <- run_study()
  kept_here <- kept_study()
  group_here <- group_results()

  future::plan(future::multisession, workers = 2)
  parallel <- fit_all(5)
  parallel_default <- fit_all(NULL)  # cut for two workers: other chunks again
  expect_warning(study_there <- prewhiten_study(subjects, X = X, run_lengths = runs, progress = FALSE),
                 class = "vodnel_warning_subjects")
  # A worker that dies takes only its subject down. (The guard keeps the
  # test process alive should the loader ever run here.)
  main_pid <- Sys.getpid()
  dies <- function() if (Sys.getpid() != main_pid) tools::pskill(Sys.getpid()) else stop("not on a worker")
  # So does a loader whose globals may not travel (the next subject's are
  # found while the others run).
  big <- numeric(2e5)
  heavy <- function() list(Y = Y[, 1:3] + big[1])
  old_max <- options(future.globals.maxSize = 1e6)
  crash <- tryCatch(
    suppressWarnings(prewhiten_study(list(dies = dies, heavy = heavy, lives = list(Y = Y[, 1:3])), X = X,
                                     run_lengths = runs, progress = FALSE)),
    finally = options(old_max)
  )
  kept_there <- kept_study()
  group_there <- group_results()
  future::plan(future::sequential)

  expect_identical(kept_there$contrasts, kept_here$contrasts)
  expect_identical(names(kept_there$failed), "c")
  expect_identical(group_there, group_here)
  for (nm in names(cases)) {
    expect_identical(chunked[[nm]], sequential[[nm]], label = paste(nm, "chunks of 5"))
    expect_identical(parallel[[nm]], sequential[[nm]], label = paste(nm, "multisession, chunks of 5"))
    expect_identical(parallel_default[[nm]], sequential[[nm]], label = paste(nm, "multisession"))
  }
  fits_here <- study_fits(study_here)
  fits_there <- study_fits(study_there)
  expect_identical(names(fits_there), c("a", "b", "d"))
  for (id in names(fits_here)) {
    expect_identical(fit_results(fits_there[[id]]), fit_results(fits_here[[id]]), label = id)
  }
  expect_s3_class(study_there$c, "vodnel_subject_error")
  expect_identical(conditionMessage(study_there$c$parent), "no data for c")
  expect_s3_class(crash$dies, "vodnel_subject_error")
  expect_identical(crash$dies$stage, "run")
  expect_identical(crash$heavy$stage, "run")
  expect_match(conditionMessage(crash$heavy$parent), "maximum allowed size", fixed = TRUE)
  expect_identical(fit_results(crash$lives),
                   fit_results(prewhiten_lm(Y[, 1:3], X, run_lengths = runs, progress = FALSE)))
})

test_that("chunk results are bound by column as cbind() binds them, named, on any number of threads", {
  set.seed(3)
  pieces <- list(matrix(rnorm(6), 3), matrix(numeric(), 3, 0), matrix(rnorm(9), 3), matrix(rnorm(3), 3))
  dn <- list(c("a", "b", "c"), paste0("y", 1:6))
  want <- do.call(cbind, pieces)
  dimnames(want) <- dn
  for (threads in 1:3) expect_identical(vodnel:::bind_columns(pieces, dn, threads = threads), want)
  expect_identical(vodnel:::bind_columns(pieces[1], NULL), pieces[[1]])
  # rows taken in a given order as they are bound
  for (threads in 1:2) {
    expect_identical(vodnel:::bind_columns(pieces, dn, rows = c(3L, 1L, 2L), threads = threads),
                     want[c(3, 1, 2), ] |> `rownames<-`(dn[[1]]))
  }
  bad <- list(
    rows = list(list(matrix(1, 3, 1), matrix(1, 2, 1)), NULL),
    type = list(list(matrix(1L, 3, 1)), NULL),
    names = list(pieces, list(c("a", "b"), NULL)),
    rows = list(pieces, NULL, 4:1),
    row_range = list(pieces, NULL, c(1L, 2L, 4L))
  )
  for (case in bad) {
    expect_error(vodnel:::bind_columns(case[[1]], case[[2]], rows = case[3][[1]]), class = "vodnel_error_native")
  }
})

test_that("loading and fitting leave R's random number generator alone", {
  # A future checks that its code drew no random numbers without a seed; a
  # fresh worker has no generator state, so any draw (or any native call that
  # saves the state) would make every user's own future of a fit warn.
  skip_if_not_installed("callr")
  set.seed(43)
  runs <- c(30, 30)
  X <- task_design(runs, period = 10)
  Y <- sim_noise(6, runs, ar = 0.5, ma = 0.3) + 0.5 * X[, "task"]
  touched <- callr::r(function(Y, X, runs) {
    library(vodnel)
    touched <- c(load = exists(".Random.seed", globalenv()))
    ar <- prewhiten_lm(Y, X, run_lengths = runs, progress = FALSE)
    arma <- prewhiten_lm(Y, X, run_lengths = runs, method = "arma", progress = FALSE)
    contrast(arma, c(task = 1))
    study <- prewhiten_study(list(a = list(Y = Y), b = list(Y = Y[, 6:1])), X = X, run_lengths = runs,
                             contrasts = c(task = 1), keep = "contrasts", progress = FALSE)
    group_lm(study)
    c(touched, fit = exists(".Random.seed", globalenv()))
  }, args = list(Y = Y, X = X, runs = runs))
  expect_identical(touched, c(load = FALSE, fit = FALSE))
})
