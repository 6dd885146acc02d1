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
#' @param n_time Number of rows (time points) of the data. Required with
#'   `run_lengths` or when neither form is given; with `run_labels` it defaults
#'   to `length(run_labels)`.
#'
#' @details
#' Give at most one of `run_lengths` and `run_labels`; with neither, all rows
#' form one run. The two forms are separate arguments because a vector such as
#' `c(1, 1, 1)` would otherwise be ambiguous: as lengths it is three runs of one
#' row, as labels it is a single run of three rows.
#'
#' @return An integer vector with one element per run: the 0-based index of the
#'   first row of each run, starting with `0L`.
#' @export
#' @examples
#' run_starts(run_lengths = c(200, 200, 180), n_time = 580)
#' run_starts(run_labels = rep(c("a", "b", "c"), times = c(4, 3, 5)))
#' run_starts(n_time = 10)  # a single run
run_starts <- function(run_lengths = NULL, run_labels = NULL, n_time = NULL) {
  call <- sys.call()
  if (is.null(n_time)) {
    if (is.null(run_labels)) {
      abort_arg("`n_time` must be given unless `run_labels` is.", call)
    }
    n_time <- length(run_labels)
  }
  n_time <- check_count(n_time, "n_time", call, min = 1L)
  resolve_runs(run_lengths, run_labels, n_time, call)$starts
}

# Internal: the runs of an n_time-row matrix as 0-based starts and lengths.
resolve_runs <- function(run_lengths, run_labels, n_time, call) {
  if (!is.null(run_lengths) && !is.null(run_labels)) {
    abort_arg("Give either `run_lengths` or `run_labels`, not both.", call)
  }
  if (!is.null(run_labels)) {
    lengths <- labels_to_lengths(run_labels, n_time, call)
  } else if (!is.null(run_lengths)) {
    lengths <- check_run_lengths(run_lengths, n_time, call)
  } else {
    lengths <- as.integer(n_time)
  }
  starts <- as.integer(c(0L, cumsum(lengths)[-length(lengths)]))
  list(starts = starts, lengths = lengths, n_time = as.integer(n_time))
}

check_run_lengths <- function(run_lengths, n_time, call) {
  if (!is.numeric(run_lengths) || !is.null(dim(run_lengths)) || length(run_lengths) < 1L) {
    abort_arg(sprintf("`run_lengths` must be a numeric vector of run lengths, not %s.",
                      show_value(run_lengths)), call)
  }
  if (anyNA(run_lengths) || any(!is.finite(run_lengths)) ||
      any(run_lengths != trunc(run_lengths)) || any(run_lengths < 1)) {
    abort_arg("`run_lengths` must be positive whole numbers (no missing values).", call)
  }
  total <- sum(run_lengths)
  if (total != n_time) {
    abort_arg(sprintf("`run_lengths` must add up to the number of rows (%d), not %s.",
                      n_time, format(total)), call)
  }
  as.integer(run_lengths)
}

labels_to_lengths <- function(run_labels, n_time, call) {
  if (!is.atomic(run_labels) || !is.null(dim(run_labels))) {
    abort_arg(sprintf("`run_labels` must be a vector with one label per row, not %s.",
                      describe(run_labels)), call)
  }
  if (length(run_labels) != n_time) {
    abort_arg(sprintf("`run_labels` must have one label per row (%d), not %d.",
                      n_time, length(run_labels)), call)
  }
  if (anyNA(run_labels)) {
    abort_arg(sprintf("`run_labels` must not contain missing values (found %d).",
                      sum(is.na(run_labels))), call)
  }
  block <- rle(as.character(run_labels))
  if (anyDuplicated(block$values)) {
    again <- block$values[duplicated(block$values)][1L]
    abort_arg(sprintf("`run_labels` must mark each run as one block of consecutive rows; run \"%s\" appears in more than one block.",
                      again), call)
  }
  as.integer(block$lengths)
}
