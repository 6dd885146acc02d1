# Tidy tables of fits, contrasts and noise models, and the selection of
# series in vcov().

# Three runs of 15 rows with per-run intercepts and a task; six series of AR
# noise of different orders and strength, the fourth constant.
tidy_fixture <- function(seed = 31) {
  set.seed(seed)
  runs <- c(15, 15, 15)
  X <- cbind(run_design(run_lengths = runs), task = rep(c(0, 1, 1), length.out = 45))
  ar <- list(0.1, c(1.2, -0.5), 0.5, numeric(), -0.3, 0.6)
  Y <- sapply(ar, function(a) unlist(lapply(runs, function(n) stats::arima.sim(list(ar = a), n))))
  Y[, 4] <- 2
  colnames(Y) <- c("v1", "v2", "v3", "flat", "v5", "v6")
  list(Y = Y, X = X, runs = runs)
}

tidy_fits <- function() {
  fx <- tidy_fixture()
  fit <- function(...) suppressWarnings(prewhiten_lm(fx$Y, fx$X, run_lengths = fx$runs, ...))
  list(global = fit(pool = "global"),
       column_bic = fit(pool = "column", max_order = 3, parcels = seq_len(ncol(fx$Y))),  # own orders
       column_arma = fit(pool = "column", method = "arma", order = c(1, 1)),
       local = fit())
}

test_that("the tidy table of a fit reshapes back to its matrices exactly", {
  fits <- tidy_fits()
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    tab <- tidy(fit)
    k <- nrow(fit$coefficients)
    N <- ncol(fit$coefficients)
    expect_identical(names(tab), c("series", "term", "estimate", "std.error", "statistic", "p.value", "df"))
    expect_identical(nrow(tab), k * N, label = nm)
    # Series by series, terms in design order within each series.
    expect_identical(tab$series[seq_len(2 * k)], rep(colnames(fit$coefficients)[1:2], each = k))
    expect_identical(tab$term[seq_len(k)], colnames(fit$X))
    back <- function(col) {
      matrix(tab[[col]], k, N, dimnames = list(unique(tab$term), unique(tab$series)))
    }
    expect_identical(back("estimate"), fit$coefficients, label = nm)
    expect_identical(back("std.error"), fit$std_errors, label = nm)
    expect_identical(back("statistic"), fit$t_values, label = nm)
    expect_identical(back("p.value"), fit$p_values, label = nm)
    expect_identical(back("df"), fit$t_df, label = nm)
    expect_identical(as.data.frame(fit), tab, label = nm)
    expect_true(all(is.na(tab$estimate[tab$series == "flat"])), label = nm)
  }
})

test_that("the tidy table of a contrast reshapes back to its matrices", {
  fit <- tidy_fits()$column_bic
  t1 <- contrast(fit, c(task = 1, run2 = -1))
  tab <- tidy(t1)
  expect_identical(names(tab), c("series", "contrast", "estimate", "std.error", "statistic", "p.value", "df"))
  expect_identical(tab$series, t1$series)
  expect_identical(tab$contrast, rep("-run2 + task", 6))  # labels list the terms in design order
  for (col in c("estimate", "std.error", "statistic", "p.value")) {
    slot <- c(estimate = "estimate", std.error = "std_error", statistic = "t_value", p.value = "p_value")[[col]]
    expect_identical(tab[[col]], unname(t1[[slot]][1, ]), label = col)
  }
  expect_identical(tab$df, unname(t1$df))

  f3 <- contrast(fit, rbind(a = c(1, -1, 0, 0), b = c(0, 1, -1, 0), task = c(0, 0, 0, 1)))
  tab <- tidy(f3)
  # One F per series: one row per series.
  expect_identical(names(tab), c("series", "contrast", "statistic", "p.value", "df1", "df2"))
  expect_identical(tab$series, f3$series)
  expect_identical(tab$contrast, rep("a, b, task", 6))
  expect_identical(tab$statistic, unname(f3$f_value[1, ]))
  expect_identical(tab$p.value, unname(f3$p_value[1, ]))
  expect_identical(unique(tab$df1), 3L)
  expect_identical(tab$df2, unname(f3$df2))
})

test_that("glance has one row per series with its noise model and diagnostics", {
  fits <- tidy_fits()
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    noise <- fit$noise
    g <- glance(fit)
    P <- ncol(noise$phi)
    Q <- ncol(noise$theta)
    expect_identical(names(g), c("series", "sigma", "df", "burn_in", "noise_p", "noise_q",
                                 sprintf("ar%d", seq_len(P)), sprintf("ma%d", seq_len(Q)), "edf",
                                 "lb_before", "lb_p_before", "lb_after", "lb_p_after", "constant"),
                     label = nm)
    expect_identical(g$series, colnames(fit$coefficients), label = nm)
    expect_identical(g$noise_p, unname(noise$p[noise$groups]), label = nm)
    expect_identical(g$noise_q, unname(noise$q[noise$groups]), label = nm)
    expect_identical(g$sigma, unname(fit$sigma), label = nm)
    expect_identical(g$df, unname(fit$df), label = nm)
    expect_identical(g$burn_in, unname(fit$burn_in), label = nm)
    expect_identical(g$edf, unname(noise$edf[noise$groups]), label = nm)
    expect_identical(g$constant, c(FALSE, FALSE, FALSE, TRUE, FALSE, FALSE), label = nm)
    lb <- fit$diagnostics$ljung_box
    expect_identical(g[c("lb_before", "lb_p_before", "lb_after", "lb_p_after")],
                     data.frame(lb_before = lb$before, lb_p_before = lb$p_before,
                                lb_after = lb$after, lb_p_after = lb$p_after), label = nm)
    # The series' coefficients, NA beyond its own orders and for failed models.
    for (j in seq_len(nrow(g))) {
      m <- noise$groups[j]
      ar <- unlist(g[j, sprintf("ar%d", seq_len(P))], use.names = FALSE)
      want <- if (noise$ok[m]) c(noise$phi[m, seq_len(noise$p[m])], rep(NA, P - noise$p[m])) else rep(NA_real_, P)
      expect_identical(ar, unname(want), label = paste(nm, j))
      if (Q) expect_identical(g$ma1[j], if (noise$ok[m]) unname(noise$theta[m, 1]) else NA_real_)
    }
  }
  # The fixture must give series with different orders (so the padding shows).
  expect_gt(length(unique(fits$column_bic$noise$p[fits$column_bic$noise$ok])), 1L)
})

test_that("tidy lists each model's coefficients within its orders", {
  fits <- tidy_fits()
  for (nm in names(fits)) {
    noise <- fits[[nm]]$noise
    tab <- tidy(noise)
    expect_identical(names(tab), c("model", "term", "estimate"))
    for (m in seq_along(noise$labels)) {
      rows <- tab[tab$model == noise$labels[m], ]
      terms <- c(sprintf("ar%d", seq_len(noise$p[m])), sprintf("ma%d", seq_len(noise$q[m])))
      expect_identical(rows$term, terms, label = paste(nm, m))
      want <- c(noise$phi[m, seq_len(noise$p[m])], noise$theta[m, seq_len(noise$q[m])])
      expect_identical(rows$estimate, if (noise$ok[m]) unname(want) else rep(NA_real_, length(terms)),
                       label = paste(nm, m))
    }
    # Model by model, in the order of the models.
    expect_identical(unique(tab$model), noise$labels[noise$labels %in% tab$model], label = nm)
  }
  set.seed(32)
  white <- fit_noise(matrix(stats::rnorm(40), 20), order = 0)
  expect_identical(nrow(tidy(white)), 0L)
  expect_identical(names(tidy(white)), c("model", "term", "estimate"))
})

test_that("vcov picks series by name or index and refuses unknown ones", {
  fit <- tidy_fits()$column_bic
  all <- vcov(fit)
  terms <- colnames(fit$X)
  expect_identical(dimnames(all), list(terms, terms, colnames(fit$coefficients)))
  one <- vcov(fit, "v3")
  expect_identical(dimnames(one), list(terms, terms))
  expect_identical(one, all[, , 3])
  expect_identical(vcov(fit, 3), one)
  expect_identical(vcov(fit, c("v6", "v1")), all[, , c(6, 1)])
  expect_identical(vcov(fit, c(6, 1)), all[, , c(6, 1)])
  expect_true(isSymmetric(unname(one)))
  cases <- list(
    unknown = list("v9", "`series` names unknown series \"v9\"."),
    zero = list(0, "`series` must be indices between 1 and 6, not 0."),
    too_large = list(c(1, 7), "`series` must be indices between 1 and 6, not 7."),
    fractional = list(1.5, "`series` must be series names or indices"),
    missing = list(NA, "`series` must be series names or indices"),
    logical = list(TRUE, "`series` must be series names or indices"),
    empty = list(integer(), "`series` must be series names or indices")
  )
  for (nm in names(cases)) {
    expect_error(vcov(fit, cases[[nm]][[1]]), cases[[nm]][[2]], fixed = TRUE, class = "vodnel_error_arg",
                 label = nm)
  }
  cnd <- tryCatch(vcov(fit, "v9"), error = identity)
  expect_identical(conditionCall(cnd)[[1]], quote(vcov))
})

test_that("tidy and glance work after attaching vodnel alone", {
  expect_identical(vodnel::tidy, generics::tidy)
  expect_identical(vodnel::glance, generics::glance)
})
