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
    "data frame data" = list(quote(prewhiten_lm(as.data.frame(Y), X)), "`Y` must be a numeric matrix"),
    "vector data" = list(quote(fit_noise(Y[, 1])), "`resid` must be a numeric matrix.*as.matrix"),
    "character data" = list(quote(whiten(matrix("a", 3, 3), phi = 0.5)), "`Y` must be a numeric matrix"),
    "missing value" = list(quote(prewhiten_lm(Yna, X)), "`Y` must not contain missing values \\(found 1\\)"),
    "infinite value" = list(quote(whiten(Yinf, phi = 0.5)), "`Y` must not contain infinite"),
    "row mismatch" = list(quote(prewhiten_lm(Y, X[-1, ])), "`X` must have as many rows as `Y` \\(30\\), not 29"),
    "row mismatch in whiten" = list(quote(whiten(Y, X[-1, ], phi = 0.5)), "`X` must have as many rows"),
    "rank-deficient design" = list(quote(prewhiten_lm(Y, cbind(X, X[, 1]))), "`X` must have full column rank"),
    "negative order" = list(quote(fit_noise(Y, order = -1)), "`order` must be a single whole number"),
    "fractional order" = list(quote(fit_noise(Y, order = 2.5)), "`order` must be a single whole number"),
    "NA order" = list(quote(fit_noise(Y, order = NA_integer_)), "`order`"),
    "one order for ARMA" = list(quote(fit_noise(Y, method = "arma", order = 1)), "`order` must be two whole numbers"),
    "order too high" = list(quote(fit_noise(Y, order = 30)), "`order` must be below the length of the longest run \\(30\\)"),
    "ARMA on short runs" = list(quote(fit_noise(Y, method = "arma", order = c(1, 1), run_lengths = c(9, 9, 8, 4))),
                                "`order` = c\\(1, 1\\) needs runs of at least 10 rows for an ARMA fit; the longest run has 9"),
    "ARMA order too high" = list(quote(fit_noise(Y, method = "arma", max_order = c(10, 10))), "`max_order` = c\\(10, 10\\) needs runs of at least 31"),
    "unknown method" = list(quote(fit_noise(Y, method = "ma")), "`method` must be one of \"ar\", \"arma\""),
    "unknown pool" = list(quote(fit_noise(Y, pool = "all")), "`pool` must be one of"),
    "unknown criterion" = list(quote(prewhiten_lm(Y, X, criterion = "hqc")), "`criterion` must be one of"),
    "parcels missing" = list(quote(fit_noise(Y, pool = "parcel")), "`parcels` must be given"),
    "parcels too short" = list(quote(fit_noise(Y, pool = "parcel", parcels = 1)), "`parcels` must be a vector with one label per column \\(2\\)"),
    "NA parcel" = list(quote(fit_noise(Y, pool = "parcel", parcels = c(1, NA))), "`parcels` must not contain missing"),
    "na_rm without parcels" = list(quote(fit_noise(Y, na_rm = TRUE)), "`na_rm = TRUE` only applies"),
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
