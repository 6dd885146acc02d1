# Benchmarks: run-averaged and segmented autocovariances, parcel means.
#   R CMD INSTALL .   (or into a private library, then set .libPaths())
#   Rscript bench/bench-acvf.R
# Run by hand, never by the tests. Every comparison first checks that both sides give the same
# result; the read pass is the exception, it only sets the floor (one sweep over the matrix in
# memory order).
#
# Machine of the figures below:
#   R 4.2.2 Patched (2022-11-10 r83330), x86_64-pc-linux-gnu, g++ 12 -O2
#   BLAS/LAPACK: reference, /usr/lib/x86_64-linux-gnu/blas/libblas.so.3.11.0 (not used here)
#   CPU: Intel Xeon @ 2.00GHz (Skylake-SP, KVM guest), 2 cores shared with other jobs
# Medians from three runs of this script on the machine above, load 1.7-2.9 on its 2 cores (other
# jobs running, so absolute times wander by up to 2x; the ratios are taken within one run):
#   run_avg_acvf_cpp   400 x 50,000, max_lag 10      90-148 ms   3.0-5.1x the read pass (23-50 ms)
#                                                                165-249x faster than acf per column
#   segmented_acvf_cpp 200,000 in 8 runs, max_lag 20 0.76-1.0 ms 31-65x faster than acf per run
#   parcel_means_cpp   400 x 50,000, 200 parcels     28-55 ms    1.2-1.7x the read pass, na_rm FALSE
#                                                    42-65 ms    1.7-2.4x the read pass, na_rm TRUE
#                                                                12-53x faster than the rowsum route
# On a CPU without AVX the lag sums fall back to 2-lane SSE2 sweeps (same bits): measured here with
# that path forced, segmented was 18.7x faster than acf per run and run_avg 4.5x the read pass.

suppressPackageStartupMessages({
  library(vodnel)
  library(bench)
})

cat(R.version.string, "\n")
cat("BLAS:", sessionInfo()$BLAS, "\n")
if (file.exists("/proc/cpuinfo")) {
  cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)
  cat("CPU:", sub("^model name\\s*:\\s*", "", cpu[1]), "x", length(cpu), "\n")
}
cat("load:", tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown"), "\n\n")

# The memory floor: one read of every element. Four accumulators, so that it is bound by memory and
# not by the latency of a single chain of additions.
Rcpp::cppFunction("
double read_pass(const Rcpp::NumericMatrix& x) {
  const double* p = x.begin();
  const std::size_t n = static_cast<std::size_t>(x.nrow()) * x.ncol();
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) { s0 += p[i]; s1 += p[i + 1]; s2 += p[i + 2]; s3 += p[i + 3]; }
  for (; i < n; ++i) s0 += p[i];
  return (s0 + s1) + (s2 + s3);
}")

med <- function(bm, expr) as.numeric(bm$median[as.character(bm$expression) == expr])
agree <- function(a, b) isTRUE(all.equal(a, b, tolerance = 1e-10))
fmt_ms <- function(s) sprintf("%8.2f ms", 1e3 * s)
report <- list()

set.seed(1)
n_time <- 400L
n_series <- 50000L
x <- matrix(rnorm(n_time * n_series), n_time, n_series)

# ---- run-averaged autocovariance -----------------------------------------------------------------
max_lag <- 10L
# What an R user would write: stats::acf per column, divisor turned from n into n - k, averaged.
acf_route <- function(x, max_lag) {
  acc <- 0
  for (j in seq_len(ncol(x))) {
    acc <- acc + drop(stats::acf(x[, j], lag.max = max_lag, type = "covariance", plot = FALSE)$acf)
  }
  acc / ncol(x) * nrow(x) / (nrow(x) - 0:max_lag)
}
# The acf loop over 50,000 columns takes minutes: time it on a subsample and scale per column.
n_sub <- 2000L
sub <- x[, seq_len(n_sub)]
stopifnot(agree(vodnel:::run_avg_acvf_cpp(sub, max_lag), acf_route(sub, max_lag)))

bm <- bench::mark(
  read_pass = read_pass(x),
  vodnel = vodnel:::run_avg_acvf_cpp(x, max_lag),
  check = FALSE, min_iterations = 20, filter_gc = FALSE
)
bm_acf <- bench::mark(acf_sub = acf_route(sub, max_lag), min_iterations = 3, filter_gc = FALSE)
acf_full <- med(bm_acf, "acf_sub") * n_series / n_sub
report$run_avg <- c(
  vodnel = med(bm, "vodnel"), read_pass = med(bm, "read_pass"), r_route = acf_full,
  ratio_read = med(bm, "vodnel") / med(bm, "read_pass"), speedup_r = acf_full / med(bm, "vodnel")
)
cat("run_avg_acvf_cpp, ", n_time, " x ", n_series, ", max_lag ", max_lag, "\n", sep = "")
cat("  vodnel     ", fmt_ms(med(bm, "vodnel")), "\n")
cat("  read pass  ", fmt_ms(med(bm, "read_pass")), "\n")
cat("  stats::acf ", fmt_ms(acf_full), " (", n_sub, " columns timed, scaled per column to ",
    n_series, ")\n", sep = "")
cat(sprintf("  -> %.1fx the read pass (target <= 10), %.0fx faster than acf (target >= 100)\n\n",
            report$run_avg[["ratio_read"]], report$run_avg[["speedup_r"]]))

# ---- segmented autocovariance --------------------------------------------------------------------
n_y <- 200000L
n_runs <- 8L
seg_lag <- 20L
y <- rnorm(n_y)
run_lengths <- rep(n_y / n_runs, n_runs)
run_starts <- as.integer(cumsum(c(0, run_lengths))[seq_len(n_runs)])
run_id <- rep(seq_len(n_runs), run_lengths)
# The R route: stats::acf per run; its lag sums are length * acf, pooled over runs, divided by n.
acf_by_run <- function(y, run_id, max_lag) {
  acc <- 0
  for (run in split(y, run_id)) {
    acc <- acc + length(run) *
      drop(stats::acf(run, lag.max = max_lag, type = "covariance", plot = FALSE)$acf)
  }
  acc / length(y)
}
bm <- bench::mark(
  stats_acf = acf_by_run(y, run_id, seg_lag),
  vodnel = vodnel:::segmented_acvf_cpp(y, run_starts, seg_lag, FALSE, TRUE),
  check = agree, min_iterations = 50, filter_gc = FALSE
)
report$segmented <- c(vodnel = med(bm, "vodnel"), r_route = med(bm, "stats_acf"),
                      speedup_r = med(bm, "stats_acf") / med(bm, "vodnel"))
cat("segmented_acvf_cpp, ", n_y, " points in ", n_runs, " runs, max_lag ", seg_lag, "\n", sep = "")
cat("  vodnel     ", fmt_ms(med(bm, "vodnel")), "\n")
cat("  stats::acf ", fmt_ms(med(bm, "stats_acf")), "\n")
cat(sprintf("  -> %.1fx faster than acf per run (target >= 20)\n\n",
            report$segmented[["speedup_r"]]))

# ---- parcel means --------------------------------------------------------------------------------
K <- 200L
parcels <- sample(rep_len(seq_len(K), n_series))
counts <- tabulate(parcels, K)
rowsum_route <- function(resid, parcels, na_rm) {
  if (!na_rm) return(t(rowsum(t(resid), parcels, reorder = TRUE)) / rep(counts, each = nrow(resid)))
  tr <- t(resid)
  n_ok <- t(rowsum((!is.na(tr)) + 0, parcels, reorder = TRUE))
  sums <- t(rowsum(tr, parcels, reorder = TRUE, na.rm = TRUE))
  ifelse(n_ok > 0, sums / n_ok, 0)
}
x_na <- x
x_na[sample(length(x_na), length(x_na) %/% 100)] <- NA
for (na_rm in c(FALSE, TRUE)) {
  resid <- if (na_rm) x_na else x
  stopifnot(agree(unname(rowsum_route(resid, parcels, na_rm)),
                  vodnel:::parcel_means_cpp(resid, parcels, K, na_rm)))
  bm <- bench::mark(
    read_pass = read_pass(resid),
    vodnel = vodnel:::parcel_means_cpp(resid, parcels, K, na_rm),
    rowsum = rowsum_route(resid, parcels, na_rm),
    check = FALSE, min_iterations = 10, filter_gc = FALSE
  )
  key <- paste0("parcel_means_na_rm_", na_rm)
  report[[key]] <- c(
    vodnel = med(bm, "vodnel"), read_pass = med(bm, "read_pass"), r_route = med(bm, "rowsum"),
    ratio_read = med(bm, "vodnel") / med(bm, "read_pass"),
    speedup_r = med(bm, "rowsum") / med(bm, "vodnel")
  )
  cat("parcel_means_cpp, ", n_time, " x ", n_series, ", ", K, " parcels, na_rm ", na_rm,
      "\n", sep = "")
  cat("  vodnel     ", fmt_ms(med(bm, "vodnel")), "\n")
  cat("  read pass  ", fmt_ms(med(bm, "read_pass")), "\n")
  cat("  rowsum     ", fmt_ms(med(bm, "rowsum")), "\n")
  cat(sprintf("  -> %.2fx the read pass (target <= %d), %.1fx faster than rowsum\n\n",
              report[[key]][["ratio_read"]], if (na_rm) 4L else 2L, report[[key]][["speedup_r"]]))
}

cat("load:", tryCatch(readLines("/proc/loadavg"), error = function(e) "unknown"), "\n")
invisible(report)
