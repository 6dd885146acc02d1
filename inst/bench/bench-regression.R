# End-to-end prewhitened regression on a wide problem, against the OLS fit
# alone and against nlme::gls with an ARMA correlation structure per column.
#
#   Rscript inst/bench/bench-regression.R
#
# 400 time points in 4 runs of 100, 20,000 series in 200 parcels, ARMA(1,1)
# noise restarting every run, a 10-column design (4 run intercepts + 6 task
# regressors). Needs the bench and nlme packages. Timings are medians of a few
# runs; ratios are taken within this one run, so they travel better between
# machines than the absolute times.
suppressPackageStartupMessages({
  library(vodnel)
  library(bench)
})
options(width = 120)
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

ols_alone <- function() {
  # The OLS fit by itself: coefficients, residuals and standard errors from one QR.
  qx <- qr(X)
  B <- qr.coef(qx, Y)
  resid <- qr.resid(qx, Y)
  se <- sqrt(outer(diag(chol2inv(qr.R(qx))), colSums(resid^2) / (n_time - ncol(X))))
  list(B, se)
}

res <- bench::mark(
  ols_alone = ols_alone(),
  global_ar = prewhiten_lm(Y, X, run_lengths = run_lengths, progress = FALSE),
  parcel_ar = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "parcel", parcels = parcels,
                           progress = FALSE),
  iterations = 3, check = FALSE, memory = TRUE, filter_gc = FALSE
)
col_time <- system.time(
  fit_col <- prewhiten_lm(Y, X, run_lengths = run_lengths, method = "arma", order = c(1, 1),
                          pool = "column", progress = FALSE)
)[["elapsed"]]

# nlme::gls per column on a subsample, extrapolated per column.
n_sub <- 5
sub <- seq_len(n_sub)
gls_time <- system.time(for (j in sub) {
  d <- data.frame(y = Y[, j], X, run = run_id, time = seq_len(n_time))
  g <- nlme::gls(stats::reformulate(colnames(X), "y", intercept = FALSE), data = d,
                 correlation = nlme::corARMA(p = 1, q = 1, form = ~ time | run), method = "REML")
})[["elapsed"]]

med <- as.numeric(res$median)
names(med) <- as.character(res$expression)
per_col_vodnel <- col_time / n_series
per_col_gls <- gls_time / n_sub
out <- data.frame(
  analysis = c("OLS fit alone", "global AR (default)", "per-parcel AR (200 parcels)",
               "per-column ARMA(1,1)", "nlme::gls corARMA(1,1), per column (extrapolated)"),
  seconds = round(c(med, col_time, per_col_gls * n_series), 2),
  ms_per_series = round(1000 * c(med, col_time, per_col_gls * n_series) / n_series, 4),
  vs_ols = round(c(med, col_time, NA) / med[["ols_alone"]], 2),
  mem_alloc_MB = round(c(as.numeric(res$mem_alloc) / 2^20, NA, NA))
)
print(out, row.names = FALSE)
cat(sprintf("\nper-column ARMA(1,1): %.0fx faster per column than nlme::gls (%.1f ms vs %.0f ms)\n",
            per_col_gls / per_col_vodnel, 1000 * per_col_vodnel, 1000 * per_col_gls))
cat(sprintf("global AR: %.2fx the cost of the OLS fit alone\n", med[["global_ar"]] / med[["ols_alone"]]))
