# Regressors from a table of events: every event is a block (or, with
# duration 0, an impulse) of its condition, convolved with a response
# function and sampled at the acquisition time of every row, run by run.

#' Regressors from a table of events
#'
#' Turns a table of events (onset and duration in seconds, a condition per
#' event, optionally an amplitude, parametric modulators and the run) into
#' one regressor per condition on the scan grid: the events' time course
#' convolved with a haemodynamic response and sampled at the time of every
#' row.
#'
#' @param events A data frame with one row per event and columns `onset`
#'   (seconds from the start of its run), `duration` (seconds; 0 for an
#'   impulse; all 0 when the column is absent), `condition` (or, as in BIDS
#'   event files, `trial_type`), and optionally `amplitude` (the height of the
#'   event, 1 when absent) and `run` (the run's label; required with several
#'   runs).
#' @param tr Time between two rows (repetition time) in seconds.
#' @param run_lengths,run_labels The runs of the scan grid, as in
#'   [run_starts()]: the number of rows of each run (its names, when given,
#'   are the run labels; otherwise the runs are labelled 1, 2, ...), or one
#'   label per row. The events' `run` values are matched against these
#'   labels. Inside a [prewhiten_lm()] formula they default to the fit's runs.
#' @param frame_times Time of every row in seconds from the start of its run.
#'   By default `(0, 1, 2, ...) * tr` in every run; give e.g.
#'   `frame_times = (seq_len(n) - 1) * tr + tr / 2`-style values to sample at
#'   the middle of each acquisition.
#' @param hrf The response: `"double_gamma"` (default, the canonical response
#'   with a peak near 5 s and an undershoot near 15 s), `"gamma"` (the peak
#'   alone), `"boxcar"` (no convolution: the regressor is the events' block
#'   itself), or a function of time in seconds (a vector of times from 0 to
#'   `hrf_length`) returning the response at those times.
#' @param derivatives With a gamma response, extra regressors per condition:
#'   `"temporal"` (the derivative of the response with respect to time, for
#'   small shifts of its latency) and/or `"dispersion"` (the derivative with
#'   respect to the dispersion of its gamma densities at fixed means, for
#'   small changes of its width).
#' @param modulators Names of numeric columns of `events` used as parametric
#'   modulators: for every condition and modulator, a regressor whose events
#'   have the amplitude times the modulator centred on its mean over the
#'   condition's events.
#' @param hrf_length Length of the response in seconds (default 32).
#' @param oversampling Resolution of the response's tabulated integral for a
#'   response given as a function: `oversampling` points per `tr`.
#'
#' @details
#' **Convolution.** An event with onset `o`, duration `d > 0` and amplitude
#' `a` contributes `a * (H(t - o) - H(t - o - d))` at frame time `t`, with
#' `H` the integral of the response from 0: the exact convolution of its
#' block with the response. An event of duration 0 is an impulse of unit
#' area and contributes `a * h(t - o)`. For the gamma responses `h` and `H`
#' are known in closed form; a response given as a function is integrated
#' numerically on a grid of `oversampling` points per `tr` (Simpson's rule on
#' sub-intervals), so events need not fall on any grid. The gamma responses
#' are scaled to unit area over `hrf_length`, so that a sustained event of
#' amplitude 1 reaches 1.
#'
#' **Runs.** Onsets count from the start of their run; an event's response
#' reaches only the rows of its own run, and is cut at the run's end when the
#' event ends (or its response lasts) beyond it. Events that start after the
#' last row of their run, and conditions whose regressor is zero on every
#' row, are reported in a warning of class `"vodnel_warning_events"`.
#'
#' **Names.** Columns are named after the conditions (`taskA`), their
#' derivatives (`taskA_derivative`, `taskA_dispersion`) and modulators
#' (`taskA_rt`), in the order of the conditions (factor levels, or sorted).
#'
#' @return A numeric matrix of class `"vodnel_event_design"`, one row per
#'   time point and one named column per regressor, with attributes `runs`
#'   (lengths and labels), `tr` and `frame_times`. Use it as a design
#'   (`cbind()` with [run_design()]), as `data` of a formula design, or as a
#'   term of a formula: `prewhiten_lm(Y, ~ event_design(events, tr = 2),
#'   run_labels = session)`.
#' @seealso [prewhiten_lm()], [run_design()]
#' @export
#' @examples
#' events <- data.frame(onset = c(0, 30, 60, 10, 50), duration = c(10, 10, 10, 0, 0),
#'                      condition = c("block", "block", "block", "flash", "flash"),
#'                      run = c(1, 1, 2, 1, 2))
#' D <- event_design(events, tr = 2, run_lengths = c(40, 40))
#' colnames(D)
#' matplot(D, type = "l", lty = 1)
#'
#' # with temporal derivatives, runs labelled by name
#' events$run <- c("a", "a", "b", "a", "b")
#' D <- event_design(events, tr = 2, run_lengths = c(a = 40, b = 40), derivatives = "temporal")
#' colnames(D)
event_design <- function(events, tr, run_lengths = NULL, run_labels = NULL, frame_times = NULL,
                         hrf = "double_gamma", derivatives = NULL, modulators = NULL,
                         hrf_length = 32, oversampling = 16L) {
  call <- sys.call()
  tr <- check_positive(tr, "tr", call)
  hrf_length <- check_positive(hrf_length, "hrf_length", call)
  oversampling <- check_count(oversampling, "oversampling", call, min = 1L, max = 10000L)
  if (is.null(run_lengths) && is.null(run_labels)) {
    abort_arg(c("{.arg run_lengths} or {.arg run_labels} must be given: the rows of the scan grid.",
                i = "For one run of 200 rows: {.code run_lengths = 200}."), call)
  }
  runs <- runs_from_args(run_lengths, run_labels, NULL, call)
  times <- check_frame_times(frame_times, runs, tr, call)
  response <- event_response(hrf, derivatives, hrf_length, tr / oversampling, call)
  ev <- check_events(events, runs, modulators, response$boxcar, call)
  warn_late_events(ev, runs, times)
  parts <- event_columns(ev, response, modulators)
  D <- matrix(0, runs$n_time, length(parts$names), dimnames = list(NULL, parts$names))
  for (k in seq_along(runs$lengths)) {
    rows <- runs$starts[k] + seq_len(runs$lengths[k])
    mine <- which(ev$run == k)
    if (length(mine)) D[rows, ] <- run_regressors(times[rows], ev, mine, parts, response)
  }
  empty <- which(colSums(D != 0) == 0L)
  if (length(empty)) {
    warn_vodnel(c("{length(empty)} regressor{?s} {?is/are} zero on every row: {.val {colnames(D)[empty]}}.",
                  i = "Check the onsets (seconds from the start of their run) and the runs of the events."),
                "vodnel_warning_events")
  }
  structure(D, class = c("vodnel_event_design", "matrix", "array"),
            runs = runs[c("lengths", "labels")], tr = tr, frame_times = times)
}

#' @export
print.vodnel_event_design <- function(x, ...) {
  runs <- attr(x, "runs")
  cat(sprintf("<vodnel event design> %d rows in %s, tr %s s, %d regressor%s\n", nrow(x),
              runs_phrase(runs$lengths), format(attr(x, "tr")), ncol(x), if (ncol(x) == 1L) "" else "s"))
  print(utils::head(unclass_design(x)), ...)
  if (nrow(x) > 6L) cat(sprintf("... and %d more rows\n", nrow(x) - 6L))
  invisible(x)
}

unclass_design <- function(x) {
  attributes(x) <- list(dim = dim(x), dimnames = dimnames(x))
  x
}

check_frame_times <- function(frame_times, runs, tr, call) {
  if (is.null(frame_times)) {
    return(unlist(lapply(runs$lengths, function(n) (seq_len(n) - 1) * tr), use.names = FALSE))
  }
  if (!is.numeric(frame_times) || is.factor(frame_times) || length(frame_times) != runs$n_time ||
      !all(is.finite(frame_times))) {
    abort_arg(paste0("{.arg frame_times} must be finite numbers, one per row ({runs$n_time}), not ",
                     show_value(frame_times), "."), call)
  }
  steps <- diff(frame_times)
  if (length(runs$starts) > 1L) steps <- steps[-runs$starts[-1L]]  # steps inside runs only
  if (any(steps <= 0)) {
    abort_arg("{.arg frame_times} must increase within every run.", call)
  }
  as.double(frame_times)
}

# The events as a data frame with columns onset, duration, amplitude,
# condition (a factor), run (the run's index) and the modulators.
check_events <- function(events, runs, modulators, boxcar, call) {
  if (!is.data.frame(events)) {
    abort_arg(paste0("{.arg events} must be a data frame with one row per event, not ", describe(events), "."),
              call)
  }
  cond_col <- if ("condition" %in% names(events)) "condition" else if ("trial_type" %in% names(events)) "trial_type"
  needed <- c(onset = "onset", condition = if (is.null(cond_col)) "condition")
  absent <- setdiff(needed, names(events))
  if (length(absent)) {
    abort_arg(c("{.arg events} must have the column{?s} {.val {absent}}.",
                i = "Its columns are {.val {names(events)}}."), call)
  }
  n <- nrow(events)
  if (n == 0L) abort_arg("{.arg events} must have at least one event.", call)
  number <- function(col, default) {
    if (!col %in% names(events)) return(rep(default, n))
    x <- events[[col]]
    if (!is.numeric(x) || is.factor(x) || !all(is.finite(x))) {
      bad <- if (is.numeric(x)) which(!is.finite(x)) else integer()
      abort_arg(c("{.arg events}${col} must hold finite numbers.",
                  if (length(bad)) c(x = "Not finite in event{?s} {utils::head(bad, 5)}.")), call)
    }
    as.double(x)
  }
  out <- data.frame(onset = number("onset", 0), duration = number("duration", 0),
                    amplitude = number("amplitude", 1))
  negative <- which(out$duration < 0)
  if (length(negative)) {
    abort_arg("{.arg events}$duration must not be negative ({cli::qty(length(negative))}event{?s} {negative}).", call)
  }
  if (boxcar && any(out$duration == 0)) {
    abort_arg(c("A {.val boxcar} response needs events that last: {sum(out$duration == 0)} event{?s} {?has/have} duration 0.",
                i = "Use a gamma response for impulses."), call)
  }
  cond <- events[[cond_col]]
  if (anyNA(cond)) abort_arg("{.arg events}${cond_col} must not contain missing values.", call)
  out$condition <- if (is.factor(cond)) droplevels(cond) else factor(as.character(cond))
  out$run <- event_runs(events, runs, call)
  for (m in check_modulators(modulators, events, call)) out[[m]] <- number(m, 0)
  out
}

# The run of every event, as an index into the runs, from its `run` label.
event_runs <- function(events, runs, call) {
  n_runs <- length(runs$lengths)
  if (!"run" %in% names(events)) {
    if (n_runs > 1L) {
      abort_arg(c("{.arg events} must have a {.code run} column when the scan grid has {n_runs} runs.",
                  i = "The runs are labelled {.val {runs$labels}}."), call)
    }
    return(rep(1L, nrow(events)))
  }
  given <- events$run
  if (anyNA(given)) abort_arg("{.arg events}$run must not contain missing values.", call)
  idx <- match(as.character(given), runs$labels)
  if (anyNA(idx)) {
    unknown <- unique(as.character(given[is.na(idx)]))
    abort_arg(c("{.arg events}$run names run{?s} {.val {unknown}}, which the scan grid does not have.",
                i = "The runs are labelled {.val {runs$labels}} (names of {.arg run_lengths}, or {.arg run_labels})."),
              call)
  }
  idx
}

check_modulators <- function(modulators, events, call) {
  if (is.null(modulators)) return(character())
  if (!is.character(modulators) || anyNA(modulators) || anyDuplicated(modulators)) {
    abort_arg(paste0("{.arg modulators} must be distinct column names of {.arg events}, not ",
                     show_value(modulators), "."), call)
  }
  absent <- setdiff(modulators, names(events))
  if (length(absent)) abort_arg("{.arg modulators} names absent column{?s} {.val {absent}} of {.arg events}.", call)
  reserved <- intersect(modulators, c("onset", "duration", "amplitude", "condition", "run", "trial_type"))
  if (length(reserved)) abort_arg("{.arg modulators} must not name {.val {reserved}}.", call)
  modulators
}

warn_late_events <- function(ev, runs, times) {
  last <- vapply(seq_along(runs$lengths), function(k) max(times[runs$starts[k] + seq_len(runs$lengths[k])]),
                 numeric(1))
  late <- which(ev$onset > last[ev$run])
  if (length(late)) {
    warn_vodnel(c("{length(late)} event{?s} start{?s/} after the last row of {?its/their} run and {?does/do} not enter the design.",
                  i = "Onsets are in seconds from the start of their run (not milliseconds, not scans)."),
                "vodnel_warning_events")
  }
}

# The regressors: per condition, the condition itself, its derivatives and
# its modulators, with the weight every event gets in each.
event_columns <- function(ev, response, modulators) {
  names <- character()
  kernel <- integer()
  weight <- list()
  for (lev in levels(ev$condition)) {
    mine <- ev$condition == lev
    for (r in seq_along(response$kernels)) {
      names <- c(names, paste0(lev, response$suffixes[r]))
      kernel <- c(kernel, r)
      weight <- c(weight, list(ifelse(mine, ev$amplitude, 0)))
    }
    for (m in modulators) {
      v <- ev[[m]]
      names <- c(names, paste0(lev, "_", m))
      kernel <- c(kernel, 1L)
      weight <- c(weight, list(ifelse(mine, ev$amplitude * (v - mean(v[mine])), 0)))
    }
  }
  list(names = names, kernel = kernel, weight = do.call(cbind, weight))
}

# The regressors of the frames at times `t` (one run) from the events `idx`
# of that run.
run_regressors <- function(t, ev, idx, parts, response) {
  out <- matrix(0, length(t), length(parts$names))
  # Each event touches the frames from its onset to the end of its response.
  onset <- ev$onset[idx]
  duration <- ev$duration[idx]
  lo <- findInterval(onset, t, left.open = TRUE) + 1L
  hi <- findInterval(onset + duration + response$length, t)
  n_pairs <- pmax(hi - lo + 1L, 0L)
  if (!sum(n_pairs)) return(out)
  e <- rep(seq_along(idx), n_pairs)
  f <- sequence(n_pairs, from = pmin(lo, length(t)))
  x <- t[f] - onset[e]
  d <- duration[e]
  weight <- parts$weight[idx, , drop = FALSE]
  for (r in seq_along(response$kernels)) {
    k <- response$kernels[[r]]
    value <- ifelse(d > 0, k$H(x) - k$H(x - d), k$h(x))
    cols <- which(parts$kernel == r)
    sums <- rowsum(value * weight[e, cols, drop = FALSE], f)
    out[as.integer(rownames(sums)), cols] <- sums
  }
  out
}

# A response as a list of kernels (the response and its derivatives), each
# with its value h(x) and its integral from 0, H(x), for any x (0 before the
# response starts, constant after it ends).
event_response <- function(hrf, derivatives, hrf_length, step, call) {
  derivatives <- check_derivatives(derivatives, call)
  if (is.function(hrf)) {
    if (length(derivatives)) {
      abort_arg("{.arg derivatives} need a gamma response ({.val double_gamma} or {.val gamma}).", call)
    }
    return(list(kernels = list(tabulated_kernel(hrf, hrf_length, step, call)), suffixes = "",
                length = hrf_length, boxcar = FALSE))
  }
  hrf <- check_choice(hrf, c("double_gamma", "gamma", "boxcar"), "hrf", call)
  if (hrf == "boxcar") {
    if (length(derivatives)) abort_arg("{.arg derivatives} need a gamma response, not a boxcar.", call)
    # The block itself, 1 on [onset, onset + duration): H steps at 0.
    box <- list(h = function(x) numeric(length(x)), H = function(x) as.double(x >= 0))
    return(list(kernels = list(box), suffixes = "", length = 0, boxcar = TRUE))
  }
  # Gamma densities with shapes `shape` (mean = shape, scale 1 s), weighted.
  comp <- if (hrf == "double_gamma") list(shape = c(6, 16), weight = c(1, -1 / 6)) else
    list(shape = 6, weight = 1)
  area <- sum(comp$weight * stats::pgamma(hrf_length, comp$shape))
  kernels <- list(gamma_kernel(comp, hrf_length, area, "response"))
  suffixes <- ""
  for (d in derivatives) {
    kernels <- c(kernels, list(gamma_kernel(comp, hrf_length, area, d)))
    suffixes <- c(suffixes, paste0("_", if (d == "temporal") "derivative" else "dispersion"))
  }
  list(kernels = kernels, suffixes = suffixes, length = hrf_length, boxcar = FALSE)
}

check_derivatives <- function(derivatives, call) {
  if (is.null(derivatives)) return(character())
  ok <- is.character(derivatives) && !anyNA(derivatives) && all(derivatives %in% c("temporal", "dispersion"))
  if (!ok) {
    abort_arg(paste0("{.arg derivatives} must be {.val temporal}, {.val dispersion} or both, not ",
                     show_value(derivatives), "."), call)
  }
  intersect(c("temporal", "dispersion"), derivatives)
}

# One kernel of a weighted sum of gamma densities (scale 1 s), cut at `len`
# and divided by `area`: the response itself, its derivative in time, or its
# derivative with respect to the dispersion d of every density at a fixed
# mean (shape mean / d, scale d; at d = 1). Values and integrals in closed
# form, except the integral of the dispersion derivative, a central
# difference of the gamma distribution function in d.
gamma_kernel <- function(comp, len, area, what) {
  dens <- function(x, fun) {
    out <- numeric(length(x))
    inside <- x > 0 & x <= len
    for (i in seq_along(comp$shape)) out[inside] <- out[inside] + comp$weight[i] * fun(x[inside], comp$shape[i])
    out / area
  }
  upto <- function(x) pmin(pmax(x, 0), len)
  switch(what,
    response = list(h = function(x) dens(x, function(u, a) stats::dgamma(u, a)),
                    H = function(x) dens0(upto(x), comp, area, function(u, a) stats::pgamma(u, a))),
    temporal = list(h = function(x) dens(x, function(u, a) stats::dgamma(u, a) * ((a - 1) / u - 1)),
                    H = function(x) dens(upto(x), function(u, a) stats::dgamma(u, a))),
    dispersion = {
      eps <- 1e-4
      cdf_d <- function(u, a) {
        (stats::pgamma(u, a / (1 + eps), scale = 1 + eps) - stats::pgamma(u, a / (1 - eps), scale = 1 - eps)) /
          (2 * eps)
      }
      list(h = function(x) dens(x, function(u, a) stats::dgamma(u, a) * (u - a - a * (log(u) - digamma(a)))),
           H = function(x) dens0(upto(x), comp, area, cdf_d))
    })
}

# A weighted sum over the densities' components of fun(x, shape), over all x
# (including 0, where the integrals vanish).
dens0 <- function(x, comp, area, fun) {
  out <- numeric(length(x))
  for (i in seq_along(comp$shape)) out <- out + comp$weight[i] * fun(x, comp$shape[i])
  out / area
}

# A response given as a function: checked on its grid, integrated by
# Simpson's rule on `kSimpsonParts` sub-intervals of every grid step, and the
# remainder from the last grid point integrated the same way.
kSimpsonParts <- 8L

tabulated_kernel <- function(fun, len, step, call) {
  grid <- unique(c(seq(0, len, by = step), len))
  values <- tryCatch(fun(grid), error = function(e) {
    abort_arg("{.arg hrf} failed on a vector of times in seconds.", call, parent = e)
  })
  if (!is.numeric(values) || length(values) != length(grid) || !all(is.finite(values))) {
    abort_arg("{.arg hrf} must return one finite number per time it is given.", call)
  }
  h <- function(x) {
    out <- numeric(length(x))
    inside <- x >= 0 & x <= len
    if (any(inside)) out[inside] <- fun(x[inside])
    out
  }
  simpson <- function(a, b) {
    w <- (b - a) / kSimpsonParts
    total <- 0
    for (i in seq_len(kSimpsonParts)) {
      lo <- a + (i - 1) * w
      total <- total + w / 6 * (h(lo) + 4 * h(lo + w / 2) + h(lo + w))
    }
    total
  }
  cumulative <- c(0, cumsum(simpson(grid[-length(grid)], grid[-1L])))
  H <- function(x) {
    x <- pmin(pmax(x, 0), max(grid))
    i <- pmin(findInterval(x, grid), length(grid))
    cumulative[i] + simpson(grid[i], x)
  }
  list(h = h, H = H)
}

# Fills in the runs of event_design() calls in a design formula that give
# none, so that `~ event_design(events, tr = 2)` follows the fit's runs.
complete_event_calls <- function(formula, runs) {
  fill <- function(e) {
    if (!is.call(e)) return(e)
    head <- e[[1L]]
    if (identical(head, quote(event_design)) || identical(head, quote(vodnel::event_design))) {
      if (!any(c("run_lengths", "run_labels") %in% names(e))) {
        e$run_lengths <- stats::setNames(runs$lengths, runs$labels)
      }
      return(e)
    }
    for (i in seq_along(e)[-1L]) if (!is.null(e[[i]])) e[[i]] <- fill(e[[i]])
    e
  }
  formula[[length(formula)]] <- fill(formula[[length(formula)]])
  formula
}

# Event designs among the variables of a model frame must have the fit's runs.
check_event_runs <- function(mf, runs, arg, call) {
  for (v in names(mf)) {
    if (!inherits(mf[[v]], "vodnel_event_design")) next
    have <- attr(mf[[v]], "runs")$lengths
    if (!identical(as.integer(have), as.integer(runs$lengths))) {
      abort_arg(c("The event design in {.arg {arg}} was built for other runs than the data's.",
                  x = "Its runs have {have} rows; the data's runs have {runs$lengths}."), call)
    }
  }
}
