# Second-level models: REML against metafor, least squares against lm(), the
# robust test against its formulas written with dense matrices.

# Estimates of 6 series x 10 subjects whose first-level variances differ
# tenfold; the between-subject variance is 0 in series 1-2, moderate in 3-4
# and large in 5-6, so that some estimates of tau2 sit on the boundary.
group_fixture <- function(seed = 61) {
  set.seed(seed)
  subjects <- sprintf("s%02d", 1:10)
  v <- matrix(exp(runif(60, log(0.1), log(1))), 6, 10, dimnames = list(paste0("v", 1:6), subjects))
  tau2 <- rep(c(0, 0.3, 3), each = 2)
  E <- matrix(rnorm(60, 0.5, sqrt(v + tau2)), 6, 10, dimnames = dimnames(v))
  table <- data.frame(subject = subjects, age = c(23, 31, 45, 52, 38, 61, 29, 47, 35, 58),
                      group = rep(c("a", "b"), 5), stringsAsFactors = FALSE)
  list(E = E, V = v, table = table, subjects = subjects)
}

test_that("REML agrees with metafor::rma.uni for an intercept and for two covariates", {
  skip_if_not_installed("metafor")
  fx <- group_fixture()
  fx$E[2, 4] <- NA  # one subject without a result in one series
  designs <- list(intercept = ~ 1, two_covariates = ~ age + group)
  on_boundary <- 0
  for (nm in names(designs)) {
    g <- group_lm(list(estimate = fx$E, variance = fx$V), designs[[nm]], data = fx$table)
    for (j in seq_len(nrow(fx$E))) {
      keep <- !is.na(fx$E[j, ])
      ref <- metafor::rma.uni(fx$E[j, keep], fx$V[j, keep], mods = designs[[nm]], data = fx$table[keep, ],
                              method = "REML", test = "t",
                              control = list(threshold = 1e-12, maxiter = 1000))
      lab <- paste(nm, "series", j)
      expect_equal(unname(g$coefficients[, j]), as.vector(ref$beta), tolerance = 1e-6, label = lab)
      expect_equal(unname(g$model_std_errors[, j]), ref$se, tolerance = 1e-6, label = lab)
      expect_equal(unname(g$tau2[j]), ref$tau2, tolerance = 1e-6, label = lab)
      expect_identical(unname(g$n_subjects[j]), sum(keep), label = lab)
    }
    on_boundary <- on_boundary + sum(g$tau2 == 0)
    expect_true(all(g$converged), label = nm)
  }
  expect_gt(on_boundary, 0)  # estimates of tau2 at 0 are part of the check
})

# P(sum_i mu_i X_i > 0) for independent chi-squares X_i on 1 degree of
# freedom: the Lugannani-Rice saddlepoint approximation, with the saddlepoint
# found by uniroot() on the eigenvalues mu (one of them positive) ...
saddle_above_zero <- function(mu) {
  K <- function(s) -0.5 * sum(log(1 - 2 * s * mu))
  K1 <- function(s) sum(mu / (1 - 2 * s * mu))
  K2 <- function(s) sum(2 * mu^2 / (1 - 2 * s * mu)^2)
  s <- uniroot(K1, c(1 / (2 * min(mu)), 1 / (2 * max(mu))) * (1 - 1e-12), tol = 1e-15)$root
  w <- sign(s) * sqrt(-2 * K(s))
  u <- s * sqrt(K2(s))
  1 - pnorm(w) + dnorm(w) * (1 / u - 1 / w)
}
# ... and exactly, by Imhof's integral.
imhof_above_zero <- function(mu) {
  f <- function(u) vapply(u, function(x) sin(0.5 * sum(atan(mu * x))) / (x * prod((1 + mu^2 * x^2)^0.25)), 0)
  0.5 + integrate(f, 0, Inf, subdivisions = 5000L, rel.tol = 1e-10)$value / pi
}

# The robust test of term k of series j written out with dense matrices: the
# HC2 standard error, Satterthwaite's degrees of freedom (Bell and McCaffrey),
# and the eigenvalues behind the statistic's distribution under the model:
# t^2 = cvc Z^2 / Q with Q = sum_i lambda_i X_i.
dense_robust_test <- function(y, v, tau2, X, k) {
  w <- 1 / (v + tau2)
  A_inv <- solve(crossprod(X, w * X))
  b <- A_inv %*% crossprod(X, w * y)
  r <- as.vector(y - X %*% b)
  h <- diag(X %*% A_inv %*% t(X * w))  # leverages of the weighted fit
  K <- diag(1 / w) - X %*% A_inv %*% t(X)  # residual covariance under the model
  c_k <- diag(ncol(X))[k, ]
  a <- as.vector((t(c_k) %*% A_inv %*% t(X * w))^2) / (1 - h)
  cvc <- as.numeric(t(c_k) %*% A_inv %*% c_k)
  se <- sqrt(sum(a * r^2))
  AK <- diag(a) %*% K
  lambda <- eigen(sqrt(a) * t(sqrt(a) * K), symmetric = TRUE, only.values = TRUE)$values
  list(b = b[k], se = se, df = cvc^2 / sum(diag(AK %*% AK)), cvc = cvc, lambda = lambda[lambda > 1e-12 * max(lambda)])
}

test_that("the robust test follows the HC2 sandwich and its Satterthwaite degrees of freedom", {
  fx <- group_fixture(62)
  saddle_used <- 0
  # Three terms, and five (wider designs take the fits' general path).
  for (design in list(~ age + group, ~ age * group + I(age^2 / 100))) {
    g <- group_lm(list(estimate = fx$E, variance = fx$V), design, data = fx$table)
    for (j in seq_len(nrow(fx$E))) {
      for (k in seq_len(ncol(g$design))) {
        d <- dense_robust_test(fx$E[j, ], fx$V[j, ], g$tau2[j], g$design, k)
        t2 <- (d$b / d$se)^2
        # Few degrees of freedom and |t| beyond the centre of its distribution:
        # the saddlepoint; otherwise Satterthwaite's t.
        saddle <- d$df < 30 && d$cvc - t2 * sum(d$lambda) < 0
        saddle_used <- saddle_used + saddle
        p <- if (saddle) saddle_above_zero(c(d$cvc, -t2 * d$lambda)) else 2 * pt(-sqrt(t2), d$df)
        lab <- sprintf("%s: series %d, term %d", deparse(design), j, k)
        expect_equal(unname(g$coefficients[k, j]), d$b, tolerance = 1e-10, label = lab)
        expect_equal(unname(g$std_errors[k, j]), d$se, tolerance = 1e-10, label = lab)
        expect_equal(unname(g$df[k, j]), d$df, tolerance = 1e-10, label = lab)
        expect_equal(unname(g$p_values[k, j]), p, tolerance = 1e-8, label = lab)
      }
    }
  }
  expect_gt(saddle_used, 0)
})

test_that("with few subjects the p-values follow the robust statistic's own distribution", {
  # 8 subjects whose variances differ tenfold, three terms: Satterthwaite's
  # t overstates the p-values of large statistics (the test was conservative).
  set.seed(64)
  subjects <- sprintf("s%d", 1:8)
  v <- exp(seq(log(0.1), log(1), length.out = 8))
  E <- matrix(rnorm(8 * 40, 0, sqrt(v)), 40, 8, byrow = TRUE, dimnames = list(NULL, subjects))
  V <- matrix(v, 40, 8, byrow = TRUE, dimnames = list(NULL, subjects))
  table <- data.frame(subject = subjects, group = rep(c("a", "b"), 4), age = seq(20, 69, 7))
  g <- group_lm(list(estimate = E, variance = V), ~ group + age, data = table)
  big <- which(abs(g$t_values["groupb", ]) > 2.5)
  expect_gt(length(big), 2)
  for (j in big) {
    d <- dense_robust_test(E[j, ], V[j, ], g$tau2[j], g$design, 2)
    exact <- imhof_above_zero(c(d$cvc, -(d$b / d$se)^2 * d$lambda))
    lab <- sprintf("series %d", j)
    expect_equal(unname(g$p_values[2, j]), exact, tolerance = 0.15, label = lab)
    expect_lt(abs(g$p_values[2, j] - exact), abs(2 * pt(-abs(d$b / d$se), d$df) - exact), label = lab)
  }
})

test_that("least squares is lm() per series, with subjects missing from a series left out", {
  fx <- group_fixture(63)
  fx$E[3, c(2, 7)] <- NA
  g <- group_lm(list(estimate = fx$E), ~ age, data = fx$table, method = "ols")
  for (j in seq_len(nrow(fx$E))) {
    keep <- !is.na(fx$E[j, ])
    ref <- summary(lm(fx$E[j, keep] ~ age, data = fx$table[keep, ]))
    lab <- paste("series", j)
    expect_equal(unname(g$coefficients[, j]), unname(ref$coefficients[, 1]), tolerance = 1e-10, label = lab)
    expect_equal(unname(g$std_errors[, j]), unname(ref$coefficients[, 2]), tolerance = 1e-10, label = lab)
    expect_equal(unname(g$p_values[, j]), unname(ref$coefficients[, 4]), tolerance = 1e-10, label = lab)
    expect_equal(unname(g$df[, j]), rep(ref$df[2], 2), label = lab)
    expect_equal(unname(g$sigma2[j]), ref$sigma^2, tolerance = 1e-10, label = lab)
  }
  expect_true(all(is.na(g$tau2)))
  # The variances play no part.
  g2 <- group_lm(list(estimate = fx$E, variance = fx$V * 7), ~ age, data = fx$table, method = "ols")
  expect_identical(g2$coefficients, g$coefficients)
  expect_identical(g2$std_errors, g$std_errors)
})

test_that("a subject missing from one series changes that series only; too few subjects give NA", {
  fx <- group_fixture(64)
  E <- fx$E
  E[2, 3] <- NA
  E[5, 1:8] <- NA  # 2 subjects left: no model with 2 columns
  g <- group_lm(list(estimate = E, variance = fx$V), ~ age, data = fx$table)
  full <- group_lm(list(estimate = fx$E, variance = fx$V), ~ age, data = fx$table)
  without <- group_lm(list(estimate = fx$E[, -3], variance = fx$V[, -3]), ~ age, data = fx$table)
  untouched <- c(1, 3, 4, 6)
  expect_identical(g$coefficients[, untouched], full$coefficients[, untouched])
  expect_identical(g$std_errors[, untouched], full$std_errors[, untouched])
  expect_equal(g$coefficients[, 2], without$coefficients[, 2], tolerance = 1e-12)
  expect_equal(g$tau2[2], without$tau2[2], tolerance = 1e-12)
  expect_equal(unname(g$n_subjects), c(10L, 9L, 10L, 10L, 2L, 10L))
  expect_true(all(is.na(g$coefficients[, 5])))
  expect_output(print(g), "1 series without a result")
})

test_that("contrasts of the group coefficients match the reparametrised design", {
  fx <- group_fixture(65)
  x <- list(estimate = fx$E, variance = fx$V)
  means <- group_lm(x, ~ 0 + group, data = fx$table)
  diff <- group_lm(x, ~ group, data = fx$table)
  ct <- contrast(means, c(groupb = 1, groupa = -1))
  expect_s3_class(ct, "vodnel_contrast")
  expect_equal(ct$estimate[1, ], diff$coefficients["groupb", ], tolerance = 1e-8)
  expect_equal(ct$std_error[1, ], diff$std_errors["groupb", ], tolerance = 1e-6)
  expect_equal(unname(ct$df), unname(diff$df["groupb", ]), tolerance = 1e-6)
  # A contrast picking one coefficient is that coefficient's test.
  one <- contrast(diff, c(0, 1))
  expect_equal(one$t_value[1, ], diff$t_values[2, ], tolerance = 1e-12)
  expect_equal(unname(one$df), unname(diff$df[2, ]), tolerance = 1e-12)
  ols <- group_lm(x, ~ group, data = fx$table, method = "ols")
  expect_equal(contrast(ols, c(groupb = 1))$p_value[1, ], ols$p_values[2, ], tolerance = 1e-12)
  expect_error(contrast(diff, diag(2)), class = "vodnel_error_arg")
  expect_error(contrast(diff, c(age = 1)), class = "vodnel_error_arg")
})

test_that("a coefficient that rests on one subject gets no robust test", {
  fx <- group_fixture(66)
  table <- fx$table
  table$group <- c("b", rep("a", 9))
  g <- group_lm(list(estimate = fx$E, variance = fx$V), ~ group, data = table)
  expect_true(all(is.na(g$std_errors["groupb", ])))
  expect_true(all(is.finite(g$std_errors["(Intercept)", ])))
  expect_true(all(is.finite(g$model_std_errors["groupb", ])))
})

test_that("tidy and glance list the series in storage order", {
  fx <- group_fixture(67)
  g <- group_lm(list(estimate = fx$E, variance = fx$V), ~ age, data = fx$table)
  tab <- tidy(g)
  expect_identical(names(tab), c("series", "term", "estimate", "std.error", "statistic", "p.value", "df"))
  expect_identical(matrix(tab$estimate, 2), unname(g$coefficients))
  expect_identical(matrix(tab$df, 2), unname(g$df))
  expect_identical(tab$series[1:3], c("v1", "v1", "v2"))
  gl <- glance(g)
  expect_identical(gl$series, rownames(fx$E))
  expect_identical(gl$tau2, unname(g$tau2))
  expect_output(print(g), "mixed effects \\(REML\\), 10 subjects, 6 series")
})

test_that("bad group input is refused with a classed error", {
  fx <- group_fixture(68)
  x <- list(estimate = fx$E, variance = fx$V)
  table <- fx$table
  with_na <- table
  with_na$age[4] <- NA
  cases <- list(
    more_columns_than_subjects = list(x = list(estimate = fx$E[, 1:3], variance = fx$V[, 1:3]),
                                      design = ~ age + group, data = table[1:3, ]),
    na_in_subject_table = list(x = x, design = ~ age, data = with_na),
    variable_not_in_table = list(x = x, design = ~ height, data = table),
    formula_without_table = list(x = x, design = ~ age),
    two_sided_formula = list(x = x, design = y ~ age, data = table),
    rows_not_subjects = list(x = x, design = ~ age, data = table[1:9, c("age", "group")]),
    subject_missing = list(x = x, design = ~ age, data = table[-2, ]),
    subject_twice = list(x = x, design = ~ age, data = rbind(table, table[1, ])),
    collinear = list(x = x, design = ~ age + I(2 * age), data = table),
    no_variance = list(x = list(estimate = fx$E)),
    negative_variance = list(x = list(estimate = fx$E, variance = -fx$V)),
    other_dimensions = list(x = list(estimate = fx$E, variance = fx$V[, -1])),
    not_numeric = list(x = list(estimate = fx$E > 0, variance = fx$V)),
    not_a_list = list(x = fx$E),
    bad_method = list(x = x, method = "ml"),
    contrast_for_matrices = list(x = x, contrast = "task")
  )
  for (nm in names(cases)) {
    expect_error(do.call(group_lm, cases[[nm]]), class = "vodnel_error_arg", label = nm)
  }
  expect_snapshot(error = TRUE, {
    group_lm(list(estimate = fx$E[, 1:3], variance = fx$V[, 1:3]), ~ age + group, data = table[1:3, ])
    group_lm(x, ~ age, data = with_na)
  })
})
