library(vodnel)
set.seed(2)
# one row per time point: two runs of 120, two kinds of events
events <- data.frame(run = rep(c("r1", "r2"), each = 120),
                     taskA = rep(rep(c(1, 0, 0, 0), each = 10), 6),
                     taskB = rep(rep(c(0, 0, 1, 0), each = 10), 6))
Y <- as.data.frame(replicate(50, as.numeric(arima.sim(list(ar = 0.5), 240))))
Y[1:10] <- Y[1:10] + 0.8 * events$taskA                 # taskA > taskB in 10 series

fit <- prewhiten_lm(Y, ~ taskA + taskB, data = events, run_labels = events$run)
ab <- tidy(contrast(fit, c(taskA = 1, taskB = -1)))     # A - B: t per series
head(ab)
both <- rbind(c(taskA = 1, taskB = 0), c(taskA = 0, taskB = 1))
head(tidy(contrast(fit, both)), 3)                        # both at once: F per series
