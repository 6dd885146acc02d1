#' Prewhitened least-squares regression for many series
#'
#' Fits the same design to every column of `Y` by ordinary least squares,
#' estimates a noise model from the residuals, prewhitens data and design run
#' by run, and refits by least squares, so that standard errors, t statistics
#' and degrees of freedom account for serially correlated noise. Diagnostics
#' compare the residual autocorrelation before and after whitening.
#'
#' @param Y Data matrix: one row per time point, one column per series. No
#'   missing or infinite values.
#' @param X Design matrix with the same rows, one column per regressor, of full
#'   column rank. Include the intercepts you need, typically one per run
#'   (see [run_design()]).
#' @inheritParams fit_noise
#' @param iterations Number of extra rounds that re-estimate the noise model
#'   from the residuals of the prewhitened fit and refit (0, the default, stops
#'   after the first prewhitened fit).
#' @param max_lag Largest lag of the residual autocorrelations in the
#'   diagnostics, and the number of lags of the Ljung-Box statistics.
#'
#' @details
#' **Default noise model.** One AR(p) model pooled over all columns, with p
#' chosen by BIC up to 6, fitted by Yule-Walker to autocovariances corrected
#' for the bias that the least-squares projection leaves in residuals (see
#' [fit_noise()]). Pooling makes the estimate precise, the bias correction
#' keeps it from understating the correlation in short runs with per-run
#' intercepts, and an AR model of modest order captures ARMA noise closely. On
#' ARMA(1, 1) noise this default holds the false-positive rate of the t tests
#' at its nominal level, while ordinary least squares does not. See
#' [fit_noise()] for when to prefer per-parcel or per-column models.
#'
#' **Run starts.** The whitening filter restarts every run from zero, so the
#' first samples of a run are not fully whitened: their variance exceeds the
#' innovation variance (for a typical ARMA(1, 1) the first is about twice it)
#' and they are correlated with each other. The refit therefore **leaves out**
#' the first `max(p, q)` rows of every run, and, for models with an MA part,
#' the following rows until the excess variance of the whitened start-up,
#' computed from the model, is below 1%; these rows also leave the degrees of
#' freedom. For a pure AR(p) model the rows kept are exactly the innovations.
#' An AR(1) model uses the exact first-sample scaling instead and keeps every
#' row. The number of rows left out per run is reported as `burn_in`.
#'
#' **Speed.** A global model whitens `X` once and reuses one QR decomposition
#' for all columns; per-parcel models do so once per parcel; per-column models
#' whiten and decompose the design once per column.
#'
#' @return An object of class `"vodnel_lm"`, a list with
#'   * `coefficients`, `std_errors`, `t_values`, `p_values`: matrices with one
#'     row per design column and one column per series;
#'   * `df`: residual degrees of freedom per series (rows kept minus design
#'     columns); `sigma`: residual standard deviation of the whitened fit;
#'   * `burn_in`: rows left out at the start of every run, per series;
#'   * `noise`: the noise model used for the final fit ([fit_noise()]);
#'   * `ols`: the ordinary least-squares fit (`coefficients`, `std_errors`,
#'     `t_values`, `p_values`, `df`), for comparison;
#'   * `diagnostics`: residual autocorrelations by lag (`acf_before` for the
#'     OLS residuals, `acf_after` for the whitened residuals; one row per lag,
#'     one column per series) and Ljung-Box statistics per series
#'     (`ljung_box`, a data frame with `before`, `p_before`, `after`,
#'     `p_after`), all computed within runs;
#'   * `runs`, `call`.
#'
#'   Methods: `print()`, `summary()`, `coef()` and `plot()` (autocorrelation
#'   before and after whitening).
#' @seealso [fit_noise()], [whiten()], [residual_acf()]
#' @export
#' @examples
#' set.seed(3)
#' runs <- c(120, 120)
#' task <- rep(rep(c(0, 1), each = 10), length.out = 240)
#' X <- cbind(run_design(run_lengths = runs), task = task)
#' noise <- replicate(50, c(arima.sim(list(ar = 0.5, ma = 0.3), 120),
#'                          arima.sim(list(ar = 0.5, ma = 0.3), 120)))
#' Y <- noise + outer(task, c(rep(0, 45), rep(1, 5)))
#' fit <- prewhiten_lm(Y, X, run_lengths = runs)
#' fit
#' summary(fit)
#' plot(fit)
prewhiten_lm <- function(Y, X, run_lengths = NULL, run_labels = NULL, method = c("ar", "arma"),
                         order = NULL, max_order = NULL, criterion = c("bic", "aic"),
                         pool = c("global", "parcel", "column"), parcels = NULL, iterations = 0L,
                         max_lag = 10L, control = list(), progress = interactive()) {
  call <- sys.call()
  Y <- check_numeric_matrix(Y, "Y", call)
  X <- check_numeric_matrix(X, "X", call)
  check_same_rows(X, Y, "X", "Y", call)
  runs <- resolve_runs(run_lengths, run_labels, nrow(Y), call)
  pool <- arg_choice(pool, c("global", "parcel", "column"), "pool", call)
  spec <- noise_spec(method, order, max_order, criterion, control, runs, call)
  par <- if (pool == "parcel") check_parcels(parcels, ncol(Y), call) else NULL
  iterations <- check_count(iterations, "iterations", call, max = 100L)
  max_lag <- check_count(max_lag, "max_lag", call, min = 1L, max = max(runs$lengths) - 1L)
  progress <- check_flag(progress, "progress", call)
  if (is.null(colnames(X))) colnames(X) <- paste0("x", seq_len(ncol(X)))
  # Names for the results; Y itself is left as it is (renaming it would copy it).
  ynames <- if (is.null(colnames(Y))) paste0("y", seq_len(ncol(Y))) else colnames(Y)

  ols <- ols_fit(Y, X, call, ynames)
  noise <- estimate_noise(ols$resid, spec, runs, pool, par, FALSE, ols_basis(X, runs), progress)
  fit <- gls_fit(Y, X, noise, runs, progress, ynames)
  for (i in seq_len(iterations)) {
    resid <- Y - X %*% fit$coefficients
    # The bias correction follows the projection of the current fit where one
    # design serves many columns; per-column AR models keep the OLS projection,
    # which is close and costs nothing per column.
    basis <- if (pool == "global" && !is.null(fit$basis_for)) fit$basis_for(1L) else ols_basis(X, runs)
    noise <- estimate_noise(resid, spec, runs, pool, par, FALSE, basis, progress,
                            basis_for = if (pool == "parcel") fit$basis_for)
    fit <- gls_fit(Y, X, noise, runs, progress, ynames)
  }

  before <- residual_stats(ols$resid, runs, rep(0L, ncol(Y)), max_lag, rep(0L, ncol(Y)))
  # A model fitted to the series itself uses up p + q degrees of freedom of its
  # Ljung-Box statistic; a pooled model is not fitted to any one series.
  fitdf <- if (pool == "column") (noise$p + noise$q)[noise$groups] else rep(0L, ncol(Y))
  after <- residual_stats(fit$resid, runs, fit$burn_in, max_lag, fitdf)
  tv <- fit$coefficients / fit$std_errors
  structure(list(
    coefficients = fit$coefficients, std_errors = fit$std_errors, t_values = tv,
    p_values = 2 * stats::pt(-abs(tv), rep(fit$df, each = ncol(X))),
    df = fit$df, sigma = fit$sigma, burn_in = fit$burn_in, noise = noise,
    ols = ols[c("coefficients", "std_errors", "t_values", "p_values", "df")],
    diagnostics = list(lags = seq_len(max_lag), acf_before = before$acf, acf_after = after$acf,
                       ljung_box = data.frame(before = before$q, p_before = before$p,
                                              after = after$q, p_after = after$p,
                                              row.names = ynames)),
    runs = runs[c("starts", "lengths")], call = call
  ), class = "vodnel_lm")
}

#' Per-run intercepts
#'
#' A design matrix with one intercept column per run: 1 on the rows of that
#' run, 0 elsewhere. Bind your regressors to it with `cbind()`.
#'
#' @inheritParams run_starts
#' @return A numeric matrix with one row per time point and one column per run,
#'   named `run1`, `run2`, ...
#' @export
#' @examples
#' run_design(run_lengths = c(3, 2))
run_design <- function(run_lengths = NULL, run_labels = NULL, n_time = NULL) {
  call <- sys.call()
  if (is.null(n_time)) {
    n_time <- if (!is.null(run_labels)) length(run_labels) else if (is.numeric(run_lengths)) sum(run_lengths)
    if (is.null(n_time)) abort_arg("`n_time` must be given unless `run_lengths` or `run_labels` is.", call)
  }
  n_time <- check_count(n_time, "n_time", call, min = 1L)
  runs <- resolve_runs(run_lengths, run_labels, n_time, call)
  D <- run_centring(runs)$D
  colnames(D) <- paste0("run", seq_along(runs$lengths))
  D
}

# Ordinary least squares for all columns with one QR decomposition.
ols_fit <- function(Y, X, call, ynames = colnames(Y)) {
  qx <- qr(X)
  k <- ncol(X)
  if (qx$rank < k) {
    abort_arg(sprintf("`X` must have full column rank; its rank is %d with %d columns.", qx$rank, k), call)
  }
  n <- nrow(X)
  if (n <= k) abort_arg(sprintf("`X` must have more rows than columns (%d rows, %d columns).", n, k), call)
  Q <- qr.Q(qx)
  R <- qr.R(qx)
  QtY <- crossprod(Q, Y)
  B <- backsolve(R, QtY)
  resid <- Y - Q %*% QtY
  df <- n - k
  se <- coef_se(R, colSums(resid^2) / df)
  dimnames(B) <- dimnames(se) <- list(colnames(X), ynames)
  tv <- B / se
  list(coefficients = B, std_errors = se, t_values = tv, p_values = 2 * stats::pt(-abs(tv), df),
       df = rep(as.integer(df), ncol(Y)), resid = resid)
}

# Standard errors from the R factor: sqrt(diag((R'R)^-1) * sigma2).
coef_se <- function(R, sigma2) {
  Rinv <- backsolve(R, diag(nrow(R)))
  sqrt(outer(rowSums(Rinv^2), sigma2))
}

# 1-based rows of the first b samples of every run.
burn_rows <- function(runs, b) {
  if (b == 0L) return(integer())
  unlist(Map(function(s, len) s + seq_len(min(b, len)), runs$starts, runs$lengths), use.names = FALSE)
}

# The prewhitened refit for every column under `noise`.
gls_fit <- function(Y, X, noise, runs, progress, ynames = colnames(Y)) {
  n_models <- length(noise$labels)
  N <- ncol(Y)
  k <- ncol(X)
  out <- list(coefficients = matrix(NA_real_, k, N, dimnames = list(colnames(X), ynames)),
              df = rep(NA_integer_, N), sigma = stats::setNames(rep(NA_real_, N), ynames),
              burn_in = rep(NA_integer_, N),
              resid = matrix(NA_real_, nrow(Y), N))
  out$std_errors <- out$coefficients
  failed <- which(!noise$ok)
  if (length(failed)) {
    warning(sprintf("%d of %d noise model%s failed to fit; the %s in %s are NA.",
                    length(failed), n_models, if (n_models > 1L) "s" else "",
                    "results for the series", if (n_models > 1L) "those models" else "it"),
            call. = FALSE)
  }
  if (noise$pool == "column") return(gls_columns(Y, X, noise, runs, progress, out))
  blocks <- list()
  for (m in seq_len(n_models)) {
    cols <- which(noise$groups == m)
    if (!length(cols) || !noise$ok[m]) next
    g <- gls_block(Y[, cols, drop = FALSE], X, model_coefs(noise, m), runs)
    out$coefficients[, cols] <- g$B
    out$std_errors[, cols] <- g$se
    out$df[cols] <- g$df
    out$sigma[cols] <- sqrt(g$sigma2)
    out$burn_in[cols] <- g$b
    if (length(cols) == N) out$resid <- g$E else out$resid[, cols] <- g$E
    blocks[[m]] <- g
  }
  # The residual-forming map of each model's fit, for the bias correction of
  # the next round's autocovariances.
  out$basis_for <- function(m) {
    g <- blocks[[m]]
    if (is.null(g)) return(ols_basis(X, runs))
    U <- X %*% backsolve(g$Rw, diag(k))
    V <- adjoint_whiten(g$Qw, model_coefs(noise, m), runs)
    residual_map(U, V)
  }
  out
}

# One model, many columns: whiten once, one QR, all columns at once.
gls_block <- function(Y, X, coefs, runs) {
  b <- burn_in(coefs$phi, coefs$theta, TRUE, max(runs$lengths))
  w <- whiten_pair(Y, X, coefs, runs$starts, TRUE)
  drop <- burn_rows(runs, b)
  if (length(drop)) {
    # Zero rows take no part in any cross product: the same as leaving them out.
    w$Y[drop, ] <- 0
    w$X[drop, ] <- 0
  }
  k <- ncol(X)
  df <- runs$n_time - length(drop) - k
  qw <- qr(w$X)
  if (qw$rank < k || df < 1L) {
    warning(sprintf("The whitened design is singular or leaves no residual degrees of freedom for %d series; their results are NA.",
                    ncol(Y)), call. = FALSE)
    na <- matrix(NA_real_, k, ncol(Y))
    return(list(B = na, se = na, df = NA_integer_, sigma2 = NA_real_, b = b, E = Y * NA, Qw = NULL, Rw = NULL))
  }
  Qw <- qr.Q(qw)
  Rw <- qr.R(qw)
  QtY <- crossprod(Qw, w$Y)
  E <- w$Y - Qw %*% QtY
  sigma2 <- colSums(E^2) / df
  list(B = backsolve(Rw, QtY), se = coef_se(Rw, sigma2), df = as.integer(df), sigma2 = sigma2,
       b = b, E = E, Qw = Qw, Rw = Rw)
}

# Per-column models: one whitened design and decomposition per column, in a
# lean loop.
gls_columns <- function(Y, X, noise, runs, progress, out) {
  N <- ncol(Y)
  k <- ncol(X)
  n_time <- nrow(Y)
  longest <- max(runs$lengths)
  drop_cache <- list()
  Xd <- X * 1
  fit_one <- function(j) {
    if (!noise$ok[j]) return(NULL)
    phi <- noise$phi[j, seq_len(noise$p[j])]
    theta <- noise$theta[j, seq_len(noise$q[j])]
    b <- burn_in(phi, theta, TRUE, longest)
    key <- as.character(b)
    drop <- drop_cache[[key]]
    if (is.null(drop)) {
      drop <- burn_rows(runs, b)
      drop_cache[[key]] <<- drop
    }
    yw <- Y[, j, drop = FALSE] * 1
    Xw <- Xd * 1
    arma_whiten_void(yw, Xw, as.double(phi), as.double(theta), runs$starts, TRUE, FALSE)
    if (length(drop)) {
      # Zero rows take no part in the fit and leave zero residuals.
      yw[drop] <- 0
      Xw[drop, ] <- 0
    }
    df <- n_time - length(drop) - k
    fit <- stats::.lm.fit(Xw, yw)
    if (fit$rank < k || df < 1L) return(NULL)
    e <- fit$residuals
    s2 <- sum(e^2) / df
    R <- fit$qr[seq_len(k), seq_len(k), drop = FALSE]
    R[lower.tri(R)] <- 0
    ord <- order(fit$pivot)
    Rinv <- backsolve(R, diag(k))
    out$coefficients[, j] <<- fit$coefficients[ord]
    out$std_errors[, j] <<- sqrt(rowSums(Rinv^2) * s2)[ord]
    out$df[j] <<- as.integer(df)
    out$sigma[j] <<- sqrt(s2)
    out$burn_in[j] <<- b
    out$resid[, j] <<- e
    NULL
  }
  loop_models(N, progress, "Prewhitened fits", fit_one)
  out$basis_for <- NULL
  out
}

# The transpose of the whitening filter applied to the columns of Z, run by
# run. Within a run the filter is a lower-triangular Toeplitz matrix H (apart
# from the exact AR(1) first sample), and H' z = J H J z with J the time
# reversal of the run.
adjoint_whiten <- function(Z, coefs, runs) {
  rev_rows <- unlist(Map(function(s, len) s + rev(seq_len(len)), runs$starts, runs$lengths),
                     use.names = FALSE)
  W <- Z[rev_rows, , drop = FALSE]
  arma_whiten_void(W, matrix(0, nrow(W), 0L), as.double(coefs$phi), as.double(coefs$theta),
                   runs$starts, FALSE, FALSE)
  W <- W[rev_rows, , drop = FALSE]
  phi <- coefs$phi
  if (length(phi) == 1L && length(coefs$theta) == 0L && abs(phi) < 1) {
    first <- runs$starts + 1L
    W[first, ] <- W[first, ] + (sqrt(1 - phi^2) - 1) * Z[first, ]
  }
  W
}
