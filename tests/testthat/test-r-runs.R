test_that("run lengths and run labels become 0-based run starts", {
  cases <- list(
    "one run by default" = list(args = list(n_time = 7), want = 0L),
    "lengths" = list(args = list(run_lengths = c(5, 3, 4), n_time = 12), want = c(0L, 5L, 8L)),
    "lengths give the rows" = list(args = list(run_lengths = c(200, 200, 180)), want = c(0L, 200L, 400L)),
    "integer lengths" = list(args = list(run_lengths = 2:1, n_time = 3), want = c(0L, 2L)),
    "runs of one row" = list(args = list(run_lengths = c(1, 1, 1), n_time = 3), want = 0:2),
    "labels, one run" = list(args = list(run_labels = c(1, 1, 1)), want = 0L),
    "character labels" = list(args = list(run_labels = c("b", "b", "a", "a", "a", "c")),
                              want = c(0L, 2L, 5L)),
    "factor labels" = list(args = list(run_labels = factor(c("x", "y", "y"), levels = c("y", "x"))),
                           want = c(0L, 1L))
  )
  for (nm in names(cases)) {
    expect_identical(do.call(run_starts, cases[[nm]]$args), cases[[nm]]$want, label = nm)
  }
})

test_that("runs that do not fit the data are refused with a message naming the argument", {
  cases <- list(
    "lengths too short in total" = list(list(run_lengths = c(5, 3), n_time = 10), "`run_lengths`.*\\(10\\)"),
    "zero length" = list(list(run_lengths = c(5, 0, 5), n_time = 10), "`run_lengths` must be positive"),
    "fractional length" = list(list(run_lengths = c(4.5, 5.5), n_time = 10), "`run_lengths` must be positive"),
    "missing length" = list(list(run_lengths = c(5, NA), n_time = 10), "`run_lengths`"),
    "lengths as text" = list(list(run_lengths = "10", n_time = 10), "`run_lengths` must be a numeric"),
    "labels of the wrong length" = list(list(run_labels = c(1, 1, 2), n_time = 4), "`run_labels`.*one label per row \\(4\\)"),
    "labels not in blocks" = list(list(run_labels = c(1, 1, 2, 2, 1)), "run \"1\" appears in more than one block"),
    "missing label" = list(list(run_labels = c(1, NA, 2)), "`run_labels` must not contain missing"),
    "both forms" = list(list(run_lengths = 3, run_labels = c(1, 1, 1)), "either `run_lengths` or `run_labels`"),
    "no size" = list(list(), "`n_time` must be given unless `run_lengths` or `run_labels` is"),
    "no labels" = list(list(run_labels = character()), "`run_labels` must have one label per row, not none"),
    "lengths beyond the integer range" = list(list(run_lengths = c(2^31, 1)), "`run_lengths` must add up to at most"),
    "huge size" = list(list(n_time = 1e12), "`n_time` must be a single whole number >= 1"),
    "bad lengths, no size" = list(list(run_lengths = c(3, -1)), "`run_lengths` must be positive"),
    "bad size" = list(list(n_time = 2.5), "`n_time` must be a single whole number")
  )
  for (nm in names(cases)) {
    expect_error(do.call(run_starts, cases[[nm]][[1]]), cases[[nm]][[2]],
                 class = "vodnel_error_arg", label = nm)
  }
})

test_that("lengths that look like labels get a hint towards run_labels", {
  hint <- "Did you mean `run_labels = ...`?"
  cases <- list(
    "one label per row" = list(list(run_lengths = rep(1:3, each = 4), n_time = 12), TRUE),
    "labels of a longer series" = list(list(run_lengths = rep(c(2, 5, 9), each = 10), n_time = 100), TRUE),
    "labels from 0" = list(list(run_lengths = rep(0:1, each = 5), n_time = 10), TRUE),
    "labels as text" = list(list(run_lengths = rep(c("a", "b"), each = 3), n_time = 6), TRUE),
    "labels as a factor" = list(list(run_lengths = factor(rep(c("a", "b"), each = 3)), n_time = 6), TRUE),
    "lengths off by some rows" = list(list(run_lengths = c(200, 200, 180), n_time = 600), FALSE),
    "many equal lengths" = list(list(run_lengths = rep(50, 12), n_time = 500), FALSE),
    "a fractional length" = list(list(run_lengths = c(2.5, 2.5), n_time = 5), FALSE)
  )
  for (nm in names(cases)) {
    cnd <- tryCatch(do.call(run_starts, cases[[nm]][[1]]), error = identity)
    expect_s3_class(cnd, "vodnel_error_arg")
    expect_match(conditionMessage(cnd), "^`run_lengths` must", label = nm)
    expect_identical(grepl(hint, conditionMessage(cnd), fixed = TRUE), cases[[nm]][[2]], label = nm)
  }
})

test_that("run_design() gives one intercept per run, named after the run's label", {
  want <- cbind(c(1, 1, 0, 0, 0), c(0, 0, 1, 1, 1))
  cases <- list(
    "lengths" = list(list(run_lengths = c(2, 3)), c("run1", "run2")),
    "lengths and rows" = list(list(run_lengths = c(2, 3), n_time = 5), c("run1", "run2")),
    "named lengths" = list(list(run_lengths = c(rest = 2, task = 3)), c("run_rest", "run_task")),
    "labels" = list(list(run_labels = c("a", "a", "b", "b", "b")), c("run_a", "run_b")),
    "integer labels" = list(list(run_labels = c(7L, 7L, 1L, 1L, 1L)), c("run7", "run1"))
  )
  for (nm in names(cases)) {
    expect_identical(do.call(run_design, cases[[nm]][[1]]), `colnames<-`(want, cases[[nm]][[2]]), label = nm)
  }
  expect_identical(run_design(n_time = 3), cbind(run1 = c(1, 1, 1)))
  expect_identical(run_design(run_lengths = c(1, 2)), cbind(run1 = c(1, 0, 0), run2 = c(0, 1, 1)))
  expect_error(run_design(run_lengths = c(2, 3), n_time = 4), "add up to the number of rows \\(4\\)",
               class = "vodnel_error_arg")
})
