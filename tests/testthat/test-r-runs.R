test_that("run lengths and run labels become 0-based run starts", {
  cases <- list(
    "one run by default" = list(args = list(n_time = 7), want = 0L),
    "lengths" = list(args = list(run_lengths = c(5, 3, 4), n_time = 12), want = c(0L, 5L, 8L)),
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
    "no size" = list(list(run_lengths = 3), "`n_time` must be given"),
    "bad size" = list(list(n_time = 2.5), "`n_time` must be a single whole number")
  )
  for (nm in names(cases)) {
    expect_error(do.call(run_starts, cases[[nm]][[1]]), cases[[nm]][[2]],
                 class = "vodnel_error_arg", label = nm)
  }
})

test_that("run_design() gives one intercept per run", {
  D <- run_design(run_lengths = c(2, 3))
  expect_identical(unname(D), cbind(c(1, 1, 0, 0, 0), c(0, 0, 1, 1, 1)))
  expect_identical(colnames(D), c("run1", "run2"))
  expect_identical(run_design(run_labels = c("a", "a", "b", "b", "b")), D)
})
