# The second level and the studies that feed it.
#
#   Rscript bench/bench-group.R
#   Rscript bench/bench-group.R --studies-only   # part 2 alone
#   Rscript bench/bench-group.R --studies-only --rounds=5
#
# 1. group_lm() on 100 subjects x 100,000 series under a sequential plan, on
#    one thread (one core) and on all, REML and least squares, for the group mean (~ 1) and a two-group
#    difference plus age (~ group + age), against metafor::rma.uni(method =
#    "REML", test = "t") series by series on a subsample, extrapolated. Both
#    must agree on the subsample before anything is timed.
# 2. prewhiten_study() with keep = "contrasts" against keep = "fits": the
#    size of the result, and four loader subjects on two local workers
#    against a sequential plan (same results required), each configuration in
#    a fresh R process that reports its time and its peak resident memory
#    beyond what it held before the study (VmHWM from /proc/self/status).
#    The sequential plan runs twice: with the native passes threaded over
#    every core (the default) and on one thread, as each worker runs them.
#    All six configurations run in each of three rounds (--rounds=N), one
#    fresh process each; the figures are the rounds' medians.
#
# Needs bench, metafor and callr. Figures: the README's tables (part 1 from
# a 2-core Intel Xeon at 2.0 GHz, a virtual machine, R 4.2.2, reference BLAS).
suppressPackageStartupMessages(library(vodnel))
stopifnot(requireNamespace("bench"), requireNamespace("metafor"), requireNamespace("callr"))
options(width = 150)
future::plan(future::sequential)

studies_only <- "--studies-only" %in% commandArgs(trailingOnly = TRUE)

## 1. Second level ---------------------------------------------------------------
if (!studies_only) {
set.seed(1)
S <- 100
N <- 100000
subjects <- sprintf("s%03d", seq_len(S))
v <- exp(stats::runif(S, log(0.1), log(1)))  # first-level variances differ tenfold
V <- matrix(rep(v, each = N), N, S) * stats::rchisq(N * S, 100) / 100
tau2 <- rep(c(0, 0.05, 0.3, 1), length.out = N)
E <- matrix(stats::rnorm(N * S, 0, sqrt(rep(v, each = N) + tau2)), N, S)
dimnames(E) <- dimnames(V) <- list(NULL, subjects)
tab <- data.frame(subject = subjects, group = rep(c("a", "b"), S / 2), age = stats::runif(S, 20, 70))
x <- list(estimate = E, variance = V)

designs <- list("~ 1" = ~ 1, "~ group + age" = ~ group + age)
n_sub <- 40
rows <- list()
for (nm in names(designs)) {
  d <- designs[[nm]]
  g <- group_lm(x, d, data = tab)
  # Agreement with metafor on the subsample before timing.
  pick <- seq(1, N, length.out = n_sub)
  mf <- function(j) metafor::rma.uni(E[j, ], V[j, ], mods = d, data = tab, method = "REML", test = "t")
  refs <- lapply(pick, mf)
  worst <- max(vapply(seq_along(pick), function(k) {
    r <- refs[[k]]
    j <- pick[k]
    max(abs(r$beta - g$coefficients[, j]), abs(r$se - g$model_std_errors[, j]), abs(r$tau2 - g$tau2[j]))
  }, numeric(1)))
  stopifnot(worst < 1e-4)  # metafor's own default convergence threshold is 1e-5 on tau2
  t_reml <- bench::mark(group_lm(x, d, data = tab, threads = 1), iterations = 3, check = FALSE)
  t_reml_all <- bench::mark(group_lm(x, d, data = tab), iterations = 3, check = FALSE)
  t_ols <- bench::mark(group_lm(x, d, data = tab, method = "ols", threads = 1), iterations = 3, check = FALSE)
  t_meta <- bench::mark(for (j in pick) mf(j), iterations = 1, check = FALSE)
  per_series_meta <- as.numeric(t_meta$median) / n_sub
  rows[[nm]] <- data.frame(
    design = nm, reml_s = as.numeric(t_reml$median), reml_all_threads_s = as.numeric(t_reml_all$median),
    ols_s = as.numeric(t_ols$median),
    metafor_ms_per_series = 1000 * per_series_meta, metafor_s_extrapolated = per_series_meta * N,
    speedup = per_series_meta * N / as.numeric(t_reml$median), max_diff_metafor = worst,
    median_iterations = NA
  )
}
cat(sprintf("Second level, %d subjects x %s series, one thread (reml also on all %d):\n", S,
            format(N, big.mark = ","), vodnel:::native_threads()))
print(format(do.call(rbind, rows)[, 1:8], digits = 3), row.names = FALSE)
rm(E, V, x)
}

## 2. Studies ----------------------------------------------------------------------
# Each configuration runs in a fresh process: four loader subjects of 400
# time points (two runs) x 20,000 series of AR(1) noise, simulated by the
# loader with its own seed.
run_config <- function(keep, workers, threads = NA) {
  callr::r(function(keep, workers, threads) {
    suppressPackageStartupMessages(library(vodnel))
    # A sequential session threads the native passes over every core unless
    # told otherwise; workers run one thread each.
    if (!is.na(threads)) options(vodnel.threads = threads)
    # CPU seconds of this process and of the workers (their ids come from the
    # warm-up futures) so far.
    worker_pids <- integer()
    cpu <- function() {
      ticks <- function(pid) {
        f <- sprintf("/proc/%d/stat", pid)
        if (!file.exists(f)) return(0)
        x <- strsplit(sub(".*\\) ", "", readLines(f, warn = FALSE)), " ")[[1]]
        as.numeric(x[12]) + as.numeric(x[13])  # utime + stime, in ticks of 1/100 s
      }
      sum(vapply(c(Sys.getpid(), worker_pids), ticks, numeric(1))) / 100
    }
    hwm <- function() {
      s <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep("^VmHWM", s, value = TRUE))) / 1024
    }
    runs <- c(200, 200)
    task <- rep(rep(c(0, 1), each = 15), length.out = 400)
    X <- cbind(run_design(run_lengths = runs), task = task)
    loader <- function(seed) {
      force(seed)
      function() {
        set.seed(seed)
        n <- 20000
        Y <- matrix(stats::rnorm(400 * n), 400)
        Y <- stats::filter(Y, 0.5, method = "recursive")  # AR(1) noise, column by column
        list(Y = unclass(Y) + 0.2 * task)
      }
    }
    subjects <- list(s1 = loader(1), s2 = loader(2), s3 = loader(3), s4 = loader(4))
    if (workers > 1) {
      future::plan(future::multisession, workers = workers)
      # Both workers started, with vodnel and its imports loaded, before timing.
      warm <- lapply(seq_len(workers), function(i) future::future({
        library(vodnel)
        Sys.sleep(0.5)
        Sys.getpid()
      }))
      worker_pids <- unique(vapply(warm, future::value, integer(1)))
    }
    gc()
    before <- hwm()
    cpu0 <- cpu()
    t0 <- proc.time()[["elapsed"]]
    st <- prewhiten_study(subjects, X = X, run_lengths = runs, contrasts = c(task = 1), keep = keep,
                          progress = FALSE)
    elapsed <- proc.time()[["elapsed"]] - t0
    cpu_s <- cpu() - cpu0
    peak <- hwm() - before
    ct <- if (keep == "fits") contrast(st) else st
    list(elapsed = elapsed, cpu = cpu_s, peak_mb = peak, size_mb = as.numeric(utils::object.size(st)) / 2^20,
         contrasts = ct$contrasts)
  }, args = list(keep = keep, workers = workers, threads = threads))
}
# What two workers can gain on this machine right now: four futures of pure
# computation (no data), sequential against two workers, in a fresh process.
capacity <- function() callr::r(function() {
  work <- function(i) {
    s <- 0
    for (k in 1:3e7) s <- s + k
    s
  }
  t1 <- system.time(for (i in 1:4) work(i))[["elapsed"]]
  future::plan(future::multisession, workers = 2)
  invisible(future::value(future::future(1)))
  t2 <- system.time(lapply(lapply(1:4, function(i) future::future(work(i))), future::value))[["elapsed"]]
  t1 / t2
})
# Sequential with every core threaded (the default), sequential on one
# thread (what the workers each get), and two workers.
configs <- rbind(expand.grid(keep = c("fits", "contrasts"), workers = 1, threads = c(NA, 1),
                             stringsAsFactors = FALSE),
                 expand.grid(keep = c("fits", "contrasts"), workers = 2, threads = NA, stringsAsFactors = FALSE))
# On a shared virtual machine the same work varies by a quarter from one
# process to the next, and the machine's pace drifts over minutes. So the
# configurations run in rounds, one fresh process each, and each round's
# ratios compare runs made minutes apart at most; the figures are the
# rounds' medians, ratio by ratio and, in the table, column by column.
rounds_arg <- grep("^--rounds=", commandArgs(trailingOnly = TRUE), value = TRUE)
n_rounds <- if (length(rounds_arg)) as.integer(sub("^--rounds=", "", rounds_arg[1])) else 3L
rounds <- lapply(seq_len(n_rounds), function(r) {
  out <- lapply(seq_len(nrow(configs)), function(i) run_config(configs$keep[i], configs$workers[i], configs$threads[i]))
  list(out = out, capacity = capacity())
})
first <- rounds[[1]]$out[[1]]$contrasts
same <- vapply(rounds, function(r) all(vapply(r$out, function(o) identical(o$contrasts, first), logical(1))),
               logical(1))
stopifnot(all(same))
field <- function(nm) sapply(rounds, function(r) vapply(r$out, `[[`, numeric(1), nm))  # configs x rounds
seconds <- field("elapsed")
tab2 <- data.frame(keep = configs$keep, workers = configs$workers,
                   threads = ifelse(is.na(configs$threads), "all", "1"),
                   seconds = apply(seconds, 1, stats::median),
                   cpu_seconds = apply(field("cpu"), 1, stats::median),
                   size_mb = apply(field("size_mb"), 1, stats::median),
                   peak_mb_main = apply(field("peak_mb"), 1, stats::median))
cat(sprintf("\nFour loader subjects of 400 x 20,000, contrasts identical in all %d runs; medians of %d rounds:\n",
            length(seconds), n_rounds))
print(format(tab2, digits = 3), row.names = FALSE)
row_of <- function(k, w, th) which(tab2$keep == k & tab2$workers == w & tab2$threads == th)
ratio <- function(k, th) seconds[row_of(k, 1, th), ] / seconds[row_of(k, 2, "all"), ]
ratios <- rbind(`contrasts, against sequential on all threads` = ratio("contrasts", "all"),
                `contrasts, against sequential on one thread` = ratio("contrasts", "1"),
                `fits, against sequential on all threads` = ratio("fits", "all"),
                `fits, against sequential on one thread` = ratio("fits", "1"),
                `pure computation (machine)` = vapply(rounds, `[[`, numeric(1), "capacity"))
colnames(ratios) <- paste("round", seq_len(n_rounds))
ratios <- cbind(ratios, median = apply(ratios, 1, stats::median))
cat("\nSeconds, round by round:\n")
print(cbind(tab2[1:3], `colnames<-`(round(seconds, 1), paste("round", seq_len(n_rounds)))), row.names = FALSE)
cat("\nTwo workers faster than sequential by, round by round:\n")
print(round(ratios, 2))
cat(sprintf("Load average: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
cat(sprintf("Size of keep = \"contrasts\" against keep = \"fits\": %.2f%%\n",
            100 * tab2$size_mb[2] / tab2$size_mb[1]))
