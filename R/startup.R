# The start-up of the whitening filter at every run start, and the rows the
# refit leaves out because of it.
#
# With the filter started from zero, the whitened value is e(t) = eps(t) +
# d(t), where d(t) depends only on values before the run (x(-1..-p) and
# eps(-1..-q)): d(t) = sum_{i > t} phi_i x(t - i) + sum_{i > t} theta_i
# eps(t - i) - sum_{i <= t} theta_i d(t - i). d(t) is uncorrelated with
# eps(t), so Var e(t) = sigma2 (1 + Var d(t) / sigma2). For pure AR models d
# vanishes from row p on; with an MA part it decays geometrically.

# Rows at the start of every run that the refit leaves out, for many models
# at once (p x n and q x n coefficient matrices with orders p and q per
# model). A model whitened with its exact start loses nothing; one without
# (not stationary or not invertible) loses the first max(p, q), and with an
# MA part as many more as it takes for the whitened variance to come within
# `tol` of the innovation variance.
burn_in_columns <- function(phi, theta, p, q, exact_first, longest, tol = 0.01) {
  n <- length(p)
  out <- pmax(p, q)
  # Stationary (and invertible) models start every run exactly: the first
  # rows of a run are whitened by the inverse Cholesky factor of their
  # stationary covariance (the innovations algorithm with an MA part), so
  # they lose no rows.
  exact <- logical(n)
  if (exact_first && n) {
    finite <- colSums(!is.finite(rbind(phi, theta))) == 0
    exact[finite] <- if (all(finite)) run_start_columns(phi, theta, p, q)$exact else
      run_start_columns(phi[, finite, drop = FALSE], theta[, finite, drop = FALSE], p[finite], q[finite])$exact
    out[exact] <- 0L
  }
  ma <- which(q > 0L & !exact)
  for (key in unique(paste(p[ma], q[ma]))) {
    cols <- ma[paste(p[ma], q[ma]) == key]
    pk <- p[cols[1L]]
    qk <- q[cols[1L]]
    ex <- startup_excess_columns(phi[seq_len(pk), cols, drop = FALSE],
                                 theta[seq_len(qk), cols, drop = FALSE], min(longest, 500L), tol)
    out[cols] <- pmax(out[cols], ex)
  }
  as.integer(out)
}

# For models sharing the orders (p, q): the number of leading rows of a run
# whose excess variance exceeds `tol`, at most n_max. With `path = TRUE`, the
# excess variance itself at rows 0..n_max-1 (one column per model).
startup_excess_columns <- function(phi, theta, n_max, tol, path = FALSE) {
  p <- nrow(phi)
  q <- nrow(theta)
  n <- ncol(theta)
  m <- p + q
  # Covariance of z = (x(-1..-p), eps(-1..-q)) in units of sigma2, from the
  # psi weights of the models, run until they have died out in every model.
  # Only the last p weights are kept: the autocovariances g_k = sum_i psi_i
  # psi_(i+k) are accumulated on the way, so memory stays a few vectors per
  # model however slowly the weights decay.
  S <- matrix(0, m * m, n)
  at <- function(i, j) i + (j - 1L) * m
  if (p) {
    first <- list(rep(1, n))          # psi_0 .. psi_q, for the cross terms
    recent <- list(rep(1, n))         # psi_j, psi_(j-1), ..., at most p of them
    g <- c(list(rep(1, n)), replicate(p - 1L, numeric(n), simplify = FALSE))
    j <- 0L
    repeat {
      j <- j + 1L
      nxt <- if (j <= q) theta[j, ] else 0
      for (i in seq_len(min(j, p))) nxt <- nxt + phi[i, ] * recent[[i]]
      recent <- c(list(nxt), recent)[seq_len(min(p, j + 1L))]
      for (k in seq_len(min(p, j + 1L)) - 1L) g[[k + 1L]] <- g[[k + 1L]] + nxt * recent[[k + 1L]]
      if (j <= q) first[[j + 1L]] <- nxt
      if ((j > 50L && max(abs(unlist(recent[seq_len(min(length(recent), max(p, q)))]))) < 1e-10) || j >= 5000L) break
    }
    for (k in 0:(p - 1L)) {
      for (i in seq_len(p - k)) {
        S[at(i, i + k), ] <- g[[k + 1L]]
        S[at(i + k, i), ] <- g[[k + 1L]]
      }
    }
    for (i in seq_len(p)) for (j in seq_len(q)) {
      if (j >= i) {
        S[at(i, p + j), ] <- first[[j - i + 1L]]
        S[at(p + j, i), ] <- first[[j - i + 1L]]
      }
    }
  }
  for (j in seq_len(q)) S[at(p + j, p + j), ] <- 1
  # d(t) = a(t)' z: a(t) has p + q entries per model; the recursion looks
  # back q steps.
  back <- list()
  history <- numeric(0)
  last_over <- integer(n)
  if (path) excess_path <- matrix(0, n_max, n)
  for (t in 0:(n_max - 1L)) {
    a <- replicate(m, numeric(n), simplify = FALSE)
    if (t < p) for (i in (t + 1L):p) a[[i - t]] <- a[[i - t]] + phi[i, ]
    if (t < q) for (i in (t + 1L):q) a[[p + i - t]] <- a[[p + i - t]] + theta[i, ]
    for (i in seq_len(min(t, q))) {
      prev <- back[[i]]
      for (r in seq_len(m)) a[[r]] <- a[[r]] - theta[i, ] * prev[[r]]
    }
    if (q) back <- c(list(a), back)[seq_len(min(q, t + 1L))]
    excess <- 0
    for (r in seq_len(m)) for (s in seq_len(m)) excess <- excess + a[[r]] * S[at(r, s), ] * a[[s]]
    history <- c(history, max(excess))
    last_over[excess > tol] <- t + 1L
    if (path) {
      excess_path[t + 1L, ] <- excess
      next
    }
    # Past the start-up the recursion is homogeneous and stable: stop once
    # the last q values are negligible in every model.
    recent_ex <- history[max(1L, t + 2L - max(q, 1L)):(t + 1L)]
    if (t + 1L >= max(p, q) && all(recent_ex < tol * 1e-3)) break
  }
  if (path) excess_path else last_over
}

# 1-based rows of the first b samples of every run.
burn_rows <- function(runs, b) {
  if (b == 0L) return(integer())
  unlist(Map(function(s, len) s + seq_len(min(b, len)), runs$starts, runs$lengths), use.names = FALSE)
}

# Runs that remain after the first b rows of every run are left out.
trim_runs <- function(runs, b) {
  len <- pmax(runs$lengths - b, 0L)
  len <- len[len > 0L]
  list(starts = as.integer(c(0L, cumsum(len)[-length(len)])), lengths = as.integer(len),
       n_time = sum(len))
}
