# The native passes over the columns of Y: prewhitened least squares (gls_pass_cpp), least squares
# on an orthonormal basis (ols_pass_cpp), within-run lag sums (lag_sum_pass_cpp) and the Gram
# matrices of contrasts. References come from helper-gls.R: stats::filter, lm(), stats::acf.

# Fixtures: 20 rows in one run or in runs of 8, 7 and 5; a design with an
# intercept, a trend and a smooth regressor.
gls_fixture <- function(n_series = 1L, seed = 11) {
  set.seed(seed)
  t <- seq_len(20)
  X <- cbind(1, t / 20, sin(t / 3))
  Y <- X %*% matrix(c(1, -2, 0.5), 3, n_series) + matrix(stats::rnorm(20 * n_series), 20)
  list(Y = Y, X = X)
}
layouts <- list(one_run = 0L, three_runs = c(0L, 8L, 15L))

models <- list(
  white = arma_model(),
  white_burn = arma_model(burn = 2L),
  ar1 = arma_model(0.6),
  ar1_burn = arma_model(0.6, burn = 1L),
  ar2 = arma_model(c(0.5, -0.3), burn = 2L),
  ma1 = arma_model(theta = 0.4, burn = 1L),
  arma11 = arma_model(0.5, 0.3),
  ar9 = arma_model(c(0.3, rep(0.05, 8)), burn = 1L)  # beyond the compiled orders
)

test_that("per-column GLS matches lm() on data whitened by stats::filter", {
  fx <- gls_fixture(length(models))
  # X's first column is the constant: centring each column first changes no result.
  centres <- list(none = numeric(), constant = c(1, 0, 0))
  for (lay in names(layouts)) for (cn in names(centres)) {
    starts <- layouts[[lay]]
    for (exact_first in c(TRUE, FALSE)) {
      # Every model in one call (mixed orders across columns) ...
      got <- gls_call(fx$Y, fx$X, models, starts, exact_first, max_lag = 4L, centre = centres[[cn]])
      expect_identical(got$ok, rep(TRUE, length(models)))
      for (j in seq_along(models)) {
        m <- models[[j]]
        want <- gls_ref_column(fx$Y[, j], fx$X, m$phi, m$theta, m$burn, starts, exact_first, 4L)
        label <- paste(names(models)[j], lay, cn, if (exact_first) "exact first" else "")
        expect_equal(got$coefficients[, j], want$coefficients, tolerance = 1e-10, label = label)
        expect_equal(got$std_errors[, j], want$std_errors, tolerance = 1e-10, label = label)
        expect_equal(got$sigma[j], want$sigma, tolerance = 1e-10, label = label)
        expect_identical(got$df[j], want$df, label = label)
        expect_equal(unscaled_lag_sums(got)[, j], want$lag_sums, tolerance = 1e-10, label = label)
        # ... and each alone gives the same numbers, whatever its neighbours.
        one <- gls_call(fx$Y[, j, drop = FALSE], fx$X, models[j], starts, exact_first, 4L, centres[[cn]])
        expect_identical(one$coefficients[, 1], got$coefficients[, j], label = label)
        expect_identical(one$lag_sums[, 1], got$lag_sums[, j], label = label)
      }
    }
  }
})

test_that("the fit whitens with the bits of arma_whiten_void", {
  # With no regressors the residuals are the whitened data itself. Scaling a column by a power of
  # two is exact, so its lag sums are those of the whitened data to the bit, as segmented_acvf_cpp
  # forms them (the same chains, divided by the number of rows). Stationary AR models of order 2
  # and more, and models with an MA part, start every run exactly, which arma_whiten_void() does
  # not: they are compared with the exact whitening by hand.
  fx <- gls_fixture(length(models), seed = 12)
  X0 <- fx$X[, 0, drop = FALSE]
  for (lay in names(layouts)) {
    starts <- layouts[[lay]]
    got <- gls_call(fx$Y, X0, models, starts, TRUE, max_lag = 12L)
    for (j in seq_along(models)) {
      m <- models[[j]]
      if (length(m$phi) >= 2 || length(m$theta)) {
        w <- whiten_ref(fx$Y[, j, drop = FALSE], m$phi, m$theta, starts, TRUE)
        expect_equal(unscaled_lag_sums(got)[, j], lag_sums_ref(w[, 1], starts, 12L, m$burn), tolerance = 1e-10,
                     label = paste(names(models)[j], lay))
        next
      }
      w <- fx$Y[, j, drop = FALSE] * 1
      vodnel:::arma_whiten_void(w, X0 * 1, m$phi, m$theta, starts, TRUE, FALSE)
      label <- paste(names(models)[j], lay)
      sums <- unscaled_lag_sums(got)[, j]
      if (m$burn == 0L) {
        seg <- vodnel:::segmented_acvf_cpp(w[, 1], as.integer(starts), 12L, FALSE, TRUE)
        expect_identical(sums / nrow(w), seg, label = label)
      } else {
        expect_equal(sums, lag_sums_ref(w[, 1], starts, 12L, m$burn), tolerance = 1e-12, label = label)
      }
    }
  }
})

test_that("results do not depend on the units of the data or of the design's columns", {
  fx <- gls_fixture(3L, seed = 13)
  ms <- models[c("ar1", "arma11", "ar2")]
  base <- gls_call(fx$Y, fx$X, ms, layouts$three_runs, centre = c(1, 0, 0))
  t_of <- function(res) res$coefficients / res$std_errors
  for (s in c(1e-200, 1e-9, 1e9, 1e200)) {
    Xs <- fx$X
    Xs[, 3] <- Xs[, 3] * s
    got <- gls_call(fx$Y, Xs, ms, layouts$three_runs, centre = c(1, 0, 0))
    label <- paste("design column times", s)
    expect_identical(got$ok, base$ok, label = label)
    expect_equal(got$coefficients[3, ] * s, base$coefficients[3, ], tolerance = 1e-8, label = label)
    expect_equal(t_of(got), t_of(base), tolerance = 1e-8, label = label)
    expect_equal(got$sigma, base$sigma, tolerance = 1e-8, label = label)
    got <- gls_call(fx$Y * s, fx$X, ms, layouts$three_runs, centre = c(1, 0, 0))
    label <- paste("data times", s)
    expect_equal(got$coefficients / s, base$coefficients, tolerance = 1e-8, label = label)
    expect_equal(t_of(got), t_of(base), tolerance = 1e-8, label = label)
    ratios <- function(res) res$lag_sums / rep(res$lag_sums[1, ], each = nrow(res$lag_sums))
    expect_equal(ratios(got), ratios(base), tolerance = 1e-8, label = label)
  }
  # An offset far larger than the variation cancels exactly when the columns are centred; the data
  # then keep about 4 of their 16 digits for the variation.
  got <- gls_call(fx$Y + 1e12, fx$X, ms, layouts$three_runs, centre = c(1, 0, 0))
  expect_equal(t_of(got)[-1, ], t_of(base)[-1, ], tolerance = 1e-3)
})

test_that("an exact fit keeps its small residuals instead of cancelling them away", {
  # y is nearly a combination of the regressors: sigma must be the tiny residual
  # scale, not rounding noise from yw'yw - b'c (of the size 1e-8 here).
  fx <- gls_fixture(1L, seed = 14)
  set.seed(3)
  y <- fx$X %*% c(1e4, -3e4, 2e4) + 1e-6 * stats::rnorm(20)
  got <- gls_call(y, fx$X, list(arma_model(0.5)), 0L)
  want <- gls_ref_column(y[, 1], fx$X, 0.5, numeric(), 0L, 0L, TRUE, 3L)
  expect_equal(got$sigma, want$sigma, tolerance = 1e-4)
})

test_that("a singular design or no degrees of freedom gives NA, never an error", {
  fx <- gls_fixture(2L, seed = 15)
  na_column <- function(res, j, k, max_lag = 3L) {
    expect_false(res$ok[j])
    expect_identical(res$coefficients[, j], rep(NA_real_, k))
    expect_identical(res$std_errors[, j], rep(NA_real_, k))
    expect_identical(res$sigma[j], NA_real_)
    expect_identical(res$df[j], NA_integer_)
    expect_identical(res$lag_sums[, j], rep(NA_real_, max_lag + 1))
  }
  two <- models[c("ar1", "arma11")]
  designs <- list(
    duplicate_column = cbind(fx$X, fx$X[, 2]),
    scaled_duplicate = cbind(fx$X, 1e-7 * fx$X[, 3]),
    zero_column = cbind(fx$X, 0)
  )
  for (nm in names(designs)) {
    res <- gls_call(fx$Y, designs[[nm]], two, layouts$three_runs)
    for (j in 1:2) na_column(res, j, ncol(designs[[nm]]))
  }
  # df = rows kept - 3: 20 - 3 * 5 - 3 = 2 with burn 5, -1 with burn 6 (per run).
  res <- gls_call(fx$Y, fx$X, list(arma_model(0.5, burn = 5L), arma_model(0.5, burn = 6L)),
                  layouts$three_runs)
  expect_identical(res$ok, c(TRUE, FALSE))
  expect_identical(res$df[1], 2L)
  na_column(res, 2, 3)
  # Exactly as many kept rows as regressors: df 0.
  res <- gls_call(fx$Y[1:3, , drop = FALSE], fx$X[1:3, ], two, 0L)
  for (j in 1:2) na_column(res, j, 3)
  # A design wider than the data: no degree of freedom is possible, so nothing k x k is allocated
  # (three such arrays would take 21.6 GB here) and every column is NA at once.
  wide <- matrix(1, 20, 30000)
  res <- gls_call(fx$Y, wide, two, 0L)
  for (j in 1:2) na_column(res, j, 30000)
  expect_identical(res$log2_scale, c(0, 0))
  expect_true(all(is.na(gram_call(wide, two, 0L, matrix(1, 1, 30000)))))
})

test_that("a non-finite value spoils only its own column", {
  fx <- gls_fixture(3L, seed = 16)
  ms <- models[c("ar1", "arma11", "ma1")]
  clean <- gls_call(fx$Y, fx$X, ms, layouts$three_runs)
  for (value in c(NA, NaN, Inf)) {
    Y <- fx$Y
    Y[10, 2] <- value
    got <- gls_call(Y, fx$X, ms, layouts$three_runs)
    expect_identical(got$ok, c(TRUE, FALSE, TRUE))
    expect_identical(got$coefficients[, -2], clean$coefficients[, -2])
    expect_identical(got$lag_sums[, -2], clean$lag_sums[, -2])
    expect_true(all(is.na(got$coefficients[, 2])))
    expect_identical(got$df[2], NA_integer_)
  }
  # A bad value in a burned row still feeds the filter of the rows after it
  # (x(t) - phi x(t - 1)); only under white noise is a burned row never read.
  Y <- fx$Y
  Y[9, ] <- NaN  # the first row of the second run
  got <- gls_call(Y, fx$X, list(arma_model(burn = 1L), arma_model(0.5, burn = 1L),
                                arma_model(burn = 0L)), layouts$three_runs)
  expect_identical(got$ok, c(TRUE, FALSE, FALSE))
  # A non-finite design spoils every column.
  X <- fx$X
  X[4, 2] <- Inf
  got <- gls_call(fx$Y, X, ms, layouts$three_runs)
  expect_identical(got$ok, rep(FALSE, 3))
})

test_that("least squares on Q matches lm() and measures the residual variation", {
  fx <- gls_fixture(3L, seed = 17)
  Y <- cbind(fx$Y, flat = fx$X %*% c(2, -1, 3), zero = 0)
  Q <- qr.Q(qr(fx$X))
  starts <- layouts$three_runs
  for (centre in list(numeric(), colSums(Q))) {  # X's first column is the constant
    got <- vodnel:::ols_pass_cpp(Y = Y, first_col = 0L, n_cols = ncol(Y), Q = Q, run_starts = starts,
                                 max_lag = 4L, centre = centre)
    label <- if (length(centre)) "centred" else "as given"
    for (j in 1:3) {
      fit <- stats::lm(Y[, j] ~ 0 + Q)
      expect_equal(got$coefficients[, j], unname(stats::coef(fit)), tolerance = 1e-12, label = label)
      expect_equal(got$sigma[j], summary(fit)$sigma, tolerance = 1e-12, label = label)
      expect_equal(unscaled_lag_sums(got)[, j], lag_sums_ref(stats::residuals(fit), starts, 4L),
                   tolerance = 1e-10, label = label)
    }
    # The share of the (centred) column's norm left in the residuals: rounding for columns the
    # design fits exactly, NaN for a column of zeros (no norm at all).
    size <- unname(if (length(centre)) colSums(scale(Y[, 1:3], scale = FALSE)^2) else colSums(Y[, 1:3]^2))
    expect_equal(got$resid_share[1:3], sqrt(got$sigma[1:3]^2 * 17 / size), tolerance = 1e-10)
    expect_lt(got$resid_share[4], 1e-14)
    expect_true(is.nan(got$resid_share[5]))
  }
})

test_that("within-run lag sums are each run's centred sums, whatever the units or offset", {
  set.seed(5)
  Y <- matrix(stats::rnorm(13 * 4), 13, 4)
  layouts <- list(one_run = 0L, three_runs = c(0L, 5L, 9L), run_of_one = c(0L, 6L, 7L),
                  last_run_of_one = c(0L, 12L))
  for (nm in names(layouts)) {
    for (max_lag in c(0L, 3L, 20L)) {
      got <- vodnel:::lag_sum_pass_cpp(Y = Y, first_col = 0L, n_cols = 4L, run_starts = layouts[[nm]],
                                       max_lag = max_lag)
      expect_identical(dim(got$lag_sums), c(max_lag + 1L, 4L))
      want <- apply(Y, 2, lag_sums_ref, layouts[[nm]], max_lag)
      expect_equal(unscaled_lag_sums(got), matrix(want, max_lag + 1), tolerance = 1e-12,
                   label = paste(nm, max_lag))
      for (change in list(function(y) y * 1e-170, function(y) y * 1e200, function(y) y + 1e12)) {
        moved <- vodnel:::lag_sum_pass_cpp(Y = change(Y), first_col = 0L, n_cols = 4L,
                                           run_starts = layouts[[nm]], max_lag = max_lag)
        ratio <- function(res) res$lag_sums / rep(res$lag_sums[1, ], each = max_lag + 1L)
        expect_equal(ratio(moved), ratio(got), tolerance = 1e-3, label = paste(nm, max_lag))
      }
    }
  }
  # The share of a column's variation within runs: 0 for a column constant in every run.
  steps <- cbind(Y[, 1], rep(c(1, 5, 2), c(5, 4, 4)))
  got <- vodnel:::lag_sum_pass_cpp(Y = steps, first_col = 0L, n_cols = 2L, run_starts = c(0L, 5L, 9L),
                                   max_lag = 2L)
  expect_gt(got$within_share[1], 0.5)
  expect_identical(got$within_share[2], 0)
})

test_that("a missing value stays in its column's lag sums", {
  Y <- cbind(c(1, 4, 2, 8, 5, 7), c(3, 1, 4, 1, 5, 9), c(2, 7, 1, 8, 2, 8))
  sums <- function(Y) {
    vodnel:::lag_sum_pass_cpp(Y = Y, first_col = 0L, n_cols = 3L, run_starts = c(0L, 3L), max_lag = 2L)
  }
  clean <- sums(Y)
  for (value in c(NA, NaN, Inf)) {
    Y[2, 2] <- value
    got <- sums(Y)
    expect_identical(got$lag_sums[, -2], clean$lag_sums[, -2])
    expect_true(all(!is.finite(got$lag_sums[, 2])))
  }
})

test_that("the passes check their arguments in a fixed order", {
  fx <- gls_fixture(2L)
  big <- .Machine$integer.max
  gls <- function(Y = fx$Y, first_col = 0L, n_cols = 2L, X = fx$X, phi = matrix(0.5, 1, 2),
                  theta = matrix(0, 0, 2), p = c(1L, 1L), q = c(0L, 0L), burn = c(0L, 0L),
                  starts = c(0L, 8L), max_lag = 3L, centre = numeric()) {
    vodnel:::gls_pass_cpp(Y = Y, first_col = first_col, n_cols = n_cols, X = X, phi = phi, theta = theta,
                          p = p, q = q, burn = burn, exact_first = TRUE, run_starts = starts,
                          max_lag = max_lag, centre = centre)
  }
  ols <- function(first_col = 0L, n_cols = 2L, Q = qr.Q(qr(fx$X)), starts = 0L, max_lag = 3L,
                  centre = numeric()) {
    vodnel:::ols_pass_cpp(Y = fx$Y, first_col = first_col, n_cols = n_cols, Q = Q, run_starts = starts,
                          max_lag = max_lag, centre = centre)
  }
  lag_sums <- function(first_col = 0L, n_cols = 2L, starts = 0L, max_lag = 3L) {
    vodnel:::lag_sum_pass_cpp(Y = fx$Y, first_col = first_col, n_cols = n_cols, run_starts = starts,
                              max_lag = max_lag)
  }
  cases <- list(
    na_first = list(quote(gls(first_col = NA_integer_, n_cols = -1L)), "first_col is NA"),
    negative_first = list(quote(gls(first_col = -1L)), "first_col must be >= 0"),
    na_count = list(quote(gls(n_cols = NA_integer_, X = fx$X[-1, ])), "n_cols is NA"),
    negative_count = list(quote(lag_sums(n_cols = -2L)), "n_cols must be >= 0"),
    beyond_y = list(quote(ols(first_col = 1L, n_cols = 2L)), "first_col + n_cols must not exceed ncol(Y)"),
    huge_first = list(quote(lag_sums(first_col = big, n_cols = 0L)), "first_col + n_cols must not exceed ncol(Y)"),
    rows = list(quote(gls(X = fx$X[-1, ], phi = matrix(0, 1, 3))), "nrow(X) must equal nrow(Y)"),
    q_rows = list(quote(ols(Q = qr.Q(qr(fx$X))[-1, ], starts = -1L)), "nrow(Q) must equal nrow(Y)"),
    phi_cols = list(quote(gls(phi = matrix(0.5, 1, 3), p = -1L)),
                    "ncol(phi) must equal the number of columns fitted"),
    theta_cols = list(quote(gls(theta = matrix(0, 0, 1))), "ncol(theta) must equal ncol(phi)"),
    p_length = list(quote(gls(p = 1L, q = 0L)), "length(p) must equal ncol(phi)"),
    q_length = list(quote(gls(q = 0L, burn = 0L)), "length(q) must equal ncol(phi)"),
    burn_length = list(quote(gls(burn = 0L)), "length(burn) must equal ncol(phi)"),
    p_high = list(quote(gls(p = c(1L, 2L), q = c(-1L, 0L))), "p must be within [0, nrow(phi)]"),
    p_na = list(quote(gls(p = c(1L, NA))), "p must be within [0, nrow(phi)]"),
    q_high = list(quote(gls(q = c(0L, 1L), burn = c(-1L, 0L))), "q must be within [0, nrow(theta)]"),
    burn = list(quote(gls(burn = c(0L, -1L), starts = 3L)), "burn must be >= 0"),
    starts_empty = list(quote(gls(starts = integer(), max_lag = -1L)),
                        "run_starts must contain at least one index (0)"),
    starts_first = list(quote(ols(starts = c(1L, 8L))),
                        "run_starts must be 0-based with first element equal to 0"),
    starts_bounds = list(quote(lag_sums(starts = c(0L, 20L))), "run_starts value out of bounds"),
    starts_na = list(quote(lag_sums(starts = c(0L, NA))), "run_starts value out of bounds"),
    starts_order = list(quote(gls(starts = c(0L, 8L, 8L))), "run_starts must be strictly increasing"),
    max_lag = list(quote(gls(max_lag = -1L)), "max_lag must be >= 0"),
    max_lag_na = list(quote(lag_sums(max_lag = NA_integer_)), "max_lag is NA"),
    max_lag_size = list(quote(ols(max_lag = big)), "max_lag must be < .Machine$integer.max"),
    centre = list(quote(gls(centre = c(1, 0))), "centre must be empty or have ncol(X) values")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE,
                 class = "Rcpp::exception", label = nm)
  }
  # No series, or no regressors: well-formed empty results.
  res <- gls(Y = fx$Y[, 0], n_cols = 0L, phi = matrix(0, 1, 0), theta = matrix(0, 0, 0), p = integer(),
             q = integer(), burn = integer())
  expect_identical(dim(res$coefficients), c(3L, 0L))
  expect_identical(dim(res$lag_sums), c(4L, 0L))
  # A chunk of columns is read in place, from first_col on.
  expect_identical(lag_sums(first_col = 1L, n_cols = 1L)$lag_sums, lag_sums()$lag_sums[, 2, drop = FALSE])
})

test_that("the per-column GLS routine reads its inputs without changing them", {
  fx <- gls_fixture(2L)
  Y <- fx$Y
  X <- fx$X
  before <- list(Y = Y + 0, X = X + 0)
  gls_call(Y, X, models[c("ar1", "arma11")], layouts$three_runs)
  expect_identical(list(Y = Y, X = X), before)
})

test_that("contrast Gram matrices match C solve(Xw'Xw) C' from base R", {
  fx <- gls_fixture()
  C <- rbind(c(0, 1, 0), c(0, 1, -1), c(1, 0, 0.5))
  ms <- c(models, list(singular = arma_model(burn = 9L)))  # 20 - 3 * 9 rows: none kept
  for (lay in names(layouts)) {
    starts <- layouts[[lay]]
    got <- gram_call(fx$X, ms, starts, C)
    expect_identical(dim(got), c(9L, length(ms)))
    for (j in seq_along(models)) {
      m <- models[[j]]
      keep <- kept_rows_ref(starts, 20L, m$burn)
      Xw <- whiten_ref(fx$X, m$phi, m$theta, starts, TRUE)[keep, ]
      want <- C %*% solve(crossprod(Xw)) %*% t(C)
      expect_equal(matrix(got[, j], 3, 3), want, tolerance = 1e-10,
                   label = paste(names(models)[j], lay))
    }
    if (lay == "three_runs") expect_true(all(is.na(got[, length(ms)])))
  }
  # Whatever the units of the design's columns.
  for (s in c(1e-200, 1e200)) {
    Xs <- fx$X %*% diag(c(1, s, 1))
    got <- gram_call(Xs, models["ar2"], 0L, C %*% diag(c(1, s, 1)))  # the same contrasts of Xs
    expect_equal(got, gram_call(fx$X, models["ar2"], 0L, C), tolerance = 1e-10, label = format(s))
  }
  # A duplicate regressor makes every model singular; a one-row C gives a variance.
  expect_true(all(is.na(gram_call(cbind(fx$X, fx$X[, 1]), models[1:2], 0L, cbind(C, 0)))))
  v <- gram_call(fx$X, models["ar1"], 0L, matrix(c(0, 1, 0), 1))
  fit <- gls_call(fx$Y, fx$X, models["ar1"], 0L)
  expect_equal(sqrt(v[1, 1]) * fit$sigma, fit$std_errors[2, 1], tolerance = 1e-12)
})

test_that("the contrast Gram routine checks its arguments in a fixed order", {
  X <- gls_fixture()$X
  call <- function(phi = matrix(0.5, 1, 2), theta = matrix(0, 0, 2), p = c(1L, 1L),
                   q = c(0L, 0L), burn = c(0L, 0L), starts = 0L, C = diag(3), intercepts = NULL) {
    vodnel:::contrast_gram_cpp(X = X, phi = phi, theta = theta, p = p, q = q, burn = burn, exact_first = TRUE,
                               run_starts = starts, C = C, intercepts = intercepts)
  }
  cases <- list(
    theta_cols = list(quote(call(theta = matrix(0, 0, 1), p = 1L)), "ncol(theta) must equal ncol(phi)"),
    p_length = list(quote(call(p = 1L)), "length(p) must equal ncol(phi)"),
    q_length = list(quote(call(q = 0L)), "length(q) must equal ncol(phi)"),
    burn_length = list(quote(call(burn = 0L)), "length(burn) must equal ncol(phi)"),
    p_range = list(quote(call(p = c(2L, 0L))), "p must be within [0, nrow(phi)]"),
    q_range = list(quote(call(q = c(0L, 1L))), "q must be within [0, nrow(theta)]"),
    burn = list(quote(call(burn = c(-1L, 0L), starts = 2L)), "burn must be >= 0"),
    starts = list(quote(call(starts = 2L, C = diag(2))),
                  "run_starts must be 0-based with first element equal to 0"),
    C_cols = list(quote(call(C = diag(2))), "ncol(C) must equal ncol(X)"),
    C_rows = list(quote(call(C = matrix(0, 0, 3))), "C must have at least one row"),
    C_absorbed = list(quote(call(C = diag(3), intercepts = 1)), "ncol(C) must equal ncol(X) + the number of runs"),
    intercepts = list(quote(call(C = diag(4), intercepts = c(1, 2))), "intercepts must be NULL or have one value per run")
  )
  for (nm in names(cases)) {
    expect_error(eval(cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE,
                 class = "Rcpp::exception", label = nm)
  }
})
