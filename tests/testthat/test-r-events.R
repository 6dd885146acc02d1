# Regressors from tables of events, against a direct numerical convolution
# at high resolution.

# Kernels written out independently: the gamma mixtures cut at 32 s and
# scaled to unit area (area by integrate()), derivatives by central
# differences (in time, and in the dispersion d at fixed means).
ref_gamma_mix <- function(shapes, weights, d = 1) {
  raw <- function(u) {
    out <- 0
    for (i in seq_along(shapes)) out <- out + weights[i] * stats::dgamma(u, shapes[i] / d, scale = d)
    ifelse(u > 0 & u <= 32, out, 0)
  }
  raw
}
ref_kernels <- function(shapes, weights) {
  area <- stats::integrate(ref_gamma_mix(shapes, weights), 0, 32, rel.tol = 1e-12)$value
  h <- function(u) ref_gamma_mix(shapes, weights)(u) / area
  eps <- 1e-5
  list(h = h,
       temporal = function(u) ifelse(u > 0 & u <= 32, (h(u + eps) - h(u - eps)) / (2 * eps), 0),
       dispersion = function(u) {
         (ref_gamma_mix(shapes, weights, 1 + eps)(u) - ref_gamma_mix(shapes, weights, 1 - eps)(u)) / (2 * eps * area)
       })
}

# sum over events of weight * (block of the event convolved with kernel) at
# times t, by the midpoint rule on a 1 ms grid over each block; an impulse is
# the kernel itself.
ref_convolve <- function(t, onset, duration, weight, kernel, step = 1e-3) {
  out <- numeric(length(t))
  for (e in seq_along(onset)) {
    if (weight[e] == 0) next
    if (duration[e] == 0) {
      out <- out + weight[e] * kernel(t - onset[e])
      next
    }
    s <- onset[e] + (seq_len(round(duration[e] / step)) - 0.5) * step
    for (i in seq_along(t)) out[i] <- out[i] + weight[e] * step * sum(kernel(t[i] - s))
  }
  out
}

events_fixture <- function() {
  data.frame(
    onset = c(3.3, 17.65, 72.1, -3, 0, 30.2, 50.5),
    duration = c(10, 0, 20, 4.5, 12, 0, 30),   # the third and last events run past their run's end
    condition = c("A", "B", "A", "B", "A", "B", "B"),
    amplitude = c(1, 2, 0.5, 1, 1, 1, 1.5),
    rt = c(0.4, 0.7, 0.5, 0.9, 0.8, 0.3, 0.6),
    run = c("a", "a", "a", "a", "b", "b", "b")
  )
}

test_that("event regressors match a direct convolution at high resolution, run by run", {
  ev <- events_fixture()
  runs <- c(a = 40, b = 31)  # 80 s and 62 s at tr = 2
  times <- c((0:39) * 2, (0:30) * 2)
  dg <- ref_kernels(c(6, 16), c(1, -1 / 6))
  ga <- ref_kernels(6, 1)
  user <- function(u) u^2 * exp(-u)
  cases <- list(
    "double gamma and derivatives" = list(args = list(derivatives = c("temporal", "dispersion")),
      columns = list(A = dg$h, A_derivative = dg$temporal, A_dispersion = dg$dispersion,
                     B = dg$h, B_derivative = dg$temporal, B_dispersion = dg$dispersion)),
    "gamma with modulator" = list(args = list(hrf = "gamma", modulators = "rt"),
      columns = list(A = ga$h, A_rt = ga$h, B = ga$h, B_rt = ga$h)),
    "user function, shifted frames" = list(args = list(hrf = user, frame_times = times + 0.7),
      columns = list(A = function(u) ifelse(u >= 0 & u <= 32, user(u), 0),
                     B = function(u) ifelse(u >= 0 & u <= 32, user(u), 0)))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    D <- do.call(event_design, c(list(ev, tr = 2, run_lengths = runs), cs$args))
    expect_s3_class(D, "vodnel_event_design")
    expect_identical(colnames(D), names(cs$columns), label = nm)
    t_all <- if (is.null(cs$args$frame_times)) times else cs$args$frame_times
    for (col in names(cs$columns)) {
      cond <- sub("_.*", "", col)
      mine <- ev$condition == cond
      w <- ev$amplitude * mine
      if (grepl("_rt$", col)) w <- ev$amplitude * (ev$rt - mean(ev$rt[mine])) * mine
      want <- unlist(lapply(c("a", "b"), function(r) {
        in_run <- ev$run == r
        ref_convolve(t_all[rep(c("a", "b"), runs) == r], ev$onset[in_run], ev$duration[in_run], w[in_run],
                     cs$columns[[col]])
      }))
      expect_lt(max(abs(unname(D[, col]) - want)), 1e-6, label = paste(nm, col))
    }
  }
  # A boxcar is the blocks themselves, sampled at the frame times.
  blocks <- ev[ev$duration > 0, ]
  B <- event_design(blocks, tr = 2, run_lengths = runs, hrf = "boxcar")
  on <- function(r, cond) {
    t <- times[rep(c("a", "b"), runs) == r]
    e <- blocks[blocks$run == r & blocks$condition == cond, ]
    rowSums(sapply(seq_len(nrow(e)), function(i) e$amplitude[i] * (t >= e$onset[i] & t < e$onset[i] + e$duration[i])))
  }
  expect_identical(unname(B[, "A"]), c(on("a", "A"), on("b", "A")))
  expect_identical(unname(B[, "B"]), c(on("a", "B"), on("b", "B")))
  # No response leaks from run a into run b.
  expect_identical(unname(event_design(ev[ev$run == "a", ], tr = 2, run_lengths = runs)[41:71, ]),
                   matrix(0, 31, 2))
})

test_that("event designs enter formulas, data and drift like any other regressors", {
  ev <- events_fixture()
  runs <- c(a = 40, b = 31)
  set.seed(5)
  Y <- matrix(stats::rnorm(71 * 3), 71)
  labels <- rep(c("a", "b"), runs)
  D <- event_design(ev, tr = 2, run_lengths = runs)
  ref <- prewhiten_lm(Y, cbind(run_design(run_labels = labels, poly_degree = 1), unclass(D)[, 1:2]),
                      run_labels = labels, order = 1, pool = "global")
  fits <- list(
    "term, runs from the fit" = prewhiten_lm(Y, ~ event_design(ev, tr = 2), run_labels = labels,
                                             drift = list(poly_degree = 1), order = 1, pool = "global"),
    "data" = prewhiten_lm(Y, ~ A + B, data = D, run_labels = labels, drift = list(poly_degree = 1),
                          order = 1, pool = "global")
  )
  for (nm in names(fits)) {
    expect_identical(colnames(fits[[nm]]$X), c("run_a", "run_b", "run_a_poly1", "run_b_poly1", "A", "B"),
                     label = nm)
    expect_equal(unname(fits[[nm]]$coefficients), unname(ref$coefficients), label = nm)
  }
  expect_equal(contrast(fits[[1]], "A - B")$t_value, contrast(ref, "A - B")$t_value)
  expect_error(prewhiten_lm(Y, ~ event_design(ev, tr = 2, run_lengths = c(a = 41, b = 30)), run_labels = labels),
               "built for other runs", class = "vodnel_error_arg")
})

test_that("bad event tables are refused and silent losses are reported", {
  ev <- events_fixture()
  runs <- c(a = 40, b = 31)
  f <- function(...) event_design(tr = 2, run_lengths = runs, ...)
  errors <- list(
    "no onset" = list(quote(f(ev[-1])), "must have the column \"onset\""),
    "unknown run" = list(quote(f(transform(ev, run = "c"))), "names run \"c\", which the scan grid does not have"),
    "no run column" = list(quote(f(ev[-6])), "must have a `run` column when the scan grid has 2 runs"),
    "negative duration" = list(quote(f(transform(ev, duration = -1))), "must not be negative"),
    "missing onset" = list(quote(f(transform(ev, onset = NA))), "must hold finite numbers"),
    "boxcar impulses" = list(quote(f(ev, hrf = "boxcar")), "needs events that last: 2 events have duration 0"),
    "derivatives of a function" = list(quote(f(ev, hrf = dnorm, derivatives = "temporal")), "need a gamma response"),
    "unknown response" = list(quote(f(ev, hrf = "spm")), "`hrf` must be one of"),
    "bad response function" = list(quote(f(ev, hrf = function(t) 1)), "one finite number per time"),
    "unknown modulator" = list(quote(f(ev, modulators = "speed")), "absent column \"speed\""),
    "frames backwards" = list(quote(f(ev, frame_times = rev(seq_len(71)))), "must increase within every run"),
    "no grid" = list(quote(event_design(ev, tr = 2)), "`run_lengths` or `run_labels` must be given")
  )
  for (nm in names(errors)) {
    expect_error(eval(errors[[nm]][[1]]), errors[[nm]][[2]], fixed = TRUE, class = "vodnel_error_arg", label = nm)
  }
  # Onsets in milliseconds start after every run's end.
  expect_warning(expect_warning(f(transform(ev, onset = onset * 1000 + 1e5)), "start after the last row",
                                class = "vodnel_warning_events"),
                 "zero on every row", class = "vodnel_warning_events")
  # With one run the `run` column may be left out.
  one <- event_design(ev[ev$run == "a", -6], tr = 2, run_lengths = 40)
  expect_identical(dim(one), c(40L, 2L))
  expect_output(print(one), "<vodnel event design> 40 rows in 1 run")
})
