# A small study: subjects of 40 rows in two runs, 6 series each.
study_runs <- c(20, 20)
study_X <- task_design(study_runs, period = 10)
study_Y <- function(seed, n_series = 6) {
  set.seed(seed)
  sim_noise(n_series, study_runs, ar = 0.5) + study_X[, "task"]
}
# Everything of a fit but the call, which names the arguments it was given.
fit_parts <- function(fit) {
  fit$call <- NULL
  fit
}

test_that("a study fits each subject as prewhiten_lm() would and keeps going past a failure", {
  subjects <- list(
    s1 = list(Y = study_Y(1), pool = "column"),
    s2 = function() stop("cannot read sub-02"),
    s3 = function() list(Y = study_Y(3), run_lengths = study_runs)
  )
  expect_warning(
    study <- prewhiten_study(subjects, X = study_X, run_lengths = c(40), pool = "global", progress = FALSE),
    class = "vodnel_warning_subjects"
  )
  expect_s3_class(study, "vodnel_study")
  expect_identical(names(study), c("s1", "s2", "s3"))
  # s1 takes its own pool, s3 its own runs; shared arguments fill the rest.
  direct <- list(
    s1 = prewhiten_lm(study_Y(1), study_X, run_lengths = 40, pool = "column", progress = FALSE),
    s3 = prewhiten_lm(study_Y(3), study_X, run_lengths = study_runs, pool = "global", progress = FALSE)
  )
  for (id in names(direct)) {
    expect_identical(fit_parts(study[[id]]), fit_parts(direct[[id]]), label = id)
  }
  expect_identical(study$s3$runs$lengths, as.integer(study_runs))
  expect_identical(study$s1$noise$pool, "column")

  err <- study$s2
  expect_s3_class(err, "vodnel_subject_error")
  expect_identical(err$subject, "s2")
  expect_identical(err$stage, "load")
  expect_identical(conditionMessage(err$parent), "cannot read sub-02")
  expect_identical(names(study_fits(study)), c("s1", "s3"))
  expect_identical(attr(study_fits(study), "failed"), "s2")
  expect_output(print(study), "3 subjects: 2 fitted, 1 failed")
  expect_output(print(study), "failed \\(load\\): cannot read sub-02")
})

test_that("the warning names the failed subjects; fit errors are caught with their stage", {
  subjects <- list(
    good = list(Y = study_Y(4)),
    short = list(Y = study_Y(5)[1:30, ]),                      # rows do not match X
    empty = function() NULL                                    # a loader that returns no list
  )
  w <- NULL
  study <- withCallingHandlers(
    prewhiten_study(subjects, X = study_X, progress = FALSE),
    vodnel_warning_subjects = function(cnd) {
      w <<- cnd
      invokeRestart("muffleWarning")
    }
  )
  expect_match(conditionMessage(w), "2 of 3 subjects failed: short, empty", fixed = TRUE)
  expect_identical(study$short$stage, "fit")
  expect_s3_class(study$short$parent, "vodnel_error_arg")
  expect_null(study$short$parent$trace)  # a backtrace would hold the subject's data
  expect_identical(study$empty$stage, "load")
  expect_s3_class(study$empty$parent, "vodnel_error_arg")
  expect_s3_class(study$good, "vodnel_lm")
})

test_that("unnamed subjects get ids by position and warnings name their subject", {
  Y_const <- cbind(study_Y(6, 3), 1)  # a column without residual variation warns
  subjects <- list(list(Y = study_Y(7, 3)), b = list(Y = Y_const))
  expect_warning(
    study <- prewhiten_study(subjects, X = study_X, run_lengths = study_runs, progress = FALSE),
    "^Subject `b`: 1 series has no residual variation", class = "vodnel_warning_constant"
  )
  expect_identical(names(study), c("subject1", "b"))
})

test_that("a fit's call names its arguments instead of holding the subject's data", {
  study <- prewhiten_study(list(a = function() list(Y = study_Y(8), X = study_X)), progress = FALSE)
  args <- as.list(study$a$call)[-1L]
  expect_true(all(vapply(args, is.name, logical(1))))
  expect_lt(as.numeric(utils::object.size(study$a$call)), 2000)
})

test_that("bad studies are refused before anything runs", {
  Y <- study_Y(9)
  cases <- list(
    not_list = list(subjects = Y),
    empty = list(subjects = list()),
    data_frame = list(subjects = data.frame(Y = 1:3)),
    bad_element = list(subjects = list(a = Y)),
    loader_with_args = list(subjects = list(a = function(path) readRDS(path))),
    unknown_arg = list(subjects = list(a = list(Y = Y, X = study_X, polo = "global"))),
    unnamed_arg = list(subjects = list(a = list(Y, X = study_X))),
    duplicated_ids = list(subjects = list(a = list(Y = Y), a = list(Y = Y)), X = study_X),
    unknown_shared = list(subjects = list(a = list(Y = Y)), X = study_X, chunks = 5),
    bad_progress = list(subjects = list(a = list(Y = Y)), X = study_X, progress = NA)
  )
  for (nm in names(cases)) {
    expect_error(do.call(prewhiten_study, cases[[nm]]), class = "vodnel_error_arg", label = nm)
  }
  expect_error(study_fits(list()), class = "vodnel_error_arg")
})
