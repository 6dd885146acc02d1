# Finite-sample sampling covariance of per-series AR estimates.
#
# A series' AR estimate comes from its residuals: within-run lag sums,
# corrected for the bias of the projection (solve(M, S)), divided by their own
# lag-0 value, corrected for the ratio bias, then Yule-Walker. In long runs
# its covariance is the textbook sigma2 Gamma_p^-1 / n. In short runs with
# per-run intercepts and trends it is several times larger in some
# directions: the correction restores the low frequencies the fit removed,
# from the little the residuals still say about them, and the lag-0 value the
# autocorrelations are divided by is itself noisy. Shrinkage that took the
# textbook covariance at its word would mistake this noise for differences
# between the series and barely pool them.
#
# So the covariance is measured: series simulated from one reference model go
# through the same residual map, lag sums and estimator as the data, and their
# estimates' covariance C is compared with the textbook covariance S_inf at
# the same model. The inflation K = C^(1/2) S_inf^(-1/2) mostly reflects the
# design and the runs, so it is carried over to any other model phi as
# S(phi) = K S_inf(phi) K'.
#
# The simulated innovations come from a generator of the package's own, one
# stream per simulated series under a fixed seed: fits are reproducible, do
# not depend on how the series are blocked or on the threads, and leave R's
# generator and the session's random numbers untouched. (R's rnorm() took
# most of the time of long designs' fits: it draws on R's thread alone,
# several million values for every fit of more than a few thousand rows.)

# Simulated series behind the measured covariance: its relative Monte-Carlo
# error is about sqrt(2 / kSimSeries), 3%.
kSimSeries <- 2000L
kSimSeed <- 7919L
# Long designs simulate fewer series: at most kSimValues simulated values
# (rows times series) in all, but never fewer than kSimMinSeries series. Their estimates are so precise that the
# correction the covariance feeds is small, and a coarser measure of it
# changes the tests by nothing that matters; designs of up to about 4,000
# rows simulate all kSimSeries.
kSimValues <- 2^23
kSimMinSeries <- 250L

# The simulated series in blocks of a fixed size (never the plan's chunks:
# the sums, and so the results, must not depend on how the work was split),
# each block at most about 2^20 values; `lead_rows` are simulated rows that
# precede the runs and are dropped.
simulation_blocks <- function(n_time, lead_rows = 0) {
  n_sims <- as.integer(max(kSimMinSeries, min(kSimSeries, kSimValues %/% n_time)))
  block <- max(1L, min(n_sims, as.integer(2^20 %/% (n_time + lead_rows))))
  split(seq_len(n_sims), (seq_len(n_sims) - 1L) %/% block)
}

# The measured covariances of the estimates of every order in `orders` for the
# noise `phi` (a stationary AR model), series residualised by `map` within
# `runs`, lag sums corrected as `correction` says (acvf_correction()).
# Returns, per order, the mean estimate, the covariance, the inflation K and
# the number n of simulated estimates behind them (Inf where the textbook
# covariance stands in).
estimate_covariance <- function(phi, orders, map, correction, runs) {
  orders <- sort(unique(orders[orders > 0L]))
  if (!length(orders)) return(list())
  M <- correction$M
  n_eff <- max(1, M[1L, 1L])
  top <- max(orders)
  sums <- list()
  start <- ar_start(phi)
  for (cols in simulation_blocks(runs$n_time)) {
    S <- simulated_lag_sums(phi, start, runs, map, cols, kSimSeed, nrow(M) - 1L)
    rho <- corrected_autocorrelations(S, correction, runs$n_time)$rho
    for (p in orders) {
      est <- levinson_columns(rho, p)$phi
      # Series whose corrected variance is not positive have no estimate,
      # here as in the data.
      est <- est[, colSums(!is.finite(est)) == 0, drop = FALSE]
      key <- as.character(p)
      add <- list(n = ncol(est), sum = rowSums(est), cross = tcrossprod(est))
      sums[[key]] <- if (is.null(sums[[key]])) add else Map(`+`, sums[[key]], add)
    }
  }
  out <- lapply(orders, function(p) {
    s <- sums[[as.character(p)]]
    mean <- s$sum / s$n
    C <- (s$cross - s$n * tcrossprod(mean)) / (s$n - 1)
    inf <- textbook_covariance(stabilise_ar(mean), n_eff)
    if (s$n < 10L * p || !all(is.finite(C))) {
      # Too few usable series to measure anything: the textbook covariance.
      return(list(mean = mean, cov = inf, inflation = diag(p), n = Inf))
    }
    list(mean = mean, cov = C, inflation = matrix_power(C, 0.5) %*% matrix_power(inf, -0.5), n = s$n)
  })
  names(out) <- as.character(orders)
  out
}

# The sampling covariance of the order-p estimate at model phi, inflated as
# measured.
sampling_covariance <- function(measured, phi, n_eff) {
  K <- measured[[as.character(length(phi))]]$inflation
  K %*% textbook_covariance(stabilise_ar(phi), n_eff) %*% t(K)
}

# sigma2 Gamma_p^-1 / n, the large-sample covariance of Yule-Walker estimates.
textbook_covariance <- function(phi, n_eff) {
  p <- length(phi)
  matrix(ar_information_inverse(matrix(phi)), p, p) / n_eff
}

# Powers of a symmetric positive semi-definite matrix, through its
# eigenvalues (those below a tiny share of the largest taken as that share,
# so inverse powers stay finite).
matrix_power <- function(A, power) {
  e <- eigen((A + t(A)) / 2, symmetric = TRUE)
  v <- pmax(e$values, max(e$values) * 1e-12)
  e$vectors %*% (v^power * t(e$vectors))
}

# The simulated series `series` (their numbers) of the stationary AR model
# phi with unit innovation variance, each run started from its stationary
# distribution; innovations and recursion made natively.
simulate_ar <- function(phi, runs, series) {
  z <- normal_draws(runs$n_time, series, kSimSeed)
  if (!length(phi)) return(z)
  # Row s <= p of every run: the s-th entry of start %*% (z of the run's
  # first p rows); every later row its innovation plus the AR terms.
  simulate_ar_columns(z, phi, ar_start(phi), runs$starts)
}

# The lower Cholesky factor of the stationary covariance of p consecutive
# values of the AR(p) model phi at unit innovation variance: the first p
# values of a run from their joint stationary distribution.
ar_start <- function(phi) {
  p <- length(phi)
  if (!p) return(matrix(0, 0L, 0L))
  rho <- ar_acf(matrix(phi), p)
  g <- rho[seq_len(p), 1L] / ar_innovation_share(matrix(phi), rho)
  t(chol(stats::toeplitz(g)))
}

# r = C (I - U V') e: the low-rank part of the fit, then every run centred on
# its own mean.
apply_residual_map <- function(map, runs, e) {
  call_native(residual_map_columns_cpp(e = e, U = map$U, V = map$V, run_starts = as.integer(runs$starts),
                                       threads = native_threads()))
}

# The measured covariance of per-column ARMA(p, q) fits at the reference model
# (phi, theta), expressed in the weights of their autoregressive form
# x_t = sum_k pi_k x_{t-k} + e_t, truncated at `lags` lags: the filter an
# ARMA model whitens with, in the terms the small-sample correction of the
# tests works in.
estimate_arma_covariance <- function(phi, theta, p, q, lags, map, correction, runs, spec) {
  M <- correction$M
  sums <- NULL
  lead_rows <- if (length(theta)) length(runs$lengths) * arma_lead(phi, theta) else 0L
  for (cols in simulation_blocks(runs$n_time, lead_rows)) {
    e <- simulate_arma(phi, theta, runs, cols)
    r <- apply_residual_map(map, runs, e)
    S <- lag_sum_columns(list(Y = r, first = 0L, n = ncol(r)), runs$starts, nrow(M) - 1L)$lag_sums
    rho <- corrected_autocorrelations(S, correction, runs$n_time)$rho
    ok <- colSums(!is.finite(rho)) == 0
    f <- arma_fit_columns(rho[, ok, drop = FALSE], p, q, spec)
    w <- ar_weights(f$phi, f$theta, lags)
    w <- w[, f$ok & colSums(!is.finite(w)) == 0, drop = FALSE]
    add <- list(n = ncol(w), sum = rowSums(w), cross = tcrossprod(w))
    sums <- if (is.null(sums)) add else Map(`+`, sums, add)
  }
  mean <- sums$sum / sums$n
  (sums$cross - sums$n * tcrossprod(mean)) / (sums$n - 1)
}

# The weights pi_1..pi_lags of the autoregressive form of ARMA models (one
# per column of phi, p x n, and theta, q x n): phi(B) / theta(B) =
# 1 - sum_k pi_k B^k, from theta(B) a(B) = phi(B) with a = 1 - pi.
ar_weights <- function(phi, theta, lags) {
  n <- max(ncol(phi), ncol(theta))
  p <- nrow(phi)
  q <- nrow(theta)
  a <- matrix(0, lags + 1L, n)
  a[1L, ] <- 1
  for (k in seq_len(lags)) {
    v <- if (k <= p) -phi[k, ] else numeric(n)
    for (j in seq_len(min(k, q))) v <- v - theta[j, ] * a[k - j + 1L, ]
    a[k + 1L, ] <- v
  }
  -a[-1L, , drop = FALSE]
}

# The simulated series `series` (their numbers) of a stationary ARMA model
# with unit innovation variance, every run started long enough before its
# first row for the start to be forgotten (to 1e-8 of the variance). All
# runs go through one filter call, each behind its own lead-in rows, so
# designs with thousands of short runs cost no more than one long run.
simulate_arma <- function(phi, theta, runs, series) {
  if (!length(theta)) return(simulate_ar(phi, runs, series))
  q <- length(theta)
  lead <- arma_lead(phi, theta)
  n_runs <- length(runs$lengths)
  e <- normal_draws(runs$n_time + n_runs * lead + q, series, kSimSeed)
  x <- stats::filter(e, c(1, theta), sides = 1)[-seq_len(q), , drop = FALSE]
  if (length(phi)) x <- stats::filter(x, phi, method = "recursive")
  # Run k's rows follow k lead-ins (its own included).
  keep <- rep.int(runs$starts + lead * seq_len(n_runs), runs$lengths) + sequence(runs$lengths)
  as.matrix(x)[keep, , drop = FALSE]
}

# The rows an ARMA model needs before a run's first row for its start to
# decay to 1e-8: from the modulus of its slowest root, at most 5,000.
arma_lead <- function(phi, theta) {
  modulus <- max(0, 1 / Mod(polyroot(c(1, -phi))), 1 / Mod(polyroot(c(1, theta))), na.rm = TRUE)
  if (modulus < 1) min(5000L, as.integer(ceiling(log(1e-8) / log(max(modulus, 0.1))))) else 5000L
}
