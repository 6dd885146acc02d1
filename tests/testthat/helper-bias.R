# The dense bias matrix that the run-by-run algebra in R/bias.R replaced,
# kept as a reference: it treats the run indicators as an ordinary low-rank
# part of the map (T x n_runs columns), so it shares none of the per-run
# sums. Fine for the few-row fixtures of the tests, hopeless at scale.
dense_lag_pairs <- function(run_lengths, L) {
  starts <- cumsum(c(0L, run_lengths))[seq_along(run_lengths)]
  lapply(seq_len(L), function(j) {
    unlist(Map(function(a, len) if (len > j) a + seq_len(len - j) else integer(),
               starts, run_lengths), use.names = FALSE)
  })
}

dense_shift_up <- function(M, rows, j) {
  out <- matrix(0, nrow(M), ncol(M))
  if (length(rows)) out[rows, ] <- M[rows + j, , drop = FALSE]
  out
}

dense_shift_down <- function(M, rows, j) {
  out <- matrix(0, nrow(M), ncol(M))
  if (length(rows)) out[rows + j, ] <- M[rows, , drop = FALSE]
  out
}

# Basis (U, V) of C (I - U0 V0'): U = [D, C U0], V = [Dn, V0], with D the run
# indicators and Dn = D / run length.
dense_basis <- function(U0, V0, run_lengths) {
  D <- outer(rep(seq_along(run_lengths), run_lengths), seq_along(run_lengths), "==") * 1
  Dn <- sweep(D, 2L, run_lengths, "/")
  if (is.null(U0) || ncol(U0) == 0L) return(list(U = D, V = Dn))
  CU <- U0 - D %*% crossprod(Dn, U0)
  list(U = cbind(D, CU), V = cbind(Dn, V0))
}

dense_bias_matrix <- function(U0, V0, run_lengths, L) {
  basis <- dense_basis(U0, V0, run_lengths)
  U <- basis$U
  V <- basis$V
  pairs <- dense_lag_pairs(run_lengths, L)
  n_pairs <- c(sum(run_lengths), vapply(pairs, length, integer(1)))
  UjU <- UjtU <- DlV <- vector("list", L + 1L)
  UjU[[1L]] <- UjtU[[1L]] <- U
  DlV[[1L]] <- V
  for (j in seq_len(L)) {
    UjU[[j + 1L]] <- dense_shift_up(U, pairs[[j]], j)
    UjtU[[j + 1L]] <- dense_shift_down(U, pairs[[j]], j)
    DlV[[j + 1L]] <- dense_shift_up(V, pairs[[j]], j) + dense_shift_down(V, pairs[[j]], j)
  }
  flat <- function(lst) matrix(unlist(lapply(lst, as.vector), use.names = FALSE), ncol = length(lst))
  term2 <- crossprod(flat(UjU), flat(DlV))
  term3 <- crossprod(flat(UjtU), flat(DlV))
  term4 <- crossprod(flat(lapply(UjU, function(W) t(crossprod(U, W)))),
                     flat(lapply(DlV, function(W) crossprod(V, W))))
  diag(n_pairs, L + 1L) - term2 - term3 + term4
}

# Runs in the form the package resolves them to.
bias_runs <- function(run_lengths) {
  run_lengths <- as.integer(run_lengths)
  list(starts = as.integer(cumsum(c(0L, run_lengths))[seq_along(run_lengths)]),
       lengths = run_lengths, n_time = sum(run_lengths))
}
