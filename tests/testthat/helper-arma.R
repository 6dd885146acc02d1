# Reference computations for the ARMA fit, built from base R pieces (acf, solve on a Toeplitz
# system, lm.fit on an embed() design, stats::filter, polyroot) rather than from the package's
# own recursions.

# Lagged design: column j holds v[t - j] for the rows t = s + 1, ..., n (1-based).
lag_cols <- function(v, lags, s) {
  if (lags == 0) return(matrix(numeric(), length(v) - s, 0))
  embed(v, lags + 1)[(s - lags + 1):(length(v) - lags), -1, drop = FALSE]
}

# Innovations of an ARMA model with zero start values, in the package's sign convention.
arma_innov <- function(x, phi = numeric(), theta = numeric()) {
  u <- if (length(phi)) {
    as.numeric(stats::filter(c(rep(0, length(phi)), x), c(1, -phi), sides = 1))[-seq_along(phi)]
  } else {
    x
  }
  if (length(theta)) as.numeric(stats::filter(u, -theta, method = "recursive")) else u
}

# Long autoregression of order P from the divisor-n autocovariances, solved as a Toeplitz system
# (valid while the recursion's clamp and floors stay inactive, i.e. for ordinary series).
long_ar_ref <- function(x, P) {
  g <- stats::acf(x, lag.max = min(P, length(x) - 1), type = "covariance", plot = FALSE,
                  demean = TRUE)$acf[, 1, 1]
  g <- c(g, numeric(P + 1 - length(g)))
  solve(stats::toeplitz(g[seq_len(P)]), g[2:(P + 1)])
}

# Root reflection by polyroot: every root with modulus <= 1 goes to 1.0001 / Conj(root); the
# polynomial is rebuilt as prod(1 - z / root), so its constant term is 1 by construction.
reflect_ref <- function(coef, type = c("ar", "ma")) {
  type <- match.arg(type)
  k <- length(coef)
  sgn <- if (type == "ar") -1 else 1
  poly <- c(1, sgn * coef)
  while (length(poly) > 1 && poly[length(poly)] == 0) poly <- poly[-length(poly)]
  if (length(poly) == 1) return(coef)
  r <- polyroot(poly)
  inside <- Mod(r) <= 1
  if (!any(inside)) return(coef)
  r[inside] <- 1.0001 / Conj(r[inside])
  out <- 1 + 0i
  for (root in r) out <- c(out, 0) - c(0, out) / root
  a <- c(Re(out[-1]), numeric(k))[seq_len(k)]
  sgn * a
}

# Smallest root modulus of the AR (1 - phi z - ...) or MA (1 + theta z + ...) polynomial.
min_root_mod <- function(coef, type = c("ar", "ma")) {
  type <- match.arg(type)
  poly <- c(1, if (type == "ar") -coef else coef)
  while (length(poly) > 1 && poly[length(poly)] == 0) poly <- poly[-length(poly)]
  if (length(poly) == 1) Inf else min(Mod(polyroot(poly)))
}

# The Hannan-Rissanen fit assembled from the pieces above: long autoregression, then iter + 1
# least-squares passes, each stabilised by reflect_ref() before its innovations are formed.
hr_ref <- function(y, p, q, P, iter) {
  x <- y - mean(y)
  n <- length(x)
  s <- max(p, q)
  # Pure AR fits never look at the long autoregression's innovations.
  e <- if (q > 0) arma_innov(x, long_ar_ref(x, P)) else rep(NA_real_, n)
  phi <- numeric(p)
  theta <- numeric(q)
  beta <- list()
  for (pass in seq_len(iter + 1)) {
    X <- cbind(lag_cols(x, p, s), lag_cols(e, q, s))
    b <- lm.fit(X, x[(s + 1):n])$coefficients
    beta[[pass]] <- b
    phi <- reflect_ref(b[seq_len(p)], "ar")
    theta <- reflect_ref(b[p + seq_len(q)], "ma")
    e <- arma_innov(x, phi, theta)
  }
  list(phi = unname(phi), theta = unname(theta), sigma2 = mean(e^2), beta = lapply(beta, unname))
}

# The fit's coefficient matrices as plain vectors.
coefs <- function(fit) list(phi = as.numeric(fit$phi), theta = as.numeric(fit$theta))
