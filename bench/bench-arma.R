# Hannan-Rissanen ARMA(1,1) fits against stats::arima, speed and accuracy.
#
# Fits ARMA(1,1) with two refinement passes (iter = 2) to 2,000 simulated series of length 400 and,
# in the same run, stats::arima(order = c(1, 0, 1)) with its default CSS-ML method to the same
# series. Reports the median time of each over whole sweeps (bench::mark), their ratio, and the
# accuracy of both: bias and RMSE of phi and theta against the true values.
#
# Run by hand from the package root, against an installed vodnel (never run by the tests):
#   R CMD INSTALL --library=/tmp/lib-vodnel .
#   Rscript -e '.libPaths(c("/tmp/lib-vodnel", .libPaths())); source("bench/bench-arma.R")'
# Needs the bench package. About seven minutes, nearly all of it in stats::arima.
#
# Figures measured on: R 4.2.2 Patched (2022-11-10 r83330), reference BLAS and LAPACK 3.11.0
# (Debian 12), Intel Xeon Processor @ 2.00GHz, 2 cores shared with other jobs. See the end of this
# file for the numbers of that run.

library(vodnel)

n_series <- 2000L
n_time <- 400L
phi_true <- 0.6
theta_true <- 0.3

cat(R.version.string, "\n")
cat("BLAS:  ", extSoftVersion()[["BLAS"]], "\n")
cat("LAPACK:", La_library(), "\n")
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
if (length(cpu)) cat("CPU:   ", sub("^model name\\s*:\\s*", "", cpu[1]), "x", length(cpu), "\n")
cat("load:  ", tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown"), "\n\n")

set.seed(20240611)
Y <- vapply(seq_len(n_series), function(i) {
  as.numeric(stats::arima.sim(list(ar = phi_true, ma = theta_true), n = n_time))
}, numeric(n_time))

fit_hr <- function(Y) {
  vapply(seq_len(ncol(Y)), function(j) {
    f <- vodnel:::hr_arma_fit_cpp(Y[, j], 1L, 1L, 0L, 2L)
    if (isTRUE(f$ok)) c(f$phi, f$theta) else c(NA_real_, NA_real_)
  }, numeric(2))
}
fit_arima <- function(Y) {
  vapply(seq_len(ncol(Y)), function(j) {
    f <- tryCatch(stats::arima(Y[, j], order = c(1, 0, 1)), error = function(e) NULL)
    if (is.null(f)) c(NA_real_, NA_real_) else unname(f$coef[c("ar1", "ma1")])
  }, numeric(2))
}

# Accuracy first, from one sweep of each.
est_hr <- fit_hr(Y)
est_arima <- fit_arima(Y)
accuracy <- function(est, truth) {
  err <- est - truth
  c(bias = mean(err, na.rm = TRUE), rmse = sqrt(mean(err^2, na.rm = TRUE)),
    failed = sum(is.na(est)))
}
acc <- rbind(
  "vodnel phi" = accuracy(est_hr[1, ], phi_true),
  "arima  phi" = accuracy(est_arima[1, ], phi_true),
  "vodnel theta" = accuracy(est_hr[2, ], theta_true),
  "arima  theta" = accuracy(est_arima[2, ], theta_true)
)
print(signif(acc, 4))
rmse_ratio <- c(phi = acc["vodnel phi", "rmse"] / acc["arima  phi", "rmse"],
                theta = acc["vodnel theta", "rmse"] / acc["arima  theta", "rmse"])
cat("\nRMSE ratio vodnel / arima:", sprintf("%s %.3f", names(rmse_ratio), rmse_ratio), "\n")

# The two estimators are different but must describe the same models before any timing counts.
agree <- apply(abs(est_hr - est_arima), 1, stats::median, na.rm = TRUE)
cat("median |vodnel - arima|:", sprintf("phi %.4f, theta %.4f", agree[1], agree[2]), "\n\n")
stopifnot(all(agree < 0.05), all(rmse_ratio < 1.5))

# Speed: whole sweeps over the 2,000 series. A vodnel sweep takes well under a second and an arima
# sweep most of a minute, so on a shared machine the two are timed in alternating rounds (median
# of 5 vodnel sweeps, then one arima sweep) and the ratio is taken of the medians over rounds.
n_rounds <- 5L
rounds <- lapply(seq_len(n_rounds), function(r) {
  v <- bench::mark(vodnel = fit_hr(Y), iterations = 5, check = FALSE, filter_gc = FALSE)
  # Memory profiling of an arima sweep (millions of allocations) costs minutes: once is enough.
  a <- bench::mark(arima = fit_arima(Y), iterations = 1, check = FALSE, filter_gc = FALSE,
                   memory = r == 1L)
  c(vodnel = as.numeric(v$median), arima = as.numeric(a$median),
    vodnel_mem = as.numeric(v$mem_alloc), arima_mem = as.numeric(a$mem_alloc))
})
rounds <- do.call(rbind, rounds)
print(data.frame(round = seq_len(n_rounds), vodnel_s = signif(rounds[, "vodnel"], 3),
                 arima_s = signif(rounds[, "arima"], 3),
                 ratio = round(rounds[, "arima"] / rounds[, "vodnel"])))
med <- apply(rounds, 2, stats::median)
cat(sprintf("\nmemory per sweep: vodnel %.1f MB, arima %.1f MB\n",
            med[["vodnel_mem"]] / 2^20, rounds[1, "arima_mem"] / 2^20))
cat(sprintf("per series: vodnel %.1f us, arima %.2f ms; arima / vodnel = %.0fx (median over rounds)\n",
            med[["vodnel"]] / n_series * 1e6, med[["arima"]] / n_series * 1e3,
            med[["arima"]] / med[["vodnel"]]))
cat("load:  ", tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown"), "\n")

# Run of 2026-12-16 on the machine named in the header (load average about 1; two earlier runs under
# heavier load gave 130x and 137x):
#                   bias    rmse failed
#   vodnel phi   -0.012640 0.05715      0
#   arima  phi   -0.012150 0.05586      0
#   vodnel theta  0.005093 0.06749      0
#   arima  theta  0.005716 0.06528      0
#   RMSE ratio vodnel / arima: phi 1.023 theta 1.034
#   median |vodnel - arima|: phi 0.0072, theta 0.0130
#     round vodnel_s arima_s ratio
#   1     1    0.232    24.1   104
#   2     2    0.169    24.6   145
#   3     3    0.169    27.8   165
#   4     4    0.204    26.7   131
#   5     5    0.225    29.1   129
#   memory per sweep: vodnel 14.2 MB, arima 2806.1 MB
#   per series: vodnel 102.2 us, arima 13.35 ms; arima / vodnel = 131x (median over rounds)
# The RMSE ratio depends on the model: with phi = 0.3, theta = 0.6 (1,000 series) it was 1.10 for
# phi and 1.23 for theta, with phi = 0.9, theta = 0.5 it was 1.03 and 1.19; two refinement passes
# of Hannan-Rissanen are not maximum likelihood when the MA part is strong.
