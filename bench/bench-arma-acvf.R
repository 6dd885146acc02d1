# ARMA(1,1) fits from autocovariances against Hannan-Rissanen fits of the series, speed and accuracy.
#
# Simulates 20,000 ARMA(1,1) series of length 400, forms their autocovariances at lags 0..10 and
# fits all columns with one call of arma_acvf_fit_cpp() (max_ma_modulus 0.99, 256 frequencies).
# The peer is hr_arma_fit_cpp() with two refinement passes, one call per series as the R layer
# makes it today; it is timed on the first 1,000 series and extrapolated to 20,000. Reports the
# median time of each (bench::mark), per column and for all 20,000 columns, and the accuracy of
# both against the true model.
#
# Run by hand from the package root, against an installed vodnel (never run by the tests):
#   R CMD INSTALL --library=/tmp/lib-vodnel .
#   Rscript -e '.libPaths(c("/tmp/lib-vodnel", .libPaths())); source("bench/bench-arma-acvf.R")'
# Needs the bench package. About a minute.
#
# Figures measured on: R 4.2.2 Patched (2022-11-10 r83330), reference BLAS and LAPACK 3.11.0
# (Debian 12), AMD EPYC, 2 cores shared with other jobs. See the end of this file for that run.

library(vodnel)

n_series <- 20000L
n_hr <- 1000L
n_time <- 400L
max_lag <- 10L
phi_true <- 0.6
theta_true <- 0.3

cat(R.version.string, "\n")
cat("BLAS:  ", extSoftVersion()[["BLAS"]], "\n")
cat("LAPACK:", La_library(), "\n")
cpu <- grep("^model name", readLines("/proc/cpuinfo", warn = FALSE), value = TRUE)
if (length(cpu)) cat("CPU:   ", sub("^model name\\s*:\\s*", "", cpu[1]), "x", length(cpu), "\n")
cat("load:  ", tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown"), "\n\n")

# All series at once: stats::filter works on each column of a matrix. 100 steps of burn-in.
set.seed(20240611)
burn <- 100L
E <- matrix(rnorm((n_time + burn + 1L) * n_series), n_time + burn + 1L, n_series)
U <- E[-1L, , drop = FALSE] + theta_true * E[-nrow(E), , drop = FALSE]
Y <- stats::filter(U, phi_true, method = "recursive")[-seq_len(burn), , drop = FALSE]
rm(E, U)

# Divisor-n autocovariances of the centred series at lags 0..max_lag, one column per series.
acvf_matrix <- function(Y, max_lag) {
  Yc <- sweep(Y, 2, colMeans(Y))
  n <- nrow(Yc)
  t(vapply(0:max_lag, function(k) colSums(Yc[1:(n - k), , drop = FALSE] * Yc[(1 + k):n, , drop = FALSE]) / n,
           numeric(ncol(Yc))))
}
G <- acvf_matrix(Y, max_lag)

fit_acvf <- function(G) vodnel:::arma_acvf_fit_cpp(G, 1L, 1L, 0.99, 256L)
fit_hr <- function(Y) {
  vapply(seq_len(ncol(Y)), function(j) {
    f <- vodnel:::hr_arma_fit_cpp(Y[, j], 1L, 1L, 0L, 2L)
    if (isTRUE(f$ok)) c(f$phi, f$theta) else c(NA_real_, NA_real_)
  }, numeric(2))
}

# Accuracy first, from one sweep of each. The two estimators differ, but must describe the same
# models before any timing counts.
res_acvf <- fit_acvf(G)
est_acvf <- rbind(res_acvf$phi, res_acvf$theta)
est_acvf[, !res_acvf$ok] <- NA_real_
est_hr <- fit_hr(Y[, seq_len(n_hr)])
accuracy <- function(est, truth) {
  err <- est - truth
  c(bias = mean(err, na.rm = TRUE), rmse = sqrt(mean(err^2, na.rm = TRUE)), failed = sum(is.na(est)))
}
acc <- rbind(
  "acvf phi" = accuracy(est_acvf[1, ], phi_true),
  "hr   phi" = accuracy(est_hr[1, ], phi_true),
  "acvf theta" = accuracy(est_acvf[2, ], theta_true),
  "hr   theta" = accuracy(est_hr[2, ], theta_true)
)
print(signif(acc, 4))
cat("MA bound active:", sum(res_acvf$at_bound, na.rm = TRUE), "of", n_series, "columns\n")
agree <- apply(abs(est_acvf[, seq_len(n_hr)] - est_hr), 1, stats::median, na.rm = TRUE)
cat("median |acvf - hr| over the first", n_hr, "series:",
    sprintf("phi %.4f, theta %.4f", agree[1], agree[2]), "\n\n")
stopifnot(all(res_acvf$ok), all(agree < 0.05))

# Speed. The autocovariances are formed in plain R here; in the package they come from the
# autocovariance routines, so their time is shown apart.
t_g <- bench::mark(acvf_matrix(Y, max_lag), iterations = 3, check = FALSE, filter_gc = FALSE)
t_acvf <- bench::mark(acvf = fit_acvf(G), iterations = 5, check = FALSE, filter_gc = FALSE)
t_hr <- bench::mark(hr = fit_hr(Y[, seq_len(n_hr)]), iterations = 5, check = FALSE, filter_gc = FALSE)
per_acvf <- as.numeric(t_acvf$median) / n_series
per_hr <- as.numeric(t_hr$median) / n_hr
cat(sprintf("autocovariances (plain R, all %d columns): %.2f s\n", n_series, as.numeric(t_g$median)))
cat(sprintf("arma_acvf_fit_cpp: %.1f us per column, %.2f s for %d columns (one call), %.1f MB\n",
            per_acvf * 1e6, per_acvf * n_series, n_series, as.numeric(t_acvf$mem_alloc) / 2^20))
cat(sprintf("hr_arma_fit_cpp:   %.1f us per column, %.2f s for %d columns (extrapolated from %d)\n",
            per_hr * 1e6, per_hr * n_series, n_series, n_hr))
cat(sprintf("acvf / hr time per column: %.2f\n", per_acvf / per_hr))
cat("load:  ", tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown"), "\n")

# Run on the machine named in the header, load average about 3 on its 2 cores:
#                   bias    rmse failed
#   acvf phi   -0.010870 0.05452      0
#   hr   phi   -0.011680 0.05671      0
#   acvf theta  0.001852 0.06359      0
#   hr   theta  0.004404 0.06784      0
#   MA bound active: 0 of 20000 columns
#   median |acvf - hr| over the first 1000 series: phi 0.0075, theta 0.0144
#   autocovariances (plain R, all 20000 columns): 9.59 s
#   arma_acvf_fit_cpp: 215.6 us per column, 4.31 s for 20000 columns (one call), 0.6 MB
#   hr_arma_fit_cpp:   104.1 us per column, 2.08 s for 20000 columns (extrapolated from 1000)
#   acvf / hr time per column: 2.07
# An earlier run under the same load gave 200 us and 70 us per column. The fit from
# autocovariances costs about n_freq * (p + q) per objective evaluation and runs four searches
# per column for ARMA(1,1) (zero, AR(1) and MA starts of either sign); its time does not depend
# on the series length, Hannan-Rissanen's grows with it.
