# References computed without the package's kernels, and small simulators.

# Whitening of one run by base R: the AR part as a convolution with zero
# history, the MA part as a recursive filter (zero start).
ref_whiten_run <- function(x, phi = numeric(), theta = numeric()) {
  u <- if (length(phi)) {
    stats::filter(c(rep(0, length(phi)), x), c(1, -phi), sides = 1)[-seq_along(phi)]
  } else x
  as.numeric(if (length(theta)) stats::filter(u, -theta, method = "recursive") else u)
}

ref_whiten <- function(Y, run_lengths, phi = numeric(), theta = numeric()) {
  id <- rep(seq_along(run_lengths), run_lengths)
  out <- apply(Y, 2, function(y) unlist(lapply(split(y, id), ref_whiten_run, phi, theta),
                                       use.names = FALSE))
  matrix(out, nrow(Y), ncol(Y), dimnames = dimnames(Y))
}

# The whitening of the refit for a stationary (and invertible) model: every
# run multiplied by the inverse Cholesky factor of its stationary covariance,
# from stats::ARMAacf and the model's psi weights (unit innovation variance).
ref_whiten_exact <- function(Y, run_lengths, phi, theta = numeric()) {
  n <- max(run_lengths)
  acf <- as.numeric(stats::ARMAacf(ar = phi, ma = theta, lag.max = n))
  gamma <- acf * sum(c(1, stats::ARMAtoMA(phi, theta, 5000))^2)
  starts <- c(0, cumsum(run_lengths))
  W <- Y
  for (k in seq_along(run_lengths)) {
    rows <- starts[k] + seq_len(run_lengths[k])
    W[rows, ] <- forwardsolve(t(chol(stats::toeplitz(gamma[seq_along(rows)]))), Y[rows, , drop = FALSE])
  }
  W
}

# n_series columns of ARMA noise that restarts (from its stationary law) at
# every run.
sim_noise <- function(n_series, run_lengths, ar = numeric(), ma = numeric(), sd = 1) {
  replicate(n_series, unlist(lapply(run_lengths, function(n) {
    as.numeric(stats::arima.sim(list(ar = ar, ma = ma), n, sd = sd))
  })))
}

# A block task design with per-run intercepts.
task_design <- function(run_lengths, period = 30) {
  task <- rep(rep(c(0, 1), each = period / 2), length.out = sum(run_lengths))
  id <- rep(seq_along(run_lengths), run_lengths)
  D <- outer(id, seq_along(run_lengths), "==") * 1
  colnames(D) <- paste0("run", seq_along(run_lengths))
  cbind(D, task = task)
}
