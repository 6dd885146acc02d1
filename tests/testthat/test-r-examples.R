test_that("the README's quick example runs", {
  path <- system.file("examples", "quickstart.R", package = "vodnel")
  skip_if(path == "", "examples not installed")
  pdf(NULL)
  on.exit(dev.off())
  env <- new.env()
  expect_output(source(path, local = env, echo = FALSE, print.eval = TRUE), "prewhitened")
  expect_s3_class(env$fit, "vodnel_lm")
  expect_lt(mean(env$fit$p_values["task", -(1:20)] < 0.05), 0.1)
})

test_that("the contrast example runs from a data frame of events to a table", {
  path <- system.file("examples", "contrasts.R", package = "vodnel")
  skip_if(path == "", "examples not installed")
  env <- new.env()
  expect_output(source(path, local = env, echo = FALSE, print.eval = TRUE), "taskA - taskB")
  expect_identical(names(env$ab), c("series", "contrast", "estimate", "std.error", "statistic", "p.value", "df"))
  expect_gt(mean(env$ab$p.value[1:10] < 0.05), mean(env$ab$p.value[-(1:10)] < 0.05))
})

test_that("the group example runs from loaders to a group table", {
  path <- system.file("examples", "group.R", package = "vodnel")
  skip_if(path == "", "examples not installed")
  env <- new.env()
  expect_output(source(path, local = env, echo = FALSE, print.eval = TRUE), "mixed effects \\(REML\\)")
  expect_s3_class(env$study, "vodnel_study_contrasts")
  expect_s3_class(env$group, "vodnel_group")
  expect_gt(mean(env$patients$p.value[1:20] < 0.05), 0.5)
  expect_lt(mean(env$patients$p.value[-(1:20)] < 0.05), 0.1)
})

test_that("the README shows the examples verbatim", {
  readme <- testthat::test_path("..", "..", "README.md")
  for (ex in c("quickstart.R", "contrasts.R", "group.R")) {
    path <- system.file("examples", ex, package = "vodnel")
    skip_if(!file.exists(readme) || path == "", "not run from a checkout")
    expect_true(grepl(paste(readLines(path), collapse = "\n"), paste(readLines(readme), collapse = "\n"),
                      fixed = TRUE), label = ex)
  }
})
