# How time and memory of the prewhitened regression grow with the size of Y,
# with the number of threads, and with the number of runs.
#
#   nice Rscript bench/bench-scale.R                 # scale, threads and runs (about 30 minutes)
#   nice Rscript bench/bench-scale.R --quick         # 400 x 20,000 and the small many-run designs
#   nice Rscript bench/bench-scale.R --lib=/tmp/lib  # vodnel installed in /tmp/lib
#   nice Rscript bench/bench-scale.R --only=threads,runs   # some parts: scale, threads, runs, parallel
#   nice Rscript bench/bench-scale.R --only=threads --pipelines=default   # some pipelines of the threads part
#   nice Rscript bench/bench-scale.R --only=threads --pipelines='default (mixed noise),column'
#   nice Rscript bench/bench-scale.R --huge-pages    # glibc backs R's memory with huge pages
#
# Every measurement runs in a fresh R process (callr), so that the peak
# resident memory (VmHWM in /proc/self/status, Linux only) belongs to that
# measurement alone. The peak cannot be reset after Y is made, so a baseline
# process that only makes Y (and X) and calls gc() is measured as well; the
# memory a pipeline needs beyond Y is its process's peak minus the baseline's
# peak. Y is filled row by row in place, so making it never needs more than Y
# and a few rows. Times are wall-clock and CPU seconds of the call alone.
#
# scale    Each pipeline on one thread, as multiples of the size of Y and of
#          the time of `.lm.fit(X, Y)` in the same kind of process (one QR
#          decomposition and least-squares fit of all columns, the least any
#          regression of Y costs; R's reference BLAS is single-threaded).
#          Data: 4 runs, AR(1) noise (phi 0.5) restarting every run, a
#          10-column design (4 run intercepts + 6 block regressors of periods
#          10 to 40); 200 parcels for pool = "parcel". Sizes 400 x 20,000,
#          400 x 100,000 and 1,200 x 100,000.
# threads  The default, global and per-column ARMA(1,1) pipelines at
#          400 x 100,000 on one thread and on every core (`threads`), best of
#          two each, and whether the results are identical to the last bit;
#          the default also on noise that differs between series (phi 0.1
#          to 0.9), where each series gets a model of its own and the
#          prewhitened refit with its small-sample correction does most of
#          the work. Each measurement is the first fit of a fresh process;
#          for the default a second fit in the same process is timed too
#          (`*_again`): the first pays for mapping every page of memory it
#          touches (on this virtual machine several microseconds a page, on
#          R's thread alone), the second finds that memory in R's hands, as
#          every subject after the first of a study does.
# runs     Many short runs: 800 and 4,000 runs of 20 rows, 100 and 10,000
#          series, one intercept per run (run_design()) plus the 6 block
#          regressors, default pipeline on every core.
# parallel The per-column ARMA(1,1) pipeline at 400 x 20,000 under
#          future::plan(multisession, workers = 2) against sequential, one
#          thread each (not run by default).
#
# Pipelines:
#   default   prewhiten_lm(Y, X, run_lengths)        (local AR, order by BIC)
#   global    ... pool = "global"
#   parcel    ... pool = "parcel", parcels = 200 labels
#   column    ... pool = "column", method = "arma", order = c(1, 1)
#
# Recorded run: see the end of this header. Conditions matter: on a machine
# whose cores are taken by other work, threads cannot run at once and the
# thread ratios say nothing; the script prints the load average before each
# part, and the CPU seconds beside the wall seconds (CPU about threads x wall
# when the threads really ran together).
#
# Recorded runs (quiet 2-core AMD EPYC, R 4.2.2, reference BLAS):
#
#   Scale part (one thread, fresh process each; x_lm_fit: time over
#   .lm.fit's; x_Y: peak memory beyond Y over Y's size):
#             size pipeline seconds x_lm_fit  x_Y
#      400 x 20000   lm.fit    0.64     1.00 1.94
#      400 x 20000  default    0.65     1.01 1.02
#      400 x 20000   global    0.53     0.82 1.07
#      400 x 20000   parcel    0.66     1.02 1.17
#      400 x 20000   column   11.44    17.80 2.82
#     400 x 100000   lm.fit    2.62     1.00 1.96
#     400 x 100000  default    3.06     1.17 0.87
#     400 x 100000   global    2.43     0.93 0.96
#     400 x 100000   parcel    3.06     1.17 0.96
#     400 x 100000   column   50.23    19.15 1.66
#    1200 x 100000   lm.fit    9.07     1.00 1.99
#    1200 x 100000  default    4.24     0.47 0.46
#    1200 x 100000   global    5.53     0.61 0.47
#    1200 x 100000   parcel    7.90     0.87 0.49
#    1200 x 100000   column  154.97    17.08 0.76
#
#   400 x 100,000, best of two, wall seconds (the threads part of a later
#   run, after the noise estimation and the diagnostics lost their copies of
#   per-series results; *_again: a second fit in the same process)
#               pipeline one_thread all_threads speedup identical one_again all_again speedup_again
#                default       1.84        1.35    1.36      TRUE      1.82      1.30          1.40
#   default, mixed noise      11.33        7.21    1.57      TRUE     11.15      7.00          1.59
#                 global       2.36        1.34    1.76      TRUE        NA        NA            NA
#                 column      25.80       14.01    1.84      TRUE        NA        NA            NA
#   (The machine varies more between runs than these builds differ: the
#   same day, a build without the last two of those changes gave default
#   2.73 / 1.82 s, 1.50x, mixed 1.77x, global 1.33x, column 1.79x, and in
#   another run 1.40x, 1.73x, 1.43x, 1.35x. The build before all of them,
#   that day: default 2.45 / 1.85 s, 1.33x; on an earlier day
#   3.12 / 2.04 s, 1.53x.)
#
#   The threads part on a later build (chunk results bound on the threads,
#   outputs first touched there, one covariance table, native simulated
#   series), with another job sharing the machine for part of the run:
#               pipeline one_thread all_threads speedup identical one_again all_again speedup_again
#                default       1.99        1.68    1.19      TRUE      1.84      1.50          1.23
#   default, mixed noise      11.62        7.49    1.55      TRUE     11.49      7.34          1.57
#                 global       1.99        1.46    1.36      TRUE        NA        NA            NA
#                 column      24.52       13.47    1.82      TRUE        NA        NA            NA
#   and the default alone in three runs alternated with the build before in
#   a quiet hour: 1.50x-1.59x (second fit 1.56x-1.70x, 0.93-0.95 s on two
#   threads) against 1.36x-1.43x (1.36x-1.43x, 1.30-1.40 s).
#
#   With --huge-pages, the build before, threads part, another run (the
#   machine varies by 10 to 20% between runs; the per-column ARMA run took
#   more CPU than wall time on one thread, so something else shared the
#   machine):
#               pipeline one_thread all_threads speedup one_again all_again speedup_again
#                default       2.57        1.72    1.50      2.10      1.29          1.62
#   default, mixed noise      11.52        6.55    1.76     11.04      6.05          1.83
#                 global       1.96        1.50    1.31
#                 column      56.98       33.85    1.68
#   (default alone in a third run: 3.13 / 1.91 s, 1.63x; again 2.97 / 1.42 s,
#   2.09x; 1.42x and 1.41x without huge pages in the same session)
#
#   Runs part (every core; memory beyond Y and X):
#   runs  rows series design_cols seconds   cpu  Y_MB beyond_Y_MB
#    800 16000    100         806    0.79  0.94    12          74
#    800 16000  10000         806   15.33 18.48  1221        1232
#   4000 80000    100        4006    6.01  6.36    61           0
#   4000 80000  10000        4006  107.96 135.25 6104        7976
#
# (4,000 x 100: making X, 2.5 GB, peaks above the fit, so nothing shows
# beyond the baseline.)
#
#   On a slower quiet 2-core Intel Xeon (2.0 GHz), with the simulated series
#   made natively; the previous build's seconds in brackets:
#   800 x 100      0.65 s (1.97)     5 MB
#   800 x 10000   14.81 s (17.86) 1153 MB
#   4000 x 100     3.49 s (8.01)     0 MB
#   4000 x 10000 115.86 s (144.94) 5053 MB
#   threads, default: 3.71 / 2.23 s, 1.66x (again 3.54 / 1.88 s, 1.89x), and
#   in a second run 4.84 / 2.76 s, 1.75x (again 1.66x); previous build
#   3.95 / 2.32 s, 1.70x (again 1.47x), then 1.53x (again 1.99x); column
#   101.3 / 51.6 s, 1.96x (previous build). Later, a build whose first
#   level is unchanged: default 4.97 / 2.50 s, 1.99x (again 3.79 / 2.58 s,
#   1.47x), then 4.69 / 3.09 s, 1.52x; mixed noise 59.81 / 28.20 s, 2.12x
#   (every series gets an AR(6) model of its own here); column
#   104.58 / 50.44 s, 2.07x. With the faster small-sample correction,
#   mixed noise 37.55 / 24.16 s, 1.55x (again 38.34 / 24.11 s), the build
#   before it right after: 48.86 / 29.62 s, 1.65x (again 51.10 / 29.53 s).
#   The same session, quiet: default 5.08 / 2.52 s, 2.01x (again 1.36x),
#   then 3.83 / 2.33 s, 1.64x (again 2.08x); column 85.47 / 51.29 s, 1.67x,
#   with 17% more CPU on two threads than on one. Six fits in a row in one
#   process: one thread 3.84-4.92 s, two threads 2.45-2.92 s (medians 1.78x).
suppressPackageStartupMessages(library(callr))
args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
lib_arg <- grep("^--lib=", args, value = TRUE)
lib <- if (length(lib_arg)) sub("^--lib=", "", lib_arg[1]) else .libPaths()[1]
only_arg <- grep("^--only=", args, value = TRUE)
parts <- if (length(only_arg)) strsplit(sub("^--only=", "", only_arg[1]), ",")[[1]] else
  c("scale", "threads", "runs")
libpath <- c(lib, .libPaths())
# Every measuring process inherits the setting (glibc 2.35 or later, Linux):
# fewer, larger pages to map for the memory R allocates.
if ("--huge-pages" %in% args) Sys.setenv(GLIBC_TUNABLES = "glibc.malloc.hugetlb=1")
options(width = 120)

# One measurement in a fresh R process. `task` is "baseline" (make Y, gc(),
# nothing else), "lm.fit" or a pipeline name; `workers` > 1 sets a
# multisession plan (workers started before the clock).
measure_once <- function(task, n_time, n_series, n_runs = 4L, design = "runs", workers = 1L, threads = 1L,
                         keep = NULL, noise = "same", again = FALSE) {
  callr::r(function(task, n_time, n_series, n_runs, design, workers, threads, keep, noise, again) {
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
    # noise = "mixed": phi from 0.1 to 0.9 over the series, so that every
    # series has a noise model of its own.
    phi <- if (noise == "mixed") rep_len(seq(0.1, 0.9, length.out = 40), n_series) else 0.5
    Y <- matrix(0, n_time, n_series)
    # Collect after every 2 MB or so of drawn rows (a collection costs time
    # in proportion to what R holds, X and Y included).
    collect_every <- max(8L, as.integer(2^18 %/% n_series))
    first <- logical(n_time)
    first[cumsum(c(1L, run_lengths))[seq_len(n_runs)]] <- TRUE
    for (t in seq_len(n_time)) {
      e <- stats::rnorm(n_series)
      Y[t, ] <- if (first[t]) e / sqrt(1 - phi^2) else phi * Y[t - 1L, ] + e
      if (t %% collect_every == 0L) invisible(gc())
    }
    rm(e)
    invisible(gc())
    after_y <- peak()
    if (workers > 1L) future::plan(future::multisession, workers = workers)
    fit <- function(Y) switch(task,
      baseline = NULL,
      lm.fit = .lm.fit(X, Y),
      default = prewhiten_lm(Y, X, run_lengths = run_lengths, progress = FALSE, threads = threads,
                             chunk_size = chunk_size),
      global = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "global", progress = FALSE,
                            threads = threads, chunk_size = chunk_size),
      parcel = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "parcel", parcels = parcels[seq_len(ncol(Y))],
                            progress = FALSE, threads = threads, chunk_size = chunk_size),
      column = prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "column", method = "arma",
                            order = c(1, 1), progress = FALSE, threads = threads, chunk_size = chunk_size)
    )
    if (task != "baseline" && task != "lm.fit") {
      # vodnel loaded here and on the workers, as in a session that has used
      # it before: the same pipeline on a few series, in chunks small enough
      # to reach every worker, outside the clock.
      chunk_size <- 8L
      invisible(fit(Y[, seq_len(min(n_series, 64L)), drop = FALSE]))
    }
    chunk_size <- NULL
    st <- system.time(res <- fit(Y))
    # The per-series results, for a comparison across thread counts.
    if (!is.null(keep)) saveRDS(res[c("coefficients", "std_errors", "t_df", "sigma", "df", "noise")], keep)
    out <- list(seconds = st[["elapsed"]], cpu = st[["user.self"]] + st[["sys.self"]], peak = peak(),
                after_y = after_y, y_bytes = 8 * n_time * n_series)
    # A second fit in the same process: the memory the first one mapped is
    # R's already, as for the second subject of a study.
    if (again) {
      rm(res)
      out$seconds_again <- system.time(fit(Y))[["elapsed"]]
    }
    if (workers > 1L) future::plan(future::sequential)
    out
  }, args = list(task, n_time, n_series, n_runs, design, workers, threads, keep, noise, again), libpath = libpath)
}

load_average <- function() trimws(sub(".*load average: ", "", system("uptime", intern = TRUE)))
all_cores <- parallelly::availableCores()

cat(sprintf("%s; BLAS %s\n", R.version.string, basename(sessionInfo()$BLAS)))
if (nzchar(Sys.getenv("GLIBC_TUNABLES"))) cat("GLIBC_TUNABLES:", Sys.getenv("GLIBC_TUNABLES"), "\n")
cat(sprintf("CPU: %s, %d cores, %.0f GB; vodnel %s from %s\n",
            trimws(sub(".*: ", "", grep("model name", readLines("/proc/cpuinfo"), value = TRUE)[1])),
            parallel::detectCores(),
            as.numeric(gsub("[^0-9]", "", grep("^MemTotal", readLines("/proc/meminfo"), value = TRUE))) / 2^20,
            utils::packageVersion("vodnel", lib.loc = libpath), lib))

sizes <- list(c(400, 20000), c(400, 100000), c(1200, 100000))
if (quick) sizes <- sizes[1]
if ("scale" %in% parts) {
cat("\n== scale (one thread); load average", load_average(), "\n")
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
cat("\n== parallel; load average", load_average(), "\n")
best <- function(workers) {
  min(vapply(1:2, function(i) measure_once("column", 400, 20000, workers = workers)$seconds, numeric(1)))
}
seq_time <- best(1L)
par_time <- best(2L)
cat(sprintf("\nPer-column ARMA(1,1), 400 x 20,000: sequential %.2f s, multisession (2 workers) %.2f s: %.2fx (target >= 1.7x)\n",
            seq_time, par_time, seq_time / par_time))
}

# One thread against every core, 400 x 100,000 (400 x 20,000 with --quick).
if ("threads" %in% parts) {
cat("\n== threads: 1 against", all_cores, "; load average", load_average(), "\n")
n_series <- if (quick) 20000 else 100000
rows <- list()
pipelines <- list(default = c("default", "same"), `default (mixed noise)` = c("default", "mixed"),
                  global = c("global", "same"), column = c("column", "same"))
pipes_arg <- grep("^--pipelines=", args, value = TRUE)
if (length(pipes_arg)) {
  picked <- trimws(strsplit(sub("^--pipelines=", "", pipes_arg[1]), ",")[[1]])
  unknown <- setdiff(picked, names(pipelines))
  if (length(unknown)) {
    stop("unknown pipeline(s): ", paste(unknown, collapse = ", "), "; choose from: ",
         paste(names(pipelines), collapse = ", "), call. = FALSE)
  }
  pipelines <- pipelines[picked]
}
for (name in names(pipelines)) {
  task <- pipelines[[name]][1]
  noise <- pipelines[[name]][2]
  runs_of <- function(threads) {
    keep <- tempfile(fileext = ".rds")
    got <- lapply(1:2, function(i) measure_once(task, 400, n_series, threads = threads, keep = if (i == 1L) keep,
                                                noise = noise, again = task == "default"))
    again <- if (task == "default") min(vapply(got, `[[`, numeric(1), "seconds_again")) else NA_real_
    # The CPU seconds of the run whose wall time is reported.
    best <- got[[which.min(vapply(got, `[[`, numeric(1), "seconds"))]]
    list(seconds = best$seconds, cpu = best$cpu, keep = keep, again = again)
  }
  one <- runs_of(1L)
  all <- runs_of(all_cores)
  same <- identical(readRDS(one$keep), readRDS(all$keep))
  rows[[name]] <- data.frame(pipeline = name, one_thread = round(one$seconds, 2), cpu_one = round(one$cpu, 2),
                             all_threads = round(all$seconds, 2), cpu_all = round(all$cpu, 2),
                             speedup = round(one$seconds / all$seconds, 2), identical = same,
                             one_again = round(one$again, 2), all_again = round(all$again, 2),
                             speedup_again = round(one$again / all$again, 2))
  cat(sprintf("%-21s 1 thread %6.2f s   %d threads %6.2f s (CPU %6.2f s)   %.2fx   identical: %s\n", name,
              one$seconds, all_cores, all$seconds, all$cpu, one$seconds / all$seconds, same))
}
cat(sprintf("\n400 x %d, best of two, wall seconds; load average now %s:\n", n_series, load_average()))
print(do.call(rbind, rows), row.names = FALSE)
}

# Many short runs, one intercept per run: time and memory linear in the runs.
if ("runs" %in% parts) {
cat("\n== runs (", all_cores, " threads); load average ", load_average(), "\n", sep = "")
grid <- expand.grid(n_series = c(100, 10000), n_runs = c(800L, 4000L))
if (quick) grid <- grid[grid$n_runs == 800L & grid$n_series == 100, , drop = FALSE]
rows <- list()
for (i in seq_len(nrow(grid))) {
  n_runs <- grid$n_runs[i]
  n_series <- grid$n_series[i]
  base <- measure_once("baseline", 20L * n_runs, n_series, n_runs = n_runs)
  got <- measure_once("default", 20L * n_runs, n_series, n_runs = n_runs, threads = all_cores)
  rows[[i]] <- data.frame(runs = n_runs, rows = 20L * n_runs, series = n_series, design_cols = n_runs + 6L,
                          seconds = round(got$seconds, 2), cpu = round(got$cpu, 2),
                          Y_MB = round(got$y_bytes / 2^20), beyond_Y_MB = round((got$peak - base$peak) / 2^20))
  cat(sprintf("%5d runs x 20 rows, %5d series: %7.2f s (CPU %7.2f s), %6.0f MB beyond Y and X\n", n_runs,
              n_series, got$seconds, got$cpu, (got$peak - base$peak) / 2^20))
}
runs_table <- do.call(rbind, rows)
runs_table$x_first <- round(runs_table$seconds / runs_table$seconds[1], 1)
runs_table$size_x_first <- round(runs_table$rows * runs_table$series / (runs_table$rows[1] * runs_table$series[1]))
cat("\nDefault pipeline, one intercept per run + 6 block regressors; memory beyond Y and X\n")
cat("(the baseline process makes both); time and size as multiples of the first row:\n")
print(runs_table, row.names = FALSE)
}
