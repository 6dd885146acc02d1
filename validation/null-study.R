# False-positive rate, power and whiteness of the prewhitened t test, by noise
# model, against ordinary least squares and an oracle (exact GLS with the
# true covariance).
#
#   Rscript validation/null-study.R                    # every setting, 10 replicates
#   Rscript validation/null-study.R --reps=4 --settings=hetero-4x100-slow,homog-arma
#   Rscript validation/null-study.R --quick            # 2 replicates of three settings
#
# Each replicate simulates 2,000 series in 40 parcels of 50. In the
# heterogeneous settings every parcel has its own noise: AR(1) with phi from
# 0.1 to 0.9 plus white noise making up 0 to 50% of the variance (a common
# model of physiological recordings), so the parcels range from nearly white
# to strongly correlated noise. The homogeneous settings give every series the
# same noise. The design is a task regressor plus one intercept per run;
# "slow" is a 20-on/20-off block design, "fast" a 4-on/4-off one, "event" a
# sparse event train convolved with a response kernel.
#
# Null replicates measure the false-positive rate of the task t test at 5%
# (mean over series with its Monte-Carlo SE, and by class of regions: the
# parcels grouped into four classes by the lag-1 autocorrelation of their
# noise, reported as min / median / max over classes), and the share of series
# whose whitened residuals fail the Ljung-Box test at 5%. Alternative
# replicates add to every series an effect of 1.96 oracle standard errors, so
# that the oracle's power is 50% in every parcel; power is the share of those
# series with p < 0.05.
suppressPackageStartupMessages(library(vodnel))
options(width = 150, warn = 1)

# The options' reader lives beside this script.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "script-args.R"))
quick <- "--quick" %in% args
n_reps <- as.integer(arg_value("reps", if (quick) 2 else 10))
chosen <- arg_value("settings", NA)
seed <- as.integer(arg_value("seed", 20261216))

## Simulation -------------------------------------------------------------------
n_parcels <- 40
per_parcel <- 50

task_regressor <- function(design, runs) {
  unlist(lapply(runs, function(n) {
    t <- seq_len(n) - 1
    switch(design,
      slow = as.numeric((t %% 40) < 20),
      fast = as.numeric((t %% 8) < 4),
      event = {
        onsets <- as.numeric(((t * 7919) %% 97) < 11)  # sparse, fixed, irregular
        h <- (0:15)^2 * exp(-(0:15) / 1.3)
        as.numeric(stats::filter(onsets, h / max(h), sides = 1)) |> (function(z) replace(z, is.na(z), 0))()
      })
  }))
}

# Parcel noise: AR(1) coefficient, white-noise share of the variance, MA part.
settings_table <- list(
  hetero = function() data.frame(phi = seq(0.1, 0.9, length.out = n_parcels),
                                 wn = rep(c(0, 0.25, 0.5, 0.125, 0.375), length.out = n_parcels),
                                 ma = 0),
  homog_ar1wn = function() data.frame(phi = rep(0.6, n_parcels), wn = 0.3, ma = 0),
  homog_arma = function() data.frame(phi = rep(0.6, n_parcels), wn = 0, ma = 0.3)
)

settings <- list(
  "hetero-4x100-slow" = list(noise = "hetero", runs = rep(100, 4), design = "slow"),
  "hetero-1x400-slow" = list(noise = "hetero", runs = 400, design = "slow"),
  "hetero-4x100-event" = list(noise = "hetero", runs = rep(100, 4), design = "event"),
  "hetero-2x150-fast" = list(noise = "hetero", runs = rep(150, 2), design = "fast"),
  "hetero-1x1000-slow" = list(noise = "hetero", runs = 1000, design = "slow"),
  "homog-ar1wn" = list(noise = "homog_ar1wn", runs = rep(100, 4), design = "slow"),
  "homog-arma" = list(noise = "homog_arma", runs = rep(100, 4), design = "slow")
)
if (quick) settings <- settings[c("hetero-4x100-slow", "hetero-1x400-slow", "homog-arma")]
if (!is.na(chosen)) settings <- settings[strsplit(chosen, ",")[[1]]]

# Stationary noise of one parcel, restarted in every run, unit variance.
parcel_noise <- function(runs, par, n) {
  do.call(rbind, lapply(runs, function(len) {
    e <- matrix(stats::rnorm((len + 1) * n), len + 1)
    u <- e[-1, , drop = FALSE] + par$ma * e[-(len + 1), , drop = FALSE]
    v0 <- (1 + 2 * par$phi * par$ma + par$ma^2) / (1 - par$phi^2)
    x <- matrix(0, len, n)
    x[1, ] <- stats::rnorm(n, sd = sqrt(v0))
    for (t in seq_len(len - 1) + 1) x[t, ] <- par$phi * x[t - 1, ] + u[t, ]
    sqrt(1 - par$wn) * x / sqrt(v0) + sqrt(par$wn) * matrix(stats::rnorm(len * n), len)
  }))
}

# True covariance of one run of a parcel's noise (unit variance).
parcel_cov <- function(len, par) {
  acf <- stats::ARMAacf(ar = par$phi, ma = if (par$ma != 0) par$ma, lag.max = len - 1)
  (1 - par$wn) * stats::toeplitz(as.numeric(acf)) + par$wn * diag(len)
}

# Exact GLS with the true covariance: t statistics of `term`, and the
# standard error for unit noise variance.
oracle <- function(Y, X, runs, par, term) {
  starts <- c(0, cumsum(runs))
  Xw <- X
  Yw <- Y
  for (k in seq_along(runs)) {
    rows <- (starts[k] + 1):starts[k + 1]
    C <- t(chol(parcel_cov(runs[k], par)))
    Xw[rows, ] <- forwardsolve(C, X[rows, , drop = FALSE])
    if (!is.null(Y)) Yw[rows, ] <- forwardsolve(C, Y[rows, , drop = FALSE])
  }
  j <- match(term, colnames(X))
  v <- chol2inv(qr.R(qr(Xw)))[j, j]
  if (is.null(Y)) return(list(se1 = sqrt(v)))
  f <- stats::lm.fit(Xw, Yw)
  df <- nrow(X) - ncol(X)
  s2 <- colSums(f$residuals^2) / df
  t <- f$coefficients[j, ] / sqrt(v * s2)
  list(p = 2 * stats::pt(-abs(t), df), se1 = sqrt(v))
}

methods <- list(
  "OLS" = NULL,
  "default: local AR, parcels" = list(pool = "local", parcels = TRUE),
  "default: local AR, no parcels" = list(pool = "local"),
  "global AR" = list(pool = "global"),
  "parcel AR" = list(pool = "parcel", parcels = TRUE),
  "column AR" = list(pool = "column"),
  "column ARMA(1,1)" = list(pool = "column", method = "arma", order = c(1, 1)),
  "local ARMA(1,1), parcels" = list(pool = "local", method = "arma", order = c(1, 1), parcels = TRUE)
)

run_methods <- function(Y, X, runs, parcels) {
  out <- list()
  for (nm in names(methods)[-1]) {
    m <- methods[[nm]]
    a <- list(Y = Y, X = X, run_lengths = runs, progress = FALSE)
    a$pool <- m$pool
    if (isTRUE(m$parcels)) a$parcels <- parcels
    if (!is.null(m$method)) a$method <- m$method
    if (!is.null(m$order)) a$order <- m$order
    fit <- suppressWarnings(do.call(prewhiten_lm, a))
    if (is.null(out$OLS)) out$OLS <- list(p = fit$ols$p_values["task", ], lb = fit$diagnostics$ljung_box$p_before)
    out[[nm]] <- list(p = fit$p_values["task", ], lb = fit$diagnostics$ljung_box$p_after)
  }
  out[c("OLS", names(methods)[-1])]
}

one_setting <- function(name, s) {
  par <- settings_table[[s$noise]]()
  X <- cbind(run_design(run_lengths = s$runs), task = task_regressor(s$design, s$runs))
  parcels <- rep(sprintf("p%02d", seq_len(n_parcels)), each = per_parcel)
  strength <- vapply(seq_len(n_parcels), function(k) {
      (1 - par$wn[k]) * stats::ARMAacf(ar = par$phi[k], ma = if (par$ma[k] != 0) par$ma[k], lag.max = 1)[2]
    }, numeric(1))
  cls <- cut(rank(strength, ties.method = "first"), 4, labels = c("weakest", "weak", "strong", "strongest"))
  se1 <- vapply(seq_len(n_parcels), function(k) oracle(NULL, X, s$runs, par[k, ], "task")$se1, numeric(1))
  null <- alt <- list()
  timing <- system.time(for (r in seq_len(n_reps)) {
    for (kind in c("null", "alt")) {
      scale <- exp(stats::rnorm(n_parcels * per_parcel, 0, 0.3))
      Y <- do.call(cbind, lapply(seq_len(n_parcels), function(k) parcel_noise(s$runs, par[k, ], per_parcel)))
      Y <- Y * rep(scale, each = nrow(Y))
      if (kind == "alt") Y <- Y + outer(X[, "task"], 1.96 * scale * rep(se1, each = per_parcel))
      res <- run_methods(Y, X, s$runs, parcels)
      res$oracle <- list(p = unlist(lapply(seq_len(n_parcels), function(k) {
        cols <- (k - 1) * per_parcel + seq_len(per_parcel)
        oracle(Y[, cols] / rep(scale[cols], each = nrow(Y)), X, s$runs, par[k, ], "task")$p
      })), lb = NA)
      if (kind == "null") null[[r]] <- res else alt[[r]] <- res
    }
  })[["elapsed"]]
  col_class <- rep(cls, each = per_parcel)
  rows <- lapply(names(null[[1]]), function(m) {
    p0 <- unlist(lapply(null, function(x) x[[m]]$p))
    p1 <- unlist(lapply(alt, function(x) x[[m]]$p))
    lb <- unlist(lapply(null, function(x) x[[m]]$lb))
    cc <- rep(col_class, n_reps)
    by_class <- tapply(p0 < 0.05, cc, mean, na.rm = TRUE)
    fpr <- mean(p0 < 0.05, na.rm = TRUE)
    data.frame(setting = name, analysis = m,
               `FPR %` = sprintf("%.2f", 100 * fpr),
               `MC SE` = sprintf("%.2f", 100 * sqrt(fpr * (1 - fpr) / sum(!is.na(p0)))),
               `FPR by class min/med/max %` = sprintf("%.1f / %.1f / %.1f", 100 * min(by_class),
                                                      100 * stats::median(by_class), 100 * max(by_class)),
               `strongest class %` = sprintf("%.1f", 100 * by_class[["strongest"]]),
               `power %` = sprintf("%.1f", 100 * mean(p1 < 0.05, na.rm = TRUE)),
               `Ljung-Box fail %` = if (all(is.na(lb))) "" else sprintf("%.1f", 100 * mean(lb < 0.05, na.rm = TRUE)),
               check.names = FALSE)
  })
  tab <- do.call(rbind, rows)
  cat(sprintf("\n== %s: runs %s, %s design, %d series per method (%d null + %d alternative replicates), %.0f s\n",
              name, paste(s$runs, collapse = "+"), s$design, n_reps * n_parcels * per_parcel, n_reps, n_reps,
              timing))
  print(tab[, -1], row.names = FALSE)
  tab
}

set.seed(seed)
cat(sprintf("vodnel %s; %s\n", utils::packageVersion("vodnel"), R.version.string))
all_tabs <- lapply(names(settings), function(nm) one_setting(nm, settings[[nm]]))
invisible(all_tabs)
