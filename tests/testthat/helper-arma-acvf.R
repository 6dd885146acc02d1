# References for the ARMA fit from autocovariances, built with base R (ARMAacf, a Toeplitz solve,
# complex arithmetic on the frequency grid, polyroot, optim) rather than the package's recursions.

# Autocovariances at lags 0..L of an ARMA model with innovation variance sigma2: ARMAacf()'s
# autocorrelations times the process variance sigma2 * sum(psi^2).
arma_acvf <- function(phi, theta, L, sigma2 = 1) {
  if (!length(phi) && !length(theta)) return(c(sigma2, numeric(L)))
  psi <- c(1, ARMAtoMA(phi, theta, 5000))
  sigma2 * sum(psi^2) * unname(ARMAacf(phi, theta, lag.max = L))[seq_len(L + 1)]
}

# Divisor-n sample autocovariances at lags 0..L.
sample_acvf <- function(x, L) {
  as.numeric(stats::acf(x, lag.max = L, type = "covariance", plot = FALSE, demean = TRUE)$acf)
}

# 1 + coef[1] z + ... evaluated at z = exp(-i w).
poly_on_circle <- function(coef, w) {
  z <- exp(-1i * w)
  out <- rep(1 + 0i, length(w))
  for (j in seq_along(coef)) out <- out + coef[j] * z^j
  out
}

# Spectrum of the order-L autoregression fitted to gamma, on the grid w_k = pi (k + 0.5) / n_freq.
# Solved as a Toeplitz system, which matches the clipped recursion while gamma is positive definite
# and no partial autocorrelation reaches the clip (every test that uses it stays there).
long_ar_spectrum <- function(gamma, n_freq) {
  L <- length(gamma) - 1
  a <- solve(stats::toeplitz(gamma[1:L]), gamma[2:(L + 1)])
  v <- gamma[1] - sum(a * gamma[2:(L + 1)])
  w <- pi * (seq_len(n_freq) - 0.5) / n_freq
  list(w = w, f = v / Mod(poly_on_circle(-a, w))^2)
}

# Innovation variance left by the ARMA model's inverse filter applied to the spectrum.
whittle_s2 <- function(phi, theta, spec) {
  mean(spec$f * Mod(poly_on_circle(-phi, spec$w))^2 / Mod(poly_on_circle(theta, spec$w))^2)
}

# The same fit by optim() directly on (phi, theta), the constraints enforced by rejecting
# infeasible points (polyroot), best of the given starts. One parameter: the starts are not needed;
# a fine grid over the whole interval picks the basin and optimize() refines inside it.
arma_acvf_ref <- function(gamma, p, q, mu = 0.99, n_freq = 256L, starts = list(numeric(p + q))) {
  spec <- long_ar_spectrum(gamma, n_freq)
  ip <- seq_len(p)
  iq <- p + seq_len(q)
  obj <- function(par) {
    if (min_root_mod(par[ip], "ar") <= 1 || min_root_mod(par[iq], "ma") <= 1 / mu) return(1e10)
    whittle_s2(par[ip], par[iq], spec)
  }
  best <- NULL
  for (s in starts) {
    o <- if (p + q == 1) {
      lim <- if (p == 1) 1 else mu
      grid <- seq(-lim, lim, length.out = 801)[-c(1, 801)]
      at <- grid[which.min(vapply(grid, obj, numeric(1)))]
      h <- grid[2] - grid[1]
      r <- stats::optimize(obj, c(max(at - h, -lim), min(at + h, lim)), tol = 1e-12)
      list(par = r$minimum, value = r$objective)
    } else {
      nm <- stats::optim(s, obj, control = list(reltol = 1e-14, maxit = 20000))
      stats::optim(nm$par, obj, method = "BFGS",
                   control = list(reltol = 1e-15, maxit = 1000, ndeps = rep(1e-6, p + q)))
    }
    if (is.null(best) || o$value < best$value) best <- o
  }
  list(phi = best$par[ip], theta = best$par[iq], sigma2 = best$value)
}
