# Bias of residual autocovariances, and its correction.
#
# Residuals are not the noise: r = A e with A = I - U V' the residual-forming
# map of the fit (OLS: U = V = Q of the design's QR; each run centred on its
# own mean adds the run indicators). With e having the within-run Toeplitz
# covariance sum_l gamma_l D_l (D_0 = I, D_l the symmetric lag-l band inside
# runs), the within-run lag-j product sum S_j = r' U_j r has the expectation
#
#   E[S_j] = sum_l gamma_l tr(U_j A D_l A')
#          = sum_l gamma_l (c_j [j == l] - <D_l V, U_j U> - <U_j' U, D_l V>
#                           + <t(U' U_j U), V' D_l V>),
#
# where U_j moves lag-j partners up inside a run, c_j counts lag-j pairs and
# <A, B> = sum(A * B). Treating gamma_l as zero beyond the largest lag L, the
# (L + 1) x (L + 1) matrix M of these coefficients turns observed sums into
# unbiased autocovariances: gamma = solve(M, S). Everything is O(T k^2) per
# lag pair; no T x T matrix is ever formed.

# Rows s whose lag-j partner s + j lies in the same run, for j = 1..L.
lag_pairs <- function(runs, L) {
  lapply(seq_len(L), function(j) {
    unlist(Map(function(a, len) if (len > j) a + seq_len(len - j) else integer(),
               runs$starts, runs$lengths), use.names = FALSE)
  })
}

# U_j M: row s gets row s + j when both lie in one run, else 0.
shift_up <- function(M, rows, j) {
  out <- matrix(0, nrow(M), ncol(M))
  if (length(rows)) out[rows, ] <- M[rows + j, , drop = FALSE]
  out
}
# U_j' M: row s + j gets row s.
shift_down <- function(M, rows, j) {
  out <- matrix(0, nrow(M), ncol(M))
  if (length(rows)) out[rows + j, ] <- M[rows, , drop = FALSE]
  out
}

# Run indicators and their row-averaging counterparts: centring each run on
# its own mean is I - D Dn'.
run_centring <- function(runs) {
  n_time <- runs$n_time
  D <- matrix(0, n_time, length(runs$starts))
  D[cbind(seq_len(n_time), rep(seq_along(runs$lengths), runs$lengths))] <- 1
  list(D = D, Dn = sweep(D, 2L, runs$lengths, "/"))
}

# Basis of the residual-forming map of OLS on X followed by run-wise centring.
ols_basis <- function(X, runs) {
  cen <- run_centring(runs)
  if (is.null(X) || ncol(X) == 0L) return(list(U = cen$D, V = cen$Dn))
  Q <- qr.Q(qr(X))[, seq_len(qr(X)$rank), drop = FALSE]
  centred_basis(Q, Q, cen)
}

# Composes run-wise centring with a residual map I - U V'.
centred_basis <- function(U, V, cen) {
  CU <- U - cen$D %*% crossprod(cen$Dn, U)
  list(U = cbind(cen$D, CU), V = cbind(cen$Dn, V))
}

# The (L + 1) x (L + 1) expectation matrix M described above.
acvf_bias_matrix <- function(basis, runs, L) {
  U <- basis$U
  V <- basis$V
  pairs <- lag_pairs(runs, L)
  n_pairs <- c(runs$n_time, vapply(pairs, length, integer(1)))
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

# Largest lag used for the correction: enough that the autocovariances left
# out are negligible, and no more than half the longest run (the lag sums of
# a centred run are linearly dependent when all lags are used).
correction_lag <- function(max_order, runs) {
  as.integer(min(max(2L * max_order, max_order + 8L), max(max_order, max(runs$lengths) %/% 2L)))
}

# Unbiased autocovariances from lag sums S (one column per series, per-series
# sums over runs). Where the data are too short for the correction to be
# determined, the plain estimate (sums over the number of rows) is used.
unbias_acvf <- function(M, S, n_time) {
  tryCatch(solve(M, S), error = function(e) S / n_time)
}
