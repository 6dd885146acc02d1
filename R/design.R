#' Per-run intercepts and drift terms
#'
#' A design matrix of nuisance terms built run by run: one intercept per run
#' and, optionally, slow drifts within every run, as polynomial trends or as a
#' discrete cosine (high-pass) basis. Every column belongs to one run and is 0
#' on the rows of all other runs. Bind your regressors to it with `cbind()`.
#'
#' @inheritParams run_starts
#' @param intercept `TRUE` (default) for one intercept column per run: 1 on
#'   the rows of that run, 0 elsewhere; columns `run1`, `run2`, ... for runs
#'   given by lengths (or labels that are numbers), `run_<label>` for runs
#'   with labels of their own (`run_labels`, or names of `run_lengths`):
#'   `run_rest`, `run_task`. Drift columns take the same prefix.
#' @param poly_degree Degree of the polynomial trend in every run: a whole
#'   number, 0 (the default) for none. Degree `d` adds, for every run, the
#'   Legendre polynomials of degree 1 to `d` evaluated on the run's time
#'   points mapped evenly onto \[-1, 1\] (first row -1, last row 1): `x`,
#'   `(3 x^2 - 1) / 2`, ... Columns `run1_poly1`, ..., `run1_poly<d>`,
#'   `run2_poly1`, ...
#' @param dct_cutoff Cutoff period in seconds of a discrete cosine high-pass
#'   basis, or `NULL` (the default) for none. A run of `n` rows gets the
#'   `K = floor(2 * n * tr / dct_cutoff)` cosines
#'   `cos(pi * k * (2 * t + 1) / (2 * n))`, `t = 0, ..., n - 1`, `k = 1, ..., K`:
#'   every cosine of the run whose period, `2 * n * tr / k` seconds, is at
#'   least the cutoff. Columns `run1_dct1`, ..., `run1_dct<K>`, `run2_dct1`,
#'   ... (runs too short for any such cosine get none).
#' @param tr Sampling interval (time between two rows) in seconds; needed with
#'   `dct_cutoff`.
#'
#' @details
#' **Which drift terms.** Both remove slow changes within each run that the
#' noise model should not have to absorb.
#' * *Polynomials* (`poly_degree`) model a few slow trends per run: degree 1
#'   for a linear drift, 2 or 3 for a curved one. Each degree costs one column
#'   per run; keep it low for short runs, where high-degree polynomials also
#'   swing at the run's edges. Legendre polynomials on the run's own time scale
#'   are nearly orthogonal to each other and to the intercept, and lie in
#'   \[-1, 1\] whatever the run length, so their coefficients are comparable
#'   between runs.
#' * *Cosines* (`dct_cutoff`, `tr`) act as a high-pass filter given by a
#'   cutoff in seconds: everything slower than the cutoff period is removed.
#'   The number of columns grows with the duration of the run, so runs of
#'   different length are filtered alike; this is the usual choice for long
#'   runs (for example a cutoff of 128 s at `tr = 2` s gives a run of 300 rows
#'   9 cosines). The cosines of a run sum to zero over the run, so they are
#'   orthogonal to its intercept and to each other.
#'
#' Drift terms must leave every run more rows than columns (its intercept,
#' polynomials and cosines): otherwise nothing of the run would be left for
#' the residuals, and such options are refused with an error.
#'
#' Columns come in this order: the intercepts of all runs, then the
#' polynomials run by run, then the cosines run by run.
#'
#' @return A numeric matrix with one row per time point and one named column
#'   per term, as above. With `intercept = FALSE` and no drift terms it has no
#'   columns.
#' @export
#' @examples
#' run_design(run_lengths = c(3, 2))
#'
#' # a linear and a quadratic trend in each of two runs
#' D <- run_design(run_lengths = c(6, 5), poly_degree = 2)
#' round(D, 2)
#'
#' # a high-pass filter at 100 s for runs sampled every 2 s
#' D <- run_design(run_lengths = c(150, 120), dct_cutoff = 100, tr = 2)
#' colnames(D)
run_design <- function(run_lengths = NULL, run_labels = NULL, n_time = NULL, intercept = TRUE,
                       poly_degree = 0L, dct_cutoff = NULL, tr = NULL) {
  call <- sys.call()
  runs <- runs_from_args(run_lengths, run_labels, n_time, call)
  drift_design(runs, intercept, poly_degree, dct_cutoff, tr, call)
}

# The nuisance design of `runs` (as from resolve_runs()): checks the options,
# counts every run's columns before anything is allocated, then fills one
# block per run and term.
drift_design <- function(runs, intercept, poly_degree, dct_cutoff, tr, call) {
  intercept <- check_flag(intercept, "intercept", call)
  poly_degree <- check_count(poly_degree, "poly_degree", call)
  if (!is.null(tr)) tr <- check_positive(tr, "tr", call)
  if (!is.null(dct_cutoff)) {
    dct_cutoff <- check_positive(dct_cutoff, "dct_cutoff", call)
    if (is.null(tr)) {
      abort_arg("{.arg tr} must be given with {.arg dct_cutoff}: the sampling interval in seconds.", call)
    }
  }
  lengths <- runs$lengths
  n_runs <- length(lengths)
  # The period of cosine k is 2 n tr / k; the small slack keeps a period that
  # equals the cutoff in exact arithmetic from being lost to rounding.
  n_dct <- if (is.null(dct_cutoff)) numeric(n_runs) else
    floor(2 * as.double(lengths) * tr / dct_cutoff + sqrt(.Machine$double.eps))
  if (poly_degree > 0L || !is.null(dct_cutoff)) {
    per_run <- intercept + as.double(poly_degree) + n_dct
    short <- which(per_run >= lengths)
    if (length(short)) {
      k <- short[1L]
      terms <- c(if (poly_degree > 0L) "{.arg poly_degree}", if (!is.null(dct_cutoff)) "{.arg dct_cutoff}")
      abort_arg(c(paste0(paste(terms, collapse = " and "), " must leave every run more rows than columns."),
                  x = paste0("Run {k} has {lengths[k]} row{?s} for {per_run[k]} column{?s}",
                             if (length(short) > 1L) " ({length(short)} runs are too short)" else "", "."),
                  i = "Lower the degree, raise the cutoff, or leave the drift terms out for short runs."),
                call)
    }
  }
  n_dct <- as.integer(n_dct)
  n_cols <- n_runs * intercept + n_runs * poly_degree + sum(n_dct)
  D <- matrix(0, runs$n_time, n_cols)
  names <- character(n_cols)
  col <- 0L
  rows_of <- function(k) runs$starts[k] + seq_len(lengths[k])
  prefix <- run_prefix(if (is.null(runs$labels)) as.character(seq_len(n_runs)) else runs$labels)
  if (intercept) {
    for (k in seq_len(n_runs)) D[rows_of(k), k] <- 1
    names[seq_len(n_runs)] <- prefix
    col <- n_runs
  }
  if (poly_degree > 0L) {
    for (k in seq_len(n_runs)) {
      cols <- col + seq_len(poly_degree)
      D[rows_of(k), cols] <- legendre_basis(lengths[k], poly_degree)
      names[cols] <- paste0(prefix[k], "_poly", seq_len(poly_degree))
      col <- col + poly_degree
    }
  }
  for (k in seq_len(n_runs)) {
    if (n_dct[k] == 0L) next
    cols <- col + seq_len(n_dct[k])
    D[rows_of(k), cols] <- dct_basis(lengths[k], n_dct[k])
    names[cols] <- paste0(prefix[k], "_dct", seq_len(n_dct[k]))
    col <- col + n_dct[k]
  }
  colnames(D) <- names
  D
}

# Legendre polynomials of degree 1..d at n points spread evenly over [-1, 1],
# by Bonnet's recursion (k + 1) P[k + 1] = (2 k + 1) x P[k] - k P[k - 1],
# which stays accurate where powers of x would not.
legendre_basis <- function(n, d) {
  x <- if (n == 1L) 0 else 2 * (seq_len(n) - 1) / (n - 1) - 1
  P <- matrix(0, n, d)
  prev <- rep(1, n)
  cur <- x
  P[, 1L] <- cur
  for (k in seq_len(d - 1L)) {
    nxt <- ((2 * k + 1) * x * cur - k * prev) / (k + 1)
    prev <- cur
    cur <- nxt
    P[, k + 1L] <- cur
  }
  P
}

# The first K cosines of the discrete cosine transform of an n-point run,
# cos(pi k (2 t + 1) / (2 n)) for t = 0..n-1 and k = 1..K.
dct_basis <- function(n, K) {
  cos(outer(2 * (seq_len(n) - 1) + 1, seq_len(K)) * (pi / (2 * n)))
}

# The design of a regression given as a one-sided formula: the per-run
# intercepts and drift terms of run_design() followed by the columns of
# model.matrix(formula, data). `data` holds one row per time point, the rows
# of `runs` (as from resolve_runs()); it may be a data frame, a numeric matrix
# with column names (such as an event_design()), or NULL, when the variables
# come from the formula's environment. With per-run intercepts the formula's
# own intercept is dropped, since they span it; with `intercept = FALSE` it is
# kept. `arg` is the name under which the caller took the formula. Refuses a
# formula with a response, missing values in the variables it uses, data with
# other rows than the runs, and a design whose columns are linearly dependent
# (naming the aliased ones). Returns a double matrix with column names and an
# attribute "formula_info" (the formula, its terms, factor levels and
# contrasts), which predict() needs to build the same columns for new data.
design_from_formula <- function(formula, data, runs, intercept = TRUE, poly_degree = 0L,
                                dct_cutoff = NULL, tr = NULL, call = NULL, arg = "X") {
  if (!inherits(formula, "formula")) {
    abort_arg(paste0("{.arg {arg}} must be a formula, not ", describe(formula), "."), call)
  }
  if (length(formula) == 3L) {
    abort_arg(c("{.arg {arg}} must be a formula without a response, such as {.code ~ task}.",
                i = "The responses are the columns of the data matrix."), call)
  }
  data <- formula_data(data, runs, arg, call)
  given <- formula
  formula <- complete_event_calls(formula, runs)
  mf <- tryCatch(
    stats::model.frame(formula, data, na.action = stats::na.pass, drop.unused.levels = TRUE),
    error = function(e) abort_arg("The terms of {.arg {arg}} could not be evaluated with {.arg data}.",
                                  call, parent = e)
  )
  if (nrow(mf) != runs$n_time) {  # a formula of constants only has as many rows as `data`: a guard
    abort_arg("{.arg {arg}} must give one row per time point ({runs$n_time}), not {nrow(mf)}.", call)
  }
  has_na <- vapply(mf, anyNA, logical(1))
  if (any(has_na)) {
    vars <- names(mf)[has_na]
    where <- vapply(vars, function(v) {
      bad <- which(if (is.matrix(mf[[v]])) rowSums(is.na(mf[[v]])) > 0 else is.na(mf[[v]]))
      sprintf("%s (row%s %s%s)", cli::format_inline("{.code {v}}"), if (length(bad) > 1L) "s" else "",
              paste(utils::head(bad, 5L), collapse = ", "), if (length(bad) > 5L) ", ..." else "")
    }, character(1))
    abort_arg(c("The variables of {.arg {arg}} must not contain missing values.",
                x = paste0("Missing in ", cli_escape(paste(utils::head(where, 3L), collapse = ", ")),
                           if (length(where) > 3L) ", ..." else "", ".")), call)
  }
  check_event_runs(mf, runs, arg, call)
  tt <- attr(mf, "terms")
  M <- term_columns(tt, mf, intercept)
  info <- list(formula = given, terms = tt, xlevels = stats::.getXlevels(tt, mf),
               contrasts = attr(M, "contrasts"), intercept = intercept)
  storage.mode(M) <- "double"
  check_finite(M, arg, call)
  D <- cbind(drift_design(runs, intercept, poly_degree, dct_cutoff, tr, call), M)
  dimnames(D) <- list(NULL, colnames(D))
  clash <- unique(colnames(D)[duplicated(colnames(D))])
  if (length(clash)) {
    abort_arg(c("The columns of the design from {.arg {arg}} must have distinct names.",
                x = "Named more than once: {.code {clash}}."), call)
  }
  if (ncol(D)) {
    qd <- qr(D)
    if (qd$rank < ncol(D)) {
      aliased <- colnames(D)[qd$pivot[(qd$rank + 1L):ncol(D)]]
      abort_arg(c("The design from {.arg {arg}} must have linearly independent columns.",
                  x = "Aliased with the columns before them: {.code {aliased}}.",
                  i = "The per-run intercepts already span a constant and any run indicator."),
                call)
    }
  }
  attr(D, "formula_info") <- info
  D
}

# The data of a formula design: a data frame with one row per time point, a
# numeric matrix with column names (made a data frame), or NULL (variables
# from the formula's environment).
formula_data <- function(data, runs, arg, call) {
  if (is.null(data)) return(NULL)
  if (is.matrix(data) && is.numeric(data) && !is.null(colnames(data))) {
    data <- as.data.frame(unclass(data), optional = TRUE)
  }
  if (!is.data.frame(data)) {
    abort_arg(paste0("{.arg data} must be a data frame (or a numeric matrix with column names) with one ",
                     "row per time point when {.arg {arg}} is a formula, not ", describe(data), "."), call)
  }
  if (nrow(data) != runs$n_time) {
    abort_arg("{.arg data} must have one row per time point ({runs$n_time}), not {nrow(data)}.", call)
  }
  data
}

# The columns of the terms `tt` on the model frame `mf`: model.matrix(), with
# the formula's intercept dropped when per-run intercepts stand in for it, and
# the columns of an event_design() term named as event_design() named them
# (model.matrix() would prefix them with the whole call).
term_columns <- function(tt, mf, intercept, contrasts = NULL) {
  M <- stats::model.matrix(tt, mf, contrasts.arg = contrasts)
  kept_contrasts <- attr(M, "contrasts")
  assign <- attr(M, "assign")
  # Variables and the rows of the factor table come in the same order (their
  # names may be deparsed differently from the term labels).
  fac <- attr(tt, "factors")
  for (i in seq_along(mf)) {
    if (!inherits(mf[[i]], "vodnel_event_design") || !length(fac)) next
    alone <- which(fac[i, ] > 0 & colSums(fac > 0) == 1L)
    cols <- which(assign %in% alone)
    if (length(cols) == ncol(mf[[i]])) colnames(M)[cols] <- colnames(mf[[i]])
  }
  if (intercept) M <- M[, colnames(M) != "(Intercept)", drop = FALSE]
  attr(M, "contrasts") <- kept_contrasts
  M
}

