# What a new user runs into: each case gets the sound behaviour.

friction_data <- function() {
  set.seed(17)
  runs <- c(30, 30)
  data <- data.frame(run = rep(c("r1", "r2"), runs), x = stats::rnorm(60))
  Y <- matrix(stats::rnorm(60 * 5), 60)
  X <- cbind(run_design(run_lengths = runs), x = data$x)
  list(Y = Y, X = X, runs = runs, data = data)
}

test_that("mistakes are refused with a hint at what was meant", {
  d <- friction_data()
  cases <- list(
    "transposed Y, matrix design" = list(quote(prewhiten_lm(t(d$Y), d$X)), "looks transposed"),
    "transposed Y, run lengths" = list(quote(prewhiten_lm(t(d$Y), ~ x, data = d$data, run_lengths = d$runs)),
                                       "Give `t(Y)`"),
    "lengths given as labels" = list(quote(prewhiten_lm(d$Y, d$X, run_labels = c(30, 30))),
                                     "Did you mean `run_lengths = ...`?"),
    "a column name without data" = list(quote(prewhiten_lm(d$Y, d$X, run_labels = "run")),
                                        "give `data` as well")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE, class = "vodnel_error_arg", label = nm)
  }
})

test_that("what used to pass silently or unlabelled now says what it is", {
  d <- friction_data()
  # A run label column named by `run_labels`, as other arguments name columns.
  by_name <- prewhiten_lm(d$Y, ~ x, data = d$data, run_labels = "run", order = 1, pool = "global")
  by_value <- prewhiten_lm(d$Y, ~ x, data = d$data, run_labels = d$data$run, order = 1, pool = "global")
  expect_identical(by_name$coefficients, by_value$coefficients)
  # Run intercepts carry the runs' labels.
  expect_identical(colnames(by_name$X), c("run_r1", "run_r2", "x"))
  # cbind(1, x) leaves an unnamed column: it is the intercept.
  x <- d$data$x
  expect_identical(colnames(prewhiten_lm(d$Y, cbind(1, x), order = 1)$X), c("(Intercept)", "x"))
  expect_identical(colnames(prewhiten_lm(d$Y, cbind(x, 2 * x + 1), order = 1)$X), c("x", "x2"))
  # A design without a constant forces means through zero: said once.
  expect_warning(prewhiten_lm(d$Y, cbind(x = x), order = 1), "spans no constant", class = "vodnel_warning_no_constant")
  expect_warning(prewhiten_lm(d$Y, ~ 0 + x, data = d$data, run_lengths = d$runs, order = 1), NA)
  # Progress carries the stage as its message.
  messages <- character()
  old <- options(progressr.enable = TRUE)
  on.exit(options(old), add = TRUE)
  withCallingHandlers(prewhiten_lm(d$Y, d$X, run_lengths = d$runs, pool = "global"),
                      progression = function(p) messages <<- c(messages, conditionMessage(p)))
  expect_true(all(c("least squares", "prewhitened fits") %in% messages))
  # Ljung-Box tables name their series and use p.value like every other table.
  lb <- ljung_box(d$Y, lags = 3)
  expect_identical(names(lb), c("series", "statistic", "df", "p.value"))
  expect_identical(lb$series, paste0("y", 1:5))
  expect_identical(colnames(residual_acf(d$Y, max_lag = 2)), paste0("y", 1:5))
  # One series is one column.
  one <- prewhiten_lm(d$Y[, 1], d$X, run_lengths = d$runs)
  out <- paste(utils::capture.output(print(one), print(one$noise)), collapse = "\n")
  expect_false(grepl("\\b1 (columns|regressors|parcels)\\b", out))
  expect_match(out, "1 series, 3 regressors")
})

test_that("running out of memory says how to need less", {
  # R's own message, from a child R whose vector heap is capped so the
  # request is refused before anything is allocated (an allocation attempt
  # of petabytes would be reported by the sanitizers' allocator).
  skip_if_not_installed("callr")
  err <- callr::r(function() {
    mem.maxVSize(256)
    tryCatch(numeric(1e9), error = function(e) simpleError(conditionMessage(e)))
  })
  handler <- vodnel:::memory_hint(quote(prewhiten_lm(Y, X)))
  cnd <- tryCatch(handler(err), error = identity)
  expect_s3_class(cnd, "vodnel_error_memory")
  expect_match(conditionMessage(cnd), "chunk_size", fixed = TRUE)
  expect_match(conditionMessage(cnd), "loader", fixed = TRUE)
  expect_identical(cnd$parent, err)
  expect_null(handler(simpleError("something else")))
  expect_s3_class(tryCatch(handler(simpleError("std::bad_alloc")), error = identity), "vodnel_error_memory")
})
