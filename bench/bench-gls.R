# Benchmark of the per-column prewhitened fit. Run by hand, never by the tests:
#   R CMD INSTALL --library=/tmp/vodnel-lib .
#   R_LIBS=/tmp/vodnel-lib Rscript bench/bench-gls.R
#
# gls_pass_cpp on a 400 x 20,000 Y in 4 runs of 100 rows, a 10-column design
# (4 run intercepts + 6 regressors) and a different model for every column:
# AR(1) with the exact first-sample scaling (no rows burned), and ARMA(1,1)
# with 3 rows burned per run. It is compared with
#   read_pass  one read of Y in C++: lag_sum_pass_cpp(Y, ..., max_lag = 0), the
#              cheapest native pass over the same data (colSums(Y) shown too);
#   r_loop     the per-column R loop the fit used before: private copies of the
#              column and of X, arma_whiten_void, burned rows zeroed, .lm.fit,
#              standard errors from the R factor. Timed on the first 500
#              columns and scaled by 40 to all 20,000 (the full loop takes
#              minutes per model). Checked against gls_pass_cpp
#              (all.equal, tolerance 1e-10) before anything is timed.
# Ratios are medians within this run: x_read = gls / read_pass,
# x_loop = r_loop (scaled) / gls.
#
# Last run: R 4.2.2, reference BLAS 3.11.0, AMD EPYC (KVM guest, 2 cores, AVX2;
# shared with other jobs' builds and tests, load average about 3.4, so wall
# times are inflated and vary by 1.5x between runs):
#   model     gls_ms read_pass_ms colSums_ms x_read r_loop_ms x_loop gls_alloc
#   AR(1)        173         12.1       16.3   14.3      2977   17.2    5.04MB
#   ARMA(1,1)    303         10.6       18.0   28.6      4192   13.8    5.04MB
# Least CPU time of 15 calls in the same session (less disturbed by the load):
# AR(1) 170 ms, ARMA(1,1) 189 ms, read pass 10 ms: about 17 and 19 read passes,
# 8.5 and 9.5 microseconds per column. gls_alloc is the result list: no copy of
# Y or X is made.
# Where the time goes (perf, ARMA(1,1)): the k(k+1)/2 = 55 cross products of
# the whitened design over 400 rows, whitening the 11 columns of y and X, the
# row-major copy of the kept rows, X'y and the residuals: every column has its
# own model, so its design is whitened and factored anew, work of the order of
# k^2 / 2 read passes of the column. Columns that share a model (white noise,
# or a pooled model) reuse the whitened design and cost a fraction of that.

suppressPackageStartupMessages(library(vodnel))
stopifnot(requireNamespace("bench", quietly = TRUE))
options(width = 120)
set.seed(1)

n_time <- 400L
n_series <- 20000L
starts <- as.integer(c(0, 100, 200, 300))
k <- 10L
X <- cbind(outer(rep(1:4, each = 100), 1:4, "==") * 1,
           sin(seq_len(n_time) / 7), cos(seq_len(n_time) / 11),
           matrix(stats::rnorm(n_time * 4), n_time, 4))
Y <- matrix(stats::rnorm(n_time * n_series), n_time, n_series)
max_lag <- 10L

models <- list(
  `AR(1)` = list(phi = matrix(stats::runif(n_series, 0.2, 0.7), 1),
                 theta = matrix(0, 0, n_series), p = rep(1L, n_series),
                 q = rep(0L, n_series), burn = rep(0L, n_series)),
  `ARMA(1,1)` = list(phi = matrix(stats::runif(n_series, 0.2, 0.7), 1),
                     theta = matrix(stats::runif(n_series, 0.1, 0.4), 1),
                     p = rep(1L, n_series), q = rep(1L, n_series),
                     burn = rep(3L, n_series))
)

gls <- function(m, cols = NULL) {
  if (is.null(cols)) cols <- seq_len(n_series)  # all columns: Y itself, read in place
  vodnel:::gls_pass_cpp(Y = Y, first_col = cols[1] - 1L, n_cols = length(cols), X = X,
                        phi = m$phi[, cols, drop = FALSE], theta = m$theta[, cols, drop = FALSE],
                        p = m$p[cols], q = m$q[cols], burn = m$burn[cols], exact_first = TRUE,
                        run_starts = starts, max_lag = max_lag, centre = numeric())
}

# The per-column loop of before, lean: one whitened copy and one .lm.fit per column.
r_loop <- function(m, cols) {
  ends <- c(starts[-1], n_time)
  B <- matrix(NA_real_, k, length(cols))
  for (i in seq_along(cols)) {
    j <- cols[i]
    b <- m$burn[j]
    drop <- unlist(Map(function(s, e) s + seq_len(min(b, e - s)), starts, ends))
    yw <- Y[, j, drop = FALSE] * 1
    Xw <- X * 1
    vodnel:::arma_whiten_void(yw, Xw, m$phi[seq_len(m$p[j]), j], m$theta[seq_len(m$q[j]), j],
                              starts, TRUE, FALSE)
    if (length(drop)) {
      yw[drop] <- 0
      Xw[drop, ] <- 0
    }
    fit <- stats::.lm.fit(Xw, yw)
    R <- fit$qr[seq_len(k), seq_len(k)]
    R[lower.tri(R)] <- 0
    s2 <- sum(fit$residuals^2) / (n_time - length(drop) - k)
    se <- sqrt(rowSums(backsolve(R, diag(k))^2) * s2)[order(fit$pivot)]
    B[, i] <- fit$coefficients[order(fit$pivot)]
  }
  B
}

sub <- seq_len(500)
scale <- n_series / length(sub)
rows <- list()
for (nm in names(models)) {
  m <- models[[nm]]
  stopifnot(isTRUE(all.equal(r_loop(m, sub), gls(m, sub)$coefficients, tolerance = 1e-10)))
  res <- bench::mark(
    gls = gls(m),
    read_pass = vodnel:::lag_sum_pass_cpp(Y = Y, first_col = 0L, n_cols = n_series, run_starts = starts,
                                          max_lag = 0L),
    colSums = colSums(Y),
    r_loop_500 = r_loop(m, sub),
    check = FALSE, min_iterations = 5, max_iterations = 10, filter_gc = FALSE
  )
  med <- stats::setNames(as.numeric(res$median) * 1e3, as.character(res$expression))
  rows[[nm]] <- data.frame(
    model = nm, gls_ms = med[["gls"]], read_pass_ms = med[["read_pass"]],
    colSums_ms = med[["colSums"]], x_read = med[["gls"]] / med[["read_pass"]],
    r_loop_ms = med[["r_loop_500"]] * scale, x_loop = med[["r_loop_500"]] * scale / med[["gls"]],
    gls_alloc = format(res$mem_alloc[[1]])
  )
}
out <- do.call(rbind, rows)
rownames(out) <- NULL
print(out, digits = 3)
