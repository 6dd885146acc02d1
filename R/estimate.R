# Noise models from per-column lag sums: the estimators behind fit_noise()
# and prewhiten_lm().
#
# Everything starts from the within-run lag sums S of every column and the
# expectation matrix M of the residual-forming projection (R/bias.R):
# solve(M, S) gives unbiased autocovariances per column, which are divided by
# their own variance. From these autocorrelations
#   - pooled models (global, parcel) fit the average over their columns;
#   - per-column models fit each column alone;
#   - local models estimate every column and shrink it toward its
#     neighbourhood (empirical Bayes in the space of AR coefficients, where
#     the sampling covariance of the estimates is known in closed form).

# Neighbourhoods with fewer valid columns than this are not shrunk: the
# spread of the true models cannot be told from sampling noise with so few.
kMinShrinkColumns <- 5L

estimate_noise <- function(S, correction, valid, spec, pool, hood, runs, labels, log2_scale) {
  fits <- noise_fits(S, correction, valid, spec, pool, hood, runs$n_time, log2_scale)
  finish_noise(fits, spec, pool, hood, runs, labels, correction$ok)
}

# The fitted models, before they are named and packed into a noise object.
# Per-column models (pool "column") depend on their own column only, so
# chunks of columns can be fitted apart and their fits bound together. The
# lag sums S of column j are in units of the column scaled by 2^-log2_scale[j]
# (see ols_columns()): autocorrelations do not depend on it, innovation
# variances are brought back to the units of the data.
noise_fits <- function(S, correction, valid, spec, pool, hood, n_time, log2_scale) {
  G <- unbias_acvf(correction, S, n_time)
  g0 <- G[1L, ]
  valid <- valid & colSums(!is.finite(G)) == 0 & g0 > 0
  rho <- G / rep(g0, each = nrow(G))
  rho[, !valid] <- NA_real_
  unit <- 2^log2_scale  # in two factors: the square may leave the range of doubles
  g0 <- g0 * unit * unit
  # Samples behind one column's estimate: the expected residual sum of
  # squares in units of the noise variance, i.e. rows less what the
  # projection removes.
  n_eff <- max(1, correction$M[1L, 1L])
  rho <- rho - ratio_bias(pmin(pmax(rho, -1), 1), n_eff)
  fits <- switch(pool,
    global = , parcel = pooled_models(rho, g0, valid, hood, spec, n_eff),
    column = column_models(rho, g0, valid, spec, n_eff),
    local = local_models(rho, g0, valid, hood, spec, n_eff)
  )
  fits$valid <- valid
  fits
}

# `corrected`: whether the autocovariances were corrected for the bias of the
# fit (acvf_correction()).
finish_noise <- function(fits, spec, pool, hood, runs, labels, corrected) {
  fits$corrected <- corrected
  if (pool %in% c("column", "local")) {
    fits$labels <- labels
    fits$groups <- seq_along(labels)
  } else {
    fits$labels <- hood$labels
    fits$groups <- hood$codes
  }
  new_noise(fits, spec, pool, runs, length(labels), fits$valid)
}

# The second-order bias of autocorrelations estimated as ratios of lag sums,
# r_l = c_l / c_0, from n samples of a series with autocorrelations rho
# (Bartlett's covariances of the lag sums, delta method):
#   E[r_l] - rho_l = (2 / n) (rho_l sum_m rho_m^2 - sum_m rho_m rho_{m-l}),
# sums over all integer m with rho_{-m} = rho_m, taken as zero beyond the
# largest lag. Unbiased lag sums do not make their ratio unbiased: for AR(1)
# the lag-1 bias is -2 phi / n, which matters for strongly correlated noise
# in short series and would otherwise reach every per-column estimate.
ratio_bias <- function(rho, n) {
  L <- nrow(rho) - 1L
  out <- matrix(0, L + 1L, ncol(rho))
  if (L == 0L) return(out)
  # One vector per lag -L..L (lags as list elements keep every operation a
  # contiguous pass over the series).
  r <- lapply(seq_len(L + 1L), function(l) rho[l, ])
  at <- function(m) r[[abs(m) + 1L]]
  sum_sq <- r[[1L]]^2
  for (m in seq_len(L)) sum_sq <- sum_sq + 2 * r[[m + 1L]]^2
  for (l in seq_len(L)) {
    cross <- 0
    for (m in seq.int(-L + l, L)) cross <- cross + at(m) * at(m - l)
    out[l + 1L, ] <- 2 / n * (r[[l + 1L]] * sum_sq - cross)
  }
  out
}

# One fitted model per column of `rho`, each with its own order chosen by the
# criterion with `n_eff` samples (a vector: one per column). Returns padded
# coefficient matrices, orders, innovation shares and the criterion table.
select_models <- function(rho, spec, n_eff) {
  n <- ncol(rho)
  grid <- spec$grid
  n_eff <- rep_len(n_eff, n)
  pen <- if (spec$penalty == "aic") rep(2, n) else log(n_eff)
  if (spec$method == "ar") {
    top <- max(grid[, "p"])
    lv <- levinson_columns(rho, top)
    orders <- grid[, "p"]
    s2 <- lv$s2[orders + 1L, , drop = FALSE]
    ic <- n_eff_matrix(n_eff, length(orders)) * log(s2) + outer(orders, pen)
    best <- pick_order(ic)
    p <- orders[best]
    phi <- matrix(0, top, n)
    for (k in unique(p[p > 0L])) {
      cols <- which(p == k)
      phi[seq_len(k), cols] <- levinson_columns(rho[, cols, drop = FALSE], k)$phi
    }
    return(list(p = as.integer(p), q = integer(n), phi = phi, theta = matrix(0, 0L, n),
                s2 = s2[cbind(best, seq_len(n))], at_bound = rep(FALSE, n), definite = rep(TRUE, n),
                ic = list(orders = grid, s2 = s2, ic = ic)))
  }
  fits <- lapply(seq_len(nrow(grid)), function(g) arma_fit_columns(rho, grid[g, 1L], grid[g, 2L], spec))
  s2 <- t(vapply(fits, function(f) f$s2, numeric(n)))
  if (n == 1L) s2 <- matrix(s2, ncol = 1L)
  # Autocorrelations that are not positive definite at every lag: the fits
  # use the lags before the first that is not (reported with the model).
  definite <- !Reduce(`|`, lapply(fits, function(f) f$definite %in% FALSE))
  ic <- n_eff_matrix(n_eff, nrow(grid)) * log(s2) + outer(rowSums(grid), pen)
  best <- pick_order(ic)
  top <- apply(grid, 2L, max)
  phi <- matrix(0, top[1L], n)
  theta <- matrix(0, top[2L], n)
  at_bound <- logical(n)
  for (g in unique(best)) {
    cols <- which(best == g)
    f <- fits[[g]]
    if (grid[g, 1L]) phi[seq_len(grid[g, 1L]), cols] <- f$phi[, cols]
    if (grid[g, 2L]) theta[seq_len(grid[g, 2L]), cols] <- f$theta[, cols]
    at_bound[cols] <- f$at_bound[cols]
  }
  list(p = as.integer(grid[best, 1L]), q = as.integer(grid[best, 2L]), phi = phi, theta = theta,
       s2 = s2[cbind(best, seq_len(n))], at_bound = at_bound, definite = definite,
       ic = list(orders = grid, s2 = s2, ic = ic))
}

n_eff_matrix <- function(n_eff, n_orders) matrix(n_eff, n_orders, length(n_eff), byrow = TRUE)

# Chooses, per column, the order with the smallest criterion; ties and
# undefined values go to the smaller order.
pick_order <- function(ic) {
  ic[is.na(ic)] <- Inf
  apply(ic, 2L, which.min)
}

# ARMA(p, q) fits of every column of `rho` (white noise for p = q = 0).
arma_fit_columns <- function(rho, p, q, spec) {
  n <- ncol(rho)
  if (p + q == 0L) {
    return(list(phi = matrix(0, 0L, n), theta = matrix(0, 0L, n), s2 = rep(1, n),
                ok = rep(TRUE, n), at_bound = rep(FALSE, n), definite = rep(TRUE, n)))
  }
  # One Whittle fit per column: spread over the workers of the plan.
  f <- map_series(n, list(rho = rho), arma_fit_block, p = p, q = q, bound = spec$max_ma_modulus,
                  n_freq = spec$n_freq)
  names(f)[names(f) == "sigma2"] <- "s2"
  f
}


# The criterion table of a single fit, for printing.
ic_table <- function(sel) {
  data.frame(p = sel$ic$orders[, "p"], q = sel$ic$orders[, "q"], sigma2 = sel$ic$s2[, 1L],
             ic = sel$ic$ic[, 1L])
}

# One model per neighbourhood, fitted to the average autocorrelations of its
# valid columns.
pooled_models <- function(rho, g0, valid, hood, spec, n_eff) {
  K <- length(hood$labels)
  cols_of <- split(seq_along(hood$codes), factor(hood$codes, levels = seq_len(K)))
  members <- vapply(cols_of, function(cols) sum(valid[cols]), integer(1))
  usable <- which(members > 0L)
  rbar <- vapply(cols_of[usable], function(cols) rowMeans(rho[, cols[valid[cols]], drop = FALSE]),
                 numeric(nrow(rho)))
  rbar <- matrix(rbar, nrow(rho))
  sel <- select_models(rbar, spec, n_eff * members[usable])
  out <- expand_models(sel, usable, K, spec)
  # Innovation variance in the units of the data: the typical column's.
  scale <- vapply(cols_of, function(cols) {
    v <- g0[cols][valid[cols]]
    if (length(v)) stats::median(v) else NA_real_
  }, numeric(1))
  out$sigma2 <- out$s2 * scale
  out$edf <- rep(0, K)
  if (K == 1L && spec$criterion != "fixed" && length(usable)) out$ic <- ic_table(sel)
  out
}

# Places the fits of the `usable` models among K, the others failed.
expand_models <- function(sel, usable, K, spec) {
  top <- c(nrow(sel$phi), nrow(sel$theta))
  phi <- matrix(0, top[1L], K)
  theta <- matrix(0, top[2L], K)
  phi[, usable] <- sel$phi
  theta[, usable] <- sel$theta
  p <- q <- integer(K)
  p[usable] <- sel$p
  q[usable] <- sel$q
  s2 <- rep(NA_real_, K)
  s2[usable] <- sel$s2
  ok <- logical(K)
  ok[usable] <- is.finite(sel$s2)
  at_bound <- logical(K)
  at_bound[usable] <- sel$at_bound
  definite <- rep(TRUE, K)
  definite[usable] <- sel$definite
  list(p = p, q = q, phi = phi, theta = theta, s2 = s2, ok = ok, at_bound = at_bound,
       definite = definite)
}

# One model per column, each from its own autocorrelations and with its own
# order.
column_models <- function(rho, g0, valid, spec, n_eff) {
  N <- ncol(rho)
  use <- which(valid)
  sel <- select_models(rho[, use, drop = FALSE], spec, n_eff)
  out <- expand_models(sel, use, N, spec)
  out$sigma2 <- out$s2 * g0
  out$edf <- out$p + out$q
  out
}

# One model per column, shrunk toward its neighbourhood.
local_models <- function(rho, g0, valid, hood, spec, n_eff) {
  N <- ncol(rho)
  K <- length(hood$labels)
  top <- spec$max_order
  out <- list(p = integer(N), q = integer(N), phi = NULL, theta = NULL, s2 = rep(NA_real_, N),
              ok = logical(N), at_bound = logical(N), edf = rep(NA_real_, N))
  phi_list <- theta_list <- vector("list", K)
  prior <- vector("list", K)
  for (k in seq_len(K)) {
    cols <- which(hood$codes == k)
    use <- cols[valid[cols]]
    if (!length(use)) {
      prior[[k]] <- list(n_columns = 0L, p = NA_integer_, q = NA_integer_)
      next
    }
    rbar <- rowMeans(rho[, use, drop = FALSE])
    fit <- local_neighbourhood(rho, rbar, cols, use, spec, n_eff)
    out$p[cols] <- fit$p
    out$q[cols] <- fit$q
    out$s2[cols] <- fit$s2
    out$ok[cols] <- is.finite(fit$s2)
    out$at_bound[cols] <- fit$at_bound
    out$edf[cols] <- fit$edf
    phi_list[[k]] <- list(cols = cols, m = fit$phi)
    theta_list[[k]] <- list(cols = cols, m = fit$theta)
    prior[[k]] <- fit$prior
  }
  place <- function(parts) {
    rows <- max(0L, unlist(lapply(parts, function(x) if (is.null(x)) 0L else nrow(x$m))))
    m <- matrix(0, rows, N)
    for (x in parts) if (!is.null(x) && nrow(x$m)) m[seq_len(nrow(x$m)), x$cols] <- x$m
    m
  }
  out$phi <- place(phi_list)
  out$theta <- place(theta_list)
  out$sigma2 <- out$s2 * g0
  out$prior <- prior
  out$hood <- hood
  out
}

# The local models of one neighbourhood: `cols` are all its columns, `use`
# the valid ones (the others receive the neighbourhood's mean model).
local_neighbourhood <- function(rho, rbar, cols, use, spec, n_eff) {
  n_use <- length(use)
  # The order, from the neighbourhood's pooled information.
  pooled <- select_models(matrix(rbar), spec, n_eff * n_use)
  p <- pooled$p
  q <- pooled$q
  # AR models to shrink: the chosen AR order, or for ARMA models an AR
  # approximation long enough to carry them, chosen the same way.
  if (spec$method == "ar") {
    P <- p
  } else {
    ar_spec <- spec
    ar_spec$method <- "ar"
    ar_spec$grid <- cbind(p = 0:max(1L, spec$lag - 1L), q = 0L)
    P <- if (p + q == 0L) 0L else max(1L, select_models(matrix(rbar), ar_spec, n_eff * n_use)$p)
  }
  n_cols <- length(cols)
  prior <- list(n_columns = n_use, p = p, q = q, ar_order = P)
  if (P == 0L) {
    return(list(p = 0L, q = 0L, phi = matrix(0, 0L, n_cols), theta = matrix(0, 0L, n_cols),
                s2 = rep(1, n_cols), edf = rep(0, n_cols), at_bound = logical(n_cols),
                prior = prior))
  }
  est <- levinson_columns(rho[, use, drop = FALSE], P)$phi
  cov <- ar_information_inverse(est) / n_eff
  sh <- shrink_columns(est, cov)
  phi <- matrix(sh$mean, P, n_cols)
  phi[, match(use, cols)] <- sh$phi
  edf <- rep(0, n_cols)
  edf[match(use, cols)] <- sh$edf
  prior$mean <- sh$mean
  prior$cov <- sh$prior_cov
  if (spec$method == "ar") {
    r_all <- rho[, cols, drop = FALSE]
    r_all[, !(cols %in% use)] <- rbar
    s2 <- pmax(ar_innovation_share(phi, r_all), 1e-6)
    return(list(p = P, q = 0L, phi = phi, theta = matrix(0, 0L, n_cols), s2 = s2, edf = edf,
                at_bound = logical(n_cols), prior = prior))
  }
  # ARMA: fit the chosen order to the spectrum of every column's shrunk AR
  # model.
  lag <- max(spec$lag, 2L * P, 20L)
  f <- arma_fit_columns(ar_acf(phi, lag), p, q, spec)
  list(p = p, q = q, phi = f$phi, theta = f$theta, s2 = f$s2, edf = pmin(edf, p + q),
       at_bound = f$at_bound, prior = prior)
}

# Empirical Bayes shrinkage of per-column AR estimates `est` (P x n) with
# sampling covariances `cov` ((P * P) x n) toward their mean. The prior
# covariance is the spread of the estimates less their average sampling
# covariance (made positive semi-definite); each column's posterior mean is
# mean + T (T + S_j)^{-1} (est_j - mean). Returns the posterior means, the
# effective number of coefficients fitted to each column, tr(T (T + S_j)^-1),
# and the prior.
shrink_columns <- function(est, cov) {
  P <- nrow(est)
  n <- ncol(est)
  mu <- stabilise_ar(rowMeans(est))
  if (n < kMinShrinkColumns) {
    return(list(phi = est, edf = rep(P, n), mean = mu, prior_cov = NULL))
  }
  C <- stats::cov(t(est))
  e <- eigen(C - matrix(rowMeans(cov), P, P), symmetric = TRUE)
  Tm <- e$vectors %*% (pmax(e$values, 0) * t(e$vectors))
  A <- cov + as.vector(Tm)
  post <- mu + Tm %*% batched_solve(A, est - mu)
  # tr(T A^-1) = sum over the columns of T of the solves A x = T e_i.
  edf <- numeric(n)
  for (i in seq_len(P)) edf <- edf + batched_solve(A, matrix(Tm[, i], P, n))[i, ]
  # A posterior outside the stationary region (possible when P > 2) is moved
  # back toward the mean until it is stationary.
  bad <- which(!is_stationary(post))
  lambda <- 1
  while (length(bad) && lambda > 1e-3) {
    lambda <- lambda / 2
    post[, bad] <- mu + lambda * (post[, bad, drop = FALSE] - mu)
    bad <- bad[!is_stationary(post[, bad, drop = FALSE])]
  }
  post[, bad] <- mu
  list(phi = post, edf = edf, mean = mu, prior_cov = Tm)
}

# An AR coefficient vector made stationary by reflecting roots on or inside
# the unit circle (an average of stationary models need not be stationary).
stabilise_ar <- function(phi) {
  if (!length(phi) || is_stationary(matrix(phi))) return(phi)
  stabilise(phi, -1)
}

new_noise <- function(fits, spec, pool, runs, n_series, valid) {
  labels <- fits$labels
  n <- length(labels)
  dn <- function(width, prefix) list(labels, if (width) paste0(prefix, seq_len(width)))
  phi <- t(fits$phi)
  theta <- t(fits$theta)
  if (!length(phi)) phi <- matrix(0, n, 0L)
  if (!length(theta)) theta <- matrix(0, n, 0L)
  dimnames(phi) <- dn(ncol(phi), "ar")
  dimnames(theta) <- dn(ncol(theta), "ma")
  named <- function(x) stats::setNames(x, labels)
  structure(list(
    method = spec$method, pool = pool, criterion = spec$criterion, max_order = spec$max_order,
    p = named(as.integer(fits$p)), q = named(as.integer(fits$q)), phi = phi, theta = theta,
    sigma2 = named(fits$sigma2), ok = named(fits$ok), edf = named(fits$edf),
    at_bound = named(fits$at_bound),
    definite = named(if (is.null(fits$definite)) rep(TRUE, n) else fits$definite),
    labels = labels, groups = fits$groups, valid = valid, corrected = fits$corrected,
    neighbourhoods = if (pool == "local") neighbourhood_table(fits$hood, fits$prior) else NULL,
    ic = fits$ic, max_ma_modulus = spec$max_ma_modulus,
    runs = runs[c("starts", "lengths")], n_time = runs$n_time, n_series = n_series
  ), class = "vodnel_noise")
}

# What was pooled in each neighbourhood of a local model: its columns, the
# order chosen on its pooled autocorrelations and the prior of the shrinkage
# (mean AR coefficients and their spread over the columns).
neighbourhood_table <- function(hood, prior) {
  get <- function(name, na) vapply(prior, function(x) if (is.null(x[[name]])) na else x[[name]], na)
  list(
    table = data.frame(neighbourhood = hood$labels, n_columns = get("n_columns", 0L),
                       p = get("p", NA_integer_), q = get("q", NA_integer_),
                       ar_order = get("ar_order", NA_integer_), stringsAsFactors = FALSE),
    codes = hood$codes,
    prior = lapply(prior, function(x) list(mean = x$mean, cov = x$cov))
  )
}
