# Absorbed run intercepts.
#
# A design with one intercept per run is as wide as the runs are many, and a
# least-squares step on it costs T k^2 time and T k memory: with 800 runs of
# 20 rows nearly all of a fit. The intercepts span the run indicators, which
# centring within runs removes (Frisch-Waugh-Lovell): the design's other
# columns Z are fitted to the data after both are centred within runs, and
# each run's intercept follows from the run's means. The prewhitened refit
# does the same after whitening, where each run's whitened indicator is
# projected out of that run's rows (src/regression.cpp, WhitenedDesign).
# Coefficients, standard errors, t statistics and degrees of freedom are
# those of the full design; nothing T x k is formed.

# Designs with fewer runs keep every column in the least-squares step: they
# are narrow, and the plain path is the one with the longest record.
kAbsorbMinRuns <- 2L

# The design's run intercepts, when it has one for every run: a list with
# `cols` (the column of run r's intercept, in run order), `value` (its value
# on its run), `other` (the design's other columns), `id` (the run of every
# row) and `lengths` (the runs' lengths); NULL otherwise. A run's intercept
# is a column that is constant and nonzero on that run and zero elsewhere.
run_intercepts <- function(X, runs) {
  n_runs <- length(runs$lengths)
  k <- ncol(X)
  if (n_runs < kAbsorbMinRuns || k < n_runs) return(NULL)
  run_of <- run_intercept_columns(X, runs$starts)
  found <- which(run_of > 0L)
  run_of <- run_of[found]
  if (length(found) != n_runs || anyDuplicated(run_of)) return(NULL)
  cols <- found[order(run_of)]
  list(cols = cols, value = X[cbind(runs$starts + 1L, cols)], other = setdiff(seq_len(k), cols),
       id = rep.int(seq_len(n_runs), runs$lengths), lengths = runs$lengths)
}

# The least-squares basis of a design whose run intercepts are absorbed:
# the QR decomposition of its other columns, scaled by powers of two (see
# ols_design()) and centred within runs, and their scaled run means `zbar`.
absorbed_basis <- function(X, absorbed, call) {
  n <- nrow(X)
  Z <- X[, absorbed$other, drop = FALSE]
  kz <- ncol(Z)
  scale <- power_of_two_scale(Z)
  Zs <- Z * rep(scale, each = n)
  zbar <- rowsum(Zs, absorbed$id, reorder = FALSE) / absorbed$lengths
  Zc <- Zs - zbar[absorbed$id, , drop = FALSE]
  qx <- qr(Zc)
  if (qx$rank < kz) {
    rank <- qx$rank + length(absorbed$cols)
    k <- ncol(X)
    abort_arg("{.arg X} must have full column rank; its rank is {rank} with {k} column{?s}.", call)
  }
  list(Q = if (kz) qr.Q(qx) else matrix(0, n, 0L), R = if (kz) qr.R(qx) else matrix(0, 0L, 0L),
       scale = scale, zbar = zbar)
}

# Least-squares coefficients and standard errors (one column per series, in
# the design's column order) of the full design from the absorbed pass:
# `QtY` has Q'y for the other columns, then each run's mean less Q's part in
# it; `sigma` per series. Both matrices get `dimnames`.
absorbed_ols <- function(QtY, sigma, design, dimnames = NULL) {
  a <- design$absorbed
  kz <- length(a$other)
  n_runs <- length(a$cols)
  z_rows <- seq_len(kz)
  means <- QtY[kz + seq_len(n_runs), , drop = FALSE]
  B <- matrix(NA_real_, kz + n_runs, ncol(QtY), dimnames = dimnames)
  se <- matrix(NA_real_, kz + n_runs, ncol(QtY), dimnames = dimnames)
  # Each run's intercept: its mean less the other columns' part in it.
  quad <- 0
  if (kz) {
    Bz <- backsolve(design$R, QtY[z_rows, , drop = FALSE]) * design$scale
    Rinv <- backsolve(design$R, diag(kz))
    B[a$other, ] <- Bz
    se[a$other, ] <- outer(sqrt(rowSums(Rinv^2)) * design$scale, sigma)
    means <- means - (design$zbar / rep(design$scale, each = n_runs)) %*% Bz
    quad <- colSums(crossprod(Rinv, t(design$zbar))^2)
  }
  B[a$cols, ] <- means / a$value
  se[a$cols, ] <- outer(sqrt(1 / a$lengths + quad) / abs(a$value), sigma)
  list(coefficients = B, std_errors = se)
}

# The residual-forming map of the prewhitened fit with one model (gls_map())
# for a design whose run intercepts are absorbed. Every use of a map centres
# within runs afterwards (residual_map()), which removes whatever the map
# leaves constant within runs: the intercepts' part, and the other columns'
# projection on the run indicators. What is left is U = Z R^-1 and V = H' Q,
# with Q R the whitened other columns Z less, run by run, their projection
# on the run's whitened indicator, over the rows kept: nothing T x n_runs.
# NULL when that design is singular or leaves no degree of freedom.
absorbed_gls_map <- function(X, absorbed, coefs, runs, burn) {
  Z <- X[, absorbed$other, drop = FALSE]
  drop <- burn_rows(runs, burn)
  if (runs$n_time - length(drop) - ncol(X) < 1L) return(NULL)
  if (!ncol(Z)) return(residual_map())
  Zs <- Z * rep(power_of_two_scale(Z), each = nrow(Z))
  Zw <- whiten_as_refit(Zs, coefs, runs, burn)
  dw <- whiten_as_refit(matrix(1, nrow(Z), 1L), coefs, runs, burn)[, 1L]
  if (length(drop)) {
    Zw[drop, ] <- 0
    dw[drop] <- 0
  }
  dd <- as.vector(rowsum(dw^2, absorbed$id, reorder = FALSE))
  if (!all(is.finite(dd) & dd > 0)) return(NULL)
  proj <- rowsum(dw * Zw, absorbed$id, reorder = FALSE) / dd
  qw <- qr(Zw - dw * proj[absorbed$id, , drop = FALSE])
  if (qw$rank < ncol(Z)) return(NULL)
  residual_map(Zs %*% backsolve(qr.R(qw), diag(ncol(Z))), adjoint_whiten(qr.Q(qw), coefs, runs))
}

# Least-squares coefficients of the columns of Y on X (one column each, in
# X's column order), with X's run intercepts absorbed when `absorbed`
# describes them (run_intercepts()): nothing T x ncol(X) is decomposed.
# NA where X is rank deficient.
design_coef <- function(X, Y, absorbed, call) {
  if (is.null(absorbed)) return(qr.coef(qr(X), Y))
  basis <- absorbed_basis(X, absorbed, call)
  means <- rowsum(Y, absorbed$id, reorder = FALSE) / absorbed$lengths
  QtY <- rbind(crossprod(basis$Q, Y - means[absorbed$id, , drop = FALSE]), means)
  absorbed_ols(QtY, rep(NA_real_, ncol(Y)), c(basis, list(absorbed = absorbed)))$coefficients
}

# The design and contrasts C (one column per design column) as the native
# contrast routines take them: with the fit's run intercepts absorbed, the
# design's other columns, and C's weights on them followed by its weights on
# each run's intercept, whose values go along; otherwise as they are. Nothing
# of the full design's width is then whitened for any series.
contrast_design <- function(fit, C) {
  a <- fit_run_intercepts(fit)
  if (is.null(a)) return(list(X = fit$X, C = C, intercepts = NULL))
  list(X = fit$X[, a$other, drop = FALSE], C = C[, c(a$other, a$cols), drop = FALSE], intercepts = a$value)
}

# A fit's absorbed run intercepts (run_intercepts()), as the fit recorded
# them: finding them again means reading all of a design that is as wide as
# the runs are many. Fits made before the record existed are searched.
fit_run_intercepts <- function(fit) {
  if ("absorbed" %in% names(fit)) fit$absorbed else run_intercepts(fit$X, fit$runs)
}

# X %*% B for the columns of B (one per series), without X's run intercepts
# as columns when they are absorbed.
design_fitted <- function(X, B, absorbed = NULL) {
  if (is.null(absorbed)) return(X %*% B)
  F <- (B[absorbed$cols, , drop = FALSE] * absorbed$value)[absorbed$id, , drop = FALSE]
  if (length(absorbed$other)) F <- F + X[, absorbed$other, drop = FALSE] %*% B[absorbed$other, , drop = FALSE]
  F
}
