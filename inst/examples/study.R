# vodnel's main job: a prewhitened regression study, end to end.
#
#   Rscript inst/examples/study.R [output.png]
#
# Part 1 simulates a realistic study -- three runs, 2000 series in 40 parcels,
# ARMA(1,1) noise whose parameters differ by parcel and that restarts every
# run, a block task design plus one intercept per run, and a true task effect
# in 100 series -- and compares ordinary least squares with the prewhitened
# regression: remaining lag-1 autocorrelation, false-positive rate on the null
# series and power on the true ones. It writes the diagnostic plot to a PNG.
#
# Part 2 fits a classic real series that ships with R, the level of Lake Huron
# (1875-1972): a linear trend with autoregressive errors, next to nlme::gls.

library(vodnel)
options(width = 120)

args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[[1]] else "vodnel-study.png"

## Part 1: simulated study ----------------------------------------------------
set.seed(2024)
run_lengths <- c(200, 200, 180)
n_time <- sum(run_lengths)
n_parcels <- 40
per_parcel <- 50
parcels <- rep(sprintf("parcel%02d", seq_len(n_parcels)), each = per_parcel)
n_series <- length(parcels)

# Design: a 20-on / 20-off block task, restarting with each run, plus one
# intercept per run.
task <- unlist(lapply(run_lengths, function(n) rep(rep(c(0, 1), each = 20), length.out = n)))
X <- cbind(run_design(run_lengths = run_lengths), task = task)

# Noise: ARMA(1,1), AR coefficient 0.35 to 0.65 and MA coefficient 0.2 to 0.4
# depending on the parcel, a different level in every run, variance varying
# by series.
phi_parcel <- seq(0.35, 0.65, length.out = n_parcels)
theta_parcel <- rep(c(0.2, 0.3, 0.4, 0.3), length.out = n_parcels)
noise <- vapply(seq_len(n_series), function(j) {
  k <- match(parcels[j], unique(parcels))
  sd_j <- exp(rnorm(1, 0, 0.3))
  unlist(lapply(run_lengths, function(n) {
    rnorm(1, 0, 2) + sd_j * arima.sim(list(ar = phi_parcel[k], ma = theta_parcel[k]), n)
  }))
}, numeric(n_time))

# A true task effect in 100 series spread over the parcels.
active <- sort(sample(n_series, 100))
effect <- numeric(n_series)
effect[active] <- 0.45
Y <- noise + outer(task, effect)
colnames(Y) <- sprintf("s%04d", seq_len(n_series))

cat(sprintf("Simulated study: %d time points in %d runs, %d series in %d parcels, %d with a true effect\n\n",
            n_time, length(run_lengths), n_series, n_parcels, length(active)))

t_local <- system.time(
  fit <- prewhiten_lm(Y, X, run_lengths = run_lengths, parcels = parcels)   # the default noise model
)[["elapsed"]]
t_global <- system.time(
  # One model for noise that differs by parcel leaves many series not white;
  # the fit says so in a warning, which this comparison expects.
  fit_global <- withCallingHandlers(
    prewhiten_lm(Y, X, run_lengths = run_lengths, pool = "global"),
    vodnel_warning_not_white = function(w) invokeRestart("muffleWarning"))
)[["elapsed"]]
t_column <- system.time(
  fit_column <- prewhiten_lm(Y, X, run_lengths = run_lengths, method = "arma", order = c(1, 1),
                             pool = "column")
)[["elapsed"]]

print(fit)
cat("\n")

null <- setdiff(seq_len(n_series), active)
row_of <- function(name, p, lag1, lb_p, seconds) {
  data.frame(analysis = name,
             `lag-1 acf` = round(mean(lag1), 3),
             `Ljung-Box p<.05` = sprintf("%.0f%%", 100 * mean(lb_p < 0.05)),
             `false positives` = sprintf("%.1f%%", 100 * mean(p[null] < 0.05)),
             power = sprintf("%.1f%%", 100 * mean(p[active] < 0.05)),
             seconds = round(seconds, 2), check.names = FALSE)
}
after <- function(f, name, seconds) {
  row_of(name, f$p_values["task", ], f$diagnostics$acf_after[1, ], f$diagnostics$ljung_box$p_after, seconds)
}
comparison <- rbind(
  row_of("OLS", fit$ols$p_values["task", ], fit$diagnostics$acf_before[1, ],
         fit$diagnostics$ljung_box$p_before, NA),
  after(fit, "local AR per series (default)", t_local),
  after(fit_global, "one global AR model", t_global),
  after(fit_column, "ARMA(1,1) per series", t_column)
)
cat("Task effect at alpha = 0.05. lag-1 acf: mean remaining residual autocorrelation (in excess of\n")
cat("white noise after the fit); Ljung-Box: share of series whose whitened residuals fail a whiteness test.\n")
print(comparison, row.names = FALSE)
cat("Every prewhitened analysis holds the false-positive rate near 5%, where OLS claims almost 30%.\n")
cat("The default models every series, shrunk toward its parcel: its whitened residuals pass the\n")
cat("whiteness test at the nominal rate, as the per-series ARMA(1,1) models' do, with the power\n")
cat("of pooled estimates.\n")

png(png_file, width = 1100, height = 480, res = 110)
plot(fit)
invisible(dev.off())
cat(sprintf("\nDiagnostic plot written to %s\n", normalizePath(png_file)))

## Part 2: Lake Huron, a linear trend with AR(2) errors -----------------------
cat("\nLake Huron level (datasets::LakeHuron), linear trend with AR(2) errors\n")
level <- matrix(as.numeric(datasets::LakeHuron), dimnames = list(NULL, "level"))
year <- as.numeric(time(datasets::LakeHuron))
Xl <- cbind(intercept = 1, year = year - 1920)
lake <- prewhiten_lm(level, Xl, order = 2, max_lag = 8)

ours <- data.frame(
  term = c("intercept", "year", "ar1", "ar2"),
  vodnel = c(lake$coefficients[, 1], coef(lake$noise)),
  vodnel_se = c(lake$std_errors[, 1], NA, NA)
)
if (requireNamespace("nlme", quietly = TRUE)) {
  lake_df <- data.frame(level = level[, 1], year = year - 1920)
  g <- nlme::gls(level ~ year, data = lake_df, correlation = nlme::corARMA(p = 2), method = "ML")
  ours$gls <- c(coef(g), coef(g$modelStruct$corStruct, unconstrained = FALSE))
  ours$gls_se <- c(sqrt(diag(vcov(g))), NA, NA)
} else {
  cat("(nlme is not installed: the comparison with nlme::gls is skipped)\n")
}
print(format(ours, digits = 3), row.names = FALSE)
cat(sprintf("OLS standard error of the trend: %.4f; prewhitened: %.4f\n",
            lake$ols$std_errors["year", 1], lake$std_errors["year", 1]))
cat("Both use all 98 years: vodnel starts the AR(2) filter exactly; its AR coefficients come from the\n")
cat("residuals' bias-corrected autocorrelations, where gls maximises the likelihood, and its standard\n")
cat("errors allow for the estimated noise model.\n")
