# Noise models from per-column lag sums: the estimators behind fit_noise()
# and prewhiten_lm().
#
# Everything starts from the within-run lag sums S of every column and the
# expectation matrix M of the residual-forming projection (R/bias.R):
# solve(M, S) gives unbiased autocovariances per column, which are divided by
# their own variance. From these autocorrelations
#   - pooled models (global, parcel) fit the average over their columns;
#   - per-column models fit each column alone;
#   - local models shrink every column's autocorrelations toward its
#     neighbourhood's (empirical Bayes, with the sampling noise measured on
#     simulated series) and fit the column's model to the result.

# Neighbourhoods with fewer valid columns than this are not shrunk: the
# spread of the true models cannot be told from sampling noise with so few.
kMinShrinkColumns <- 5L

estimate_noise <- function(S, correction, valid, spec, pool, hood, runs, labels, log2_scale, map = NULL) {
  fits <- noise_fits(S, correction, valid, spec, pool, hood, runs, log2_scale, map)
  finish_noise(fits, spec, pool, hood, runs, labels, correction$ok)
}

# The fitted models, before they are named and packed into a noise object.
# S holds the lag sums of every column, at lags 0 to at least the model's
# (see corrected_autocorrelations()). The lag sums S of column j are in units
# of the column scaled by 2^-log2_scale[j] (see ols_columns()):
# autocorrelations do not depend on it, innovation variances are brought
# back to the units of the data. With the residual map `map` (the one the
# correction was built from), AR models also carry the sampling covariance
# of their coefficients (see R/sampling.R).
noise_fits <- function(S, correction, valid, spec, pool, hood, runs, log2_scale, map = NULL) {
  ac <- corrected_autocorrelations(S, correction, runs$n_time)
  rho <- ac$rho
  valid <- valid & ac$valid
  if (!all(valid)) rho[, !valid] <- NA_real_
  unit <- 2^log2_scale  # in two factors: the square may leave the range of doubles
  g0 <- ac$g0 * unit * unit
  # Samples behind one column's estimate: the expected residual sum of
  # squares in units of the noise variance, i.e. rows less what the
  # projection removes.
  n_eff <- max(1, correction$M[1L, 1L])
  # Measures of the sampling covariance of AR estimates (also behind local
  # ARMA models, which shrink an AR approximation) and of ARMA fits.
  measure <- if (!is.null(map)) function(phi, orders) estimate_covariance(phi, orders, map, correction, runs)
  measure_arma <- if (!is.null(map) && spec$method == "arma") {
    function(phi, theta, p, q) estimate_arma_covariance(phi, theta, p, q, spec$lag, map, correction, runs, spec)
  }
  fits <- switch(pool,
    global = , parcel = pooled_models(rho, g0, valid, hood, spec, n_eff),
    column = column_models(rho, g0, valid, hood, spec, n_eff),
    local = local_models(rho, g0, valid, hood, spec, n_eff, measure)
  )
  if (pool != "local" && !is.null(map)) {
    fits$coef_cov <- if (spec$method == "ar") fitted_coef_cov(fits, pool, hood, valid, rho, n_eff, measure) else
      fitted_arma_coef_cov(fits, pool, hood, valid, rho, spec, measure_arma)
  }
  fits$valid <- valid
  fits
}

# Autocorrelations of every column from its lag sums S (the rows of the
# correction's lags are read; S may carry more): corrected for the projection
# (as `correction` says), normalised by the column's own variance, corrected
# for the ratio bias (ratio_bias()), all in one native pass. `valid` is FALSE
# where the corrected variance is not positive.
corrected_autocorrelations <- function(S, correction, n_time) {
  unbias <- if (correction$ok) correction$inverse else matrix(0, 0L, 0L)
  if (!correction$ok) S <- S[seq_len(nrow(correction$M)), , drop = FALSE]
  call_native(corrected_autocorrelations_cpp(S = S, unbias = unbias, n_time = as.double(n_time),
                                             n_eff = max(1, correction$M[1L, 1L]), threads = native_threads()))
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
  call_native(ratio_bias_cpp(rho = rho, n = as.double(n), threads = native_threads()))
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

# One model per column, its coefficients from its own autocorrelations. The
# order is chosen on the pooled autocorrelations of the column's
# neighbourhood (its parcel, or all columns): a short series' own criterion
# picks its order from its own noise, and an order picked that way leaves the
# tests too liberal.
column_models <- function(rho, g0, valid, hood, spec, n_eff) {
  N <- ncol(rho)
  K <- length(hood$labels)
  parts <- lapply(seq_len(K), function(k) {
    use <- which(valid & hood$codes == k)
    if (!length(use)) return(NULL)
    one <- spec
    if (spec$criterion != "fixed") {
      pooled <- select_models(matrix(rowMeans(rho[, use, drop = FALSE])), spec, n_eff * length(use))
      one$grid <- cbind(p = pooled$p, q = pooled$q)
    }
    list(use = use, sel = select_models(rho[, use, drop = FALSE], one, n_eff))
  })
  top <- apply(spec$grid, 2L, max)
  phi <- matrix(0, top[1L], N)
  theta <- matrix(0, top[2L], N)
  p <- q <- integer(N)
  s2 <- rep(NA_real_, N)
  ok <- at_bound <- logical(N)
  definite <- rep(TRUE, N)
  for (part in parts) {
    if (is.null(part)) next
    u <- part$use
    sel <- part$sel
    if (nrow(sel$phi)) phi[seq_len(nrow(sel$phi)), u] <- sel$phi
    if (nrow(sel$theta)) theta[seq_len(nrow(sel$theta)), u] <- sel$theta
    p[u] <- sel$p
    q[u] <- sel$q
    s2[u] <- sel$s2
    ok[u] <- is.finite(sel$s2)
    at_bound[u] <- sel$at_bound
    definite[u] <- sel$definite
  }
  list(p = p, q = q, phi = phi, theta = theta, s2 = s2, ok = ok, at_bound = at_bound, definite = definite,
       sigma2 = s2 * g0, edf = as.double(p + q))
}

# One model per column, shrunk toward its neighbourhood. `measure(phi,
# orders)`, when given, measures the sampling covariance of the estimates of
# those orders at the model phi (see R/sampling.R); without it the
# large-sample covariance is used.
local_models <- function(rho, g0, valid, hood, spec, n_eff, measure = NULL) {
  N <- ncol(rho)
  K <- length(hood$labels)
  out <- list(p = integer(N), q = integer(N), phi = NULL, theta = NULL, s2 = rep(NA_real_, N),
              ok = logical(N), at_bound = logical(N), edf = rep(NA_real_, N))
  # The order of every neighbourhood, from its pooled information.
  members <- lapply(seq_len(K), function(k) which(hood$codes == k))
  means <- lapply(members, function(cols) {
    use <- cols[valid[cols]]
    if (length(use)) mean_of_columns(rho, use)
  })
  orders <- lapply(seq_len(K), function(k) {
    if (!is.null(means[[k]])) local_order(means[[k]], sum(valid[members[[k]]]), spec, n_eff)
  })
  ar_orders <- unlist(lapply(orders, `[[`, "ar_order"))
  measured <- NULL
  if (!is.null(measure) && any(ar_orders > 0L)) {
    # One reference model for all neighbourhoods: the average noise.
    ref <- levinson_columns(matrix(mean_of_columns(rho, which(valid))), max(ar_orders))$phi[, 1L]
    measured <- measure(stabilise_ar(ref), seq_len(max(ar_orders)))
  }
  # The covariance, and how many simulated series measured it (attribute
  # "n_sims"; the textbook covariance is exact).
  covariance_at <- function(phi) {
    if (is.null(measured)) return(structure(textbook_covariance(phi, n_eff), n_sims = Inf))
    structure(sampling_covariance(measured, phi, n_eff), n_sims = measured[[as.character(length(phi))]]$n)
  }
  phi_list <- theta_list <- vector("list", K)
  prior <- coef_cov <- vector("list", K)
  for (k in seq_len(K)) {
    cols <- members[[k]]
    use <- cols[valid[cols]]
    if (!length(use)) {
      prior[[k]] <- list(n_columns = 0L, p = NA_integer_, q = NA_integer_)
      next
    }
    fit <- local_neighbourhood(rho, means[[k]], cols, use, orders[[k]], spec, covariance_at)
    out$p[cols] <- fit$p
    out$q[cols] <- fit$q
    out$s2[cols] <- fit$s2
    out$ok[cols] <- is.finite(fit$s2)
    out$at_bound[cols] <- fit$at_bound
    out$edf[cols] <- fit$edf
    phi_list[[k]] <- list(cols = cols, m = fit$phi)
    theta_list[[k]] <- list(cols = cols, m = fit$theta)
    prior[[k]] <- fit$prior
    coef_cov[[k]] <- fit$coef_cov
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
  if (spec$method == "ar") {
    out$coef_cov <- pack_coef_cov(coef_cov, hood$codes)
  } else {
    # ARMA models shrink an AR approximation: its uncertainty is that of the
    # model's autoregressive form, the first spec$lag weights.
    lags <- max(spec$lag, unlist(lapply(coef_cov, NROW)))
    out$coef_cov <- pack_coef_cov(lapply(coef_cov, function(W) pad_matrix(W, lags)), hood$codes)
  }
  out
}

# The mean of the columns `use` of x, without a copy of x when they are all
# of its columns.
mean_of_columns <- function(x, use) {
  if (length(use) == ncol(x)) rowMeans(x) else rowMeans(x[, use, drop = FALSE])
}

# The sampling covariances of the coefficients of pooled and per-column AR
# models: a model fitted to the average autocorrelations of n columns has the
# covariance of one column's estimate over n. Measured at the average noise.
fitted_coef_cov <- function(fits, pool, hood, valid, rho, n_eff, measure) {
  p <- fits$p
  use <- which(p > 0L & fits$ok)
  if (!length(use)) return(NULL)
  ref <- levinson_columns(matrix(rowMeans(rho[, valid, drop = FALSE])), max(p))$phi[, 1L]
  measured <- measure(stabilise_ar(ref), p[use])
  n_models <- length(p)
  members <- if (pool == "column") rep(1L, n_models) else tabulate(hood$codes[valid], n_models)
  top <- max(p)
  cov <- matrix(0, top * top, n_models)
  for (k in unique(p[use])) {
    cols <- use[p[use] == k]
    phi <- fits$phi[seq_len(k), cols, drop = FALSE]
    phi[, !is_stationary(phi)] <- 0
    K <- measured[[as.character(k)]]$inflation
    # vec(K S K') = (K x K) vec(S), for every model at once.
    inflated <- kronecker(K, K) %*% (ar_information_inverse(phi) / n_eff)
    inflated <- inflated / rep(pmax(1L, members[cols]), each = k * k)
    if (pool != "column") {
      # A pooled model's uncertainty is a share 1 / n of one column's.
      for (i in seq_along(cols)) {
        s1 <- matrix(inflated[, i], k, k)
        inflated[, i] <- without_negligible(s1, s1 * members[cols[i]])
      }
    }
    cov[pad_index(k, top), cols] <- inflated
  }
  list(cov = cov, order = as.integer(p), index = seq_len(n_models))
}

# W without the directions in which its variance is below kNegligibleShare of
# the largest sampling variance of one column's estimate (S): directions in
# which the model is as good as known.
without_negligible <- function(W, S) {
  if (!length(W)) return(W)
  e <- eigen((W + t(W)) / 2, symmetric = TRUE)
  keep <- e$values > kNegligibleShare * max(eigen(S, symmetric = TRUE, only.values = TRUE)$values)
  if (!any(keep)) return(W * 0)
  e$vectors[, keep, drop = FALSE] %*% (e$values[keep] * t(e$vectors[, keep, drop = FALSE]))
}

kNegligibleShare <- 0.01

# The covariances of per-column and pooled ARMA fits, in the weights of their
# autoregressive form (spec$lag of them), measured at the average noise for
# every order in use: shared by all columns with that order (divided by the
# columns behind a pooled model).
fitted_arma_coef_cov <- function(fits, pool, hood, valid, rho, spec, measure_arma) {
  p <- fits$p
  q <- fits$q
  n_models <- length(p)
  use <- which(p + q > 0L & fits$ok)
  if (!length(use)) return(NULL)
  rbar <- matrix(rowMeans(rho[, valid, drop = FALSE]))
  members <- if (pool == "column") rep(1L, n_models) else tabulate(hood$codes[valid], n_models)
  key <- paste(p, q)
  covs <- list()
  index <- rep(NA_integer_, n_models)
  zero <- length(covs) + 1L
  covs[[zero]] <- matrix(0, 0L, 0L)
  index[] <- zero
  for (kk in unique(key[use])) {
    cols <- use[key[use] == kk]
    ref <- arma_fit_columns(rbar, p[cols[1L]], q[cols[1L]], spec)
    if (!isTRUE(ref$ok[1L])) next
    W <- measure_arma(ref$phi[, 1L], ref$theta[, 1L], p[cols[1L]], q[cols[1L]])
    for (m in unique(members[cols])) {
      at <- cols[members[cols] == m]
      covs[[length(covs) + 1L]] <- if (m <= 1L) W else without_negligible(W / m, W)
      index[at] <- length(covs)
    }
  }
  pack_coef_cov(covs, index)
}

# A square matrix in the leading block of a lags x lags matrix of zeros.
pad_matrix <- function(W, lags) {
  out <- matrix(0, lags, lags)
  k <- NROW(W)
  if (k) out[seq_len(k), seq_len(k)] <- W
  out
}

# Covariance matrices of several orders packed into one matrix: entry k's
# p_k x p_k matrix fills the leading block of a column of P * P values (P the
# largest order); `index` gives every model its entry.
pack_coef_cov <- function(covs, index) {
  order <- vapply(covs, function(m) if (is.null(m)) 0L else nrow(m), integer(1))
  top <- max(0L, order)
  cov <- matrix(0, top * top, length(covs))
  for (k in which(order > 0L)) cov[pad_index(order[k], top), k] <- covs[[k]]
  list(cov = cov, order = order, index = as.integer(index))
}

# The coefficient covariances of the models `models`, padded to at least
# P x P: one column of square matrices (column-major) per model.
coef_cov_of <- function(cc, models, P) coef_cov_table(cc, P, cc$index[models])

# The columns `entries` of the covariance table of `cc` (all of them by
# default), padded to at least P x P.
coef_cov_table <- function(cc, P, entries = seq_len(ncol(cc$cov))) {
  top <- as.integer(round(sqrt(nrow(cc$cov))))
  P <- max(P, top)
  out <- matrix(0, P * P, length(entries))
  k <- min(top, P)
  if (k > 0L) out[pad_index(k, P), ] <- cc$cov[pad_index(k, top), entries, drop = FALSE]
  out
}

# Positions of a p x p matrix's elements in the leading block of a padded
# P x P matrix, both column-major.
pad_index <- function(p, top) as.vector(outer(seq_len(p), (seq_len(p) - 1L) * top, `+`))

# The order of a neighbourhood's models, chosen on its pooled
# autocorrelations rbar (n_use columns): p and q, and the order of the AR
# model that is shrunk (for ARMA models an AR approximation long enough to
# carry them, chosen the same way).
local_order <- function(rbar, n_use, spec, n_eff) {
  pooled <- select_models(matrix(rbar), spec, n_eff * n_use)
  p <- pooled$p
  q <- pooled$q
  if (spec$method == "ar") return(list(p = p, q = q, ar_order = p))
  ar_spec <- spec
  ar_spec$method <- "ar"
  ar_spec$grid <- cbind(p = 0:max(1L, spec$lag - 1L), q = 0L)
  P <- if (p + q == 0L) 0L else max(1L, select_models(matrix(rbar), ar_spec, n_eff * n_use)$p)
  list(p = p, q = q, ar_order = P)
}

# The local models of one neighbourhood: `cols` are all its columns, `use`
# the valid ones (the others receive the neighbourhood's mean model).
# `covariance_at(phi)` is the sampling covariance of a column's estimate at
# the model phi.
local_neighbourhood <- function(rho, rbar, cols, use, order, spec, covariance_at) {
  p <- order$p
  q <- order$q
  P <- order$ar_order
  n_cols <- length(cols)
  prior <- list(n_columns = length(use), p = p, q = q, ar_order = P)
  if (P == 0L) {
    return(list(p = 0L, q = 0L, phi = matrix(0, 0L, n_cols), theta = matrix(0, 0L, n_cols),
                s2 = rep(1, n_cols), edf = rep(0, n_cols), at_bound = logical(n_cols),
                prior = prior, coef_cov = matrix(0, 0L, 0L)))
  }
  # Every column of rho valid and in this neighbourhood (the common case):
  # rho is used as it stands, without copies.
  whole <- length(use) == ncol(rho)
  r <- if (whole && nrow(rho) == P + 1L) rho else rho[seq_len(P + 1L), use, drop = FALSE]
  sh <- shrink_columns(r, rbar[seq_len(P + 1L)], covariance_at)
  r <- NULL
  if (length(use) == n_cols) {
    phi <- sh$phi
    edf <- sh$edf
  } else {
    phi <- matrix(sh$mean, P, n_cols)
    phi[, match(use, cols)] <- sh$phi
    edf <- rep(0, n_cols)
    edf[match(use, cols)] <- sh$edf
  }
  prior$mean <- sh$mean
  prior$cov <- sh$prior_cov
  if (spec$method == "ar") {
    if (whole) {
      r_all <- rho
    } else {
      r_all <- rho[, cols, drop = FALSE]
      r_all[, !(cols %in% use)] <- rbar
    }
    s2 <- pmax(ar_innovation_share(phi, r_all), 1e-6)
    return(list(p = P, q = 0L, phi = phi, theta = matrix(0, 0L, n_cols), s2 = s2, edf = edf,
                at_bound = logical(n_cols), prior = prior, coef_cov = sh$coef_cov))
  }
  # ARMA: fit the chosen order to the spectrum of every column's shrunk AR
  # model.
  lag <- max(spec$lag, 2L * P, 20L)
  f <- arma_fit_columns(ar_acf(phi, lag), p, q, spec)
  list(p = p, q = q, phi = f$phi, theta = f$theta, s2 = f$s2, edf = pmin(edf, p + q),
       at_bound = f$at_bound, prior = prior, coef_cov = sh$coef_cov)
}

# Empirical Bayes shrinkage of per-column AR(P) models toward their
# neighbourhood, done on the autocorrelations `r` (lags 0..P, one column
# each) rather than on the coefficients. Corrected autocorrelations are
# unbiased; Yule-Walker coefficients of a short series are not (the map from
# autocorrelations to coefficients is not linear: at 80 rows the coefficients
# of persistent noise sum to well below the truth), so averaging or shrinking
# coefficients would pull every column toward a model less persistent than
# any of them. Here the column's autocorrelations are shrunk toward the
# neighbourhood's mean `rbar`, and its model is the Yule-Walker fit to the
# result: where the noise is alike, every column gets the pooled model of the
# neighbourhood.
#   `covariance_at(phi)` gives the sampling covariance S of one column's
# coefficient estimates at the model phi; taken at the pooled model and
# carried to the autocorrelations through the derivative D of the map from
# autocorrelations to coefficients there (S_r = D^-1 S D^-T). The prior
# covariance T is the spread of the autocorrelations less S_r (made positive
# semi-definite); each column's posterior mean is rbar + H (r_j - rbar) with
# H = T (T + S_r)^-1. Returns the coefficients, the effective number of
# coefficients fitted to each column (tr H), the prior (mean and covariance
# of the coefficients), and the posterior covariance of the coefficients,
# D H S_r D', which the small-sample correction of the tests takes as the
# uncertainty of a column's model. (The sampling covariance of the shrunk
# coefficients, D H S_r H' D', would leave out the error of the pull toward
# the mean, which is what a column whose noise is unlike its neighbours'
# suffers: its tests came out too liberal.)
shrink_columns <- function(r, rbar, covariance_at) {
  P <- nrow(r) - 1L
  n <- ncol(r)
  lags <- seq_len(P) + 1L
  mu <- stabilise_ar(levinson_columns(matrix(rbar), P)$phi[, 1L])
  S <- covariance_at(mu)
  if (n < kMinShrinkColumns) {
    return(list(phi = levinson_columns(r, P)$phi, edf = rep(P, n), mean = mu, prior_cov = NULL, coef_cov = S))
  }
  D <- yule_walker_derivative(rbar)
  Dinv <- if (all(is.finite(D))) tryCatch(solve(D), error = function(e) NULL)
  if (is.null(Dinv)) {
    # Autocorrelations at the edge of the stationary region, where the map to
    # coefficients has no inverse: every column gets the pooled model, as
    # uncertain as one column's own.
    return(list(phi = matrix(mu, P, n), edf = rep(0, n), mean = mu, prior_cov = NULL, coef_cov = S))
  }
  S_r <- Dinv %*% S %*% t(Dinv)
  # The columns' covariance, from their distances to rbar (d: their mean's).
  centred <- r[lags, , drop = FALSE] - rbar[lags]
  d <- rowMeans(centred)
  C <- (tcrossprod(centred) - n * tcrossprod(d)) / (n - 1)
  Tm <- prior_spread(C, S_r, n, attr(S, "n_sims"))
  H <- Tm %*% solve(Tm + S_r)
  step <- H %*% centred
  centred <- NULL
  # The posterior covariance of a column's autocorrelations, H S_r (= the
  # prior's T less what the column's own estimate tells): what is left
  # unknown of its true model, sampling noise and the pull toward the mean
  # together.
  post <- H %*% S_r
  phi <- ar_from_lags(rbar[lags] + step)
  # A posterior outside the stationary region (possible when the shrunk
  # autocorrelations are not positive definite) is moved back toward the
  # mean until it is stationary.
  bad <- which(!is_stationary(phi))
  lambda <- 1
  while (length(bad) && lambda > 1e-3) {
    lambda <- lambda / 2
    phi[, bad] <- ar_from_lags(rbar[lags] + lambda * step[, bad, drop = FALSE])
    bad <- bad[!is_stationary(phi[, bad, drop = FALSE])]
  }
  phi[, bad] <- mu
  list(phi = phi, edf = rep(sum(diag(H)), n), mean = mu, prior_cov = D %*% Tm %*% t(D),
       coef_cov = without_negligible(D %*% ((post + t(post)) / 2) %*% t(D), S))
}

# The spread T of the true autocorrelations: the columns' spread C less the
# sampling noise S_r, in the coordinates where that noise is white. Both are
# estimates, C from n columns and S_r from n_sims simulated series, each
# with a relative error of about sqrt(2 / n): a direction in which C exceeds
# S_r by no more than kSpreadNoise such errors (the largest of several noisy
# eigenvalues stands out by itself) is taken to have no spread. Noise in T
# would otherwise give every column a little of its own model, and its tests
# a correction for an uncertainty that is not there.
prior_spread <- function(C, S_r, n, n_sims = Inf) {
  if (is.null(n_sims)) n_sims <- Inf
  half <- matrix_power(S_r, 0.5)
  inv_half <- matrix_power(S_r, -0.5)
  e <- eigen(inv_half %*% C %*% inv_half, symmetric = TRUE)
  excess <- e$values - 1
  excess[excess <= kSpreadNoise * sqrt(2 / n + 2 / n_sims)] <- 0
  half %*% e$vectors %*% (excess * t(e$vectors)) %*% half
}

kSpreadNoise <- 4

# Yule-Walker AR coefficients (one column each) from autocorrelations at lags
# 1..P (rows); NaN where they are not those of a stationary process.
ar_from_lags <- function(r) levinson_columns(rbind(1, r), nrow(r))$phi

# The derivative of the Yule-Walker coefficients with respect to the
# autocorrelations at lags 1..P, at rbar (lags 0..P), by central
# differences: entry (i, k) is d phi_i / d r_k.
yule_walker_derivative <- function(rbar) {
  P <- length(rbar) - 1L
  h <- 1e-6
  E <- diag(h, P)
  up <- ar_from_lags(rbar[-1L] + E)
  down <- ar_from_lags(rbar[-1L] - E)
  (up - down) / (2 * h)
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
    ic = fits$ic, max_ma_modulus = spec$max_ma_modulus, coef_cov = fits$coef_cov,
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

