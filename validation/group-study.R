# False-positive rate and power of the group tests of group_lm(), REML and
# least squares, against an oracle that knows every subject's total variance.
#
#   Rscript validation/group-study.R                 # every setting, 40,000 series each
#   Rscript validation/group-study.R --series=5000   # quicker, noisier
#   Rscript validation/group-study.R --no-pipeline   # skip the end-to-end check
#
# Part 1 draws first-level results from their sampling distribution: subject
# i's estimate of a series is b + u_i + e_i with u_i ~ N(0, tau2) between
# subjects and e_i ~ N(0, v_i) within, and its variance is reported as
# v_i * chi2_d / d, as a first-level fit with d = 100 residual degrees of
# freedom would report it. Settings cross
#   * 8, 20 and 50 subjects;
#   * first-level variances that are equal, that differ tenfold (log-spaced
#     from 0.1 to 1), or equal but for a few very noisy subjects (one in
#     eight, at 25 times the others' variance);
#   * the between-subject variance tau2 at 0, 0.03, 0.3 and 3 (none, small,
#     like the first-level variances, ten times larger);
#   * two designs: the group mean (~ 1) and a two-group difference plus an
#     age covariate (~ group + age; the difference is tested).
# The null FPR is the share of p < 0.05 for a true effect of zero; power is
# that share under an effect of 1.96 oracle standard errors, so that the
# oracle (weighted least squares with the true total variances v_i + tau2 and
# a z test, exact) has 50% power.
#
# Part 2 runs the whole pipeline: 8 subjects whose time series (AR(1) noise,
# two runs of 100 rows, noise SD differing 3.2-fold, so first-level variances
# differ tenfold) go through prewhiten_study(keep = "contrasts") and
# group_lm(), with and without a between-subject variance.
suppressPackageStartupMessages(library(vodnel))
options(width = 150, warn = 1)

# The options' reader lives beside this script.
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)[1])
source(file.path(dirname(script), "script-args.R"))
n_series <- as.integer(arg_value("series", 40000))
seed <- as.integer(arg_value("seed", 20261217))
pipeline <- !"--no-pipeline" %in% args
first_df <- 100

variances <- function(kind, S) {
  switch(kind,
         equal = rep(0.3, S),
         tenfold = exp(seq(log(0.1), log(1), length.out = S)),
         noisy = replace(rep(0.2, S), seq(1, S, by = 8), 5))
}

subject_table <- function(S) {
  data.frame(subject = sprintf("s%02d", seq_len(S)), group = rep(c("a", "b"), length.out = S),
             age = round(seq(20, 70, length.out = S)[order((seq_len(S) * 7) %% S)]))
}

# One setting: null and alternative series, tested by reml, ols and the oracle.
run_setting <- function(S, kind, tau2, design) {
  v <- variances(kind, S)
  tab <- subject_table(S)
  X <- stats::model.matrix(design, tab)
  term <- 1L  # the tested coefficient: the group mean, or the difference between groups
  if (ncol(X) > 1L) term <- which(colnames(X) == "groupb")
  w <- 1 / (v + tau2)
  oracle_cov <- solve(crossprod(X, w * X))
  oracle_se <- sqrt(oracle_cov[term, term])
  draw <- function(effect) {
    total <- matrix(stats::rnorm(n_series * S, 0, rep(sqrt(v + tau2), each = n_series)), n_series, S)
    beta <- numeric(ncol(X))
    beta[term] <- effect
    E <- total + matrix(as.vector(X %*% beta), n_series, S, byrow = TRUE)
    V <- matrix(rep(v, each = n_series), n_series, S) * stats::rchisq(n_series * S, first_df) / first_df
    dimnames(E) <- dimnames(V) <- list(NULL, tab$subject)
    list(E = E, V = V)
  }
  rates <- function(x) {
    reml <- group_lm(list(estimate = x$E, variance = x$V), design, data = tab)
    ols <- group_lm(list(estimate = x$E), design, data = tab, method = "ols")
    # The oracle: weighted least squares with the true total variances, z test.
    b <- x$E %*% (w * X) %*% oracle_cov
    z <- b[, term] / oracle_se
    c(reml = mean(reml$p_values[term, ] < 0.05), ols = mean(ols$p_values[term, ] < 0.05),
      oracle = mean(2 * stats::pnorm(-abs(z)) < 0.05))
  }
  null <- rates(draw(0))
  alt <- rates(draw(1.96 * oracle_se))
  data.frame(subjects = S, variances = kind, tau2 = tau2, design = deparse(design),
             fpr_reml = null[["reml"]], fpr_ols = null[["ols"]], fpr_oracle = null[["oracle"]],
             power_reml = alt[["reml"]], power_ols = alt[["ols"]], power_oracle = alt[["oracle"]])
}

set.seed(seed)
grid <- expand.grid(tau2 = c(0, 0.03, 0.3, 3), variances = c("equal", "tenfold", "noisy"),
                    subjects = c(8, 20, 50), design = c("~1", "~group + age"), stringsAsFactors = FALSE)
started <- Sys.time()
res <- do.call(rbind, lapply(seq_len(nrow(grid)), function(i) {
  g <- grid[i, ]
  run_setting(g$subjects, g$variances, g$tau2, stats::as.formula(g$design))
}))
mc_se <- sqrt(0.05 * 0.95 / n_series)
cat(sprintf("Part 1: %d null and %d alternative series per setting; Monte-Carlo SE of an FPR %.2f points (%.0f s)\n\n",
            n_series, n_series, 100 * mc_se, as.numeric(difftime(Sys.time(), started, units = "secs"))))
pct <- function(x) sprintf("%.1f", 100 * x)
shown <- data.frame(design = res$design, subjects = res$subjects, variances = res$variances, tau2 = res$tau2,
                    `FPR reml` = pct(res$fpr_reml), `FPR ols` = pct(res$fpr_ols), `FPR oracle` = pct(res$fpr_oracle),
                    `power reml` = pct(res$power_reml), `power ols` = pct(res$power_ols),
                    `power oracle` = pct(res$power_oracle), check.names = FALSE)
print(shown, row.names = FALSE)
cat(sprintf("\nREML FPR: %.1f%% to %.1f%% over all %d settings; %d outside [4%%, 6%%]\n",
            100 * min(res$fpr_reml), 100 * max(res$fpr_reml), nrow(res),
            sum(res$fpr_reml < 0.04 | res$fpr_reml > 0.06)))
cat(sprintf("OLS FPR:  %.1f%% to %.1f%%\n", 100 * min(res$fpr_ols), 100 * max(res$fpr_ols)))
by_s <- aggregate(cbind(power_reml, power_ols, power_oracle) ~ subjects, res, mean)
cat("Mean power by number of subjects (oracle 50%):\n")
print(data.frame(subjects = by_s$subjects, reml = pct(by_s$power_reml), ols = pct(by_s$power_ols),
                 oracle = pct(by_s$power_oracle)), row.names = FALSE)

## Part 2: the whole pipeline ------------------------------------------------
if (pipeline) {
  runs <- c(100, 100)
  task <- rep(rep(c(0, 1), each = 10), length.out = 200)
  X <- cbind(run_design(run_lengths = runs), task = task)
  n_pipe <- 4000
  noise_sd <- sqrt(exp(seq(log(1), log(10), length.out = 8)))  # first-level variances differ tenfold
  cat(sprintf("\nPart 2: 8 subjects x %d series through prewhiten_study(keep = \"contrasts\") and group_lm()\n",
              n_pipe))
  for (tau in c(0, 0.15)) {
    subjects <- lapply(seq_along(noise_sd), function(s) {
      force(s)
      function() {
        set.seed(seed + 100 * s + round(1000 * tau))
        noise <- replicate(n_pipe, unlist(lapply(runs, function(n) stats::arima.sim(list(ar = 0.5), n))))
        effect <- stats::rnorm(n_pipe, 0, tau)  # this subject's deviation from the (zero) group effect
        list(Y = noise_sd[s] * noise + outer(task, effect))
      }
    })
    names(subjects) <- sprintf("s%02d", seq_along(subjects))
    st <- prewhiten_study(subjects, X = X, run_lengths = runs, contrasts = c(task = 1), keep = "contrasts",
                          progress = FALSE)
    v <- st$contrasts$task$variance
    reml <- group_lm(st)
    ols <- group_lm(st, method = "ols")
    cat(sprintf("  between-subject SD %.2f (first-level SE median %.2f to %.2f): FPR reml %.1f%%, ols %.1f%%, median tau2 %.3f\n",
                tau, stats::median(sqrt(v[, 1])), stats::median(sqrt(v[, 8])),
                100 * mean(reml$p_values[1, ] < 0.05), 100 * mean(ols$p_values[1, ] < 0.05),
                stats::median(reml$tau2)))
  }
}
