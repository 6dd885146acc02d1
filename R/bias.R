# Bias of residual autocovariances, and its correction.
#
# Residuals are not the noise: r = A e with A = C (I - U V') the
# residual-forming map of the fit. C = I - P centres each run on its own mean
# (P is block diagonal, each run's block 11'/n_k); I - U V' is the low-rank
# rest of the fit (OLS on X: U = V = Q of the design's QR; GLS: U and V
# differ). Runs are independent and, within a run, e has the Toeplitz
# covariance sum_l gamma_l D_l (D_0 = I, D_l = J_l + J_l' the symmetric lag-l
# band inside runs, J_l moving lag-l partners up inside a run). The within-run
# lag-j product sum S_j = r' J_j r then has the expectation
#
#   E[S_j] = sum_l gamma_l M[j, l],   M[j, l] = tr(J_j A D_l A').
#
# Treating gamma_l as zero beyond the largest lag L, the (L + 1) x (L + 1)
# matrix M turns observed sums into unbiased autocovariances:
# gamma = solve(M, S).
#
# With W = C U (U centred run by run) we have A = C - W V', and, C being
# symmetric with C W = W, tr(X'Y) = <X, Y> = sum(X * Y),
#
#   M[j, l] = tr(J_j C D_l C)                                  (centring)
#           - <E_j W, C D_l V>                                 (cross terms)
#           + <W' J_j W, V' D_l V>                             (low rank)
#
# where E_j = J_j + J_j' (so E_0 = 2 I; the two cross terms tr(J_j C D_l V W')
# and tr(J_j W V' D_l C) add up to the one above). No term needs the run
# indicators as a T x n_runs matrix:
#
# * Centring. All operators are block diagonal, so the trace is a sum over
#   runs of a function of the run length n alone. With c_j = (n - j)_+ lag-j
#   pairs, 1' D_l 1 = n (l = 0) or 2 (n - l)_+, and
#   tr(J_j P D_l) + tr(J_j D_l P) = (D_l 1)' (E_j 1) / n,
#     tr(J_j C D_l C) = [j == l] c_j - (D_l 1)' (E_j 1) / n + c_j (1' D_l 1) / n^2.
#   J_j 1 marks the first n - j rows of a run and J_j' 1 the last n - j, so
#   (D_l 1)' (E_j 1) counts overlaps of such ranges: 2 n (j = l = 0),
#   4 (n - l)_+ (j = 0), 2 (n - j)_+ (l = 0), else
#   2 (n - max(j, l))_+ + 2 (n - j - l)_+.
# * Cross terms. <E_j W, C D_l V> = <E_j W, D_l V> - <E_j W, P D_l V>; the
#   first is a cross product of lag-shifted T x r matrices, the second
#   sum_k <colsum_k(E_j W), colsum_k(D_l V)> / n_k over per-run column sums.
# * Low rank. W' J_j W and V' D_l V are r x r cross products of W and V with
#   their lag-shifted versions.
#
# r itself stays small even when the design has one intercept per run: the
# centring removes those columns, so ols_map() leaves them out of U and V and
# acvf_bias_matrix() drops any column of U that centres to zero.
#
# Time and memory are linear in T (O(T r L^2) time for the cross terms,
# O(T r L) memory for the shifted matrices) and only the run lengths enter
# the centring term: nothing T x n_runs or T x T is ever formed.

# The residual-forming map A = C (I - U V'): run-wise centring after a
# low-rank residual step. U = V = NULL (or no columns) is centring alone.
residual_map <- function(U = NULL, V = NULL) {
  if (is.null(U) || is.null(V) || ncol(U) == 0L || ncol(V) == 0L) {
    stopifnot(is.null(U) || ncol(U) == 0L, is.null(V) || ncol(V) == 0L)
    return(structure(list(U = NULL, V = NULL), class = "vodnel_residual_map"))
  }
  stopifnot(is.matrix(U), is.matrix(V), identical(dim(U), dim(V)))
  structure(list(U = U, V = V), class = "vodnel_residual_map")
}

# A column whose run-wise centred part is this small relative to the column
# counts as constant within runs. Centring a truly constant column leaves
# rounding near 1e-16; a real within-run signal this weak would move M by no
# more than this share, far below the noise in any lag sum.
negligible_within <- 1e-12

# The map of OLS on X followed by run-wise centring, C (I - P_X). Columns of
# X that are constant within every run (run intercepts, run-level covariates)
# lie in the span of the run indicators, which C removes: with B those
# columns and Z the others made orthogonal to B, P_X = P_B + P_Z and
# C P_B = 0, so C (I - P_X) = C (I - Q Q') with Q the orthonormal basis of Z.
# Projecting Z on B is a weighted least-squares problem on the per-run means
# (B is constant within runs), so the QR is of the within-run columns only and
# the map's rank does not grow with the number of runs.
ols_map <- function(X, runs) {
  if (is.null(X) || ncol(X) == 0L) return(residual_map())
  # Columns scaled by powers of two (exact, the same column space), so that
  # no sum of squares below overflows or underflows whatever their units.
  X <- X * rep(power_of_two_scale(X), each = nrow(X))
  n <- as.double(runs$lengths)
  id <- rep.int(seq_along(n), runs$lengths)
  means <- rowsum(X, id, reorder = FALSE) / n
  # A design with one intercept per run is as wide as the runs are many:
  # test the columns a chunk at a time so no temporary is as big as X.
  between <- logical(ncol(X))
  for (cols in split(seq_len(ncol(X)), (seq_len(ncol(X)) - 1L) %/% 64L)) {
    x <- X[, cols, drop = FALSE]
    within <- sqrt(colSums((x - means[id, cols, drop = FALSE])^2))
    between[cols] <- within <= negligible_within * sqrt(colSums(x^2))
  }
  if (all(between)) return(residual_map())
  Z <- X[, !between, drop = FALSE]
  if (any(between)) {
    w <- sqrt(n)
    fitted <- qr.fitted(qr(w * means[, between, drop = FALSE]), w * means[, !between, drop = FALSE])
    Z <- Z - (fitted / w)[id, , drop = FALSE]
  }
  qz <- qr(Z)
  Q <- qr.Q(qz)[, seq_len(qz$rank), drop = FALSE]
  residual_map(Q, Q)
}

# Rows s whose lag-j partner s + j lies in the same run, for j = 1..L.
lag_pairs <- function(runs, L) {
  pos <- sequence(runs$lengths)
  len <- rep.int(runs$lengths, runs$lengths)
  lapply(seq_len(L), function(j) which(pos + j <= len))
}

# tr(J_j C D_l C) for j, l = 0..L, from the run lengths alone (see above).
centring_term <- function(n, L) {
  n <- as.double(n)
  lags <- 0:L
  pairs <- pmax(outer(n, lags, "-"), 0)          # c_j per run: n_runs x (L + 1)
  band <- unname(cbind(n, 2 * pairs[, -1L, drop = FALSE]))  # 1' D_l 1 per run
  # f(m) = sum_k (n_k - m)_+ / n_k, m = 0..2L, for the overlap counts.
  f <- colSums(pmax(outer(n, 0:(2L * L), "-"), 0) / n)
  fm <- function(m) f[m + 1L]
  overlap <- outer(lags, lags, function(j, l) {
    ifelse(j == 0L & l == 0L, 2 * fm(0L),
      ifelse(j == 0L, 4 * fm(l),
        ifelse(l == 0L, 2 * fm(j), 2 * fm(pmax(j, l)) + 2 * fm(j + l))))
  })
  diag(colSums(pairs), L + 1L) - overlap + crossprod(pairs, band / n^2)
}

# The (L + 1) x (L + 1) expectation matrix M described above, for a
# residual_map() `map` and runs as resolved by resolve_runs().
acvf_bias_matrix <- function(map, runs, L) {
  M <- centring_term(runs$lengths, L)
  U <- map$U
  V <- map$V
  if (is.null(U)) return(M)
  n_time <- runs$n_time
  stopifnot(nrow(U) == n_time)
  n <- as.double(runs$lengths)
  id <- rep.int(seq_along(n), runs$lengths)
  W <- U - (rowsum(U, id, reorder = FALSE) / n)[id, , drop = FALSE]
  # M depends on U and V only through W V': a column of U that the centring
  # removes (a GLS map whose design starts with run intercepts has one per
  # run) adds nothing, and keeping it would make r grow with the runs.
  keep <- sqrt(colSums(W^2)) > negligible_within * sqrt(colSums(U^2))
  if (!any(keep)) return(M)
  W <- W[, keep, drop = FALSE]
  V <- V[, keep, drop = FALSE]
  r <- ncol(W)
  pairs <- lag_pairs(runs, L)
  # E_j W and D_l V, stacked as one T x r slice per lag; W' J_j W and
  # V' D_l V as one column of r^2 entries per lag. Only the rows of lag-j
  # pairs are read: s (the pair's first row) and s + j.
  EW <- DV <- array(0, c(n_time, r, L + 1L))
  G <- H <- matrix(0, r * r, L + 1L)
  EW[, , 1L] <- 2 * W
  DV[, , 1L] <- V
  G[, 1L] <- crossprod(W)
  H[, 1L] <- crossprod(V)
  for (j in seq_len(L)) {
    first <- pairs[[j]]
    if (!length(first)) next
    second <- first + j
    W1 <- W[first, , drop = FALSE]
    W2 <- W[second, , drop = FALSE]
    V1 <- V[first, , drop = FALSE]
    V2 <- V[second, , drop = FALSE]
    # (J_j X)[s] = X[s + j] and (J_j' X)[s + j] = X[s]; a row can be both.
    EW[first, , j + 1L] <- W2
    EW[second, , j + 1L] <- EW[second, , j + 1L] + W1
    DV[first, , j + 1L] <- V2
    DV[second, , j + 1L] <- DV[second, , j + 1L] + V1
    G[, j + 1L] <- crossprod(W1, W2)
    VJV <- crossprod(V1, V2)
    H[, j + 1L] <- VJV + t(VJV)
  }
  # Per-run column sums of every slice, each run's weighted by 1 / n_k.
  dim(EW) <- dim(DV) <- c(n_time, r * (L + 1L))
  sum_EW <- rowsum(EW, id, reorder = FALSE) / n
  sum_DV <- rowsum(DV, id, reorder = FALSE)
  dim(EW) <- dim(DV) <- c(n_time * r, L + 1L)
  dim(sum_EW) <- dim(sum_DV) <- c(length(n) * r, L + 1L)
  cross <- crossprod(EW, DV) - crossprod(sum_EW, sum_DV)
  M - cross + crossprod(G, H)
}

# Largest lag used for the correction: enough that the autocovariances left
# out are negligible, and no more than half the longest run (the lag sums of
# a centred run are linearly dependent when all lags are used).
correction_lag <- function(max_order, runs) {
  as.integer(min(max(2L * max_order, max_order + 8L), max(max_order, max(runs$lengths) %/% 2L)))
}

# The correction of residual lag sums for the bias of the fit, given the
# expectation matrix M: solve(M, S) gives unbiased autocovariances. Where M
# cannot be solved (runs too short for the lags the model needs) the plain
# estimate S / n_time is used instead, biased toward zero; a warning says so,
# and the noise model records it as `corrected = FALSE`. Decided once per M,
# not per chunk of columns.
acvf_correction <- function(M) {
  inverse <- tryCatch(solve(M), error = identity)
  ok <- !inherits(inverse, "error")
  if (!ok) {
    L <- nrow(M) - 1L
    warn_vodnel(c("The autocovariances cannot be corrected for the fit's bias at lags up to {L}: the runs are too short.",
                  i = "The uncorrected estimates are used; they are biased toward zero."),
                "vodnel_warning_uncorrected")
  }
  list(M = M, ok = ok, inverse = if (ok) inverse)
}
