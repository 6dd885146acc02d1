# Argument checks for the R layer. Every R-side error is raised here, through
# cli: the message names the argument, says what was expected and what
# arrived, and the condition carries the class "vodnel_error_arg" (and
# "vodnel_error") so callers can catch it. Warnings go through warn_vodnel()
# with a specific class and "vodnel_warning".
#
# The native routines convert their arguments silently (a logical NA arrives
# as TRUE, an integer NA as the most negative int, 2.5 as 2), so everything
# that crosses the boundary is checked and converted to its exact storage type
# here first.
#
# Messages are cli templates: `{.arg x}` for argument names, `{.val {x}}` for
# values. cli evaluates anything between braces in a template, so text that
# comes from the user (labels, column names, values) either enters through a
# `{...}` substitution, which cli never interprets, or is passed through
# cli_escape() before it is pasted into a template. describe() and
# show_value() return such escaped fragments, ready to paste.

# cli_abort() and cli_warn() raise their conditions with rlang, which cli only
# suggests: importing it makes sure it is installed with vodnel.
#' @importFrom rlang abort
NULL

# Raises an argument error. `message` is a cli template (a character vector:
# the first element is the headline, named elements become bullets, e.g.
# `i = "..."`), interpolated in the caller's frame. `call` is the frame of the
# user's function (rlang shows its call as the origin of the error): every
# helper takes `call = caller_env()` and passes it on. Further arguments (such
# as `parent`) go to cli::cli_abort().
abort_arg <- function(message, call = rlang::caller_env(), ..., .envir = parent.frame()) {
  cli::cli_abort(message, ..., class = c("vodnel_error_arg", "vodnel_error"), call = call,
                 .envir = .envir)
}

# Evaluates a call of a native routine. Every argument is checked in R
# first, so an error from native code means exhausted memory or a fault of
# ours: it is raised again with the class "vodnel_error_native", the native
# condition as its parent.
call_native <- function(expr, call = rlang::caller_env()) {
  tryCatch(expr, error = function(e) {
    cli::cli_abort(c("A native routine of vodnel failed.", x = "{conditionMessage(e)}"),
                   class = c("vodnel_error_native", "vodnel_error"), call = call, parent = e)
  })
}

# Raises a warning of class c(class, "vodnel_warning"), e.g.
# warn_vodnel("{n} fit{?s} failed.", "vodnel_warning_failed_fits"). Many
# failures of one kind should become one warning with counts, not one each.
warn_vodnel <- function(message, class, ..., .envir = parent.frame()) {
  cli::cli_warn(message, ..., class = c(class, "vodnel_warning"), .envir = .envir)
}

# Makes text safe to paste into a cli template: braces are doubled so that
# cli shows them instead of evaluating what they enclose.
cli_escape <- function(x) gsub("}", "}}", gsub("{", "{{", x, fixed = TRUE), fixed = TRUE)

# What an argument is, for messages: "a character vector", "NULL", "a data
# frame". Returns an escaped fragment of a cli template.
describe <- function(x) {
  if (is.null(x)) return("{.code NULL}")
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  if (is.environment(x)) return("an environment")
  if (is.list(x)) return("a list")
  if (!is.atomic(x)) return(sprintf("an object of type %s", cli_escape(typeof(x))))
  kind <- if (is.factor(x)) "factor" else typeof(x)
  shape <- if (is.matrix(x)) "matrix" else if (is.array(x)) "array" else "vector"
  sprintf("%s %s %s", if (grepl("^[aeiou]", kind)) "an" else "a", kind, shape)
}

# A short rendering of a value for messages: the value itself when it is a
# single atomic value, otherwise what it is. Returns an escaped fragment of a
# cli template.
show_value <- function(x) {
  if (is.null(x) || !is.atomic(x) || is.factor(x)) return(describe(x))
  if (length(x) != 1L) return(sprintf("%s of length %d", describe(x), length(x)))
  cli_escape(cli::format_inline("{.val {x}}"))
}

# The first few of `x` (labels, names, row numbers), comma separated, with
# ", ..." when there are more: an escaped fragment of a cli template, or plain
# text for printing with `escape = FALSE`.
label_list <- function(x, n = 5L, escape = TRUE) {
  out <- paste0(paste(utils::head(x, n), collapse = ", "), if (length(x) > n) ", ..." else "")
  if (escape) cli_escape(out) else out
}

# Where the TRUE entries of a logical matrix lie, for messages: "column `y7`
# (row 12), `y9` (rows 1, 2)", the first few columns and rows in storage order.
locate <- function(bad) {
  idx <- which(bad)
  cols <- (idx - 1L) %/% nrow(bad) + 1L
  rows <- (idx - 1L) %% nrow(bad) + 1L
  shown_cols <- utils::head(unique(cols), 3L)
  nm <- colnames(bad)
  parts <- vapply(shown_cols, function(j) {
    r <- rows[cols == j]
    col <- if (!is.null(nm) && !is.na(nm[j]) && nzchar(nm[j])) {
      cli::format_inline("{.code {nm[j]}}")
    } else {
      as.character(j)
    }
    paste0(col, " (row", if (length(r) > 1L) "s", " ", label_list(r, escape = FALSE), ")")
  }, character(1))
  more <- length(unique(cols)) > length(shown_cols)
  paste0("column ", paste(parts, collapse = ", "), if (more) ", ..." else "")
}

# A numeric matrix (double or integer storage) with at least `min_rows` rows
# and `min_cols` columns. A data frame whose columns are all numeric becomes a
# matrix with the same column names; a plain numeric vector becomes a
# one-column matrix (a single series). Missing or infinite values are refused
# unless `allow_na`. Returns the matrix: callers keep the return value. A
# matrix is returned as it is, never copied.
check_numeric_matrix <- function(x, arg, call = rlang::caller_env(), allow_na = FALSE, min_rows = 1L,
                                 min_cols = 1L) {
  if (is.data.frame(x)) {
    x <- numeric_frame_matrix(x, arg, call)
  } else if (is.numeric(x) && is.null(dim(x))) {
    x <- matrix(as.vector(x), ncol = 1L)
  }
  if (!is.matrix(x) || !(is.double(x) || is.integer(x)) || is.factor(x)) {
    abort_arg(paste0("{.arg {arg}} must be a numeric matrix, data frame or vector ",
                     "(one row per time point), not ", describe(x), "."), call)
  }
  if (nrow(x) < min_rows) {
    abort_arg("{.arg {arg}} must have at least {min_rows} row{?s}, not {nrow(x)}.", call)
  }
  if (ncol(x) < min_cols) {
    abort_arg("{.arg {arg}} must have at least {min_cols} column{?s}, not {ncol(x)}.", call)
  }
  if (!allow_na) check_finite(x, arg, call)
  x
}

# Refuses missing and infinite values. The common case, no bad value, is
# decided in one read of `x`, on every thread, without allocating anything
# the size of `x` (integers cannot be infinite: anyNA() alone reads them).
# Only when something is wrong are the bad values located.
check_finite <- function(x, arg, call = rlang::caller_env()) {
  kinds <- if (is.double(x)) nonfinite_kinds(x) else c(anyNA(x), FALSE)
  has_na <- kinds[1L]
  has_inf <- kinds[2L]
  if (!has_na && !has_inf) return(invisible(x))
  what <- c(if (has_na) "missing", if (has_inf) "infinite")
  found <- function(bad, kind) {
    n_bad <- sum(bad)
    sprintf("Found %s %s value%s, %s%s.", format(n_bad, big.mark = ","), kind, if (n_bad > 1L) "s" else "",
            if (n_bad > 1L) "first in " else "in ", cli_escape(locate(bad)))
  }
  bullets <- c(if (has_na) c(x = found(is.na(x), "missing")),
               if (has_inf) c(x = found(is.infinite(x), "infinite")))
  abort_arg(c(sprintf("{.arg {arg}} must not contain %s values.", paste(what, collapse = " or ")),
              bullets), call)
}

# A data frame of numeric (integer or double) columns as a matrix with the
# same column names. Logical columns are refused: TRUE/FALSE are not
# measurements, and silently turning them into 1/0 hides a mistake.
numeric_frame_matrix <- function(x, arg, call = rlang::caller_env()) {
  ok <- vapply(x, function(col) is.numeric(col) && is.null(dim(col)), logical(1))
  if (!all(ok)) {
    bad <- names(x)[!ok]
    kinds <- vapply(x[!ok], function(col) class(col)[1L], character(1))
    shown <- vapply(seq_along(bad), function(i) {
      sprintf("%s (%s)", cli::format_inline("{.code {bad[i]}}"), kinds[i])
    }, character(1))
    abort_arg(c("{.arg {arg}} must have numeric columns only (integer or double).",
                x = paste0("Not numeric: ", label_list(shown), ".")), call)
  }
  if (ncol(x) == 0L) return(matrix(numeric(), nrow(x), 0L))
  m <- as.matrix(x)
  rownames(m) <- NULL
  m
}

check_same_rows <- function(X, Y, arg_x, arg_y, call = rlang::caller_env()) {
  if (nrow(X) != nrow(Y)) {
    abort_arg("{.arg {arg_x}} must have as many rows as {.arg {arg_y}} ({nrow(Y)}), not {nrow(X)}.", call)
  }
  invisible(TRUE)
}

# A single whole number in [min, max]; returned as an R integer. Values
# beyond the integer range are refused here rather than becoming NA.
check_count <- function(x, arg, call = rlang::caller_env(), min = 0L, max = .Machine$integer.max) {
  max <- min(max, .Machine$integer.max)
  ok <- is.numeric(x) && !is.factor(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x == trunc(x) && x >= min && x <= max
  if (!ok) {
    range <- if (max < min) {
      sprintf("between %d and %d (none is possible here)", min, max)
    } else if (max < .Machine$integer.max) {
      sprintf("between %d and %d", min, max)
    } else {
      sprintf(">= %d", min)
    }
    abort_arg(paste0("{.arg {arg}} must be a single whole number ", range, ", not ", show_value(x), "."),
              call)
  }
  as.integer(x)
}

# A single finite number strictly above `min` (and at most `max`), as a double.
check_positive <- function(x, arg, call = rlang::caller_env(), min = 0, max = Inf) {
  ok <- is.numeric(x) && !is.factor(x) && length(x) == 1L && !is.na(x) && is.finite(x) &&
    x > min && x <= max
  if (!ok) {
    abort_arg(paste0("{.arg {arg}} must be a single finite number above ", format(min), ", not ",
                     show_value(x), "."), call)
  }
  as.double(x)
}

# A single probability strictly between 0 and 1 (a significance level).
check_probability <- function(x, arg, call = rlang::caller_env()) {
  ok <- is.numeric(x) && !is.factor(x) && length(x) == 1L && !is.na(x) && x > 0 && x < 1
  if (!ok) {
    abort_arg(paste0("{.arg {arg}} must be a single number between 0 and 1 (exclusive), not ",
                     show_value(x), "."), call)
  }
  as.double(x)
}

check_flag <- function(x, arg, call = rlang::caller_env()) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(paste0("{.arg {arg}} must be {.code TRUE} or {.code FALSE}, not ", show_value(x), "."),
              call)
  }
  x
}

# Coefficient vectors for the whitening filter: finite doubles, possibly empty.
check_coefs <- function(x, arg, call = rlang::caller_env()) {
  if (is.null(x)) return(numeric())
  if (is.matrix(x) && min(dim(x)) <= 1L) x <- as.vector(x)  # a one-column fit result
  if (!is.numeric(x) || is.factor(x) || !is.null(dim(x)) || !all(is.finite(x))) {
    what <- if (is.numeric(x) && is.null(dim(x))) "one with missing or infinite values" else describe(x)
    abort_arg(paste0("{.arg {arg}} must be a numeric vector of finite coefficients, not ", what, "."),
              call)
  }
  as.double(x)
}

# One of `choices`; the whole vector of choices (an argument's default) means
# the first.
check_choice <- function(x, choices, arg, call = rlang::caller_env()) {
  if (identical(x, choices)) return(choices[1L])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !(x %in% choices)) {
    abort_arg(paste0("{.arg {arg}} must be one of {.or {.val {choices}}}, not ", show_value(x), "."), call)
  }
  x
}

# Parcel labels, one per column: any atomic vector or factor without missing
# values. Returned as 1-based integer codes with the labels as levels.
check_parcels <- function(parcels, n_series, call = rlang::caller_env()) {
  if (is.null(parcels)) {
    abort_arg("{.arg parcels} must be given when {.code pool = \"parcel\"}: one label per column.", call)
  }
  if (!is.atomic(parcels) || !is.null(dim(parcels)) || length(parcels) != n_series) {
    abort_arg(paste0("{.arg parcels} must be a vector with one label per column ({n_series}), not ",
                     show_value(parcels), "."), call)
  }
  if (anyNA(parcels)) {
    abort_arg("{.arg parcels} must not contain missing values (found {sum(is.na(parcels))}).", call)
  }
  f <- if (is.factor(parcels)) droplevels(parcels) else factor(parcels)
  list(codes = as.integer(f), labels = levels(f))
}

# One name per series: the column names of `Y` where they are present and unique; `y1`, `y2`, ...
# (by column position) where a name is missing (`NA` or `""`); duplicates
# made unique with make.unique() (`a`, `a.1`, ...). Names are labels, not R
# symbols: any non-empty text is kept as it is. When names had to be repaired
# (some missing, or duplicated) one warning of class "vodnel_warning_names"
# says so; a matrix without any column names simply gets `y1`, `y2`, ...
# Reads only colnames(Y): Y is never copied.
series_names <- function(Y, arg = "Y") {
  nm <- colnames(Y)
  n <- ncol(Y)
  default <- sprintf("y%d", seq_len(n))  # character(0) for no columns, where paste0() gives "y"
  if (is.null(nm)) return(default)
  missing <- is.na(nm) | !nzchar(nm)
  nm[missing] <- default[missing]
  dup <- duplicated(nm)
  if (!any(missing) && !any(dup)) return(nm)
  out <- make.unique(nm)
  n_missing <- sum(missing)
  n_dup <- sum(dup)
  bullets <- c(
    if (n_missing) c(i = paste0("{n_missing} missing name{?s} replaced by the column position (",
                                label_list(out[missing], 3L), ").")),
    if (n_dup) c(i = paste0("{n_dup} duplicated name{?s} made unique (", label_list(out[dup], 3L), ")."))
  )
  warn_vodnel(c("The column names of {.arg {arg}} were repaired.", bullets), "vodnel_warning_names")
  out
}

# `run_labels = "run"` with a data frame holding a column `run`: that
# column's values, as a formula's variables come from `data`.
run_labels_from_data <- function(run_labels, data, call) {
  if (is.character(run_labels) && length(run_labels) == 1L && is.data.frame(data) &&
      !is.na(run_labels) && run_labels %in% names(data)) {
    return(data[[run_labels]])
  }
  run_labels
}

# A data matrix given with time along the columns: the other arguments
# count its columns as their rows. Refused with a hint rather than a
# row-count error.
check_orientation <- function(Y, X, run_lengths, run_labels, data, call) {
  rows <- c(X = if (is.matrix(X) || is.data.frame(X)) nrow(X) else NA,
            data = if (is.data.frame(data)) nrow(data) else NA,
            run_lengths = if (is.numeric(run_lengths) && !anyNA(run_lengths)) sum(run_lengths) else NA,
            run_labels = if (!is.null(run_labels)) length(run_labels) else NA)
  rows <- rows[!is.na(rows)]
  if (!length(rows) || nrow(Y) == ncol(Y) || any(rows == nrow(Y)) || !any(rows == ncol(Y))) {
    return(invisible(TRUE))
  }
  which_arg <- names(rows)[rows == ncol(Y)][1L]
  n_rows <- nrow(Y)
  n_cols <- ncol(Y)
  abort_arg(c("{.arg Y} must have one row per time point; it looks transposed.",
              x = "{.arg Y} has {n_rows} row{?s} and {n_cols} column{?s}, and {.arg {which_arg}} counts {n_cols} time points.",
              i = "Give {.code t(Y)}: one column per series."), call)
}

# A calling handler that turns running out of memory into an error saying
# how to need less. R's own messages (in the session's language) and C++'s
# std::bad_alloc are recognised; anything else passes untouched.
memory_hint <- function(call) {
  function(e) {
    if (!is_memory_error(e)) return(invisible(NULL))
    cli::cli_abort(c("Ran out of memory.",
                     i = "A smaller {.arg chunk_size} holds fewer columns of {.arg Y} in memory at once.",
                     i = "{.code keep_residuals = TRUE} keeps a matrix the size of {.arg Y}; leave it {.code FALSE}.",
                     i = "For many subjects, use {.fn prewhiten_study} with loader functions, so each subject is read only where it is fitted."),
                   class = c("vodnel_error_memory", "vodnel_error"), parent = e, call = call)
  }
}

kMemoryMessages <- c("cannot allocate vector of size %0.1f Gb", "cannot allocate vector of size %0.1f Mb",
                     "cannot allocate vector of size %0.f Kb", "vector memory exhausted (limit reached?)",
                     "vector memory limit of %0.1f Gb reached, see mem.maxVSize()",
                     "cannot allocate memory block of size %0.1f Gb", "std::bad_alloc")

is_memory_error <- function(e) {
  known <- unique(c(kMemoryMessages, gettext(kMemoryMessages, domain = "R")))
  prefixes <- sub("%.*$", "", known)
  any(startsWith(conditionMessage(e), prefixes))
}
