library(vodnel)
set.seed(1)
runs <- c(150, 150)                                   # two runs stacked in time
task <- rep(rep(c(0, 1), each = 15), length.out = 300)
X <- cbind(run_design(run_lengths = runs), task = task)
sim <- function() unlist(lapply(runs, function(n) arima.sim(list(ar = 0.6, ma = 0.3), n)))
Y <- replicate(200, sim())                            # 200 series of ARMA(1,1) noise
Y[, 1:20] <- Y[, 1:20] + 0.6 * task                   # a true effect in 20 of them

fit <- prewhiten_lm(Y, X, run_lengths = runs)         # OLS -> noise model -> prewhiten -> refit
fit                                                   # model, rows left out, whiteness before/after
head(t(fit$t_values["task", , drop = FALSE]))         # t statistics per series
mean(fit$p_values["task", -(1:20)] < 0.05)            # false positives on the null series
mean(fit$ols$p_values["task", -(1:20)] < 0.05)        # ... and what OLS would have claimed
plot(fit)                                             # autocorrelation before and after
