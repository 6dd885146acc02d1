library(vodnel)
# Ten subjects, two runs of 100 time points each, 200 series; one loader per
# subject (here it simulates, usually it reads the subject's files).
runs <- c(100, 100)
events <- data.frame(task = rep(rep(c(0, 1), each = 10), 10))  # one row per time point
subject <- function(seed, effect) {
  force(seed); force(effect)
  function() {
    set.seed(seed)
    noise <- replicate(200, unlist(lapply(runs, function(n) arima.sim(list(ar = 0.5), n))))
    amplitude <- c(rep(effect + rnorm(1, 0, 0.1), 20), rep(0, 180))  # an effect in series 1-20
    list(Y = runif(1, 0.5, 2) * noise + outer(events$task, amplitude))
  }
}
table <- data.frame(subject = sprintf("sub-%02d", 1:10),      # one row per subject
                    group = rep(c("control", "patient"), each = 5),
                    age = c(34, 51, 28, 45, 39, 62, 30, 48, 55, 41))
subjects <- Map(subject, 1:10, ifelse(table$group == "patient", 0.8, 0.2))
names(subjects) <- table$subject

study <- prewhiten_study(subjects, X = ~ task, data = events, run_lengths = runs,
                         contrasts = c(task = 1), keep = "contrasts")   # per subject: task effect
group <- group_lm(study, ~ group + age, data = table)                  # per series: REML mixed model
group
patients <- subset(tidy(group), term == "grouppatient")                 # patients - controls
head(patients, 3)
c(true_effects = mean(patients$p.value[1:20] < 0.05), null_series = mean(patients$p.value[-(1:20)] < 0.05))
