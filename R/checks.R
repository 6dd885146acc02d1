# Argument checks for the R layer. Every R-side error message is built here:
# it names the argument in backticks, says what was expected and what arrived,
# and carries the class "vodnel_error_arg" so callers can catch it.
#
# The native routines convert their arguments silently (a logical NA arrives
# as TRUE, an integer NA as the most negative int, 2.5 as 2), so everything
# that crosses the boundary is checked and converted to its exact storage type
# here first.

abort_arg <- function(msg, call = NULL) {
  stop(errorCondition(msg, class = c("vodnel_error_arg", "vodnel_error"), call = call))
}

# What an argument is, for messages: "a character vector", "NULL", "a data frame".
describe <- function(x) {
  if (is.null(x)) return("`NULL`")
  if (is.data.frame(x)) return("a data frame")
  kind <- if (is.factor(x)) "factor" else typeof(x)
  shape <- if (is.matrix(x)) "matrix" else if (is.list(x)) "list" else "vector"
  if (identical(shape, "list")) return("a list")
  sprintf("%s %s %s", if (grepl("^[aeiou]", kind)) "an" else "a", kind, shape)
}

# A numeric (double or integer) matrix with at least `min_rows` rows and
# `min_cols` columns. Missing or infinite values are refused unless
# `allow_na`. Returns the matrix unchanged: the caller decides on copies.
check_numeric_matrix <- function(x, arg, call, allow_na = FALSE, min_rows = 1L, min_cols = 1L) {
  if (!is.matrix(x) || !(is.double(x) || is.integer(x))) {
    hint <- if (is.numeric(x) && is.null(dim(x))) " Use `as.matrix()` for a single series." else ""
    abort_arg(sprintf("`%s` must be a numeric matrix (one row per time point), not %s.%s",
                      arg, describe(x), hint), call)
  }
  if (nrow(x) < min_rows) {
    abort_arg(sprintf("`%s` must have at least %d row%s, not %d.", arg, min_rows,
                      if (min_rows == 1L) "" else "s", nrow(x)), call)
  }
  if (ncol(x) < min_cols) {
    abort_arg(sprintf("`%s` must have at least %d column%s, not %d.", arg, min_cols,
                      if (min_cols == 1L) "" else "s", ncol(x)), call)
  }
  if (!allow_na) {
    if (anyNA(x)) {
      abort_arg(sprintf("`%s` must not contain missing values (found %d).", arg, sum(is.na(x))), call)
    }
    if (is.double(x) && !all(is.finite(x))) {
      abort_arg(sprintf("`%s` must not contain infinite values.", arg), call)
    }
  }
  x
}

check_same_rows <- function(X, Y, arg_x, arg_y, call) {
  if (nrow(X) != nrow(Y)) {
    abort_arg(sprintf("`%s` must have as many rows as `%s` (%d), not %d.",
                      arg_x, arg_y, nrow(Y), nrow(X)), call)
  }
  invisible(TRUE)
}

# A single whole number in [min, max]; returned as an R integer.
check_count <- function(x, arg, call, min = 0L, max = .Machine$integer.max) {
  ok <- is.numeric(x) && length(x) == 1L && !is.na(x) && is.finite(x) && x == trunc(x) &&
    x >= min && x <= max
  if (!ok) {
    range <- if (max < .Machine$integer.max) sprintf("between %d and %d", min, max) else sprintf(">= %d", min)
    abort_arg(sprintf("`%s` must be a single whole number %s, not %s.", arg, range, show_value(x)), call)
  }
  as.integer(x)
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    abort_arg(sprintf("`%s` must be `TRUE` or `FALSE`, not %s.", arg, show_value(x)), call)
  }
  x
}

# Coefficient vectors for the whitening filter: finite doubles, possibly empty.
check_coefs <- function(x, arg, call) {
  if (is.null(x)) return(numeric())
  if (is.matrix(x) && min(dim(x)) <= 1L) x <- as.vector(x)  # a one-column fit result
  if (!is.numeric(x) || !is.null(dim(x)) || !all(is.finite(x))) {
    abort_arg(sprintf("`%s` must be a numeric vector of finite coefficients, not %s.",
                      arg, if (is.numeric(x) && is.null(dim(x))) "one with missing or infinite values" else describe(x)),
              call)
  }
  as.double(x)
}

check_choice <- function(x, choices, arg, call) {
  if (!is.character(x) || length(x) < 1L || is.na(x[1L]) || !(x[1L] %in% choices)) {
    abort_arg(sprintf("`%s` must be one of %s, not %s.", arg,
                      paste0("\"", choices, "\"", collapse = ", "), show_value(x)), call)
  }
  x[1L]
}

# A short rendering of a value for error messages.
show_value <- function(x) {
  if (is.null(x)) return("`NULL`")
  if (!is.atomic(x) || length(x) != 1L) {
    return(if (is.atomic(x)) sprintf("%s of length %d", describe(x), length(x)) else describe(x))
  }
  if (is.character(x)) return(sprintf("\"%s\"", x))
  format(x)
}

# Parcel labels, one per column: any atomic vector or factor without missing
# values. Returned as 1-based integer codes with the labels as levels.
check_parcels <- function(parcels, n_series, call) {
  if (is.null(parcels)) {
    abort_arg("`parcels` must be given when `pool = \"parcel\"`: one label per column.", call)
  }
  if (!is.atomic(parcels) || !is.null(dim(parcels)) || length(parcels) != n_series) {
    abort_arg(sprintf("`parcels` must be a vector with one label per column (%d), not %s.",
                      n_series, show_value(parcels)), call)
  }
  if (anyNA(parcels)) {
    abort_arg(sprintf("`parcels` must not contain missing values (found %d).", sum(is.na(parcels))), call)
  }
  f <- if (is.factor(parcels)) droplevels(parcels) else factor(parcels)
  list(codes = as.integer(f), labels = levels(f))
}
