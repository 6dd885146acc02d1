# Contrasts and covariances of fits with many short runs, whose run
# intercepts are absorbed: time against the same calls with the full design
# whitened for every noise model (the path taken before the intercepts were
# absorbed here too), in the same process.
#
#   nice Rscript bench/bench-contrast-runs.R                 # 800 runs, then 4,000 runs of 20 rows
#   nice Rscript bench/bench-contrast-runs.R --lib=/tmp/lib  # vodnel installed in /tmp/lib
#
# Data as in bench-scale.R's many-run part: 100 series of AR(1) noise (phi
# 0.5) restarting every run, one intercept per run (run_design()) plus 6
# block regressors, the default pipeline (local AR models, small-sample
# correction) and pool = "global" (one model). Full-design times are taken
# on one model (the global fit, one series of the local fit) and scale with
# the number of models in use. Wall seconds, best of two, every core.
args <- commandArgs(trailingOnly = TRUE)
lib_arg <- grep("^--lib=", args, value = TRUE)
if (length(lib_arg)) .libPaths(c(sub("^--lib=", "", lib_arg[1]), .libPaths()))
suppressPackageStartupMessages(library(vodnel))
options(width = 120)

make_data <- function(n_runs, n_series = 100L, len = 20L) {
  set.seed(1)
  n_time <- n_runs * len
  blocks <- sapply(c(10, 14, 20, 26, 32, 40), function(period) as.numeric((seq_len(n_time) %% period) < period / 2))
  X <- cbind(run_design(run_lengths = rep(len, n_runs)), blocks)
  colnames(X) <- c(paste0("run", seq_len(n_runs)), paste0("b", 1:6))
  Y <- apply(matrix(stats::rnorm(n_time * n_series), n_time), 2, function(e) {
    as.numeric(stats::filter(e, 0.5, "recursive", init = 0))  # restarts only at the first run: fine here
  })
  list(Y = Y, X = X, runs = rep(len, n_runs))
}

seconds <- function(expr, times = 2L) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(times), function(i) system.time(eval(expr, env))[["elapsed"]], numeric(1)))
}

# The path without absorption: the full design and contrasts, as before.
full_design <- function(fit, C) list(X = fit$X, C = C, intercepts = NULL)
with_full_design <- function(expr) {
  ns <- asNamespace("vodnel")
  absorbed <- get("contrast_design", ns)
  unlockBinding("contrast_design", ns)
  assign("contrast_design", full_design, ns)
  on.exit({
    assign("contrast_design", absorbed, ns)
    lockBinding("contrast_design", ns)
  })
  expr
}

rows <- list()
for (n_runs in c(800L, 4000L)) {
  d <- make_data(n_runs)
  fit_s <- seconds(fit <- prewhiten_lm(d$Y, d$X, run_lengths = d$runs, progress = FALSE), 1L)
  global <- prewhiten_lm(d$Y, d$X, run_lengths = d$runs, pool = "global", progress = FALSE)
  k <- ncol(d$X)
  L_t <- c(b1 = 1, b2 = -1)
  L_F <- rbind(c(b1 = 1, b2 = 0, b3 = 0), c(0, 1, 0), c(0, 0, 1))
  colnames(L_F) <- c("b1", "b2", "b3")
  L_run <- c(run1 = 1, run2 = -1)
  n_models <- length(unique(fit$noise$groups))
  r <- data.frame(
    runs = n_runs, rows = nrow(d$X), k = k, models = n_models, fit = round(fit_s, 2),
    t = seconds(contrast(fit, L_t)), F = seconds(contrast(fit, L_F)), t_runs = seconds(contrast(fit, L_run)),
    vcov_1 = seconds(vcov(fit, series = 1L)), vcov_10 = seconds(vcov(fit, series = 1:10)),
    global_t = seconds(contrast(global, L_t)))
  if (n_runs == 800L) {
    # One model on the full design: the global fit's t test, one series' vcov.
    r$full_global_t <- seconds(with_full_design(contrast(global, L_t)), 1L)
    r$full_vcov_1 <- seconds(with_full_design(vcov(fit, series = 1L)), 1L)
    same <- all.equal(with_full_design(vcov(fit, series = 1L)), vcov(fit, series = 1L), tolerance = 1e-8)
    cat("vcov of one series, absorbed against the full design:", isTRUE(same), "\n")
  }
  rows[[length(rows) + 1L]] <- r
  print(r, row.names = FALSE)
}
cat(sprintf("\nWall seconds, best of two (full-design columns: one run); load average %s\n",
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")))
print(do.call(rbind, lapply(rows, function(r) { r[setdiff(c("full_global_t", "full_vcov_1"), names(r))] <- NA; r })),
      row.names = FALSE)
