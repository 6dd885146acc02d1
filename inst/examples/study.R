# Estimate an AR noise model from a simulated residual matrix with several runs.
# (The full prewhitened-regression study replaces this once the R interface lands.)
library(vodnel)
set.seed(1)
run_lengths <- c(200, 200, 180)
n_series <- 500
phi_true <- c(0.5, -0.2)
sim_run <- function(n) as.numeric(arima.sim(list(ar = phi_true), n))
resid <- sapply(seq_len(n_series), function(j) unlist(lapply(run_lengths, sim_run)))

# Every run of every column is its own segment: no lagged product crosses a run
# boundary or a column boundary.
n_time <- nrow(resid)
starts <- cumsum(c(0L, run_lengths))[seq_along(run_lengths)]
all_starts <- as.integer(outer(starts, (seq_len(n_series) - 1) * n_time, "+"))
gamma <- vodnel:::segmented_acvf_cpp(resid, all_starts, 10L, TRUE, TRUE)
fit <- vodnel:::yw_from_acvf_cpp(gamma, length(phi_true))

cat(sprintf("Residuals: %d time points in %d runs x %d series\n",
            n_time, length(run_lengths), n_series))
print(rbind(true = phi_true, estimated = fit$phi))
cat(sprintf("innovation variance: %.4f (true 1)\n", fit$sigma2))
