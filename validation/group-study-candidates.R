# Candidate tests for the REML group model with few subjects, compared on the
# settings of validation/group-study.R: false-positive rate and power of each
# at the tested coefficient.
#
#   Rscript validation/group-study-candidates.R                    # 8 subjects, 5,000 series per setting
#   Rscript validation/group-study-candidates.R --subjects=20 --series=2000
#
# The draws are those of part 1 of validation/group-study.R (first-level
# results from their sampling distribution, d = 100 first-level degrees of
# freedom). tau2 comes from group_lm(); the candidates are then computed
# series by series in R with dense matrices (slow, a few minutes):
#   hc2_bm      HC2 sandwich, Satterthwaite degrees of freedom under the
#               fitted model (Bell and McCaffrey): group_lm()'s standard
#               errors and df (its p-values are hc2_saddle's where those
#               df are below 30);
#   hc2_true    the same at the true tau2 (isolates the part played by
#               estimating tau2);
#   hc2_exact   the HC2 t statistic referred to its exact null distribution
#               under the fitted model: t^2 = cvc Z^2 / Q with Q a weighted
#               sum of chi-squares (weights: eigenvalues of A^1/2 K A^1/2),
#               independent of Z; P(cvc Z^2 - t^2 Q > 0) by Imhof's integral;
#   hc2_saddle  the same probability by the Lugannani-Rice saddlepoint
#               approximation;
#   hc2_np      HC2 sandwich on n - p degrees of freedom;
#   model_np    model-based standard error on n - p degrees of freedom;
#   kr          Kenward-Roger type: covariance adjusted for the uncertainty
#               of tau2, Satterthwaite degrees of freedom from the REML
#               information;
#   kh          Knapp-Hartung: model-based variance times the weighted
#               residual mean square, n - p degrees of freedom;
#   kh_trunc    the same with the factor kept at 1 or above.
suppressPackageStartupMessages(library(vodnel))
options(width = 200, warn = 1)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "script-args.R"))
n_series <- as.integer(arg_value("series", 5000))
S <- as.integer(arg_value("subjects", 8))
seed <- as.integer(arg_value("seed", 20261218))
first_df <- 100

variances <- function(kind, S) {
  switch(kind, equal = rep(0.3, S), tenfold = exp(seq(log(0.1), log(1), length.out = S)),
         noisy = replace(rep(0.2, S), seq(1, S, by = 8), 5))
}
subject_table <- function(S) {
  data.frame(subject = sprintf("s%02d", seq_len(S)), group = rep(c("a", "b"), length.out = S),
             age = round(seq(20, 70, length.out = S)[order((seq_len(S) * 7) %% S)]))
}

# P(sum_k mu_k X_k > 0) for independent chi-squares X_k on 1 df.
imhof_above_zero <- function(mu) {
  f <- function(u) vapply(u, function(x) sin(0.5 * sum(atan(mu * x))) / (x * prod((1 + mu^2 * x^2)^0.25)), 0)
  0.5 + stats::integrate(f, 0, Inf, subdivisions = 5000L, rel.tol = 1e-7, stop.on.error = FALSE)$value / pi
}
saddle_above_zero <- function(mu) {
  K <- function(s) -0.5 * sum(log(1 - 2 * s * mu))
  K1 <- function(s) sum(mu / (1 - 2 * s * mu))
  K2 <- function(s) sum(2 * mu^2 / (1 - 2 * s * mu)^2)
  s <- stats::uniroot(K1, c(1 / (2 * min(mu)), 1 / (2 * max(mu))) * (1 - 1e-10), tol = 1e-14)$root
  w <- sign(s) * sqrt(-2 * K(s))
  u <- s * sqrt(K2(s))
  if (abs(w) < 1e-5) return(0.5)
  1 - stats::pnorm(w) + stats::dnorm(w) * (1 / u - 1 / w)
}

# p-values of every candidate for one series; k the tested coefficient.
candidate_p <- function(y, v, X, tau2, k) {
  m <- length(y)
  p <- ncol(X)
  w <- 1 / (v + tau2)
  XW <- X * w
  Ai <- solve(crossprod(X, XW))
  b <- as.vector(Ai %*% crossprod(XW, y))
  r <- as.vector(y - X %*% b)
  g <- unname(Ai[, k])
  cvc <- g[k]
  u <- as.vector(XW %*% g)
  h <- rowSums((X %*% Ai) * XW)
  a <- u^2 / (1 - h)
  se_hc2 <- sqrt(sum(a * r^2))
  K <- diag(1 / w) - X %*% Ai %*% t(X)
  lam <- eigen(sqrt(a) * t(sqrt(a) * K), symmetric = TRUE, only.values = TRUE)$values
  lam <- lam[lam > 1e-12 * max(lam)]
  t2 <- b[k]^2 / se_hc2^2
  q_kh <- sum(w * r^2) / (m - p)
  # Kenward-Roger type, one variance parameter: var(tau2) from the REML
  # information, d(X'WX)/dtau2 = -X'W^2X, second-order term X'W^3X.
  P <- diag(w) - XW %*% Ai %*% t(XW)
  var_tau2 <- 2 / sum(P * P)
  B2 <- crossprod(X, w^2 * X)
  B3 <- crossprod(X, w^3 * X)
  grad <- as.numeric(t(g) %*% B2 %*% g)
  df_kr <- 2 * cvc^2 / (grad^2 * var_tau2)
  phi_kr <- Ai + 2 * Ai %*% (var_tau2 * (B3 - B2 %*% Ai %*% B2)) %*% Ai
  pt2 <- function(se, df) 2 * stats::pt(-abs(b[k] / se), df)
  c(hc2_exact = imhof_above_zero(c(cvc, -t2 * lam)), hc2_saddle = saddle_above_zero(c(cvc, -t2 * lam)),
    hc2_np = pt2(se_hc2, m - p), model_np = pt2(sqrt(cvc), m - p), kr = pt2(sqrt(phi_kr[k, k]), df_kr),
    kh = pt2(sqrt(cvc * q_kh), m - p), kh_trunc = pt2(sqrt(cvc * max(1, q_kh)), m - p))
}

run_setting <- function(kind, tau2, design, effect) {
  v <- variances(kind, S)
  tab <- subject_table(S)
  X <- stats::model.matrix(design, tab)
  k <- if (ncol(X) > 1L) which(colnames(X) == "groupb") else 1L
  w <- 1 / (v + tau2)
  oracle_se <- sqrt(solve(crossprod(X, w * X))[k, k])
  E <- matrix(stats::rnorm(n_series * S, 0, rep(sqrt(v + tau2), each = n_series)), n_series, S)
  E <- E + rep(effect * oracle_se * X[, k], each = n_series)  # the tested coefficient only
  V <- matrix(rep(v, each = n_series), n_series, S) * stats::rchisq(n_series * S, first_df) / first_df
  dimnames(E) <- dimnames(V) <- list(NULL, tab$subject)
  g <- group_lm(list(estimate = E, variance = V), design, data = tab)
  at_true <- contrast(`[[<-`(g, "tau2", rep(tau2, n_series)), replace(numeric(ncol(X)), k, 1))
  P <- do.call(rbind, lapply(seq_len(n_series), function(j) candidate_p(E[j, ], V[j, ], X, g$tau2[j], k)))
  satterthwaite <- function(t, df) 2 * stats::pt(-abs(t), df)
  c(hc2_bm = mean(satterthwaite(g$t_values[k, ], g$df[k, ]) < 0.05),
    hc2_true = mean(satterthwaite(at_true$t_value[1, ], at_true$df) < 0.05),
    colMeans(P < 0.05))
}

set.seed(seed)
grid <- expand.grid(tau2 = c(0, 0.03, 0.3, 3), variances = c("equal", "tenfold", "noisy"),
                    design = c("~1", "~group + age"), stringsAsFactors = FALSE)
started <- Sys.time()
rows <- lapply(seq_len(nrow(grid)), function(i) {
  gr <- grid[i, ]
  f <- stats::as.formula(gr$design)
  rbind(data.frame(gr, what = "FPR", t(100 * run_setting(gr$variances, gr$tau2, f, 0)), check.names = FALSE),
        data.frame(gr, what = "power", t(100 * run_setting(gr$variances, gr$tau2, f, 1.96)), check.names = FALSE))
})
res <- do.call(rbind, rows)
cat(sprintf("%d subjects, %d null and %d alternative series per setting (Monte-Carlo SE of an FPR %.2f points), %.0f s\n\n",
            S, n_series, n_series, 100 * sqrt(0.05 * 0.95 / n_series),
            as.numeric(difftime(Sys.time(), started, units = "secs"))))
num <- vapply(res, is.numeric, logical(1)) & names(res) != "tau2"
res[num] <- lapply(res[num], function(x) sprintf("%.1f", x))
print(res[res$what == "FPR", ], row.names = FALSE)
cat("\nPower (the oracle has 50%):\n")
print(res[res$what == "power", ], row.names = FALSE)
fpr <- sapply(res[res$what == "FPR", 5:ncol(res)], as.numeric)
cat("\nFPR range and settings outside [4%, 6%] per candidate:\n")
print(data.frame(candidate = colnames(fpr), min = apply(fpr, 2, min), max = apply(fpr, 2, max),
                 outside = colSums(fpr < 4 | fpr > 6), row.names = NULL), row.names = FALSE)
pw <- sapply(res[res$what == "power", 5:ncol(res)], as.numeric)
cat("\nMean power per candidate:\n")
print(round(colMeans(pw), 1))
