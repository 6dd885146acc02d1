# How time and memory of the prewhitened regression grow with the size of Y.
#
#   nice Rscript bench/bench-scale.R                 # everything (15 minutes on a quiet machine)
#   nice Rscript bench/bench-scale.R --quick         # 400 x 20,000 only
#   nice Rscript bench/bench-scale.R --lib=/tmp/lib  # vodnel installed in /tmp/lib
#   nice Rscript bench/bench-scale.R --only=parallel,short   # some parts: scale, parallel, short
#
# Every measurement runs in a fresh R process (callr), so that the peak
# resident memory (VmHWM in /proc/self/status, Linux only) belongs to that
# measurement alone. The peak cannot be reset after Y is made, so a baseline
# process that only makes Y (and X) and calls gc() is measured as well; the
# memory a pipeline needs beyond Y is its process's peak minus the baseline's
# peak. Y is filled row by row in place, so making it never needs more than Y
# and a few rows. Times are wall-clock and CPU seconds of the call alone. Both
# are given as multiples: of the size of Y, and of the time of `.lm.fit(X, Y)` in the
# same kind of process (one QR decomposition and least-squares fit of all
# columns, the least any regression of Y costs).
#
# Data: 4 runs, AR(1) noise (phi 0.5) restarting every run, a 10-column
# design (4 run intercepts + 6 block regressors of periods 10 to 40); 200
# parcels for pool = "parcel". Sizes 400 x 20,000, 400 x 100,000 and
# 1,200 x 100,000, each measured once.
#
# Pipelines:
#   default   prewhiten_lm(Y, X, run_lengths)        (local AR, order by BIC)
#   global    ... pool = "global"
#   parcel    ... pool = "parcel", parcels = 200 labels
#   column    ... pool = "column", method = "arma", order = c(1, 1)
#
# Also: the per-column ARMA(1,1) pipeline at 400 x 20,000 under
# future::plan(multisession, workers = 2) against sequential (workers started
# and vodnel loaded on them before the clock starts; best of two each), and
# 800 runs of 20 rows with 100
# series (intercept + 6 block regressors; per-run intercepts would make the
# design 800 columns wide and the benchmark one of QR, not of the runs).
#
# Recorded run (16 December 2026, vodnel 0.2.0): 2 cores (AMD EPYC), 24 GB,
# R 4.2.2 with the reference BLAS (one thread), future 1.80.0, under nice,
# on a quiet machine (CPU time = wall time):
#
#   size           pipeline  seconds  x .lm.fit  beyond Y (MB)  x Y
#   400 x 20000    .lm.fit      0.74      1.00         122     2.00
#                  default      0.86      1.17          61     0.99
#                  global       0.65      0.88          57     0.94
#                  parcel       0.62      0.84          58     0.96
#                  column       3.05      4.13          79     1.29
#   400 x 100000   .lm.fit      2.76      1.00         599     1.96
#                  default      2.98      1.08         291     0.95
#                  global       2.27      0.82         275     0.90
#                  parcel       2.85      1.03         290     0.95
#                  column      14.42      5.22         336     1.10
#   1200 x 100000  .lm.fit      7.80      1.00        1820     1.99
#                  default      5.80      0.74         417     0.46
#                  global       3.86      0.50         460     0.50
#                  parcel       5.17      0.66         433     0.47
#                  column      25.05      3.21         414     0.45
#
# Largest Y in 16 GB by the multiple at 1,200 x 100,000 (Y (1 + multiple)
# plus the 92 MB R itself holds): about 10.9 GB for every pipeline, 1.2
# million series of 1,200 rows. Under a sequential plan the passes read Y in
# place, so the memory beyond Y is the per-series results (a few KB each).
# A 1,200 x 200,000 Y (1.8 GB) goes through the default pipeline in 10 s.
#
# Per-column ARMA(1,1) at 400 x 20,000: sequential 4.29 s, multisession with
# 2 workers 3.34 s: 1.28x (target 1.7x, missed; 1.35x to 1.6x in a warm
# interactive session). With two cores the two workers share them with the
# main process, which serialises every chunk of Y to them (61 MB here) and
# does the serial steps; a chunk's work on a worker takes as long as here.
#
# 800 runs of 20 rows, 100 series: 0.32 s (CPU 0.31 s), 51 MB beyond Y
# (targets 1 s and 100 MB).

suppressPackageStartupMessages(library(callr))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
lib_arg <- grep("^--lib=", args, value = TRUE)
lib <- if (length(lib_arg)) sub("^--lib=", "", lib_arg[1]) else .libPaths()[1]
only_arg <- grep("^--only=", args, value = TRUE)
parts <- if (length(only_arg)) strsplit(sub("^--only=", "", only_arg[1]), ",")[[1]] else
  c("scale", "parallel", "short")
libpath <- c(lib, .libPaths())
options(width = 120)

# One measurement in a fresh R process. `task` is "baseline" (make Y, gc(),
# nothing else), "lm.fit" or a pipeline name; `workers` > 1 sets a
# multisession plan (workers started before the clock).
measure_once <- function(task, n_time, n_series, n_runs = 4L, design = "runs", workers = 1L) {
  callr::r(function(task, n_time, n_series, n_runs, design, workers) {
    peak <- function() {
      s <- grep("^VmHWM", readLines("/proc/self/status"), value = TRUE)
      as.numeric(gsub("[^0-9]", "", s)) * 1024
    }
    suppressPackageStartupMessages(library(vodnel))
    set.seed(1)
    run_lengths <- rep(n_time %/% n_runs, n_runs)
    blocks <- sapply(c(10, 14, 20, 26, 32, 40), function(period) {
      as.numeric((seq_len(n_time) %% period) < period / 2)
    })
    X <- cbind(if (design == "runs") run_design(run_lengths = run_lengths) else 1, blocks)
    colnames(X) <- paste0("x", seq_len(ncol(X)))
    parcels <- rep_len(seq_len(200), n_series)
    # AR(1) noise, phi 0.5, stationary from the first row of every run;
    # written row by row into Y: no temporary the size of Y. The rows drawn
    # are garbage at once; collecting it every few rows keeps the peak while
    # making Y at Y plus a few MB (otherwise it grows by about 40% of Y
    # before R collects, and would hide that much of what a pipeline needs).
    Y <- matrix(0, n_time, n_series)
    first <- cumsum(c(1L, run_lengths))[seq_len(n_runs)]
    for (t in seq_len(n_time)) {
      e <- stats::rnorm(n_series)
      Y[t, ] <- if (t %in% first) e / sqrt(0.75) else 0.5 * Y[t - 1L, ] + e
      if (t %% 8L == 0L) invisible(gc())
    }
    rm(e)
    invisible(gc())
    after_y <- peak()
    if (workers > 1L) future::plan(future::multisession, workers = workers)
    if (task != "baseline" && task != "lm.fit") {
      # vodnel loaded here and on the workers, as in a session that has used
      # it before: a small fit under the plan, outside the clock.
      invisible(prewhiten_lm(Y[, seq_len(min(n_series, 64L))], X, run_lengths = run_lengths,
                             pool = "column", method = "arma", order = c(1, 1), chunk_size = 8L,
                             progress = FALSE))
    }
    fit <- function() switch(task,
      baseline = NULL,
      lm.fit = .lm.fit(X, Y),
      default = prewhiten_lm(Y, X, run_lengths = run_lengths, progress = FALSE),
      global = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "global", progress = FALSE),
      parcel = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "parcel", parcels = parcels,
                            progress = FALSE),
      column = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "column", method = "arma",
                            order = c(1, 1), progress = FALSE)
    )
    st <- system.time(res <- fit())
    out <- list(seconds = st[["elapsed"]], cpu = st[["user.self"]] + st[["sys.self"]], peak = peak(),
                after_y = after_y, y_bytes = 8 * n_time * n_series)
    if (workers > 1L) future::plan(future::sequential)
    out
  }, args = list(task, n_time, n_series, n_runs, design, workers), libpath = libpath)
}

cat(sprintf("%s; BLAS %s\n", R.version.string, basename(sessionInfo()$BLAS)))
cat(sprintf("CPU: %s, %d cores, %.0f GB; vodnel %s from %s\n",
            trimws(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
            parallel::detectCores(),
            as.numeric(gsub("[^0-9]", "", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) / 2^20,
            utils::packageVersion("vodnel", lib.loc = libpath), lib))

sizes <- list(c(400, 20000), c(400, 100000), c(1200, 100000))
if (quick) sizes <- sizes[1]
if ("scale" %in% parts) {
tasks <- c("lm.fit", "default", "global", "parcel", "column")
rows <- list()
for (sz in sizes) {
  base <- measure_once("baseline", sz[1], sz[2])
  got <- lapply(stats::setNames(tasks, tasks), function(task) measure_once(task, sz[1], sz[2]))
  lm_time <- got[["lm.fit"]]$seconds
  for (task in tasks) {
    g <- got[[task]]
    extra <- g$peak - base$peak
    rows[[length(rows) + 1L]] <- data.frame(
      size = sprintf("%d x %d", sz[1], sz[2]), pipeline = task, seconds = round(g$seconds, 2),
      cpu = round(g$cpu, 2),
      x_lm_fit = round(g$seconds / lm_time, 2), cpu_x_lm_fit = round(g$cpu / got[["lm.fit"]]$cpu, 2),
      Y_MB = round(g$y_bytes / 2^20),
      beyond_Y_MB = round(extra / 2^20), x_Y = round(extra / g$y_bytes, 2),
      base_MB = round(base$peak / 2^20)
    )
    cat(sprintf("%-16s %-8s %8.2f s  %6.2f x lm.fit  %7.0f MB beyond Y  (%.2f x Y)\n",
                rows[[length(rows)]]$size, task, g$seconds, g$seconds / lm_time, extra / 2^20,
                extra / g$y_bytes))
  }
}
table <- do.call(rbind, rows)
cat("\nPeak resident memory beyond Y (process peak minus that of a process that only made Y),\n")
cat("wall time and CPU time (less than wall time when other jobs took the cores; R with the\n")
cat("reference BLAS runs on one core), as multiples of Y's size and of .lm.fit(X, Y)'s time:\n")
print(table, row.names = FALSE)

# The largest Y that fits in 16 GB, from the memory multiple measured at the
# largest size: Y (1 + multiple) plus what R itself holds.
largest <- table[table$size == table$size[nrow(table)] & table$pipeline != "lm.fit", ]
r_itself <- (largest$base_MB[1] - largest$Y_MB[1]) * 2^20
fits_16 <- (16 * 2^30 - r_itself) / (1 + pmax(largest$x_Y, 0))
cat("\nLargest Y in 16 GB by the measured multiple at", largest$size[1], ":\n")
print(data.frame(pipeline = largest$pipeline, x_Y = largest$x_Y, Y_GB = round(fits_16 / 2^30, 2),
                 series_of_1200_rows = floor(fits_16 / (8 * 1200))), row.names = FALSE)
}

# Per-column ARMA(1,1) at 400 x 20,000 on two local workers against sequential.
if ("parallel" %in% parts) {
best <- function(workers) {
  min(vapply(1:2, function(i) measure_once("column", 400, 20000, workers = workers)$seconds, numeric(1)))
}
seq_time <- best(1L)
par_time <- best(2L)
cat(sprintf("\nPer-column ARMA(1,1), 400 x 20,000: sequential %.2f s, multisession (2 workers) %.2f s: %.2fx (target >= 1.7x)\n",
            seq_time, par_time, seq_time / par_time))
}

# Many short runs: 800 runs of 20 rows, 100 series.
if ("short" %in% parts) {
short_base <- measure_once("baseline", 16000, 100, n_runs = 800L, design = "intercept")
short <- measure_once("default", 16000, 100, n_runs = 800L, design = "intercept")
cat(sprintf("800 runs of 20 rows, 100 series (default pipeline): %.2f s (CPU %.2f s), %.0f MB beyond Y (targets: under 1 s and 100 MB)\n",
            short$seconds, short$cpu, (short$peak - short_base$peak) / 2^20))
}
