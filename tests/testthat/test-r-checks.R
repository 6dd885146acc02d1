# Every bad argument is stopped in R, before any native call, with an error
# of class "vodnel_error_arg" whose message names the argument.

test_that("bad arguments give a classed error naming the argument", {
  Y <- matrix(rnorm(60), 30, 2)
  X <- cbind(1, seq_len(30))
  Yna <- Y
  Yna[3, 1] <- NA
  Yinf <- Y
  Yinf[2, 2] <- Inf
  cases <- list(
    "data frame with a logical column" = list(quote(prewhiten_lm(data.frame(Y, ok = TRUE), X)),
                                              "`Y` must have numeric columns only"),
    "list data" = list(quote(fit_noise(list(Y[, 1]))), "`resid` must be a numeric matrix, data frame or vector"),
    "character data" = list(quote(whiten(matrix("a", 3, 3), phi = 0.5)), "`Y` must be a numeric matrix"),
    "missing value" = list(quote(prewhiten_lm(Yna, X)), "`Y` must not contain missing values.*Found 1 missing value"),
    "infinite value" = list(quote(whiten(Yinf, phi = 0.5)), "`Y` must not contain infinite"),
    "row mismatch" = list(quote(prewhiten_lm(Y, X[-1, ])), "`X` must have as many rows as `Y` \\(30\\), not 29"),
    "row mismatch in whiten" = list(quote(whiten(Y, X[-1, ], phi = 0.5)), "`X` must have as many rows"),
    "rank-deficient design" = list(quote(prewhiten_lm(Y, cbind(X, X[, 1]))), "`X` must have full column rank"),
    "negative order" = list(quote(fit_noise(Y, order = -1)), "`order` must be a single whole number"),
    "fractional order" = list(quote(fit_noise(Y, order = 2.5)), "`order` must be a single whole number"),
    "NA order" = list(quote(fit_noise(Y, order = NA_integer_)), "`order`"),
    "one order for ARMA" = list(quote(fit_noise(Y, method = "arma", order = 1)), "`order` must be two whole numbers"),
    "order too high" = list(quote(fit_noise(Y, order = 30)), "`order` = 30 is too large for runs of at most 30 rows"),
    "huge order" = list(quote(fit_noise(Y, order = 1e10)), "`order` = 1e\\+10 is too large"),
    "huge max_order" = list(quote(prewhiten_lm(Y, X, max_order = 1e9)), "`max_order` = 1e\\+09 is too large"),
    "ARMA on short runs" = list(quote(fit_noise(Y, method = "arma", order = c(2, 2), run_lengths = c(9, 9, 8, 4))),
                                "`order` = c\\(2, 2\\) is too large for runs of at most 9 rows: the orders may add up to 3"),
    "ARMA order too high" = list(quote(fit_noise(Y, method = "arma", max_order = c(10, 10))), "`max_order` = c\\(10, 10\\) is too large"),
    "more columns than rows" = list(quote(prewhiten_lm(Y[1:3, ], cbind(1, 1:3, 4:6, 7:9))), "`X` must have more rows than columns \\(3 rows, 4 columns\\)"),
    "unknown method" = list(quote(fit_noise(Y, method = "ma")), "`method` must be one of \"ar\" or \"arma\""),
    "unknown pool" = list(quote(fit_noise(Y, pool = "all")), "`pool` must be one of"),
    "unknown criterion" = list(quote(prewhiten_lm(Y, X, criterion = "hqc")), "`criterion` must be one of"),
    "parcels missing" = list(quote(fit_noise(Y, pool = "parcel")), "`parcels` must be given"),
    "parcels too short" = list(quote(fit_noise(Y, pool = "parcel", parcels = 1)), "`parcels` must be a vector with one label per column \\(2\\)"),
    "NA parcel" = list(quote(fit_noise(Y, pool = "parcel", parcels = c(1, NA))), "`parcels` must not contain missing"),
    "NA flag (would arrive as TRUE)" = list(quote(whiten(Y, phi = 0.5, exact_first = NA)), "`exact_first` must be `TRUE` or `FALSE`"),
    "flag as number" = list(quote(fit_noise(Y, progress = 1)), "`progress` must be `TRUE` or `FALSE`"),
    "NA coefficient" = list(quote(whiten(Y, phi = c(0.5, NA))), "`phi` must be a numeric vector of finite"),
    "text coefficient" = list(quote(whiten(Y, theta = "0.5")), "`theta` must be a numeric vector"),
    "noise and phi" = list(quote(whiten(Y, noise = fit_noise(Y), phi = 0.2)), "either `noise` or `phi`/`theta`"),
    "not a noise model" = list(quote(whiten(Y, noise = list(phi = 0.5))), "`noise` must be a noise model"),
    "noise for other columns" = list(quote(whiten(Y[, c(1, 2, 1)], noise = fit_noise(Y, pool = "column"))), "`noise` was fitted to 2 columns"),
    "iterations fractional" = list(quote(prewhiten_lm(Y, X, iterations = 0.5)), "`iterations` must be a single whole number"),
    "max_lag beyond the runs" = list(quote(prewhiten_lm(Y, X, max_lag = 30)), "`max_lag` must be a single whole number between 1 and 29"),
    "unknown control" = list(quote(fit_noise(Y, method = "arma", control = list(passes = 2))), "`control` has unknown setting: `passes`"),
    "retired control" = list(quote(fit_noise(Y, control = list(p_big = 1e9))), "`p_big` and `iter` belonged to the Hannan-Rissanen fit"),
    "MA bound" = list(quote(fit_noise(Y, method = "arma", control = list(max_ma_modulus = 1))), "`control\\$max_ma_modulus` must be a number in \\(0, 1\\)"),
    "chunk size" = list(quote(prewhiten_lm(Y, X, chunk_size = 0)), "`chunk_size` must be a single whole number >= 1"),
    "runs do not fit" = list(quote(prewhiten_lm(Y, X, run_lengths = c(10, 10))), "`run_lengths` must add up to the number of rows \\(30\\)"),
    "lags for Ljung-Box" = list(quote(ljung_box(Y, lags = 0)), "`lags` must be a single whole number between 1"),
    "fitdf too large" = list(quote(ljung_box(Y, lags = 3, fitdf = 3)), "`fitdf`")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], class = "vodnel_error_arg", label = nm)
  }
})

test_that("errors point at the user's call", {
  cnd <- tryCatch(whiten(matrix(1:4, 2), phi = NA), error = identity)
  expect_s3_class(cnd, "vodnel_error")
  expect_identical(conditionCall(cnd)[[1]], quote(whiten))
})

test_that("conditions carry our classes, the user's call and cli bullets", {
  cnd <- tryCatch(vodnel:::abort_arg(c("{.arg n} must be {.val {2}}.", i = "A hint."), quote(f(n = 3))),
                  error = identity)
  expect_s3_class(cnd, c("vodnel_error_arg", "vodnel_error"))
  expect_identical(conditionCall(cnd), quote(f(n = 3)))
  expect_match(conditionMessage(cnd), "`n` must be 2.\ni A hint.", fixed = TRUE)
  w <- tryCatch(vodnel:::warn_vodnel("{3} fit{?s} failed.", "vodnel_warning_failed_fits"),
                warning = identity)
  expect_s3_class(w, c("vodnel_warning_failed_fits", "vodnel_warning"))
  expect_identical(conditionMessage(w), "3 fits failed.")
})

test_that("text from the user is shown in messages, never evaluated", {
  evil <- "{stop('evaluated')}"
  Y <- matrix(c(1, 2, 3, 4, NA, 6), 3, dimnames = list(NULL, c("a", evil)))
  cases <- list(
    "column name" = quote(whiten(Y, phi = 0.5)),
    "data frame column" = quote(whiten(stats::setNames(data.frame(1:3, c("u", "v", "w")), c("a", evil)),
                                       phi = 0.5)),
    "choice" = quote(fit_noise(matrix(rnorm(20), 10), pool = evil)),
    "run label" = quote(run_starts(run_labels = c(evil, "b", evil))),
    "run lengths" = quote(run_starts(run_lengths = evil)),
    "formula variable" = quote(vodnel:::design_from_formula(
      stats::as.formula(paste0("~ `", evil, "`")),
      stats::setNames(data.frame(c(1, NA, 3)), evil), vodnel:::resolve_runs(3, NULL, 3L, NULL)))
  )
  for (nm in names(cases)) {
    cnd <- tryCatch(eval(cases[[nm]]), error = identity)
    expect_s3_class(cnd, "vodnel_error_arg")
    expect_match(conditionMessage(cnd), evil, fixed = TRUE, label = nm)
  }
})

test_that("numeric data frames and vectors are taken as matrices", {
  check <- function(x) vodnel:::check_numeric_matrix(x, "Y", NULL)
  m <- cbind(a = c(1, 2, 3), b = c(4, 5, 6))
  tbl <- structure(data.frame(a = 1:3, b = c(4, 5, 6)), class = c("tbl_df", "tbl", "data.frame"))
  cases <- list(
    "matrix, as it is" = list(m, m),
    "integer and double columns" = list(data.frame(a = 1:3, b = c(4, 5, 6)), m),
    "integer columns stay integer" = list(data.frame(a = 1:3, b = 4:6), cbind(a = 1:3, b = 4:6)),
    "tibble" = list(tbl, m),
    "row names are not kept" = list(data.frame(a = 1:3, b = c(4, 5, 6), row.names = c("r", "s", "t")), m),
    "double vector: one series" = list(c(1, 2, 3), matrix(c(1, 2, 3), 3)),
    "named integer vector" = list(c(u = 1L, v = 2L), matrix(1:2, 2)),
    "time series" = list(stats::ts(c(1, 2, 3)), matrix(c(1, 2, 3), 3))
  )
  for (nm in names(cases)) {
    expect_identical(check(cases[[nm]][[1]]), cases[[nm]][[2]], label = nm)
  }
  # callers keep the converted value
  df <- data.frame(u = c(1, 3, 2, 5, 4, 6), v = c(0, 1, 0, 1, 1, 0))
  expect_identical(whiten(df, phi = 0.5)$Y, whiten(as.matrix(df), phi = 0.5)$Y)
  expect_identical(colnames(whiten(df, phi = 0.5)$Y), c("u", "v"))
  expect_identical(whiten(df$u, phi = 0.5)$Y, whiten(cbind(df$u), phi = 0.5)$Y)
})

test_that("data frames with columns that are not numbers are refused, naming the columns", {
  base <- data.frame(a = c(1, 2, 3))
  cases <- list(
    "logical" = list(cbind(base, flag = c(TRUE, FALSE, TRUE)), "Not numeric: `flag` \\(logical\\)"),
    "factor" = list(cbind(base, g = factor(c("x", "y", "x"))), "`g` \\(factor\\)"),
    "character" = list(cbind(base, s = c("1", "2", "3")), "`s` \\(character\\)"),
    "date" = list(cbind(base, d = as.Date("2020-01-01") + 0:2), "`d` \\(Date\\)"),
    "several" = list(data.frame(p = TRUE, a = 1, q = "x", r = NA), "`p` \\(logical\\), `q` \\(character\\), `r` \\(logical\\)")
  )
  for (nm in names(cases)) {
    expect_error(whiten(cases[[nm]][[1]], phi = 0.5), cases[[nm]][[2]], class = "vodnel_error_arg",
                 label = nm)
  }
  expect_error(whiten(cases$logical[[1]], phi = 0.5), "`Y` must have numeric columns only",
               class = "vodnel_error_arg")
})

test_that("missing and infinite values are counted and located", {
  at <- function(n_row, n_col, rows, cols, value, names = NULL) {
    m <- matrix(0, n_row, n_col, dimnames = list(NULL, names))
    m[cbind(rows, cols)] <- value
    m
  }
  y_names <- paste0("y", 1:10)
  cases <- list(
    "named columns" = list(at(12, 10, c(12, 1, 2), c(7, 9, 9), NA, y_names),
                           "missing values.\n.*Found 3 missing values, first in column `y7` \\(row 12\\), `y9` \\(rows 1, 2\\)\\."),
    "column indices without names" = list(at(4, 3, 3, 2, NA),
                                          "Found 1 missing value, in column 2 \\(row 3\\)\\."),
    "NaN is missing" = list(at(4, 3, 3, 2, NaN), "Found 1 missing value"),
    "integer storage" = list(matrix(c(1L, NA, 3L, 4L), 2), "Found 1 missing value, in column 1 \\(row 2\\)"),
    "infinite" = list(at(5, 2, c(2, 5), c(2, 2), c(Inf, -Inf)),
                      "infinite values.\n.*Found 2 infinite values, first in column 2 \\(rows 2, 5\\)"),
    "both kinds" = list(at(5, 2, c(1, 2), c(1, 2), c(NA, Inf)),
                        "missing or infinite values.\n.*Found 1 missing value, in column 1 \\(row 1\\).\n.*Found 1 infinite value, in column 2 \\(row 2\\)"),
    "many rows and columns" = list(at(8, 5, c(1:7, 1, 1, 1), c(rep(1, 7), 2, 3, 4), NA),
                                   "Found 10 missing values, first in column 1 \\(rows 1, 2, 3, 4, 5, ...\\), 2 \\(row 1\\), 3 \\(row 1\\), \\.\\.\\.\\."),
    "some columns unnamed" = list(at(3, 2, 2, 2, NA, c("a", "")), "in column 2 \\(row 2\\)")
  )
  for (nm in names(cases)) {
    expect_error(vodnel:::check_numeric_matrix(cases[[nm]][[1]], "Y", NULL), cases[[nm]][[2]],
                 class = "vodnel_error_arg", label = nm)
  }
  # allowed when the caller handles them itself
  expect_identical(vodnel:::check_numeric_matrix(cases[[1]][[1]], "Y", NULL, allow_na = TRUE),
                   cases[[1]][[1]])
})

test_that("checking clean data allocates nothing the size of the data", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  big <- list(double = matrix(as.double(seq_len(4e5)), 2000), integer = matrix(seq_len(4e5), 2000))
  for (nm in names(big)) {
    Y <- big[[nm]]
    log <- tempfile()
    utils::Rprofmem(log, threshold = 1e5)  # logs every allocation above 100 kB (Y is 1.6 or 3.2 MB)
    res <- vodnel:::check_numeric_matrix(Y, "Y", NULL)
    utils::Rprofmem(NULL)
    lines <- if (file.exists(log)) readLines(log) else character()
    expect_length(lines, 0L)
    expect_identical(res, Y)
    unlink(log)
  }
})

test_that("every check refuses what it cannot take with a classed error", {
  cases <- list(
    "count too large" = list(quote(vodnel:::check_count(1e10, "n", NULL)), "`n` must be a single whole number >= 0, not 1e\\+10"),
    "count above its max" = list(quote(vodnel:::check_count(11, "n", NULL, max = 10)), "between 0 and 10, not 11"),
    "count with no room" = list(quote(vodnel:::check_count(1, "max_lag", NULL, min = 1, max = 0)),
                                "between 1 and 0 \\(none is possible here\\), not 1"),
    "count infinite" = list(quote(vodnel:::check_count(Inf, "n", NULL)), "`n` must be a single whole number"),
    "count as text" = list(quote(vodnel:::check_count("3", "n", NULL)), "not \"3\""),
    "count as factor" = list(quote(vodnel:::check_count(factor(3), "n", NULL)), "not a factor vector"),
    "count of length 2" = list(quote(vodnel:::check_count(1:2, "n", NULL)), "not an integer vector of length 2"),
    "flag NA" = list(quote(vodnel:::check_flag(NA, "f", NULL)), "`f` must be `TRUE` or `FALSE`, not NA"),
    "coefficients as list" = list(quote(vodnel:::check_coefs(list(0.5), "phi", NULL)), "not a list"),
    "positive zero" = list(quote(vodnel:::check_positive(0, "tr", NULL)), "`tr` must be a single finite number above 0"),
    "positive infinite" = list(quote(vodnel:::check_positive(Inf, "tr", NULL)), "`tr`"),
    "probability 1" = list(quote(vodnel:::check_probability(1, "alpha", NULL)), "between 0 and 1 \\(exclusive\\), not 1"),
    "probability text" = list(quote(vodnel:::check_probability("a", "alpha", NULL)), "not \"a\""),
    "choice" = list(quote(vodnel:::check_choice("z", c("a", "b"), "k", NULL)), "`k` must be one of \"a\" or \"b\", not \"z\""),
    "matrix of rows" = list(quote(vodnel:::check_numeric_matrix(matrix(0, 0, 2), "Y", NULL)), "at least 1 row, not 0"),
    "matrix of columns" = list(quote(vodnel:::check_numeric_matrix(matrix(0, 2, 0), "Y", NULL)), "at least 1 column, not 0"),
    "complex matrix" = list(quote(vodnel:::check_numeric_matrix(matrix(1i, 2, 2), "Y", NULL)), "not a complex matrix")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], class = "vodnel_error_arg", label = nm)
  }
})

test_that("summary() and plot() of a fit refuse a bad alpha or panel", {
  set.seed(4)
  fit <- prewhiten_lm(matrix(rnorm(60), 30, 2), cbind(1, seq_len(30)), order = 1)
  cases <- list(
    "alpha as text" = list(quote(summary(fit, alpha = "a")), "`alpha` must be a single number between 0 and 1"),
    "alpha 0" = list(quote(summary(fit, alpha = 0)), "`alpha`"),
    "alpha above 1" = list(quote(summary(fit, alpha = 5)), "not 5"),
    "alpha NA" = list(quote(summary(fit, alpha = NA_real_)), "`alpha`"),
    "two alphas" = list(quote(summary(fit, alpha = c(0.01, 0.05))), "`alpha`"),
    "panel 5" = list(quote(plot(fit, which = 5)), "`which` must be 1 \\(autocorrelation\\), 2 \\(Ljung-Box p-values\\) or both, not 5"),
    "panels 1 and 3" = list(quote(plot(fit, which = c(1, 3))), "`which`"),
    "no panel" = list(quote(plot(fit, which = integer())), "`which`"),
    "panel NA" = list(quote(plot(fit, which = NA)), "`which`"),
    "panel by name" = list(quote(plot(fit, which = "acf")), "`which`")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], class = "vodnel_error_arg", label = nm)
  }
  expect_identical(summary(fit, alpha = 0.01)$alpha, 0.01)
  pdf(NULL)
  on.exit(dev.off())
  expect_identical(plot(fit, which = 2), fit)
})

test_that("series names: given names kept, missing ones numbered, duplicates made unique", {
  named <- function(nm) matrix(0, 2, length(nm), dimnames = list(NULL, nm))
  cases <- list(
    "no names" = list(matrix(0, 2, 3), c("y1", "y2", "y3"), FALSE),
    "all given" = list(named(c("left", "right v1", "a{b}")), c("left", "right v1", "a{b}"), FALSE),
    "empty and NA" = list(named(c("a", "", "c", NA)), c("a", "y2", "c", "y4"), TRUE),
    "duplicates" = list(named(c("a", "b", "a", "a")), c("a", "b", "a.1", "a.2"), TRUE),
    "number clashes with a name" = list(named(c("y2", "")), c("y2", "y2.1"), TRUE),
    "no columns" = list(matrix(0, 2, 0), character(), FALSE)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    if (cs[[3]]) {
      expect_warning(got <- vodnel:::series_names(cs[[1]]), "column names of `Y` were repaired",
                     class = "vodnel_warning_names", label = nm)
    } else {
      expect_silent(got <- vodnel:::series_names(cs[[1]]))
    }
    expect_identical(got, cs[[2]], label = nm)
  }
  expect_warning(vodnel:::series_names(named(c("a", "", "a"))),
                 "1 missing name replaced.*y2.*1 duplicated name made unique \\(a.1\\)",
                 class = "vodnel_warning_names")
})

test_that("series names are read without copying the data", {
  skip_if_not(capabilities("profmem"), "R built without memory profiling")
  Y <- matrix(0, 5, 4, dimnames = list(NULL, c("a", "b", "", "b")))
  tracemem(Y)
  on.exit(untracemem(Y))
  expect_output(suppressWarnings(vodnel:::series_names(Y)), NA)
})
