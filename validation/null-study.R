# False-positive rate, power and whiteness of the prewhitened tests, by noise
# model, against ordinary least squares and an oracle (exact GLS with the
# true covariance), in every class of noise.
#
#   Rscript validation/null-study.R                      # every setting, 10 replicates
#   Rscript validation/null-study.R --reps=4 --settings=short-2x40,long-memory
#   Rscript validation/null-study.R --quick              # 2 replicates of four settings
#   Rscript validation/null-study.R --analyses="column ARMA;column AR"   # only these (and the oracle)
#
# A replicate simulates 2,000 series: in the "parcels" settings 40 parcels of
# 50 series whose noise goes from nearly white to strongly correlated, grouped
# into four classes by the lag-1 autocorrelation of their noise; in the others
# a few classes of noise of 400 to 500 series each. Each class is a
# stationary process (AR, ARMA or fractionally integrated) plus white noise,
# Gaussian unless the setting says otherwise, restarted in every run.
#
# Null replicates give the false-positive rate of the task test at 5% (mean
# over series with its Monte-Carlo SE; per class, min / median / max) and the
# share of series whose whitened residuals fail the Ljung-Box test at 5%.
# Alternative replicates add to every series an effect of 1.96 oracle
# standard errors on the first task regressor, so that the oracle's power is
# 50% in every class (for the F tests, somewhat more); power is the share of
# those series with p < 0.05.
suppressPackageStartupMessages(library(vodnel))
options(width = 160, warn = 1)

# The options' reader lives beside this script.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "script-args.R"))
quick <- "--quick" %in% args
n_reps <- as.integer(arg_value("reps", if (quick) 2 else 10))
chosen <- arg_value("settings", NA)
only <- arg_value("analyses", NA)
seed <- as.integer(arg_value("seed", 20261216))

## Noise ---------------------------------------------------------------------------
# A class: ar, ma (coefficients), d (fractional integration), wn (white-noise
# share of the variance), t3 (Student t(3) innovations), spikes (share of rows
# with a spike of 5 standard deviations).
noise_class <- function(ar = numeric(), ma = numeric(), d = 0, wn = 0, t3 = FALSE, spikes = 0, label = NULL) {
  list(ar = ar, ma = ma, d = d, wn = wn, t3 = t3, spikes = spikes, label = label)
}

# Autocorrelations of the correlated part at lags 0..n-1.
process_acf <- function(cl, n) {
  if (cl$d != 0) {
    k <- seq_len(n - 1)
    return(c(1, cumprod((k - 1 + cl$d) / (k - cl$d))))
  }
  if (!length(cl$ar) && !length(cl$ma)) return(c(1, numeric(n - 1)))
  as.numeric(stats::ARMAacf(ar = if (length(cl$ar)) cl$ar, ma = if (length(cl$ma)) cl$ma, lag.max = n - 1))
}

# The covariance of one run of the class's noise, unit variance.
class_cov <- function(cl, n) {
  spike_var <- cl$spikes * 25
  a <- process_acf(cl, n)
  total <- 1 + spike_var
  stats::toeplitz(((1 - cl$wn) * a + c(cl$wn + spike_var, numeric(n - 1))) / total)
}

# n series of the class's noise over the runs.
class_noise <- function(cl, runs, n) {
  spike_var <- cl$spikes * 25
  do.call(rbind, lapply(runs, function(len) {
    if (cl$t3) {
      # ARMA recursion with t(3) innovations (unit variance), started 300 rows
      # before the run.
      e <- matrix(stats::rt((len + 300) * n, 3) / sqrt(3), len + 300)
      x <- stats::filter(e, if (length(cl$ma)) c(1, cl$ma) else 1, sides = 1)
      x[is.na(x)] <- 0
      if (length(cl$ar)) x <- stats::filter(x, cl$ar, method = "recursive")
      x <- as.matrix(x)[300 + seq_len(len), , drop = FALSE]
      x <- x / sqrt(1 + sum(stats::ARMAtoMA(ar = cl$ar, ma = cl$ma, lag.max = 1000)^2))
    } else {
      C <- chol(stats::toeplitz(process_acf(cl, len)))
      x <- crossprod(C, matrix(stats::rnorm(len * n), len))
    }
    y <- sqrt(1 - cl$wn) * x + sqrt(cl$wn) * matrix(stats::rnorm(len * n), len)
    if (cl$spikes > 0) y <- y + 5 * matrix(stats::rbinom(len * n, 1, cl$spikes) * sample(c(-1, 1), len * n, TRUE), len)
    y / sqrt(1 + spike_var)
  }))
}

# The parcels settings: 40 parcels of AR(1) plus white noise, phi from 0.1
# to 0.9 and 0 to 50% white noise.
parcel_classes <- function(ma = 0) {
  phi <- seq(0.1, 0.9, length.out = 40)
  wn <- rep(c(0, 0.25, 0.5, 0.125, 0.375), length.out = 40)
  lapply(seq_along(phi), function(k) noise_class(ar = phi[k], ma = if (ma != 0) ma, wn = wn[k]))
}
short_classes <- list(
  noise_class(ar = 0.3, wn = 0.5, label = "AR(1) 0.3 + 50% white"),
  noise_class(ar = 0.6, wn = 0.3, label = "AR(1) 0.6 + 30% white"),
  noise_class(ar = c(0.5, 0.2), wn = 0.2, label = "AR(2) + 20% white"),
  noise_class(ar = c(0.9, -0.5, 0.2), wn = 0.3, label = "AR(3) + 30% white"),
  noise_class(ar = c(0.4, 0.1, 0.1, 0.1, 0.1), wn = 0.2, label = "AR(5) + 20% white")
)

## Designs --------------------------------------------------------------------------
# The canonical double-gamma response at the frames of a 1.35 s TR.
hrf_kernel <- function(tr = 1.35) {
  t <- seq(0, 30, by = tr)
  h <- stats::dgamma(t, 6) - stats::dgamma(t, 16) / 6
  h / sum(h)
}
convolve_runs <- function(x, runs, h) {
  unlist(lapply(split(x, rep(seq_along(runs), runs)), function(z) {
    as.numeric(stats::filter(c(rep(0, length(h) - 1), z), h, sides = 1))[-seq_len(length(h) - 1)]
  }), use.names = FALSE)
}
# One task regressor per column, by kind of design; `r` varies the block
# period from replicate to replicate where the kind allows.
task_regressors <- function(kind, runs, r, n_tasks = 1) {
  t <- unlist(lapply(runs, function(n) seq_len(n) - 1))
  one <- function(i) {
    switch(kind,
      slow = as.numeric((t %% 40) < 20),
      fast = as.numeric((t %% 8) < 4),
      event = {
        onsets <- as.numeric(((t * 7919 + 13 * i) %% 97) < 11)
        convolve_runs(onsets, runs, (0:15)^2 * exp(-(0:15) / 1.3) / max((0:15)^2 * exp(-(0:15) / 1.3)))
      },
      hrf = {
        period <- c(8, 10, 12, 16, 9, 14)[(r + i - 2) %% 6 + 1]
        convolve_runs(as.numeric(((t + 3 * i) %% period) < period / 2), runs, hrf_kernel())
      })
  }
  X <- sapply(seq_len(n_tasks), one)
  colnames(X) <- if (n_tasks == 1) "task" else paste0("task", seq_len(n_tasks))
  X
}

## Settings --------------------------------------------------------------------------
# classes: the noise classes (series split evenly); parcels: "classes" (one
# parcel per class of noise), "random" (parcels that ignore the noise) or
# none; drift: run_design() drift terms in the design; tasks: 1 (t test) or
# 3 (F test of all three).
settings <- list(
  "parcels-4x100-slow" = list(classes = parcel_classes(), runs = rep(100, 4), design = "slow", parcels = "classes"),
  "parcels-1x400-slow" = list(classes = parcel_classes(), runs = 400, design = "slow", parcels = "classes"),
  "parcels-4x100-event" = list(classes = parcel_classes(), runs = rep(100, 4), design = "event", parcels = "classes"),
  "parcels-2x150-fast" = list(classes = parcel_classes(), runs = rep(150, 2), design = "fast", parcels = "classes"),
  "parcels-1x1000-slow" = list(classes = parcel_classes(), runs = 1000, design = "slow", parcels = "classes"),
  "homog-ar1wn" = list(classes = list(noise_class(ar = 0.6, wn = 0.3)), runs = rep(100, 4), design = "slow"),
  "homog-arma" = list(classes = list(noise_class(ar = 0.6, ma = 0.3)), runs = rep(100, 4), design = "slow"),
  "short-2x40" = list(classes = short_classes, runs = c(40, 40), design = "hrf", drift = list(poly_degree = 1)),
  "parcels-4x40" = list(classes = parcel_classes(), runs = rep(40, 4), design = "hrf", parcels = "classes"),
  "parcels-2x60" = list(classes = parcel_classes(), runs = c(60, 60), design = "hrf", parcels = "classes"),
  "parcels-1x80" = list(classes = parcel_classes(), runs = 80, design = "hrf", parcels = "classes"),
  "parcels-8x40" = list(classes = parcel_classes(), runs = rep(40, 8), design = "hrf", parcels = "classes"),
  "long-memory" = list(classes = lapply(c(0.1, 0.2, 0.3, 0.4), function(d) noise_class(d = d, wn = 0.3, label = sprintf("d = %.1f + 30%% white", d))),
                       runs = c(200, 200), design = "hrf"),
  "oscillatory-ar2" = list(classes = list(noise_class(ar = c(1.0, -0.5), label = "AR(2) 1.0, -0.5"),
                                          noise_class(ar = c(0.5, -0.6), wn = 0.2, label = "AR(2) 0.5, -0.6 + 20% white"),
                                          noise_class(ar = c(1.3, -0.7), wn = 0.3, label = "AR(2) 1.3, -0.7 + 30% white"),
                                          noise_class(ar = c(0.2, -0.4), label = "AR(2) 0.2, -0.4")),
                           runs = rep(100, 4), design = "hrf"),
  "arma-negative-ma-event" = list(classes = list(noise_class(ar = 0.8, ma = -0.5, label = "ARMA 0.8, -0.5"),
                                                 noise_class(ar = 0.9, ma = -0.7, label = "ARMA 0.9, -0.7"),
                                                 noise_class(ar = 0.5, ma = -0.3, wn = 0.2, label = "ARMA 0.5, -0.3 + 20% white"),
                                                 noise_class(ar = 0.95, ma = -0.8, label = "ARMA 0.95, -0.8")),
                                  runs = rep(100, 4), design = "event"),
  "t3-spikes" = list(classes = list(noise_class(ar = 0.5, t3 = TRUE, label = "AR(1) 0.5, t(3)"),
                                    noise_class(ar = 0.8, t3 = TRUE, spikes = 0.01, label = "AR(1) 0.8, t(3), 1% spikes"),
                                    noise_class(ar = 0.3, wn = 0.3, t3 = TRUE, spikes = 0.02, label = "AR(1) 0.3 + white, t(3), 2% spikes")),
                     runs = rep(100, 4), design = "hrf"),
  "parcels-mismatched" = list(classes = parcel_classes(), runs = rep(100, 4), design = "hrf", parcels = "random"),
  "drift-terms" = list(classes = parcel_classes(), runs = rep(100, 4), design = "hrf", parcels = "classes",
                       drift = list(poly_degree = 2, dct_cutoff = 128, tr = 1.35)),
  "f-test-3" = list(classes = short_classes, runs = rep(100, 2), design = "hrf", tasks = 3)
)
if (quick) settings <- settings[c("short-2x40", "parcels-4x100-slow", "long-memory", "f-test-3")]
if (!is.na(chosen)) settings <- settings[strsplit(chosen, ",")[[1]]]

n_series <- 2000

## Analyses ---------------------------------------------------------------------------
methods <- list(
  "default, no parcels" = list(),
  "default, parcels" = list(parcels = TRUE),
  "global AR" = list(pool = "global"),
  "column ARMA" = list(pool = "column", method = "arma"),
  "column AR" = list(pool = "column")
)

# p values of the test of the task regressors under one analysis, and the
# Ljung-Box p values after whitening (and of OLS).
analyse <- function(Y, X, runs, parcels, m, L) {
  a <- list(Y = Y, X = X, run_lengths = runs, progress = FALSE)
  if (!is.null(m$pool)) a$pool <- m$pool
  if (isTRUE(m$parcels)) a$parcels <- parcels
  if (!is.null(m$method)) a$method <- m$method
  fit <- suppressWarnings(do.call(prewhiten_lm, a))
  test <- function(f, ols = FALSE) {
    if (nrow(L) == 1L) return(if (ols) f$ols$p_values["task", ] else f$p_values["task", ])
    contrast(f, L)$p_value[1L, ]
  }
  list(p = test(fit), lb = fit$diagnostics$ljung_box$p_after,
       ols = if (nrow(L) == 1L) fit$ols$p_values["task", ] else NA, ols_lb = fit$diagnostics$ljung_box$p_before)
}

# The oracle: GLS with the true covariance of each class, and its standard
# error of the first task coefficient at unit noise variance.
oracle <- function(Y, X, runs, cl, L) {
  starts <- c(0, cumsum(runs))
  Xw <- X
  Yw <- Y
  for (k in seq_along(runs)) {
    rows <- (starts[k] + 1):starts[k + 1]
    C <- t(chol(class_cov(cl, runs[k])))
    Xw[rows, ] <- forwardsolve(C, X[rows, , drop = FALSE])
    if (!is.null(Y)) Yw[rows, ] <- forwardsolve(C, Y[rows, , drop = FALSE])
  }
  V <- chol2inv(qr.R(qr(Xw)))
  j <- which(L[1, ] != 0)[1]
  if (is.null(Y)) return(list(se1 = sqrt(V[j, j])))
  f <- stats::lm.fit(Xw, Yw)
  df <- nrow(X) - ncol(X)
  s2 <- colSums(f$residuals^2) / df
  est <- L %*% f$coefficients
  if (nrow(L) == 1L) {
    tv <- est[1, ] / sqrt(as.numeric(L %*% V %*% t(L)) * s2)
    return(list(p = 2 * stats::pt(-abs(tv), df)))
  }
  G <- solve(L %*% V %*% t(L))
  fv <- colSums(est * (G %*% est)) / (nrow(L) * s2)
  list(p = stats::pf(fv, nrow(L), df, lower.tail = FALSE))
}

one_setting <- function(name, s) {
  classes <- s$classes
  K <- length(classes)
  per <- n_series %/% K
  cls <- rep(seq_len(K), each = per)
  n_total <- per * K
  if (length(classes) > 10) {
    # Parcels: classes of noise by the lag-1 autocorrelation of the parcel.
    strength <- vapply(classes, function(cl) class_cov(cl, 2)[1, 2], numeric(1))
    group <- cut(rank(strength, ties.method = "first"), 4, labels = FALSE)
    class_label <- c("weakest", "weak", "strong", "strongest")[group[cls]]
  } else {
    class_label <- vapply(seq_len(K), function(k) if (is.null(classes[[k]]$label)) sprintf("class %d", k) else classes[[k]]$label,
                          character(1))[cls]
  }
  parcels <- switch(if (is.null(s$parcels)) "none" else s$parcels,
                    classes = sprintf("p%02d", cls), random = sprintf("r%02d", (seq_along(cls) * 7) %% 40),
                    none = NULL)
  use <- methods
  if (is.null(parcels)) use <- use[names(use) != "default, parcels"]
  if (!is.na(only)) use <- use[names(use) %in% strsplit(only, ";")[[1]]]
  n_tasks <- if (is.null(s$tasks)) 1 else s$tasks
  null <- alt <- list()
  timing <- system.time(for (r in seq_len(n_reps)) {
    X <- cbind(do.call(run_design, c(list(run_lengths = s$runs), if (is.null(s$drift)) list() else s$drift)),
               task_regressors(s$design, s$runs, r, n_tasks))
    L <- matrix(0, n_tasks, ncol(X))
    L[cbind(seq_len(n_tasks), ncol(X) - n_tasks + seq_len(n_tasks))] <- 1
    se1 <- vapply(classes, function(cl) oracle(NULL, X, s$runs, cl, L)$se1, numeric(1))
    for (kind in c("null", "alt")) {
      scale <- exp(stats::rnorm(n_total, 0, 0.3))
      Y <- do.call(cbind, lapply(classes, function(cl) class_noise(cl, s$runs, per)))
      if (kind == "alt") Y <- Y + outer(X[, ncol(X) - n_tasks + 1], 1.96 * se1[cls])
      Y <- Y * rep(scale, each = nrow(Y))
      res <- lapply(use, function(m) analyse(Y, X, s$runs, parcels, m, L))
      out <- c(list(OLS = list(p = res[[1]]$ols, lb = res[[1]]$ols_lb)), lapply(res, `[`, c("p", "lb")))
      out$oracle <- list(p = unlist(lapply(seq_len(K), function(k) {
        cols <- which(cls == k)
        oracle(Y[, cols] / rep(scale[cols], each = nrow(Y)), X, s$runs, classes[[k]], L)$p
      })), lb = NA)
      if (kind == "null") null[[r]] <- out else alt[[r]] <- out
    }
  })[["elapsed"]]
  cc <- rep(class_label, n_reps)
  rows <- lapply(names(null[[1]]), function(m) {
    p0 <- unlist(lapply(null, function(x) x[[m]]$p))
    p1 <- unlist(lapply(alt, function(x) x[[m]]$p))
    lb <- unlist(lapply(null, function(x) x[[m]]$lb))
    if (all(is.na(p0))) return(NULL)
    by_class <- tapply(p0 < 0.05, cc, mean, na.rm = TRUE)
    fpr <- mean(p0 < 0.05, na.rm = TRUE)
    data.frame(setting = name, analysis = m,
               `FPR %` = sprintf("%.2f", 100 * fpr),
               `MC SE` = sprintf("%.2f", 100 * sqrt(fpr * (1 - fpr) / sum(!is.na(p0)))),
               `FPR by class min/med/max %` = sprintf("%.1f / %.1f / %.1f", 100 * min(by_class),
                                                      100 * stats::median(by_class), 100 * max(by_class)),
               `power %` = sprintf("%.1f", 100 * mean(p1 < 0.05, na.rm = TRUE)),
               `Ljung-Box fail %` = if (all(is.na(lb))) "" else sprintf("%.1f", 100 * mean(lb < 0.05, na.rm = TRUE)),
               check.names = FALSE)
  })
  tab <- do.call(rbind, rows)
  cat(sprintf("\n== %s: runs %s, %s design%s, %d series per analysis (%d null + %d alternative replicates), %.0f s\n",
              name, paste(s$runs, collapse = "+"), s$design, if (n_tasks > 1) sprintf(", F test of %d regressors", n_tasks) else "",
              n_reps * n_total, n_reps, n_reps, timing))
  cat(sprintf("   class MC SE about %.2f points\n", 100 * sqrt(0.05 * 0.95 / (n_reps * n_total / length(unique(class_label))))))
  print(tab[, -1], row.names = FALSE)
  per_class <- do.call(rbind, lapply(names(null[[1]]), function(m) {
    p0 <- unlist(lapply(null, function(x) x[[m]]$p))
    if (all(is.na(p0))) return(NULL)
    round(100 * tapply(p0 < 0.05, cc, mean, na.rm = TRUE), 1)
  }))
  rownames(per_class) <- Filter(function(m) !all(is.na(unlist(lapply(null, function(x) x[[m]]$p)))), names(null[[1]]))
  cat("   FPR % by class:\n")
  print(per_class)
  tab
}

set.seed(seed)
cat(sprintf("vodnel %s; %s\n", utils::packageVersion("vodnel"), R.version.string))
all_tabs <- lapply(names(settings), function(nm) one_setting(nm, settings[[nm]]))
invisible(all_tabs)
