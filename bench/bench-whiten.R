# Benchmark of the whitening filter. Run by hand, never by the tests:
#   R CMD INSTALL --library=/tmp/vodnel-lib .
#   R_LIBS=/tmp/vodnel-lib Rscript bench/bench-whiten.R
#
# Whitens a 400 x 50,000 Y plus a 400 x 10 X in place with AR(1), AR(4) and
# ARMA(1,1), as one run and as four runs of 100 rows, and compares it with
#   mem_pass  the memory limit: one in-place read-and-write pass over the same
#             Y and X in C++ (compiled below); timed in the same rounds, and
#             x_mem_pass is the median of the per-round ratios;
#   loop      what an R user would otherwise write: stats::filter on each
#             column of each run (AR part as a convolution over the run padded
#             with p zeros, MA part as a recursive filter);
#   runs      the same with whole runs handed to stats::filter, which then
#             loops over the columns itself (the quickest stats::filter route).
# loop and runs are timed on the first 2,000 columns and scaled to all 50,000
# per column (x 25): the full loops take minutes per model. Both are checked
# against vodnel (all.equal, tolerance 1e-12) before anything is timed.
# The in-place entry point re-whitens the same matrices on every iteration; the
# values drift a little, which does not change the cost. mem_alloc doubles as
# a copy detector: a copy of Y would show as 153 MB.
#
# Last run: R 4.2.2, reference BLAS 3.11.0, Intel Xeon @ 2.00GHz (Skylake-SP,
# KVM guest, 2 cores shared with other jobs, load average about 2.5 during the
# run, so absolute times are inflated; the ratios are taken within rounds):
#   model     runs vodnel_ms mem_pass_ms x_mem_pass loop_ms x_loop runs_ms x_runs alloc
#   AR(1)        1      27.4        33.2       0.83    7633    278    7305    266 8.68KB
#   AR(1)        4      28.0        32.5       0.81   36713   1313   20844    746 2.49KB
#   AR(4)        1      77.4        53.7       1.37   13711    177    7762    100 2.49KB
#   AR(4)        4      56.1        34.0       1.29   30624    546   24109    430 2.49KB
#   ARMA(1,1)    1      57.6        60.0       1.04   19312    336   13882    241 2.49KB
#   ARMA(1,1)    4      43.5        33.7       1.26   34672    797   28430    654 2.49KB
# Targets: x_mem_pass <= 1.5 (AR(1)), 2.5 (ARMA(1,1)), 4 (AR(4)); x_loop >= 100.
# A quieter interleaved check (thread CPU time, 21 rounds) of the same build gave
# about 0.7 (AR(1)), 0.9 (ARMA(1,1)) and 1.1-1.2 (AR(4)) times the memory pass.
# alloc is the result list (the very first call allocates a little more, once);
# no copy of Y or X is made.

library(vodnel)
stopifnot(requireNamespace("bench", quietly = TRUE))

cpu <- tryCatch({
  info <- readLines("/proc/cpuinfo")
  sub("^model name\\s*:\\s*", "", grep("^model name", info, value = TRUE)[1])
}, error = function(e) NA_character_, warning = function(e) NA_character_)
cat("R:   ", R.version.string, "\n")
cat("BLAS:", extSoftVersion()[["BLAS"]], "\n")
cat("CPU: ", cpu, "\n")
cat("Load:", tryCatch(readLines("/proc/loadavg"), error = function(e) "?",
                      warning = function(e) "?"), "\n\n")

# (a) The memory limit: read and write every element once, in place. Unrolled
# by four: the plain one-element loop is itself slower than memory here.
Rcpp::cppFunction('
void memory_pass(Rcpp::NumericMatrix Y, Rcpp::NumericMatrix X) {
  for (Rcpp::NumericMatrix M : {Y, X}) {
    double* v = M.begin();
    const R_xlen_t n = M.size();
    R_xlen_t i = 0;
    for (; i + 4 <= n; i += 4) {
      v[i] = -v[i];
      v[i + 1] = -v[i + 1];
      v[i + 2] = -v[i + 2];
      v[i + 3] = -v[i + 3];
    }
    for (; i < n; ++i) v[i] = -v[i];
  }
}')

# (b) What an R user would otherwise write: stats::filter on each column of
# each run. The AR part is a convolution over the run padded with p zeros (the
# filter starts from a zero history), the MA part a recursive filter.
filter_run <- function(x, phi, theta) {
  p <- length(phi)
  u <- if (p) stats::filter(c(numeric(p), x), c(1, -phi), sides = 1)[-seq_len(p)] else x
  if (length(theta)) u <- stats::filter(u, -theta, method = "recursive")
  u
}
filter_loop <- function(Y, phi, theta, run_starts) {
  ends <- c(run_starts[-1], nrow(Y))
  for (j in seq_len(ncol(Y))) {
    for (k in seq_along(run_starts)) {
      rows <- (run_starts[k] + 1):ends[k]
      Y[rows, j] <- filter_run(Y[rows, j], phi, theta)
    }
  }
  Y
}
# The same with whole runs handed to stats::filter, which then loops over the
# columns itself: the quickest way to use stats::filter here.
filter_runs <- function(Y, phi, theta, run_starts) {
  p <- length(phi)
  ends <- c(run_starts[-1], nrow(Y))
  for (k in seq_along(run_starts)) {
    rows <- (run_starts[k] + 1):ends[k]
    U <- Y[rows, , drop = FALSE]
    if (p) {
      U <- stats::filter(rbind(matrix(0, p, ncol(U)), U), c(1, -phi), sides = 1)
      U <- U[-seq_len(p), , drop = FALSE]
    }
    if (length(theta)) U <- stats::filter(U, -theta, method = "recursive")
    Y[rows, ] <- U
  }
  Y
}

whiten <- function(Y, X, phi, theta, run_starts) {
  vodnel:::arma_whiten_inplace(Y, X, phi, theta, run_starts, FALSE, FALSE)
}

set.seed(2024)
n_time <- 400
n_series <- 50000
n_sub <- 2000
Y0 <- matrix(rnorm(n_time * n_series), n_time, n_series)
X0 <- matrix(rnorm(n_time * 10), n_time, 10)
Y <- Y0 * 1  # private copies: the in-place calls write into these
X <- X0 * 1

models <- list("AR(1)" = list(0.3, numeric()),
               "AR(4)" = list(c(0.3, -0.1, 0.05, 0.02), numeric()),
               "ARMA(1,1)" = list(0.3, 0.2))
layouts <- list("1" = 0L, "4" = c(0L, 100L, 200L, 300L))

rows <- list()
for (nm in names(models)) for (lay in names(layouts)) {
  phi <- models[[nm]][[1]]
  theta <- models[[nm]][[2]]
  starts <- layouts[[lay]]

  # Both sides must agree before anything is timed.
  Ysub <- Y0[, seq_len(n_sub)]
  ours <- whiten(Ysub * 1, X0 * 1, phi, theta, starts)$Y
  stopifnot(isTRUE(all.equal(ours, filter_loop(Ysub, phi, theta, starts), tolerance = 1e-12)),
            isTRUE(all.equal(ours, filter_runs(Ysub, phi, theta, starts), tolerance = 1e-12)))

  Y[] <- Y0  # in place; the whitening drifts the values from one model to the next
  X[] <- X0
  # Five short rounds, each timing both sides back to back; the ratio is taken
  # within a round, so a neighbour's job that slows one round cancels out.
  rounds <- lapply(1:5, function(i) {
    res <- bench::mark(
      mem_pass = memory_pass(Y, X),
      vodnel = whiten(Y, X, phi, theta, starts),
      check = FALSE, min_iterations = 10, filter_gc = FALSE, time_unit = "ms"
    )
    c(setNames(as.numeric(res$median), as.character(res$expression)),
      alloc = as.numeric(res$mem_alloc[as.character(res$expression) == "vodnel"]))
  })
  rounds <- do.call(rbind, rounds)
  slow <- bench::mark(
    loop = filter_loop(Ysub, phi, theta, starts),
    runs = filter_runs(Ysub, phi, theta, starts),
    min_iterations = 3, max_iterations = 3, filter_gc = FALSE, time_unit = "ms"
  )
  med <- apply(rounds, 2, median)
  slow_med <- setNames(as.numeric(slow$median), as.character(slow$expression)) * n_series / n_sub
  rows[[length(rows) + 1]] <- data.frame(
    model = nm, runs = as.integer(lay),
    vodnel_ms = round(med[["vodnel"]], 1), mem_pass_ms = round(med[["mem_pass"]], 1),
    x_mem_pass = round(median(rounds[, "vodnel"] / rounds[, "mem_pass"]), 2),
    loop_ms = round(slow_med[["loop"]]), x_loop = round(slow_med[["loop"]] / med[["vodnel"]]),
    runs_ms = round(slow_med[["runs"]]), x_runs = round(slow_med[["runs"]] / med[["vodnel"]]),
    alloc = format(bench::as_bench_bytes(max(rounds[, "alloc"])))
  )
}
out <- do.call(rbind, rows)
print(out, row.names = FALSE)

target <- c("AR(1)" = 1.5, "AR(4)" = 4, "ARMA(1,1)" = 2.5)
cat("\nWithin the memory-pass targets:", all(out$x_mem_pass <= target[out$model]),
    "\nAt least 100x faster than the column-by-column filter loop:", all(out$x_loop >= 100),
    "\nNo copy of Y (under 1 MB allocated per call):",
    all(bench::as_bench_bytes(out$alloc) < 1e6), "\n")
