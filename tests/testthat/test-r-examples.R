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

test_that("the README shows the quick example verbatim", {
  readme <- testthat::test_path("..", "..", "README.md")
  path <- system.file("examples", "quickstart.R", package = "vodnel")
  skip_if(!file.exists(readme) || path == "", "not run from a checkout")
  expect_true(grepl(paste(readLines(path), collapse = "\n"), paste(readLines(readme), collapse = "\n"),
                    fixed = TRUE))
})
