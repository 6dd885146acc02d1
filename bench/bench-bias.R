# Benchmark of the bias matrix of residual autocovariances. Run by hand, never
# by the tests:
#   R CMD INSTALL --library=/tmp/vodnel-lib .
#   R_LIBS=/tmp/vodnel-lib Rscript bench/bench-bias.R
#
# Runs of 20 rows (40, 200 and 800 of them), a two-column design (task and
# drift, both varying within runs, so r = 2), lags 0..8. Compares
#   new    acvf_bias_matrix() on ols_map(): run lengths, per-run sums and
#          T x r lag-shifted matrices;
#   dense  the earlier form (kept below): the run indicators enter the map as
#          a T x n_runs matrix, so time grows with T * n_runs^2 and memory
#          with T * n_runs * L.
# Both must give the same matrix (to 1e-10) before anything is timed. The
# dense form is timed once at 800 runs: it needs minutes and gigabytes there.
# A further case builds the map from the usual design with one intercept per run
# (801 columns at 800 runs): ols_map() keeps only the within-run column.
#
# Last run: R 4.2.2, reference BLAS 3.11.0, AMD EPYC (KVM guest, 2 cores
# shared with other jobs, load average 3 to 6 during the run, so absolute
# times are inflated and the small ones noisy; alloc is the total allocated
# per call, not the peak):
#    runs n_time new_ms  dense_ms x_dense new_alloc dense_alloc
#      40    800   6.61      78.3      12    1.46MB      44.7MB
#     200   4000   7.90    4483.1     567    5.87MB      1.05GB
#     800  16000  33.96  632177.1   18617    23.4MB      16.6GB
#   (the dense form peaked at 8.3 GB resident at 800 runs)
#   800 runs, design with 801 columns: ols_map() keeps 1; median 494.9 ms
#   for the map, 400.6 ms map and matrix, 346MB allocated (X itself is 103MB)
suppressPackageStartupMessages(library(vodnel))
options(width = 120)
set.seed(1)

# The dense form.
dense_bias_matrix <- function(Q, run_lengths, L) {
  n_time <- sum(run_lengths)
  id <- rep(seq_along(run_lengths), run_lengths)
  D <- matrix(0, n_time, length(run_lengths))
  D[cbind(seq_len(n_time), id)] <- 1
  Dn <- sweep(D, 2L, run_lengths, "/")
  U <- cbind(D, Q - D %*% crossprod(Dn, Q))
  V <- cbind(Dn, Q)
  starts <- cumsum(c(0L, run_lengths))[seq_along(run_lengths)]
  pairs <- lapply(seq_len(L), function(j) {
    unlist(Map(function(a, len) if (len > j) a + seq_len(len - j) else integer(),
               starts, run_lengths), use.names = FALSE)
  })
  shift_up <- function(M, rows, j) {
    out <- matrix(0, nrow(M), ncol(M))
    if (length(rows)) out[rows, ] <- M[rows + j, , drop = FALSE]
    out
  }
  shift_down <- function(M, rows, j) {
    out <- matrix(0, nrow(M), ncol(M))
    if (length(rows)) out[rows + j, ] <- M[rows, , drop = FALSE]
    out
  }
  n_pairs <- c(n_time, vapply(pairs, length, integer(1)))
  UjU <- UjtU <- DlV <- vector("list", L + 1L)
  UjU[[1L]] <- UjtU[[1L]] <- U
  DlV[[1L]] <- V
  for (j in seq_len(L)) {
    UjU[[j + 1L]] <- shift_up(U, pairs[[j]], j)
    UjtU[[j + 1L]] <- shift_down(U, pairs[[j]], j)
    DlV[[j + 1L]] <- shift_up(V, pairs[[j]], j) + shift_down(V, pairs[[j]], j)
  }
  flat <- function(lst) matrix(unlist(lapply(lst, as.vector), use.names = FALSE), ncol = length(lst))
  term2 <- crossprod(flat(UjU), flat(DlV))
  term3 <- crossprod(flat(UjtU), flat(DlV))
  term4 <- crossprod(flat(lapply(UjU, function(W) t(crossprod(U, W)))),
                     flat(lapply(DlV, function(W) crossprod(V, W))))
  diag(n_pairs, L + 1L) - term2 - term3 + term4
}

L <- 8L
cases <- lapply(c(40L, 200L, 800L), function(n_runs) {
  run_lengths <- rep(20L, n_runs)
  n_time <- sum(run_lengths)
  runs <- list(starts = as.integer(cumsum(c(0L, run_lengths))[seq_len(n_runs)]),
               lengths = run_lengths, n_time = n_time)
  X <- cbind(task = rep(rep(0:1, each = 5), length.out = n_time), drift = seq_len(n_time) / n_time)
  list(n_runs = n_runs, n_time = n_time, run_lengths = run_lengths, runs = runs, map = vodnel:::ols_map(X, runs))
})
# The new form first, in a process that has not yet held the dense form's
# gigabytes (timings after it are several times slower).
invisible(gc())
new <- lapply(cases, function(cs) {
  bench::mark(new = vodnel:::acvf_bias_matrix(cs$map, cs$runs, L), min_iterations = 20, filter_gc = FALSE)
})
# The usual design: one intercept per run plus the task regressor.
cs <- cases[[3L]]
X <- cbind(run_design(run_lengths = cs$run_lengths), task = rep(rep(0:1, each = 5), length.out = cs$n_time))
res <- bench::mark(
  ols_map = vodnel:::ols_map(X, cs$runs),
  bias_matrix = vodnel:::acvf_bias_matrix(vodnel:::ols_map(X, cs$runs), cs$runs, L),
  check = FALSE, filter_gc = FALSE, min_iterations = 3
)
cat(sprintf("800 runs, design with %d columns: ols_map() keeps %d; median %.1f ms for the map, %.1f ms map and matrix, %s allocated\n\n",
            ncol(X), ncol(vodnel:::ols_map(X, cs$runs)$U), 1000 * as.numeric(res$median[1]),
            1000 * as.numeric(res$median[2]), format(res$mem_alloc[2])))

rows <- list()
for (i in seq_along(cases)) {
  cs <- cases[[i]]
  stopifnot(isTRUE(all.equal(vodnel:::acvf_bias_matrix(cs$map, cs$runs, L),
                             dense_bias_matrix(cs$map$U, cs$run_lengths, L), tolerance = 1e-10)))
  res_dense <- bench::mark(dense = dense_bias_matrix(cs$map$U, cs$run_lengths, L), filter_gc = FALSE,
                           iterations = if (cs$n_runs >= 800L) 1L else NULL)
  med <- as.numeric(c(new[[i]]$median, res_dense$median))
  rows[[i]] <- data.frame(
    runs = cs$n_runs, n_time = cs$n_time, new_ms = round(1000 * med[1], 2), dense_ms = round(1000 * med[2], 1),
    x_dense = round(med[2] / med[1]), new_alloc = format(new[[i]]$mem_alloc),
    dense_alloc = format(res_dense$mem_alloc))
  print(rows[[i]], row.names = FALSE)
}
cat("\nnew vs dense form, median times and memory allocated per call:\n")
print(do.call(rbind, rows), row.names = FALSE)
