# Autoregressive algebra for many series at once.
#
# Every function here works on one series per column (a p x n coefficient
# matrix, an (L + 1) x n autocorrelation matrix) and loops over lags, never
# over series: the cost is a few vector operations of length n per lag, so
# tens of thousands of per-series models cost milliseconds. The models follow
# the package's sign convention x(t) = phi_1 x(t-1) + ... + e(t).

# Partial autocorrelations of AR models (step-down recursion). A model is
# stationary exactly when all of them lie strictly inside (-1, 1); the test
# itself is native (is_stationary()), as is the recursion that goes up,
# Durbin-Levinson (levinson_columns()).
ar_partials <- function(phi) {
  p <- nrow(phi)
  out <- matrix(0, p, ncol(phi))
  a <- phi
  for (k in rev(seq_len(p))) {
    kappa <- a[k, ]
    out[k, ] <- kappa
    if (k > 1L) {
      prev <- a[seq_len(k - 1L), , drop = FALSE]
      a[seq_len(k - 1L), ] <- (prev + rep(kappa, each = k - 1L) * prev[(k - 1L):1L, , drop = FALSE]) /
        rep(1 - kappa^2, each = k - 1L)
    }
  }
  out
}

# Autocorrelations at lags 0..lag_max of stationary AR models: step down to
# the partial autocorrelations, then build the autocorrelations up again.
ar_acf <- function(phi, lag_max) {
  p <- nrow(phi)
  n <- ncol(phi)
  rho <- matrix(0, lag_max + 1L, n)
  rho[1L, ] <- 1
  if (p == 0L) return(rho)
  kappa <- ar_partials(phi)
  a <- matrix(0, p, n)
  v <- rep(1, n)
  for (k in seq_len(min(p, lag_max))) {
    # rho_k follows from the order-(k-1) coefficients and kappa_k.
    acc <- kappa[k, ] * v
    for (m in seq_len(k - 1L)) acc <- acc + a[m, ] * rho[k - m + 1L, ]
    rho[k + 1L, ] <- acc
    if (k > 1L) {
      prev <- a[seq_len(k - 1L), , drop = FALSE]
      a[seq_len(k - 1L), ] <- prev - rep(kappa[k, ], each = k - 1L) * prev[(k - 1L):1L, , drop = FALSE]
    }
    a[k, ] <- kappa[k, ]
    v <- v * (1 - kappa[k, ]^2)
  }
  for (l in seq_len(lag_max - p) + p) {
    acc <- 0
    for (i in seq_len(p)) acc <- acc + phi[i, ] * rho[l - i + 1L, ]
    rho[l + 1L, ] <- acc
  }
  rho
}

# Innovation variance, as a share of the variance, left when a series with
# autocorrelations rho is filtered by the AR models phi:
# 1 - 2 phi' r + phi' R phi with r = rho(1..p), R = toeplitz(rho(0..p-1)).
ar_innovation_share <- function(phi, rho) {
  p <- nrow(phi)
  out <- rep(1, ncol(phi))
  for (a in seq_len(p)) {
    out <- out - 2 * phi[a, ] * rho[a + 1L, ]
    for (b in seq_len(p)) out <- out + phi[a, ] * phi[b, ] * rho[abs(a - b) + 1L, ]
  }
  out
}

# Asymptotic covariance of Yule-Walker estimates times the sample size, from
# the coefficients alone (Gohberg-Semencul): sigma2 * Gamma_p^{-1} =
# L1 L1' - L2 L2', with L1 lower-triangular Toeplitz on (1, -phi_1, ...,
# -phi_{p-1}) and L2 on (phi_p, ..., phi_1). Returned flattened column-major,
# one p x p matrix per column.
ar_information_inverse <- function(phi) {
  p <- nrow(phi)
  n <- ncol(phi)
  c1 <- rbind(1, -phi[seq_len(p - 1L), , drop = FALSE])
  c2 <- phi[p:1L, , drop = FALSE]
  out <- matrix(0, p * p, n)
  for (a in seq_len(p)) {
    for (b in seq_len(a)) {
      acc <- 0
      for (i in seq_len(b)) {
        acc <- acc + c1[a - i + 1L, ] * c1[b - i + 1L, ] - c2[a - i + 1L, ] * c2[b - i + 1L, ]
      }
      out[a + (b - 1L) * p, ] <- acc
      out[b + (a - 1L) * p, ] <- acc
    }
  }
  out
}

# Solves many small symmetric positive definite systems A_j x_j = b_j at once
# (Gaussian elimination without pivoting, which is stable for such systems).
# A: (p * p) x n, each column a p x p matrix flattened column-major; B: p x n.
batched_solve <- function(A, B) {
  p <- nrow(B)
  a <- lapply(seq_len(p * p), function(i) A[i, ])
  b <- lapply(seq_len(p), function(i) B[i, ])
  at <- function(i, j) i + (j - 1L) * p
  for (k in seq_len(p)) {
    for (i in seq_len(p - k) + k) {
      f <- a[[at(i, k)]] / a[[at(k, k)]]
      for (j in seq_len(p - k) + k) a[[at(i, j)]] <- a[[at(i, j)]] - f * a[[at(k, j)]]
      b[[i]] <- b[[i]] - f * b[[k]]
    }
  }
  x <- vector("list", p)
  for (i in rev(seq_len(p))) {
    acc <- b[[i]]
    for (j in seq_len(p - i) + i) acc <- acc - a[[at(i, j)]] * x[[j]]
    x[[i]] <- acc / a[[at(i, i)]]
  }
  matrix(unlist(x, use.names = FALSE), p, byrow = TRUE)
}
