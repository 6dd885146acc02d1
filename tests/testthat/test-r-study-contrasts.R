# Studies reduced to their contrasts: the same numbers as contrast() on each
# fit, series x subjects, with bad subjects left out and kept.
sc_runs <- c(20, 20)
sc_X <- cbind(task_design(sc_runs, period = 10), other = rep(c(0, 0, 0, 1), 10))
sc_Y <- function(seed, n_series = 6) {
  set.seed(seed)
  sim_noise(n_series, sc_runs, ar = 0.4) + sc_X[, "task"]
}
sc_sets <- list(task = c(task = 1), both = rbind(task = c(task = 1, other = 0), other = c(task = 0, other = 1)))

test_that("kept contrasts are the subjects' contrast() results, series x subjects", {
  subjects <- list(a = list(Y = sc_Y(1)), b = function() list(Y = sc_Y(2)), c = list(Y = sc_Y(3)))
  st <- prewhiten_study(subjects, X = sc_X, run_lengths = sc_runs, pool = "global", contrasts = sc_sets,
                        keep = "contrasts", progress = FALSE)
  expect_s3_class(st, "vodnel_study_contrasts")
  expect_s3_class(st, "vodnel_study")
  expect_identical(names(st$contrasts), c("task", "both: task", "both: other"))
  expect_identical(st$subjects, c("a", "b", "c"))
  expect_identical(st$series, sprintf("y%d", 1:6))
  fits <- study_fits(prewhiten_study(subjects, X = sc_X, run_lengths = sc_runs, pool = "global",
                                     progress = FALSE))
  rows <- list(task = c(task = 1), "both: task" = c(task = 1), "both: other" = c(other = 1))
  for (label in names(rows)) {
    for (id in names(fits)) {
      ref <- contrast(fits[[id]], rows[[label]])
      got <- st$contrasts[[label]]
      lab <- paste(label, id)
      expect_identical(got$estimate[, id], unname(ref$estimate[1, ]), label = lab)
      expect_identical(got$variance[, id], unname(ref$std_error[1, ]^2), label = lab)
      expect_identical(unname(got$df[, id]), as.double(ref$df), label = lab)
    }
  }
  # The same from a study of fits, with the contrasts it was run with.
  with_fits <- prewhiten_study(subjects, X = sc_X, run_lengths = sc_runs, pool = "global",
                               contrasts = sc_sets, progress = FALSE)
  expect_identical(attr(with_fits, "contrasts"), sc_sets)
  expect_identical(contrast(with_fits)$contrasts, st$contrasts)
  expect_identical(contrast(with_fits, c(task = 1))$contrasts[[1]], st$contrasts$task)
  # Hypotheses as text on a study of fits; names select on a study of contrasts.
  expect_identical(contrast(with_fits, list(task = "task"))$contrasts$task, st$contrasts$task)
  expect_identical(contrast(st, "task")$contrasts, st$contrasts["task"])
  expect_identical(group_lm(with_fits, contrast = "task")$coefficients, group_lm(st, contrast = "task")$coefficients)
})

test_that("a study of contrasts is a small fraction of its fits", {
  subjects <- lapply(1:3, function(s) list(Y = sc_Y(s, n_series = 400)))
  args <- list(subjects, X = sc_X, run_lengths = sc_runs, contrasts = c(task = 1), progress = FALSE)
  fits <- do.call(prewhiten_study, args)
  kept <- do.call(prewhiten_study, c(args, keep = "contrasts"))
  ratio <- as.numeric(utils::object.size(kept)) / as.numeric(utils::object.size(fits))
  expect_lt(ratio, 0.05)
})

test_that("tidy lists subjects' contrasts and fits", {
  subjects <- list(a = list(Y = sc_Y(4)), b = list(Y = sc_Y(5)))
  fits <- prewhiten_study(subjects, X = sc_X, run_lengths = sc_runs, pool = "global", progress = FALSE)
  st <- contrast(fits, sc_sets)
  tab <- tidy(st)
  expect_identical(names(tab), c("contrast", "subject", "series", "estimate", "std.error", "statistic",
                                 "p.value", "df"))
  expect_identical(nrow(tab), 3L * 2L * 6L)
  one <- tab[tab$contrast == "task" & tab$subject == "b", ]
  ref <- tidy(contrast(fits$b, c(task = 1)))
  expect_identical(one$series, ref$series)
  expect_equal(one$statistic, ref$statistic, tolerance = 1e-12)
  expect_equal(one$p.value, ref$p.value, tolerance = 1e-12)
  tf <- tidy(fits)
  expect_identical(tf[tf$subject == "a", -1], `rownames<-`(tidy(fits$a), NULL), ignore_attr = TRUE)
  expect_output(print(st), "2 subjects: 2 with results, 0 failed; 6 series")
})

test_that("subjects that lack a contrast's term or have other series are left out and kept", {
  lacks <- function() list(Y = sc_Y(6), X = sc_X[, c("run1", "run2", "task")])  # no `other`
  subjects <- list(a = list(Y = sc_Y(7)), lacks = lacks, more = list(Y = sc_Y(8, n_series = 7)),
                   renamed = list(Y = `colnames<-`(sc_Y(9), paste0("v", 1:6))),
                   b = list(Y = sc_Y(10)), broken = function() stop("no file"))
  expect_warning(
    st <- prewhiten_study(subjects, X = sc_X, run_lengths = sc_runs, pool = "global", contrasts = sc_sets,
                          keep = "contrasts", progress = FALSE),
    "4 of 6 subjects failed: lacks, more, renamed, broken", class = "vodnel_warning_subjects"
  )
  expect_identical(st$subjects, c("a", "b"))
  expect_identical(st$ids, names(subjects))
  expect_identical(names(st$failed), c("lacks", "more", "renamed", "broken"))
  stages <- vapply(st$failed, `[[`, character(1), "stage")
  expect_identical(unname(stages), c("contrast", "combine", "combine", "load"))
  expect_s3_class(st$failed$lacks$parent, "vodnel_error_arg")
  expect_match(conditionMessage(st$failed$lacks$parent), "unknown design column")
  expect_s3_class(st$failed$lacks$fit, "vodnel_lm")  # nothing lost
  expect_s3_class(st$failed$more$parent, "vodnel_error_series")
  expect_identical(ncol(st$failed$more$contrasts$estimate), 3L)
  expect_match(conditionMessage(st$failed$renamed), "series 1 is `v1`, not `y1`", fixed = TRUE)
  # The group model leaves them out with a message.
  expect_message(g <- group_lm(st, contrast = "task"), "4 subjects that failed in the study are left out",
                 class = "vodnel_message_subjects")
  expect_identical(g$subjects, c("a", "b"))
  expect_identical(g$left_out, names(st$failed))
  # A subject table in study order, failed subjects included, is matched by position.
  tab <- data.frame(age = c(20, 30, 40, 50, 60, 70))
  expect_error(suppressMessages(group_lm(st, ~ age, data = tab, contrast = "task")), class = "vodnel_error_arg")
})

test_that("a design known before the study starts is checked against the contrasts", {
  subjects <- list(a = list(Y = sc_Y(11)), b = list(Y = sc_Y(12), X = sc_X[, 1:3]))
  expect_error(prewhiten_study(subjects, X = sc_X, contrasts = sc_sets, keep = "contrasts", progress = FALSE),
               "`contrasts$both` names unknown design column", fixed = TRUE, class = "vodnel_error_arg")
  expect_error(prewhiten_study(subjects[1], X = sc_X, contrasts = c(nope = 1), progress = FALSE),
               class = "vodnel_error_arg")
})

test_that("bad contrast arguments of a study are refused", {
  Y <- sc_Y(13)
  subjects <- list(a = list(Y = Y))
  cases <- list(
    keep_without_contrasts = list(subjects, X = sc_X, keep = "contrasts"),
    bad_keep = list(subjects, X = sc_X, contrasts = c(task = 1), keep = "both"),
    logical_contrast = list(subjects, X = sc_X, contrasts = list(task = TRUE)),
    bad_text = list(subjects, X = sc_X, contrasts = list(task = "task +")),
    empty_list = list(subjects, X = sc_X, contrasts = list()),
    repeated_names = list(subjects, X = sc_X, contrasts = list(a = c(task = 1), a = c(run1 = 1)))
  )
  for (nm in names(cases)) {
    expect_error(do.call(prewhiten_study, c(cases[[nm]], progress = FALSE)), class = "vodnel_error_arg",
                 label = nm)
  }
  fits <- prewhiten_study(subjects, X = sc_X, progress = FALSE)
  st <- contrast(fits, c(task = 1))
  expect_error(contrast(fits), class = "vodnel_error_arg")                 # no contrasts anywhere
  expect_error(contrast(st, c(task = 1)), class = "vodnel_error_arg")      # weights need the fits
  expect_error(contrast(st, "other"), class = "vodnel_error_arg")          # not kept
  expect_error(study_fits(st), class = "vodnel_error_arg")
  expect_error(group_lm(fits), class = "vodnel_error_arg")                 # a study without contrasts
  two <- contrast(fits, list(a = c(task = 1), b = c(run1 = 1)))
  expect_error(group_lm(two), "must name the first-level contrast", class = "vodnel_error_arg")
  expect_error(group_lm(two, contrast = "c"), class = "vodnel_error_arg")
})

test_that("a series without a result in one subject leaves that subject out of that series only", {
  Y_const <- sc_Y(14)
  Y_const[, 2] <- 1  # no residual variation: NA in this subject's fit
  subjects <- list(a = list(Y = Y_const), b = list(Y = sc_Y(15)), c = list(Y = sc_Y(16)),
                   d = list(Y = sc_Y(17)))
  st <- suppressWarnings(prewhiten_study(subjects, X = sc_X, run_lengths = sc_runs, pool = "global",
                                         contrasts = c(task = 1), keep = "contrasts", progress = FALSE))
  ct <- st$contrasts$task
  expect_true(is.na(ct$estimate[2, "a"]) && is.na(ct$variance[2, "a"]))
  expect_false(anyNA(ct$estimate[-2, ]))
  g <- group_lm(st)
  expect_identical(unname(g$n_subjects), c(4L, 3L, 4L, 4L, 4L, 4L))
  alone <- group_lm(list(estimate = ct$estimate[2, -1, drop = FALSE], variance = ct$variance[2, -1, drop = FALSE]))
  expect_equal(unname(g$coefficients[, 2]), unname(alone$coefficients[, 1]), tolerance = 1e-12)
})
