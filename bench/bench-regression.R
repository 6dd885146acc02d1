# End-to-end prewhitened regression on a wide problem: every noise model
# against the OLS fit alone, against a previous version of vodnel (optional)
# and against nlme::gls with an ARMA correlation structure per column.
#
#   Rscript bench/bench-regression.R
#   VODNEL_BASELINE_LIB=/path/to/library Rscript bench/bench-regression.R
#
# 400 time points in 4 runs of 100, 20,000 series in 200 parcels, ARMA(1,1)
# noise restarting every run, a 10-column design (4 run intercepts + 6 task
# regressors). With VODNEL_BASELINE_LIB pointing at a library holding another
# build of vodnel (for example the release before the local noise models),
# its default pipeline is timed on the same data in a child process, so the
# ratios compare the two in one run. Needs bench, callr and nlme. Timings are
# medians of three runs.
#
# Everything runs on one thread (`vodnel.threads`), as the baseline does;
# bench-scale.R compares thread counts.
#
# One run, 2-core AMD EPYC (a shared virtual machine: repeated runs vary by
# up to 30%), R 4.2.2, reference BLAS; baseline = vodnel 0.2.0 before the
# measured sampling covariance and the small-sample correction (local AR
# default):
#
#   analysis                                   seconds  x .lm.fit  x baseline default
#   .lm.fit(X, Y) alone                           0.59      1.00      0.71
#   local AR (default)                            0.42      0.71      0.50
#   local AR, 200 parcels                         0.47      0.80      0.57
#   global AR                                     0.38      0.64      0.45
#   parcel AR (200 parcels)                       0.35      0.60      0.42
#   per-column ARMA(1,1)                          5.62      9.55      6.76
#   local ARMA(1,1), 200 parcels                  3.30      5.60      3.96
#   baseline default (0.2.0, local AR)            0.83      1.41      1.00
#   nlme::gls corARMA(1,1) per column (extrap.)   5424                6519
#
# The default costs less than it did in 0.2.0; with the previous development
# version as the baseline (before the noise estimation lost its temporaries
# the size of the lag sums), in another run, it took 0.76 times the
# baseline's time. The per-column ARMA(1,1) pipeline costs several times
# what it did in 0.2.0, the price of its small-sample correction through a
# long autoregressive form.
suppressPackageStartupMessages({
  library(vodnel)
  library(bench)
})
options(width = 120, vodnel.threads = 1L)
set.seed(1)
run_lengths <- rep(100, 4)
n_time <- sum(run_lengths)
n_series <- 20000
parcels <- rep(seq_len(200), each = n_series / 200)
run_id <- rep(seq_along(run_lengths), run_lengths)

# ARMA(1,1) noise, phi 0.6, theta 0.3, every run started from a 50-sample burn-in.
sim_run <- function(n, phi = 0.6, theta = 0.3, burn = 50) {
  e <- matrix(rnorm((n + burn + 1) * n_series), n + burn + 1)
  u <- e[-1, ] + theta * e[-nrow(e), ]
  for (t in 2:nrow(u)) u[t, ] <- u[t, ] + phi * u[t - 1, ]
  u[-seq_len(burn), ]
}
Y <- do.call(rbind, lapply(run_lengths, sim_run))
blocks <- sapply(c(10, 14, 20, 26, 32, 40), function(period) {
  as.numeric((seq_len(n_time) %% period) < period / 2)
})
X <- cbind(run_design(run_lengths = run_lengths), blocks)
colnames(X)[5:10] <- paste0("task", 1:6)

cat(sprintf("%s; %s\n", R.version.string, sessionInfo()$BLAS))
cat(sprintf("CPU: %s\n", tryCatch(trimws(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
                                    error = function(e) "unknown")))
cat(sprintf("Y: %d x %d, X: %d columns, %d runs\n\n", n_time, n_series, ncol(X), length(run_lengths)))

fit <- function(...) suppressWarnings(prewhiten_lm(Y, X, run_lengths = run_lengths, progress = FALSE, ...))
res <- bench::mark(
  lm_fit = .lm.fit(X, Y),
  local_ar = fit(),
  local_ar_parcels = fit(parcels = parcels),
  global_ar = fit(pool = "global"),
  parcel_ar = fit(pool = "parcel", parcels = parcels),
  column_arma11 = fit(pool = "column", method = "arma", order = c(1, 1)),
  local_arma11 = fit(method = "arma", order = c(1, 1), parcels = parcels),
  iterations = 3, check = FALSE, memory = FALSE, filter_gc = FALSE
)
med <- as.numeric(res$median)
names(med) <- as.character(res$expression)

baseline <- NA_real_
lib <- Sys.getenv("VODNEL_BASELINE_LIB")
if (nzchar(lib) && requireNamespace("callr", quietly = TRUE)) {
  data_file <- tempfile(fileext = ".rds")
  saveRDS(list(Y = Y, X = X, runs = run_lengths), data_file)
  baseline <- callr::r(function(lib, data_file) {
    library(vodnel, lib.loc = lib)
    d <- readRDS(data_file)
    times <- vapply(1:3, function(i) {
      system.time(suppressWarnings(prewhiten_lm(d$Y, d$X, run_lengths = d$runs, progress = FALSE)))[["elapsed"]]
    }, numeric(1))
    stats::median(times)
  }, args = list(lib = lib, data_file = data_file))
  unlink(data_file)
}

# nlme::gls per column on a subsample, extrapolated per column.
n_sub <- 5
gls_time <- NA_real_
if (requireNamespace("nlme", quietly = TRUE)) {
  gls_time <- system.time(for (j in seq_len(n_sub)) {
    d <- data.frame(y = Y[, j], X, run = run_id, time = seq_len(n_time))
    nlme::gls(stats::reformulate(colnames(X), "y", intercept = FALSE), data = d,
              correlation = nlme::corARMA(p = 1, q = 1, form = ~ time | run), method = "REML")
  })[["elapsed"]] / n_sub * n_series
}

labels <- c(lm_fit = ".lm.fit(X, Y) alone", local_ar = "local AR (default)",
            local_ar_parcels = "local AR, 200 parcels", global_ar = "global AR",
            parcel_ar = "parcel AR (200 parcels)", column_arma11 = "per-column ARMA(1,1)",
            local_arma11 = "local ARMA(1,1), 200 parcels")
out <- data.frame(
  analysis = c(labels[names(med)], "baseline default, baseline library",
               "nlme::gls corARMA(1,1) per column (extrapolated)"),
  seconds = round(c(med, baseline, gls_time), 2),
  ms_per_series = round(1000 * c(med, baseline, gls_time) / n_series, 4),
  vs_lm_fit = round(c(med, baseline, gls_time) / med[["lm_fit"]], 2),
  vs_baseline_default = round(c(med, baseline, gls_time) / baseline, 2)
)
print(out, row.names = FALSE)
cat(sprintf("\nlocal AR (default): %.2fx .lm.fit; %.2fx the baseline's default\n",
            med[["local_ar"]] / med[["lm_fit"]], med[["local_ar"]] / baseline))
cat(sprintf("per-column ARMA(1,1): %.2fx the baseline's default; %.0fx faster per column than nlme::gls\n",
            med[["column_arma11"]] / baseline, gls_time / med[["column_arma11"]]))
