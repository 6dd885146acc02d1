# References for the autocovariance, Yule-Walker and parcel-mean routines.
#
# Two kinds:
# - independent ones, computed another way with base R (stats::acf, solve(toeplitz()), rowMeans);
# - sequential ones, plain R loops that add in exactly the documented order, for bit-for-bit
#   comparisons. They use for loops on purpose: sum() and mean() accumulate in long double.

# Yule-Walker by solving the Toeplitz system directly.
acvf_yw_solve <- function(gamma, p) {
  phi <- solve(stats::toeplitz(gamma[seq_len(p)]), gamma[2:(p + 1)])
  list(phi = phi, sigma2 = gamma[1] - sum(phi * gamma[2:(p + 1)]))
}

# Autocovariance of one series, lags 0..lag_max, divisor n - k at lag k (stats::acf divides by n).
acvf_acf_unbiased <- function(y, lag_max, demean = TRUE) {
  n <- length(y)
  a <- stats::acf(y, lag.max = lag_max, type = "covariance", demean = demean, plot = FALSE)$acf
  a <- drop(a)
  a * n / (n - seq(0, lag_max))
}

# Segmented autocovariance from stats::acf run by run: lag-k sums are len * acf, added over runs.
acvf_acf_by_run <- function(y, run_lengths, max_lag, unbiased, demean) {
  sums <- numeric(max_lag + 1)
  pairs <- numeric(max_lag + 1)
  for (run in split(y, rep(seq_along(run_lengths), run_lengths))) {
    len <- length(run)
    k <- seq(0, min(max_lag, len - 1))
    a <- drop(stats::acf(run, lag.max = max(k), type = "covariance", demean = demean,
                         plot = FALSE)$acf)
    sums[k + 1] <- sums[k + 1] + len * a
    pairs[k + 1] <- pairs[k + 1] + (len - k)
  }
  if (unbiased) sums / pmax(pairs, 1) else sums / length(y)
}

# Parcel means from rowMeans over the member columns. Where no value enters a mean (an empty parcel,
# or with na_rm a time point whose members are all NA/NaN) we give 0 and rowMeans gives NaN.
acvf_rowmeans_parcels <- function(resid, parcels, K, na_rm) {
  cols <- lapply(seq_len(K), function(k) {
    members <- resid[, parcels == k, drop = FALSE]
    m <- rowMeans(members, na.rm = na_rm)
    n_in <- if (na_rm) rowSums(!is.na(members)) else rep(ncol(members), nrow(members))
    m[n_in == 0] <- 0
    m
  })
  matrix(unlist(cols), nrow(resid), K)
}

# ---- sequential references -----------------------------------------------------------------------

acvf_seq_yw <- function(gamma, p) {
  a <- numeric(p)
  v <- gamma[1]
  for (k in seq_len(p)) {
    acc <- gamma[k + 1]
    for (m in seq_len(k - 1)) acc <- acc - gamma[k - m + 1] * a[m]
    kappa <- if (abs(v) > 1e-20) acc / v else 0
    new <- a
    for (m in seq_len(k - 1)) new[m] <- a[m] - a[k - m] * kappa
    new[k] <- kappa
    a <- new
    v <- (1 - kappa * kappa) * v
    if (v <= 0) v <- 1e-12
  }
  list(phi = a, sigma2 = v)
}

acvf_seq_run_avg <- function(x, max_lag) {
  n <- nrow(x)
  m <- ncol(x)
  L <- min(max_lag, n - 1)
  mu <- numeric(m)
  for (j in seq_len(m)) {
    s <- 0
    for (t in seq_len(n)) s <- s + x[t, j]
    mu[j] <- s / n
  }
  r <- numeric(L + 1)
  for (k in 0:L) {
    S <- 0
    for (j in seq_len(m)) {
      for (t in seq_len(n - k)) S <- S + (x[t + k, j] - mu[j]) * (x[t, j] - mu[j])
    }
    r[k + 1] <- S / (as.double(n - k) * m)
  }
  r
}

acvf_seq_segmented <- function(y, run_starts, max_lag, unbiased, demean) {
  n <- length(y)
  bounds <- c(run_starts, n)
  r <- numeric(max_lag + 1)
  cnt <- numeric(max_lag + 1)
  total <- 0
  for (i in seq_along(run_starts)) {
    a <- bounds[i] + 1
    b <- bounds[i + 1]
    len <- b - a + 1
    total <- total + len
    mu <- 0
    if (demean) {
      s <- 0
      for (t in a:b) s <- s + y[t]
      mu <- s / len
    }
    for (j in seq(0, min(max_lag, len - 1))) {
      S <- 0
      for (t in a:(b - j)) S <- S + (y[t] - mu) * (y[t + j] - mu)
      r[j + 1] <- r[j + 1] + S
      cnt[j + 1] <- cnt[j + 1] + (len - j)
    }
  }
  if (unbiased) r / ifelse(cnt > 0, cnt, 1) else r / (if (total > 0) total else 1)
}

acvf_seq_parcel_means <- function(resid, parcels, K, na_rm) {
  n_time <- nrow(resid)
  out <- matrix(0, n_time, K)
  cnt <- matrix(0L, n_time, K)
  for (i in seq_len(ncol(resid))) {
    id <- parcels[i]
    for (t in seq_len(n_time)) {
      x <- resid[t, i]
      if (!na_rm) {
        out[t, id] <- out[t, id] + x
      } else if (!is.na(x)) {
        out[t, id] <- x + out[t, id]
        cnt[t, id] <- cnt[t, id] + 1L
      }
    }
    if (!na_rm) cnt[, id] <- cnt[, id] + 1L
  }
  out / ifelse(cnt > 0L, cnt, 1L)
}

# Data whose magnitudes span many orders, so that any change in the order of a sum shows in the
# bits.
acvf_wild <- function(n) stats::rnorm(n) * 10^stats::runif(n, -6, 6)
