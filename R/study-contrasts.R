# First-level contrasts of a study, kept as series x subjects matrices: what
# a group analysis needs from every subject, at a small fraction of the size
# of the fits.

#' Contrasts of a study
#'
#' The first-level contrasts of every subject of a [prewhiten_study()],
#' gathered as matrices with one row per series and one column per subject:
#' the estimates, their variances and their degrees of freedom, as
#' [contrast()] gives them for each subject's fit. This is what
#' `prewhiten_study(..., contrasts = L, keep = "contrasts")` returns, and what
#' [group_lm()] analyses.
#'
#' @param object A study: the result of [prewhiten_study()].
#' @param L For a study of fits: the contrasts, in the forms that
#'   `prewhiten_study(contrasts = )` takes (weights, a matrix with one
#'   contrast per row, hypotheses as text, or a list of them); `NULL` takes
#'   the contrasts the study was run with. For a study that kept only
#'   contrasts: `NULL` (all of them) or the names of the contrasts to keep.
#' @param x A study that kept contrasts, for `tidy()` and `print()`, or a
#'   study of fits for `tidy()`.
#' @param ... Not used.
#'
#' @details
#' Every row of a contrast matrix is a contrast of its own here, tested
#' against zero one at a time (one t test per subject and series). Several
#' rows of one matrix are labelled `"name: row"`. A joint F test per subject
#' needs the fits: `contrast(fit, L)` on each of [study_fits()].
#'
#' A subject whose design lacks a column that a contrast names, or whose
#' series differ from those of most subjects, is left out and reported in
#' one warning of class `"vodnel_warning_subjects"`; its
#' `"vodnel_subject_error"` condition is kept in `failed`, together with
#' the failed subjects of the study itself.
#'
#' @return An object of class `c("vodnel_study_contrasts", "vodnel_study")`,
#'   a list with
#'   * `contrasts`: a named list with one element per contrast, each a list
#'     of three matrices with one row per series (in the order of `series`;
#'     the rows are not named, to keep the matrices compact) and one column
#'     per subject that has results (named by subject): `estimate`,
#'     `variance` (the squared standard error) and `df` (the first-level
#'     degrees of freedom). Series without results in a subject (for example
#'     constant series) are `NA` there;
#'   * `weights`: the contrasts as given;
#'   * `series`: the series names; `subjects`: the ids of the subjects with
#'     results, in study order; `ids`: the ids of all subjects of the study;
#'   * `failed`: a named list of the `"vodnel_subject_error"` conditions of
#'     the subjects left out.
#'
#'   `tidy()` gives one row per contrast, subject and series (in that order
#'   of nesting, series innermost): `contrast`, `subject`, `series`,
#'   `estimate`, `std.error`, `statistic` (t), `p.value` and `df`. For a
#'   study of fits, `tidy()` binds the [tidy()] tables of the subjects' fits
#'   with a first column `subject`.
#' @seealso [prewhiten_study()], [group_lm()]
#' @export
#' @examples
#' set.seed(2)
#' runs <- c(40, 40)
#' X <- cbind(run_design(run_lengths = runs), a = rep(0:1, 40), b = rep(c(0, 0, 1, 1), 20))
#' subject <- function() list(Y = replicate(5, rnorm(80)))
#' study <- prewhiten_study(list(s1 = subject(), s2 = subject(), s3 = subject()),
#'                          X = X, run_lengths = runs, pool = "global", progress = FALSE)
#' ab <- contrast(study, list(a = c(a = 1), "a - b" = c(a = 1, b = -1)))
#' ab
#' ab$contrasts$a$estimate
#' head(tidy(ab))
contrast.vodnel_study <- function(object, L = NULL, ...) {
  call <- contrast_call()
  if (inherits(object, "vodnel_study_contrasts")) return(select_contrasts(object, L, call))
  sets <- if (is.null(L)) attr(object, "contrasts") else check_contrast_sets(L, call, "L")
  if (is.null(sets)) {
    abort_arg(c("{.arg L} must give the contrasts: the study was run without {.arg contrasts}.",
                i = "For example {.code contrast(study, c(task = 1))}."), call)
  }
  ids <- names(object)
  values <- lapply(ids, function(id) {
    fit <- object[[id]]
    if (inherits(fit, "vodnel_subject_error")) return(fit)
    tryCatch(subject_contrasts(fit, sets), error = function(e) subject_error(id, "contrast", e))
  })
  names(values) <- ids
  out <- combine_contrasts(values, sets)
  new <- setdiff(names(out$failed), ids[vapply(unclass(object), inherits, logical(1), "vodnel_subject_error")])
  warn_failed_subjects(out$failed[new], length(ids), "Their conditions are in the result's {.field failed}.")
  out
}

# A study that kept contrasts: all of them, or those named in L.
select_contrasts <- function(object, L, call) {
  if (is.null(L)) return(object)
  have <- names(object$contrasts)
  if (!is.character(L) || !length(L) || anyNA(L)) {
    abort_arg(c("{.arg L} must name contrasts that the study kept, not new weights.",
                i = "It kept {.val {have}}; new contrasts need the fits ({.code keep = \"fits\"})."), call)
  }
  unknown <- setdiff(L, have)
  if (length(unknown)) {
    abort_arg(c("{.arg L} names contrasts that the study did not keep: {.val {unknown}}.",
                i = "It kept {.val {have}}."), call)
  }
  object$contrasts <- object$contrasts[unique(L)]
  object
}

# Contrasts as given to prewhiten_study() or contrast(): a numeric vector or
# matrix, or a list of them; returned as a list with names ("" where none).
# Whether their weights fit a design is checked per subject.
check_contrast_sets <- function(contrasts, call, arg = "contrasts") {
  if (is.null(contrasts)) return(NULL)
  sets <- if (is.list(contrasts) && !is.data.frame(contrasts)) contrasts else list(contrasts)
  if (!length(sets)) abort_arg("{.arg {arg}} must hold at least one contrast, not an empty list.", call)
  nm <- names(sets)
  if (is.null(nm)) nm <- character(length(sets))
  nm[is.na(nm)] <- ""
  for (i in seq_along(sets)) {
    L <- sets[[i]]
    weights <- is.numeric(L) && !is.factor(L) && length(L) > 0L && (is.null(dim(L)) || length(dim(L)) == 2L)
    text <- is.character(L) && is.null(dim(L)) && length(L) > 0L && !anyNA(L)
    if (!weights && !text) {
      what <- if (nzchar(nm[i])) sprintf("`%s`", cli_escape(nm[i])) else as.character(i)
      abort_arg(paste0("Element ", what, " of {.arg {arg}} must be a numeric vector or matrix of ",
                       "contrast weights, or hypotheses as text, not ", describe(L), "."), call)
    }
  }
  dup <- unique(nm[nzchar(nm) & duplicated(nm)])
  if (length(dup)) abort_arg("{.arg {arg}} must name each contrast once; repeated: {.val {dup}}.", call)
  names(sets) <- nm
  sets
}

# The contrast sets as one matrix for a design with columns `terms`: one
# row per contrast, labelled. Errors name the set they come from.
contrast_rows <- function(sets, terms, call = NULL) {
  nm <- names(sets)
  parts <- lapply(seq_along(sets), function(i) {
    arg <- if (nzchar(nm[i])) sprintf("contrasts$%s", nm[i]) else sprintf("contrasts[[%d]]", i)
    C <- contrast_matrix(sets[[i]], terms, call, arg)
    if (nzchar(nm[i])) rownames(C) <- if (nrow(C) == 1L) nm[i] else paste0(nm[i], ": ", rownames(C))
    C
  })
  C <- do.call(rbind, parts)
  rownames(C) <- make.unique(rownames(C))
  C
}

# Where a design is known before anything runs (a numeric X, shared or a
# subject's own), its columns are checked against the contrasts now.
check_known_designs <- function(sets, shared, subjects, call) {
  if (is.null(sets)) return(invisible())
  designs <- c(list(shared$X), lapply(subjects, function(s) if (is.list(s)) s$X))
  for (X in designs) {
    if (is.null(X) || inherits(X, "formula") || !(is.matrix(X) || is.data.frame(X))) next
    terms <- colnames(X)
    if (is.null(terms)) terms <- paste0("x", seq_len(ncol(X)))
    contrast_rows(sets, terms, call)
  }
  invisible()
}

# One subject's contrasts: estimates, variances and degrees of freedom as
# series x contrasts matrices, each from contrast() on the fit.
subject_contrasts <- function(fit, sets) {
  C <- contrast_rows(sets, colnames(fit$X))
  series <- colnames(fit$coefficients)
  shape <- function() matrix(NA_real_, length(series), nrow(C), dimnames = list(NULL, rownames(C)))
  est <- shape()
  variance <- shape()
  df <- shape()
  for (r in seq_len(nrow(C))) {
    ct <- contrast(fit, C[r, ])
    est[, r] <- ct$estimate[1L, ]
    variance[, r] <- ct$std_error[1L, ]^2
    df[, r] <- ct$df
  }
  list(series = series, estimate = est, variance = variance, df = df)
}

# Binds the subjects' contrasts into series x subjects matrices. The series
# are those of most subjects (of the first such subject on a tie); a subject
# with other series fails at stage "combine", its contrasts kept.
combine_contrasts <- function(values, sets) {
  ids <- names(values)
  failed <- vapply(values, inherits, logical(1), "vodnel_subject_error")
  ok <- which(!failed)
  series <- NULL
  if (length(ok)) {
    keys <- list()
    key_of <- integer(length(ok))
    for (k in seq_along(ok)) {
      s <- values[[ok[k]]]$series
      hit <- which(vapply(keys, identical, logical(1), s))
      if (!length(hit)) {
        keys[[length(keys) + 1L]] <- s
        hit <- length(keys)
      }
      key_of[k] <- hit[1L]
    }
    counts <- tabulate(key_of, length(keys))
    best <- which(counts == max(counts))[1L]
    series <- keys[[best]]
    for (k in which(key_of != best)) {
      id <- ids[ok[k]]
      e <- errorCondition(series_mismatch(values[[ok[k]]]$series, series),
                          class = c("vodnel_error_series", "vodnel_error_arg", "vodnel_error"))
      values[[ok[k]]] <- subject_error(id, "combine", e, contrasts = values[[ok[k]]])
    }
    ok <- ok[key_of == best]
  }
  failed <- vapply(values, inherits, logical(1), "vodnel_subject_error")
  labels <- if (length(ok)) colnames(values[[ok[1L]]]$estimate) else character()
  subjects <- ids[ok]
  # Rows are named once, in `series`: names on every matrix would take more
  # room than the values themselves.
  dn <- list(NULL, subjects)
  gather <- function(field, r) {
    out <- matrix(NA_real_, length(series), length(ok), dimnames = dn)
    for (k in seq_along(ok)) out[, k] <- values[[ok[k]]][[field]][, r]
    out
  }
  contrasts <- lapply(seq_along(labels), function(r) {
    list(estimate = gather("estimate", r), variance = gather("variance", r), df = gather("df", r))
  })
  names(contrasts) <- labels
  structure(list(contrasts = contrasts, weights = sets, series = series, subjects = subjects, ids = ids,
                 failed = values[failed]),
            class = c("vodnel_study_contrasts", "vodnel_study"))
}

# Why a subject's series do not match the study's.
series_mismatch <- function(got, want) {
  if (length(got) != length(want)) {
    return(sprintf("it has %d series, the other subjects %d.", length(got), length(want)))
  }
  at <- which(got != want)[1L]
  sprintf("its series differ from the other subjects' (series %d is `%s`, not `%s`).", at, got[at], want[at])
}

#' @rdname contrast.vodnel_study
#' @export
print.vodnel_study_contrasts <- function(x, ...) {
  n_ok <- length(x$subjects)
  cat(sprintf("<vodnel study contrasts>\n%d subject%s: %d with results, %d failed; %d series\n",
              length(x$ids), if (length(x$ids) == 1L) "" else "s", n_ok, length(x$failed), length(x$series)))
  if (length(x$failed)) {
    msgs <- vapply(x$failed, function(e) strsplit(conditionMessage(e$parent), "\n", fixed = TRUE)[[1L]][1L],
                   character(1))
    stages <- vapply(x$failed, `[[`, character(1), "stage")
    cat(sprintf("  failed: %s (%s): %s\n", names(x$failed), stages, msgs), sep = "")
  }
  if (!length(x$contrasts)) return(invisible(x))
  tab <- data.frame(
    contrast = names(x$contrasts),
    with_results = vapply(x$contrasts, function(ct) sprintf("%.1f%%", 100 * mean(is.finite(ct$estimate))),
                          character(1)),
    median_estimate = vapply(x$contrasts, function(ct) stats::median(ct$estimate, na.rm = TRUE), numeric(1)),
    median_se = vapply(x$contrasts, function(ct) stats::median(sqrt(ct$variance), na.rm = TRUE), numeric(1)),
    df = vapply(x$contrasts, function(ct) {
      r <- suppressWarnings(range(ct$df, na.rm = TRUE))
      if (!all(is.finite(r))) "" else if (r[1L] == r[2L]) format(r[1L]) else paste(format(r), collapse = "-")
    }, character(1)),
    check.names = FALSE, stringsAsFactors = FALSE
  )
  cat("Per contrast, over subjects and series:\n")
  print(format(tab, digits = 3L), row.names = FALSE)
  invisible(x)
}

#' @rdname contrast.vodnel_study
#' @export
tidy.vodnel_study <- function(x, ...) {
  if (!inherits(x, "vodnel_study_contrasts")) {
    fits <- study_fits(x)
    parts <- lapply(names(fits), function(id) cbind(subject = id, tidy(fits[[id]]), stringsAsFactors = FALSE))
    if (!length(parts)) return(data.frame(subject = character(), series = character(), term = character()))
    return(do.call(rbind, parts))
  }
  N <- length(x$series)
  S <- length(x$subjects)
  parts <- lapply(names(x$contrasts), function(label) {
    ct <- x$contrasts[[label]]
    se <- sqrt(as.vector(ct$variance))
    est <- as.vector(ct$estimate)
    df <- as.vector(ct$df)
    tv <- est / se
    data.frame(contrast = rep(label, N * S), subject = rep(x$subjects, each = N),
               series = rep(x$series, times = S), estimate = est, std.error = se, statistic = tv,
               p.value = two_sided_p(tv, df), df = df, stringsAsFactors = FALSE)
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  out
}
