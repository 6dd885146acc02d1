#' Run starts from run lengths or run labels
#'
#' Several independent runs (sessions, acquisitions) may be stacked along the
#' time axis of a data matrix. The package's functions take the runs in one of
#' two unambiguous forms and turn them into 0-based row indices at which each
#' run begins; `run_starts()` shows that conversion.
#'
#' @param run_lengths Number of rows of each run, in time order: positive whole
#'   numbers adding up to the number of rows. `c(200, 200, 180)` is three runs
#'   of 200, 200 and 180 rows.
#' @param run_labels One label per row (any atomic vector or factor), equal
#'   labels marking the rows of one run. Each run must occupy one contiguous
#'   block of rows; runs are taken in the order in which they appear.
#' @param n_time Number of rows (time points) of the data. By default the sum
#'   of `run_lengths` or the length of `run_labels`; required when neither is
#'   given. When given with `run_lengths`, the lengths must add up to it.
#'
#' @details
#' Give at most one of `run_lengths` and `run_labels`; with neither, all rows
#' form one run. The two forms are separate arguments because a vector such as
#' `c(1, 1, 1)` would otherwise be ambiguous: as lengths it is three runs of one
#' row, as labels it is a single run of three rows. When lengths do not add up
#' to the number of rows but look like one label per row, the error suggests
#' `run_labels`.
#'
#' @return An integer vector with one element per run: the 0-based index of the
#'   first row of each run, starting with `0L`.
#' @export
#' @examples
#' run_starts(run_lengths = c(200, 200, 180))
#' run_starts(run_labels = rep(c("a", "b", "c"), times = c(4, 3, 5)))
#' run_starts(n_time = 10)  # a single run
run_starts <- function(run_lengths = NULL, run_labels = NULL, n_time = NULL) {
  call <- sys.call()
  runs_from_args(run_lengths, run_labels, n_time, call)$starts
}

# Internal: the runs of run_starts() and run_design(), which have no data to
# take the number of rows from: it comes from `n_time`, or else from the runs
# themselves.
runs_from_args <- function(run_lengths, run_labels, n_time, call) {
  if (is.null(n_time)) {
    if (!is.null(run_labels)) {
      if (length(run_labels) == 0L) {
        abort_arg("{.arg run_labels} must have one label per row, not none.", call)
      }
      n_time <- length(run_labels)  # with run_lengths as well, resolve_runs() refuses both
    } else if (!is.null(run_lengths)) {
      n_time <- sum(check_run_lengths(run_lengths, NULL, call))
    } else {
      abort_arg("{.arg n_time} must be given unless {.arg run_lengths} or {.arg run_labels} is.", call)
    }
  }
  n_time <- check_count(n_time, "n_time", call, min = 1L)
  resolve_runs(run_lengths, run_labels, n_time, call)
}

# Internal: the runs of an n_time-row matrix as 0-based starts and lengths.
resolve_runs <- function(run_lengths, run_labels, n_time, call) {
  if (!is.null(run_lengths) && !is.null(run_labels)) {
    abort_arg("Give either {.arg run_lengths} or {.arg run_labels}, not both.", call)
  }
  if (!is.null(run_labels)) {
    lengths <- labels_to_lengths(run_labels, n_time, call)
    labels <- names(lengths)
  } else if (!is.null(run_lengths)) {
    lengths <- check_run_lengths(run_lengths, n_time, call)
    labels <- names(run_lengths)
    if (is.null(labels) || anyNA(labels) || !all(nzchar(labels)) || anyDuplicated(labels)) {
      labels <- as.character(seq_along(lengths))
    }
  } else {
    lengths <- as.integer(n_time)
    labels <- "1"
  }
  lengths <- unname(lengths)
  starts <- as.integer(c(0L, cumsum(lengths)[-length(lengths)]))
  list(starts = starts, lengths = lengths, n_time = as.integer(n_time), labels = labels)
}

# Column-name prefixes of the per-run terms: "run1", "run2" for numbered
# runs, "run_<label>" for runs with labels of their own ("run_rest").
run_prefix <- function(labels) {
  ifelse(grepl("^[0-9]+$", labels), paste0("run", labels), paste0("run_", labels))
}

# Run lengths as integers. With `n_time` NULL only the values are checked;
# otherwise they must also add up to it.
check_run_lengths <- function(run_lengths, n_time, call) {
  hint <- function() {
    if (looks_like_labels(run_lengths, n_time)) {
      c(i = "{.arg run_lengths} looks like one run label per row. Did you mean {.code run_labels = ...}?")
    }
  }
  if (!is.numeric(run_lengths) || is.factor(run_lengths) || !is.null(dim(run_lengths)) ||
      length(run_lengths) < 1L) {
    abort_arg(c(paste0("{.arg run_lengths} must be a numeric vector of run lengths, not ",
                       show_value(run_lengths), "."), hint()), call)
  }
  if (anyNA(run_lengths) || any(!is.finite(run_lengths)) ||
      any(run_lengths != trunc(run_lengths)) || any(run_lengths < 1)) {
    abort_arg(c("{.arg run_lengths} must be positive whole numbers (no missing values).", hint()), call)
  }
  total <- sum(as.double(run_lengths))
  if (total > .Machine$integer.max) {
    most <- .Machine$integer.max
    abort_arg("{.arg run_lengths} must add up to at most {most} rows, not {total}.", call)
  }
  if (!is.null(n_time) && total != n_time) {
    abort_arg(c("{.arg run_lengths} must add up to the number of rows ({n_time}), not {total}.", hint()),
              call)
  }
  as.integer(run_lengths)
}

# Whether a vector given as run lengths is more likely one label per row: it
# is as long as the data (lengths of at least one row each cannot be), or it
# is a long vector of a few distinct values, each in one block of repeats
# (c(1, 1, 1, 1, 2, 2, 2, 2)), which is how labels look and lengths rarely do.
looks_like_labels <- function(x, n_time) {
  n <- length(x)
  if (!is.null(n_time) && n >= n_time) return(TRUE)
  if (n < 8L || !is.atomic(x)) return(FALSE)
  blocks <- rle(as.character(x))$values
  n_distinct <- length(unique(blocks))
  n_distinct >= 2L && !anyDuplicated(blocks) && 4L * n_distinct <= n
}

labels_to_lengths <- function(run_labels, n_time, call) {
  if (!is.atomic(run_labels) || !is.null(dim(run_labels))) {
    abort_arg(paste0("{.arg run_labels} must be a vector with one label per row, not ",
                     describe(run_labels), "."), call)
  }
  if (length(run_labels) != n_time) {
    abort_arg(c("{.arg run_labels} must have one label per row ({n_time}), not {length(run_labels)}.",
                labels_hint(run_labels, n_time)), call)
  }
  if (anyNA(run_labels)) {
    abort_arg("{.arg run_labels} must not contain missing values (found {sum(is.na(run_labels))}).", call)
  }
  block <- rle(as.character(run_labels))
  if (anyDuplicated(block$values)) {
    again <- block$values[duplicated(block$values)][1L]
    abort_arg("{.arg run_labels} must mark each run as one block of consecutive rows; run {.val {again}} appears in more than one block.",
              call)
  }
  stats::setNames(as.integer(block$lengths), block$values)
}

# What a `run_labels` of the wrong length probably meant: run lengths that
# add up to the rows, or the name of a column of `data`.
labels_hint <- function(run_labels, n_time) {
  if (is.numeric(run_labels) && !anyNA(run_labels) && all(run_labels >= 1) &&
      all(run_labels == trunc(run_labels)) && sum(run_labels) == n_time) {
    return(c(i = "{.arg run_labels} looks like run lengths. Did you mean {.code run_lengths = ...}?"))
  }
  if (is.character(run_labels) && length(run_labels) == 1L) {
    return(c(i = "To take the labels from a column of {.arg data}, give {.arg data} as well (with a formula design)."))
  }
  NULL
}
