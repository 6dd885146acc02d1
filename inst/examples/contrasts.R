library(vodnel)
set.seed(2)
# a table of events: onset and duration in seconds, a condition, the run
events <- data.frame(onset = rep(seq(10, 220, by = 30), 2), duration = 10,
                     condition = rep(c("taskA", "taskB"), length.out = 16),
                     run = rep(c("r1", "r2"), each = 8))
runs <- c(r1 = 120, r2 = 120)                             # scans per run, 2 s apart
D <- event_design(events, tr = 2, run_lengths = runs)     # convolved with the canonical response
Y <- as.data.frame(replicate(50, as.numeric(arima.sim(list(ar = 0.5), 240))))
Y[1:10] <- Y[1:10] + 0.8 * D[, "taskA"]                   # taskA > taskB in 10 series

fit <- prewhiten_lm(Y, ~ event_design(events, tr = 2), run_lengths = runs,
                    drift = list(dct_cutoff = 128, tr = 2))
ab <- tidy(contrast(fit, "taskA - taskB"))                # A - B: t per series
head(ab)
head(tidy(contrast(fit, c("taskA = 0", "taskB = 0"))), 3) # both at once: F per series
