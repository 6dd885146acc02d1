# Nuisance designs: per-run intercepts, polynomial and cosine drift terms, and
# designs built from a formula.

# Legendre polynomial of degree d by its explicit sum, a route independent of
# the recursion used by the package.
legendre_ref <- function(x, d) {
  k <- 0:d
  vapply(x, function(xi) sum(choose(d, k)^2 * (xi - 1)^(d - k) * (xi + 1)^k) / 2^d, numeric(1))
}

test_that("drift terms follow their formulas inside their run and are zero outside", {
  cases <- list(
    "polynomials" = list(args = list(run_lengths = c(5, 6), poly_degree = 3),
                         names = c("run1", "run2", paste0("run1_poly", 1:3), paste0("run2_poly", 1:3))),
    "cosines" = list(args = list(run_lengths = c(10, 8), dct_cutoff = 10, tr = 2),
                     # K = floor(2 n tr / cutoff): 4 for 10 rows, 3 for 8 rows
                     names = c("run1", "run2", paste0("run1_dct", 1:4), paste0("run2_dct", 1:3))),
    "both, no intercepts, by labels" = list(
      args = list(run_labels = rep(c("a", "b"), c(7, 6)), intercept = FALSE, poly_degree = 1,
                  dct_cutoff = 6, tr = 1),
      # K = 2 for 7 rows and for 6 rows
      names = c("run_a_poly1", "run_b_poly1", "run_a_dct1", "run_a_dct2", "run_b_dct1", "run_b_dct2"))
  )
  for (nm in names(cases)) {
    D <- do.call(run_design, cases[[nm]]$args)
    expect_identical(colnames(D), cases[[nm]]$names, label = nm)
    lengths <- if (is.null(cases[[nm]]$args$run_lengths)) c(7, 6) else cases[[nm]]$args$run_lengths
    run <- rep(seq_along(lengths), lengths)
    for (j in seq_len(ncol(D))) {
      parts <- regmatches(colnames(D)[j], regexec("^run_?([0-9ab])(_([a-z]+)([0-9]+))?$", colnames(D)[j]))[[1]]
      k <- (match(parts[2], c("1", "a", "2", "b")) + 1L) %/% 2L  # run 1 is "1" or "a", run 2 "2" or "b"
      n <- lengths[k]
      t <- 0:(n - 1)
      type <- parts[4]
      order <- as.integer(parts[5])
      want <- if (type == "") rep(1, n) else if (type == "poly") {
        legendre_ref(2 * t / (n - 1) - 1, order)
      } else {
        cos(pi * order * (2 * t + 1) / (2 * n))
      }
      label <- paste(nm, colnames(D)[j])
      expect_equal(D[run == k, j], want, tolerance = 1e-12, label = label)
      expect_true(all(D[run != k, j] == 0), label = paste(label, "outside its run"))
    }
  }
  # by hand, for a run of 5: x = -1, -1/2, 0, 1/2, 1
  P <- run_design(run_lengths = 5, poly_degree = 3)[, -1]
  expect_equal(unname(P), cbind(c(-1, -0.5, 0, 0.5, 1), c(1, -0.125, -0.5, -0.125, 1),
                                c(-1, 0.4375, 0, -0.4375, 1)))
})

test_that("the cosine count follows the cutoff, counting a period equal to it", {
  cases <- list(
    # 2 n tr / cutoff is the integer 14, which floating point puts just below
    "49 rows at 0.3 s, 2.1 s cutoff" = list(49, 0.3, 2.1, 14L),
    "300 rows at 2 s, 128 s cutoff" = list(300, 2, 128, 9L),
    "cutoff longer than the run: none" = list(20, 1, 100, 0L)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    D <- run_design(run_lengths = cs[[1]], dct_cutoff = cs[[3]], tr = cs[[2]])
    expect_identical(sum(grepl("_dct", colnames(D))), cs[[4]], label = nm)
  }
})

test_that("drift terms remove what they model: per-run polynomials and slow cosines", {
  lengths <- c(12, 9)
  run <- rep(1:2, lengths)
  t <- unlist(lapply(lengths, seq_len))
  set.seed(7)
  noise <- rnorm(sum(lengths))
  resid <- function(D, y) stats::lm.fit(D, y)$residuals
  # quadratic drift of its own in each run: degree 2 absorbs it exactly
  drift <- ifelse(run == 1, 3 + 0.5 * t - 0.1 * t^2, -2 + 0.2 * t + 0.05 * t^2)
  D2 <- run_design(run_lengths = lengths, poly_degree = 2)
  expect_equal(resid(D2, drift + noise), resid(D2, noise), tolerance = 1e-10)
  expect_equal(resid(D2, noise), unname(stats::lm.fit(
    cbind(outer(run, 1:2, "=="), (run == 1) * t, (run == 1) * t^2, (run == 2) * t, (run == 2) * t^2) * 1,
    noise)$residuals), tolerance = 1e-10)
  # a cosine slower than the cutoff is removed, one faster is untouched
  n <- 40
  tr <- 2
  tt <- 0:(n - 1)
  slow <- cos(pi * 2 * (2 * tt + 1) / (2 * n))  # period 2 n tr / 2 = 80 s
  fast <- cos(pi * 9 * (2 * tt + 1) / (2 * n))  # period 17.8 s
  Dc <- run_design(run_lengths = n, dct_cutoff = 30, tr = tr)
  expect_lt(sum(resid(Dc, slow)^2), 1e-20)
  expect_equal(resid(Dc, fast), fast, tolerance = 1e-12)
  expect_equal(crossprod(Dc[, -1]), diag(n / 2, ncol(Dc) - 1), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("drift options that leave a run no degrees of freedom, or make no sense, are refused", {
  cases <- list(
    "degree as high as the short run" = list(list(run_lengths = c(10, 3), poly_degree = 2),
                                             "`poly_degree` must leave every run more rows than columns.*Run 2 has 3 rows for 3 columns"),
    "huge degree" = list(list(run_lengths = 10, poly_degree = 1e9), "Run 1 has 10 rows for 1000000001 columns"),
    "cutoff too short" = list(list(run_lengths = c(20, 20), dct_cutoff = 2, tr = 2),
                              "`dct_cutoff` must leave every run.*\\(2 runs are too short\\)"),
    "both" = list(list(run_lengths = 6, poly_degree = 2, dct_cutoff = 6, tr = 2),
                  "`poly_degree` and `dct_cutoff` must leave"),
    "no intercept still counts" = list(list(run_lengths = 3, intercept = FALSE, poly_degree = 3),
                                       "Run 1 has 3 rows for 3 columns"),
    "cutoff without tr" = list(list(run_lengths = 10, dct_cutoff = 100), "`tr` must be given with `dct_cutoff`"),
    "negative cutoff" = list(list(run_lengths = 10, dct_cutoff = -1, tr = 2), "`dct_cutoff` must be a single finite number above 0"),
    "zero tr" = list(list(run_lengths = 10, dct_cutoff = 10, tr = 0), "`tr` must be a single finite number above 0"),
    "fractional degree" = list(list(run_lengths = 10, poly_degree = 1.5), "`poly_degree` must be a single whole number"),
    "intercept NA" = list(list(run_lengths = 10, intercept = NA), "`intercept` must be `TRUE` or `FALSE`")
  )
  for (nm in names(cases)) {
    expect_error(do.call(run_design, cases[[nm]][[1]]), cases[[nm]][[2]], class = "vodnel_error_arg",
                 label = nm)
  }
  # intercepts alone keep runs of one row, as they always have
  expect_identical(run_design(run_lengths = c(1, 2)), cbind(run1 = c(1, 0, 0), run2 = c(0, 1, 1)))
  expect_identical(dim(run_design(run_lengths = c(1, 2), intercept = FALSE)), c(3L, 0L))
})

test_that("a formula design spans the same space as lm() with run factors", {
  runs <- vodnel:::resolve_runs(c(6, 6), NULL, 12L, NULL)
  data <- data.frame(task = c(0, 1, 1, 0, 1, 0, 0, 1, 1, 0, 1, 1),
                     cond = rep(c("a", "b", "c"), 4),
                     dose = c(1.5, 2, 0.5, 3, 1, 2.5, 0, 1, 2, 3, 1.5, 0.5))
  set.seed(2)
  y <- rnorm(12)
  run <- factor(rep(1:2, each = 6))
  tt <- rep(0:5, 2)
  cases <- list(
    "numeric term" = list(~ task, list(), y ~ run + task, c("run1", "run2", "task")),
    "factor and interaction" = list(~ task * dose + cond, list(), y ~ run + task * dose + cond,
                                    c("run1", "run2", "task", "dose", "condb", "condc", "task:dose")),
    "with linear drift" = list(~ task, list(poly_degree = 1), y ~ run + run:tt + task,
                               c("run1", "run2", "run1_poly1", "run2_poly1", "task")),
    "no intercepts: the formula's own" = list(~ task, list(intercept = FALSE), y ~ task, c("(Intercept)", "task")),
    "only the runs" = list(~ 1, list(), y ~ run, c("run1", "run2"))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    D <- do.call(vodnel:::design_from_formula, c(list(cs[[1]], data, runs), cs[[2]]))
    expect_identical(colnames(D), cs[[4]], label = nm)
    expect_true(is.double(D) && is.null(rownames(D)), label = nm)
    ref <- stats::lm(cs[[3]], data = cbind(data, y = y, run = run, tt = tt))
    expect_equal(y - stats::lm.fit(D, y)$residuals, unname(stats::fitted(ref)), tolerance = 1e-10,
                 label = nm)
  }
})

test_that("formula designs that cannot be used are refused, saying why", {
  runs <- vodnel:::resolve_runs(c(4, 4), NULL, 8L, NULL)
  data <- data.frame(task = c(0, 1, 0, 1, 1, 0, 1, 0), cond = rep(c("a", "b"), 4),
                     gap = c(1, 2, NA, 4, 5, 6, 7, NA), run1 = 1:8)
  f <- vodnel:::design_from_formula
  cases <- list(
    "response" = list(quote(f(y ~ task, data, runs)), "`X` must be a formula without a response"),
    "the caller's name for it" = list(quote(f(y ~ task, data, runs, arg = "design")), "`design` must be a formula"),
    "not a formula" = list(quote(f("~ task", data, runs)), "`X` must be a formula, not a character vector"),
    "missing values" = list(quote(f(~ task + gap, data, runs)),
                            "must not contain missing values.*Missing in `gap` \\(rows 3, 8\\)"),
    "missing in a transformed variable" = list(quote(f(~ log(gap), data, runs)), "`log\\(gap\\)` \\(rows 3, 8\\)"),
    "rows unlike the runs" = list(quote(f(~ task, data[1:7, ], runs)),
                                  "`data` must have one row per time point \\(8\\), not 7"),
    "data not a data frame" = list(quote(f(~ task, as.list(data), runs)), "`data` must be a data frame"),
    "unknown variable" = list(quote(f(~ task + nothing, data, runs)),
                              "The terms of `X` could not be evaluated with `data`"),
    "aliased with the intercepts" = list(quote(f(~ task + I(1 - task) + cond, data, runs)),
                                         "linearly independent columns.*Aliased with the columns before them: `I\\(1 - task\\)`\\."),
    "every level of a factor" = list(quote(f(~ 0 + cond, data, runs)), "Aliased.*`condb`"),
    "aliased with a drift term" = list(quote(f(~ rep(0:3, 2), data, runs, poly_degree = 1)), "Aliased.*`rep\\(0:3, 2\\)`"),
    "infinite values" = list(quote(f(~ log(task), data, runs)), "`X` must not contain infinite values"),
    "name of a drift column" = list(quote(f(~ run1, data, runs)), "distinct names.*`run1`"),
    "drift options" = list(quote(f(~ task, data, runs, poly_degree = 3)), "`poly_degree` must leave every run")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], class = "vodnel_error_arg", label = nm)
  }
  cnd <- tryCatch(f(y ~ task, data, runs, call = quote(prewhiten_lm(Y, y ~ task))), error = identity)
  expect_identical(conditionCall(cnd), quote(prewhiten_lm(Y, y ~ task)))
})
