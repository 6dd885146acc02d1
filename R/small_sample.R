# Small-sample inference for estimated noise models.
#
# Every series is refitted with a noise model estimated from its own
# residuals (shrunk toward its neighbourhood). The plug-in covariance
# sigma2 (Xw'Xw)^-1 treats that model as known; with short series it is not,
# and the tests come out too liberal. Following Kenward and Roger, the
# coefficients' covariance is corrected for the uncertainty of the model's
# coefficients (kept in the noise object as `coef_cov`: for local models
# their posterior covariance, for the others their sampling covariance), and the degrees of freedom of each test account for the
# variance of the estimated covariance: that of sigma2 (2 / df, squared
# coefficient of variation) and that of the model (src/regression.cpp). Models without a coefficient covariance
# (models given by the user) get the plug-in covariance and the residual
# degrees of freedom.

# For the series `cols` of a fit and contrasts C (m x k): with `joint` FALSE,
# per contrast row, the corrected variance c'Phi_A c (unit sigma2) and `g2`,
# the variance of the plug-in variance's logarithm due to the noise model;
# with `joint` TRUE, the corrected C Phi_A C' ((m * m) x n, column-major
# blocks) and the two sums a1, a2 of Kenward and Roger's F approximation.
# NA where the series has no result. Series sharing a model share the work.
# With `small_sample` FALSE, the plug-in covariance and no correction; with
# `f_test` FALSE, a1 and a2 are left out (0), for a covariance matrix alone.
series_tests <- function(fit, C, joint, cols = seq_along(fit$noise$groups), small_sample = TRUE, f_test = TRUE) {
  noise <- fit$noise
  m <- nrow(C)
  n <- length(cols)
  groups <- noise$groups[cols]
  burn <- fit$burn_in[cols]
  out <- if (joint) list(gram = matrix(NA_real_, m * m, n), a1 = rep(NA_real_, n), a2 = rep(NA_real_, n)) else
    list(var = matrix(NA_real_, m, n), g2 = matrix(NA_real_, m, n))
  usable <- which(is.finite(fit$sigma[cols]) & !is.na(burn) & noise$ok[groups])
  if (!length(usable)) return(out)
  first <- usable[!duplicated(groups[usable])]
  models <- groups[first]
  has_cov <- small_sample & !is.null(noise$coef_cov)
  exact_ar <- has_cov & noise$q[models] == 0L & burn[first] == 0L
  arma <- has_cov & noise$q[models] > 0L
  runs <- as.integer(fit$runs$starts)
  # With the run intercepts absorbed, the design's other columns are whitened
  # and the intercepts' part follows from them (src/regression.cpp).
  d <- contrast_design(fit, C)
  place <- function(res, mods) {
    idx <- usable[groups[usable] %in% mods]
    j <- match(groups[idx], mods)
    if (joint) {
      out$gram[, idx] <<- res$gram[, j, drop = FALSE]
      out$a1[idx] <<- res$a1[j]
      out$a2[idx] <<- res$a2[j]
    } else {
      out$var[, idx] <<- res$var[, j, drop = FALSE]
      out$g2[, idx] <<- res$g2[, j, drop = FALSE]
    }
  }
  # The plug-in covariance of models (coefficients, orders, rows left out).
  # Separate t tests need only the variances: no m x m block per model.
  plug_in <- function(phi, theta, p, q, burn_m) {
    G <- contrast_grams(d$X, list(phi = phi, theta = theta, p = p, q = q), burn_m, runs, d$C, d$intercepts,
                        diagonal = !joint)
    if (joint) list(gram = G, a1 = numeric(ncol(G)), a2 = numeric(ncol(G))) else
      list(var = G, g2 = matrix(0, m, ncol(G)))
  }
  phi_of <- function(mods) t(noise$phi)[, mods, drop = FALSE]
  theta_of <- function(mods) t(noise$theta)[, mods, drop = FALSE]
  if (any(exact_ar)) {
    mods <- models[exact_ar]
    phi <- phi_of(mods)
    place(contrast_small_samples(d$X, phi, noise$p[mods], coef_cov_of(noise$coef_cov, mods, nrow(phi)), runs,
                                 d$C, joint, d$intercepts, f_test), mods)
  }
  if (any(arma)) {
    # The correction of an ARMA model, worked out on its autoregressive form
    # (whose whitening is the model's own but for the start of each run),
    # added to the model's own plug-in covariance.
    mods <- models[arma]
    base <- plug_in(phi_of(mods), theta_of(mods), noise$p[mods], noise$q[mods], burn[first[arma]])
    W <- coef_cov_of(noise$coef_cov, mods, 1L)
    lags <- as.integer(round(sqrt(nrow(W))))
    pi <- ar_weights(phi_of(mods), theta_of(mods), lags)
    surr <- contrast_small_samples(d$X, pi, rep(lags, length(mods)), W, runs, d$C, joint, d$intercepts, f_test)
    if (joint) {
      surr0 <- plug_in(pi, matrix(0, 0L, length(mods)), rep(lags, length(mods)), integer(length(mods)),
                       integer(length(mods)))
      res <- list(gram = base$gram + surr$gram - surr0$gram, a1 = surr$a1, a2 = surr$a2)
    } else {
      v <- base$var + (surr$var - surr$var0)
      res <- list(var = v, g2 = surr$g2 * (v / surr$var)^2)
    }
    place(res, mods)
  }
  plain <- !exact_ar & !arma
  if (any(plain)) {
    mods <- models[plain]
    place(plug_in(phi_of(mods), theta_of(mods), noise$p[mods], noise$q[mods], burn[first[plain]]), mods)
  }
  out
}

# Satterthwaite's degrees of freedom of a t test whose variance estimate has
# the squared coefficient of variation 2 / df (from sigma2, on df residual
# degrees of freedom) plus g2 (from the noise model).
t_test_df <- function(df, g2) 2 / (2 / df + g2)

# Kenward and Roger's approximation for an F test of l contrasts: the
# statistic scaled by `lambda` follows F(l, df2). A1 and A2 are their sums
# over the covariance parameters; for sigma2 alone (A1 = 2 l^2 / df, A2 =
# 2 l / df) the approximation is exact: df2 = df and lambda = 1.
kr_f_test <- function(l, A1, A2) {
  B <- (A1 + 6 * A2) / (2 * l)
  g <- ((l + 1) * A1 - (l + 4) * A2) / ((l + 2) * A2)
  den <- 3 * l + 2 * (1 - g)
  c1 <- g / den
  c2 <- (l - g) / den
  c3 <- (l + 2 - g) / den
  E <- 1 / (1 - A2 / l)
  V <- (2 / l) * (1 + c1 * B) / ((1 - c2 * B)^2 * (1 - c3 * B))
  rho <- V / (2 * E^2)
  df2 <- 4 + (l + 2) / (l * rho - 1)
  lambda <- df2 / (E * (df2 - 2))
  # Where the approximation breaks down (a model far too uncertain for the
  # series' length), fall back to the most cautious sound answer.
  bad <- !is.finite(df2) | df2 <= 2 | !is.finite(lambda) | lambda <= 0
  df2[bad] <- 2
  lambda[bad] <- 1
  list(df2 = df2, lambda = lambda)
}
