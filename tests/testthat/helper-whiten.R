# References and fixtures for the whitening filter.

# Calls the in-place routine on private double copies, so a test's fixtures
# are never changed behind its back. `X` defaults to no columns.
whiten_copy <- function(Y, X = Y[, 0, drop = FALSE], phi = numeric(), theta = numeric(),
                        run_starts = 0L, exact_first = FALSE, reserved_flag = FALSE) {
  vodnel:::arma_whiten_inplace(Y * 1, X * 1, as.double(phi), as.double(theta),
                               as.integer(run_starts), exact_first, reserved_flag)
}

# The filter written as a plain R loop: each element gets exactly these
# operations in this order, so the native result must match it bit for bit.
#   y = x; y = y - phi[i] * xh[i], i = 1..p; first row of a run: y = y * c;
#   y = y - theta[m] * yh[m], m = 1..q
# xh holds earlier unfiltered values, yh earlier filtered ones, both zero at a
# run start.
whiten_loop <- function(M, phi, theta, run_starts, exact_first = FALSE) {
  p <- length(phi)
  q <- length(theta)
  if (p + q == 0) return(M)
  ends <- c(run_starts[-1], nrow(M))
  sc <- 1
  if (exact_first && p == 1 && q == 0 && 1 - phi * phi > 0) sc <- sqrt(1 - phi * phi)
  for (j in seq_len(ncol(M))) {
    for (k in seq_along(run_starts)) {
      xh <- numeric(p)
      yh <- numeric(q)
      for (t in (run_starts[k] + 1):ends[k]) {
        x <- M[t, j]
        y <- x
        for (i in seq_len(p)) y <- y - phi[i] * xh[i]
        if (t == run_starts[k] + 1 && sc != 1) y <- y * sc
        for (m in seq_len(q)) y <- y - theta[m] * yh[m]
        if (p > 0) xh <- c(x, xh)[seq_len(p)]
        if (q > 0) yh <- c(y, yh)[seq_len(q)]
        M[t, j] <- y
      }
    }
  }
  M
}

# The same model by base R's filters, one run at a time: the AR part as a
# convolution over the run padded with p zeros, the MA part as a recursive
# filter started from zeros.
filter_run <- function(x, phi, theta) {
  p <- length(phi)
  u <- if (p) stats::filter(c(rep(0, p), x), c(1, -phi), sides = 1)[-seq_len(p)] else x
  as.numeric(if (length(theta)) stats::filter(u, -theta, method = "recursive") else u)
}
filter_runs <- function(M, phi, theta, run_starts) {
  run_id <- findInterval(seq_len(nrow(M)) - 1, run_starts)
  apply(M, 2, function(col) {
    unlist(lapply(split(col, run_id), filter_run, phi, theta), use.names = FALSE)
  })
}

# Raw bytes of a double vector: equal bytes mean equal bits, signed zeros and
# NaN payloads included (identical() treats 0 and -0 as equal).
bits <- function(x) writeBin(as.double(x), raw())
