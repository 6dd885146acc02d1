# Second-level (group) models: per series, a linear model over subjects of
# the subjects' first-level contrast estimates.

#' Group analysis of first-level contrasts, series by series
#'
#' Fits, for every series, a linear model over subjects of the subjects'
#' first-level estimates of one contrast: group means, group differences and
#' covariates such as age, with a test per series. `method = "reml"` is a
#' mixed-effects model that weights every subject by its own first-level
#' variance plus a between-subject variance estimated per series;
#' `method = "ols"` is the summary-statistics t test, which uses the
#' estimates alone.
#'
#' @param x The first-level results: a study that kept contrasts
#'   (`prewhiten_study(..., contrasts = , keep = "contrasts")`), a study of
#'   fits run with `contrasts` (or the result of [contrast()] on a study), or
#'   a list with matrices `estimate` and `variance` (one row per series, one
#'   column per subject; column names are the subject ids). `NA` marks a
#'   subject without a result for a series: it is left out of that series
#'   only. `variance` may be left out with `method = "ols"`.
#' @param design A one-sided formula over the subject table `data`, such as
#'   `~ 1` (the group mean, the default), `~ group` (two group means
#'   compared: a factor or character column) or `~ age`.
#' @param data The subject table: a data frame with one row per subject and
#'   the variables of `design`. Either it has a column `subject` with the
#'   subject ids (rows are matched by it, in any order, and other rows are
#'   ignored), or its rows are the subjects of the study in study order
#'   (failed subjects included), or the columns of `estimate`. Not needed for
#'   `design = ~ 1`.
#' @param method `"reml"` or `"ols"`, see Details.
#' @param contrast When `x` holds several first-level contrasts, the name of
#'   the one to analyse.
#' @param threads Number of threads the compiled fits spread the series over
#'   (default: the option `vodnel.threads`, else
#'   [parallelly::availableCores()]). Results do not depend on it.
#'
#' @details
#' **Mixed effects (`"reml"`).** For every series the subjects' estimates
#' `y_i`, with first-level variances `v_i`, follow `y_i = x_i'b + u_i + e_i`
#' with `u_i ~ N(0, tau2)` between subjects and `e_i ~ N(0, v_i)` within.
#' `tau2` is estimated by restricted maximum likelihood (Fisher scoring,
#' kept at 0 when the likelihood is largest there), and `b` by weighted
#' least squares with weights `1 / (v_i + tau2)`. `tau2`, `b` and the
#' model-based standard errors `sqrt(diag((X'WX)^-1))`
#' (`model_std_errors`) are those of the usual random-effects
#' meta-regression, such as `metafor::rma.uni(method = "REML")`.
#'
#' The test does not use the model-based standard errors: with few
#' subjects, the uncertainty of `tau2` makes them too small for moderate
#' `tau2` and too large when `tau2` is near 0 (where the estimate is often
#' positive), and no choice of degrees of freedom repairs both. Instead the
#' standard errors (`std_errors`) come from the residuals of the weighted
#' fit (a sandwich estimator with the HC2 leverage correction, unbiased when
#' the model holds) and the degrees of freedom per series and coefficient
#' from their Satterthwaite approximation under the fitted model (Bell and
#' McCaffrey). Where those are fewer than 30, the p-values come instead
#' from the t statistic's own distribution under the fitted model (a ratio
#' of a normal to a weighted sum of chi-squares, evaluated by the
#' Lugannani-Rice saddlepoint approximation): with few subjects of unequal
#' weights the Satterthwaite t overstates the p-values of large statistics
#' (a three-term design from 8 subjects whose variances differ tenfold
#' tested at 3.6% instead of 5%). `df` still reports Satterthwaite's degrees
#' of freedom. The tests hold the false-positive rate between 4% and 6% from
#' 8 subjects on, whether the first-level variances are alike or differ
#' tenfold, for any `tau2` (see the validation study in the README), and
#' stay valid when the first-level variances are off by a common factor. A
#' coefficient that rests on a single subject (a group of one) has no such
#' test and gets `NA`.
#'
#' **Least squares (`"ols"`).** The estimates are fitted by ordinary least
#' squares, ignoring their first-level variances, with the usual t test on
#' `n - p` degrees of freedom (n subjects with results for the series, p
#' design columns).
#'
#' **Memory and parallel work.** The series are processed in chunks under
#' the user's \pkg{future} plan, as the first level is; results do not
#' depend on the plan. The result keeps `estimate` and `variance` (the
#' input matrices, shared with `x` rather than copied) for [contrast()].
#'
#' Subjects that failed in the study are left out, with a message of class
#' `"vodnel_message_subjects"`.
#'
#' @return An object of class `"vodnel_group"`, a list with
#'   * `coefficients`, `std_errors`, `t_values`, `p_values` and `df`:
#'     matrices with one row per design column and one column per series;
#'   * `model_std_errors`: the model-based standard errors (for `"ols"` the
#'     same as `std_errors`);
#'   * `tau2` (`"reml"`) and `sigma2` (`"ols"`: the residual variance),
#'     one per series, `NA` for the other method;
#'   * `n_subjects`: the subjects with results per series; `converged`:
#'     per series, whether the estimate of `tau2` converged;
#'   * `method`, `design` (the subjects' design matrix), `contrast` (the
#'     first-level contrast), `subjects`, `series`, `left_out` (the failed
#'     subjects), `estimate` and `variance` (the input), `call`.
#'
#'   Methods: `print()`, [tidy()] (one row per series and term, series by
#'   series: `series`, `term`, `estimate`, `std.error`, `statistic`,
#'   `p.value`, `df`), [glance()] (one row per series: `series`,
#'   `n_subjects`, `tau2`, `sigma2`, `converged`) and
#'   [contrast()][contrast.vodnel_group] (a contrast of the coefficients).
#' @seealso [prewhiten_study()], [contrast.vodnel_study()], [contrast.vodnel_group()]
#' @export
#' @examples
#' set.seed(7)
#' n_series <- 200
#' subjects <- sprintf("s%02d", 1:10)
#' variance <- matrix(rep(seq(0.1, 1, length.out = 10), each = n_series), n_series, 10,
#'                    dimnames = list(NULL, subjects))
#' estimate <- matrix(rnorm(length(variance), 0.3, sqrt(variance + 0.2)), n_series, 10,
#'                    dimnames = list(NULL, subjects))
#' table <- data.frame(subject = subjects, age = seq(20, 65, length.out = 10))
#' g <- group_lm(list(estimate = estimate, variance = variance), ~ age, data = table)
#' g
#' head(tidy(g))
#' head(glance(g))
#' # Least squares on the estimates alone, for comparison.
#' group_lm(list(estimate = estimate), ~ age, data = table, method = "ols")
group_lm <- function(x, design = ~ 1, data = NULL, method = c("reml", "ols"), contrast = NULL,
                     threads = NULL) {
  call <- sys.call()
  local_threads(threads, call)
  method <- check_choice(method, c("reml", "ols"), "method", call)
  input <- group_input(x, contrast, method, call)
  X <- subject_design(design, data, input, call)
  if (length(input$left_out)) {
    n_out <- length(input$left_out)
    cli::cli_inform(c("{n_out} subject{?s} that failed in the study {?is/are} left out of the group model: {label_list(input$left_out)}."),
                    class = c("vodnel_message_subjects", "vodnel_message"))
  }
  fit <- group_fits(input$estimate, input$variance, X, diag(ncol(X)), method, NULL)
  terms <- colnames(X)
  dn <- list(terms, input$series)
  shape <- function(m) `dimnames<-`(m, dn)
  tv <- fit$estimate / fit$std_error
  not_converged <- sum(!fit$converged & fit$n_subjects > ncol(X))
  if (not_converged) {
    warn_vodnel("The between-subject variance did not converge for {not_converged} series; see {.fn glance}.",
                "vodnel_warning_convergence")
  }
  named <- function(v) stats::setNames(v, input$series)
  structure(list(
    coefficients = shape(fit$estimate), std_errors = shape(fit$std_error), t_values = shape(tv),
    p_values = shape(fit$p_value), df = shape(fit$df),
    model_std_errors = shape(fit$model_std_error),
    tau2 = named(fit$tau2), sigma2 = named(fit$sigma2), n_subjects = named(fit$n_subjects),
    converged = named(fit$converged),
    method = method, design = X, contrast = input$label, subjects = input$subjects, series = input$series,
    left_out = input$left_out, estimate = input$estimate, variance = input$variance, call = call
  ), class = "vodnel_group")
}

# Tolerance and iteration limit of the estimate of tau2: a relative change
# far below anything a test could notice, reached in about ten steps.
kGroupTol <- 1e-10
kGroupMaxIter <- 200L

# The native group fits of all series, chunk by chunk under the user's plan.
# `tau2` (one per series) fixes the between-subject variance instead of
# estimating it.
group_fits <- function(E, V, X, C, method, tau2) {
  reml <- method == "reml"
  chunks <- chunk_columns(nrow(E), ncol(E))
  input <- function(i, local) {
    rows <- chunks[[i]]
    t2 <- if (!is.null(tau2)) tau2[rows] else numeric()
    if (local) return(list(E = E, V = V, first = rows[1L] - 1L, n = length(rows), tau2 = t2))
    list(E = E[rows, , drop = FALSE], V = if (reml) V[rows, , drop = FALSE] else V, first = 0L,
         n = length(rows), tau2 = t2)
  }
  parts <- map_chunks(length(chunks), input, group_chunk, X = X, C = C, reml = reml,
                      progress = FALSE, label = "group models")
  bind_parts(parts)
}

group_chunk <- function(chunk, X, C, reml) {
  group_fit_cpp(chunk$E, chunk$V, X, C, reml, chunk$tau2, chunk$first, chunk$n, kGroupTol, kGroupMaxIter,
                native_threads())
}

# The first-level contrast to analyse, as series x subjects matrices of
# doubles, with the subjects' ids and those of the failed subjects.
group_input <- function(x, contrast, method, call) {
  if (inherits(x, "vodnel_study") && !inherits(x, "vodnel_study_contrasts")) {
    if (is.null(attr(x, "contrasts"))) {
      abort_arg(c("{.arg x} is a study without contrasts.",
                  i = "Run {.fn prewhiten_study} with {.arg contrasts}, or give {.code contrast(study, L)}."),
                call)
    }
    x <- contrast(x)
  }
  if (inherits(x, "vodnel_study_contrasts")) {
    labels <- names(x$contrasts)
    if (!length(x$subjects)) abort_arg("{.arg x} has no subject with results.", call)
    if (is.null(contrast)) {
      if (length(labels) != 1L) {
        abort_arg(c("{.arg contrast} must name the first-level contrast to analyse.",
                    i = "{.arg x} holds {length(labels)}: {.val {labels}}."), call)
      }
      contrast <- labels
    } else if (!is.character(contrast) || length(contrast) != 1L || !(contrast %in% labels)) {
      abort_arg(c(paste0("{.arg contrast} must be one of the contrasts of {.arg x}, not ", show_value(contrast), "."),
                  i = "{.arg x} holds {.val {labels}}."), call)
    }
    ct <- x$contrasts[[contrast]]
    return(list(estimate = ct$estimate, variance = if (method == "reml") ct$variance else matrix(0, 0L, 0L),
                label = contrast, subjects = x$subjects, ids = x$ids, series = x$series,
                left_out = names(x$failed)))
  }
  if (!is.list(x) || is.data.frame(x) || is.null(x$estimate)) {
    abort_arg(paste0("{.arg x} must be a study with contrasts or a list with matrices {.code estimate} and ",
                     "{.code variance}, not ", describe(x), "."), call)
  }
  if (!is.null(contrast)) abort_arg("{.arg contrast} is only used when {.arg x} is a study.", call)
  E <- group_matrix(x$estimate, "x$estimate", call)
  V <- matrix(0, 0L, 0L)
  if (method == "reml" || !is.null(x$variance)) {
    if (is.null(x$variance)) {
      abort_arg(c("{.arg x} must hold {.code variance} for {.code method = \"reml\"}.",
                  i = "Or use {.code method = \"ols\"}, which needs the estimates only."), call)
    }
    V <- group_matrix(x$variance, "x$variance", call)
    if (!identical(dim(V), dim(E))) {
      abort_arg("{.code x$variance} must have the dimensions of {.code x$estimate} ({nrow(E)} x {ncol(E)}), not {nrow(V)} x {ncol(V)}.",
                call)
    }
    # min() reads V in place; a comparison would allocate a matrix of its size.
    if (isTRUE(suppressWarnings(min(V, na.rm = TRUE)) < 0)) {
      abort_arg("{.code x$variance} must not contain negative variances.", call)
    }
    if (method == "ols") V <- matrix(0, 0L, 0L)
  }
  subjects <- colnames(E)
  if (is.null(subjects)) subjects <- paste0("subject", seq_len(ncol(E)))
  series <- rownames(E)
  if (is.null(series)) series <- sprintf("y%d", seq_len(nrow(E)))
  list(estimate = E, variance = V, label = NA_character_, subjects = subjects, ids = subjects,
       series = series, left_out = character())
}

# A series x subjects matrix of doubles (NA allowed).
group_matrix <- function(M, arg, call) {
  if (!is.matrix(M) || !(is.double(M) || is.integer(M)) || nrow(M) < 1L || ncol(M) < 1L) {
    abort_arg(paste0("{.code {arg}} must be a numeric matrix with one row per series and one column per subject, not ",
                     describe(M), "."), call)
  }
  if (!is.double(M)) storage.mode(M) <- "double"
  M
}

# The subjects' design matrix (subjects in the columns' order of the input),
# from the formula and the subject table.
subject_design <- function(design, data, input, call) {
  if (!inherits(design, "formula") || length(design) != 2L) {
    abort_arg(paste0("{.arg design} must be a one-sided formula such as {.code ~ 1} or {.code ~ age}, not ",
                     describe(design), "."), call)
  }
  subjects <- input$subjects
  vars <- all.vars(design)
  if (is.null(data)) {
    if (length(vars)) {
      abort_arg("{.arg data} must give the subject table with {.val {vars}}, the variables of {.arg design}.", call)
    }
    data <- data.frame(row.names = seq_along(subjects))
  } else {
    data <- subject_rows(data, input, call)
  }
  missing_vars <- setdiff(vars, names(data))
  if (length(missing_vars)) {
    abort_arg("{.arg data} lacks {.val {missing_vars}}, used in {.arg design}.", call)
  }
  mf <- stats::model.frame(design, data, na.action = stats::na.pass)
  bad <- !stats::complete.cases(mf)
  if (any(bad)) {
    cols <- names(mf)[vapply(mf, anyNA, logical(1))]
    who <- subjects[bad]
    abort_arg(c("{.arg data} must not have missing values in the variables of {.arg design}.",
                x = "Missing in {.val {cols}} for subject{?s} {.val {who}}."), call)
  }
  X <- stats::model.matrix(design, mf)
  attr(X, "assign") <- NULL
  attr(X, "contrasts") <- NULL
  rownames(X) <- subjects
  p <- ncol(X)
  if (p < 1L) abort_arg("{.arg design} must have at least one column (keep the intercept or add a term).", call)
  if (p >= length(subjects)) {
    abort_arg(c("{.arg design} has {p} column{?s} but there are only {length(subjects)} subject{?s}.",
                i = "A group model needs more subjects than design columns."), call)
  }
  rank <- qr(X)$rank
  if (rank < p) {
    abort_arg("{.arg design} must have full column rank; its {p} columns have rank {rank} over these subjects.",
              call)
  }
  storage.mode(X) <- "double"
  X
}

# The rows of the subject table that belong to the analysed subjects, in
# their order.
subject_rows <- function(data, input, call) {
  if (!is.data.frame(data)) {
    abort_arg(paste0("{.arg data} must be a data frame with one row per subject, not ", describe(data), "."), call)
  }
  subjects <- input$subjects
  if ("subject" %in% names(data)) {
    ids <- as.character(data$subject)
    dup <- unique(ids[duplicated(ids)])
    if (length(dup)) abort_arg("{.code data$subject} must list each subject once; repeated: {.val {dup}}.", call)
    rows <- match(subjects, ids)
    if (anyNA(rows)) {
      absent <- subjects[is.na(rows)]
      abort_arg("{.code data$subject} lacks subject{?s} {.val {absent}}.", call)
    }
  } else {
    if (nrow(data) != length(input$ids)) {
      abort_arg(c("{.arg data} must have one row per subject ({length(input$ids)}), not {nrow(data)}.",
                  i = "Or give a column {.code subject} with the subject ids."), call)
    }
    rows <- match(subjects, input$ids)
  }
  data[rows, , drop = FALSE]
}

#' Contrasts of a group model
#'
#' Tests one linear combination of the second-level coefficients of a
#' [group_lm()] fit in every series, such as the difference between two
#' group means, with the same kind of test as the coefficients themselves.
#'
#' @param object A group model, the result of [group_lm()].
#' @param L Contrast weights over the design columns of the group model:
#'   a vector with one weight per column, or named weights
#'   (`c(groupB = 1)`); one contrast (one row).
#' @param ... Not used.
#' @return A `"vodnel_contrast"` object as [contrast()] returns for one
#'   contrast of a fit: `estimate`, `std_error`, `t_value`, `p_value`
#'   (matrices with one row and one column per series), `df` (per series),
#'   `test` (`"t"`), `contrasts` and `series`; with `print()` and [tidy()].
#' @seealso [group_lm()]
#' @export
#' @examples
#' set.seed(8)
#' subjects <- sprintf("s%02d", 1:12)
#' estimate <- matrix(rnorm(50 * 12, rep(c(0, 0.5), each = 300)), 50, 12,
#'                    dimnames = list(NULL, subjects))
#' variance <- matrix(0.2, 50, 12, dimnames = list(NULL, subjects))
#' table <- data.frame(subject = subjects, group = rep(c("control", "patient"), each = 6))
#' g <- group_lm(list(estimate = estimate, variance = variance), ~ 0 + group, data = table)
#' contrast(g, c(grouppatient = 1, groupcontrol = -1))
contrast.vodnel_group <- function(object, L, ...) {
  call <- contrast_call()
  C <- contrast_matrix(L, colnames(object$design), call)
  if (nrow(C) != 1L) {
    abort_arg(c("{.arg L} must be one contrast (one row) of a group model.",
                i = "Test several one at a time."), call)
  }
  tau2 <- if (object$method == "reml") unname(object$tau2)
  fit <- group_fits(object$estimate, object$variance, object$design, C, object$method, tau2)
  series <- object$series
  row <- function(v) matrix(v, 1L, length(series), dimnames = list(rownames(C), series))
  tv <- fit$estimate / fit$std_error
  structure(list(estimate = row(fit$estimate), std_error = row(fit$std_error), t_value = row(tv),
                 p_value = row(fit$p_value), df = stats::setNames(as.vector(fit$df), series),
                 test = "t", contrasts = C, series = series),
            class = "vodnel_contrast")
}

#' @export
print.vodnel_group <- function(x, digits = 3L, ...) {
  N <- length(x$series)
  S <- length(x$subjects)
  cat(sprintf("<vodnel group model> %s, %d subject%s, %d series\n",
              if (x$method == "reml") "mixed effects (REML)" else "least squares", S, if (S == 1L) "" else "s", N))
  if (!is.na(x$contrast)) cat("First-level contrast: ", x$contrast, "\n", sep = "")
  cat("Design: ", paste(colnames(x$design), collapse = ", "), "\n", sep = "")
  if (length(x$left_out)) cat("Left out (failed in the study): ", label_list(x$left_out), "\n", sep = "")
  done <- is.finite(x$t_values[1L, ])
  if (!any(done)) {
    cat("No series has a result.\n")
    return(invisible(x))
  }
  if (any(!done)) cat(sprintf("%d series without a result (too few subjects)\n", sum(!done)))
  if (x$method == "reml") {
    t2 <- x$tau2[done]
    cat(sprintf("Between-subject variance: median %s, 0 in %.1f%% of series\n",
                format(stats::median(t2), digits = digits), 100 * mean(t2 == 0)))
  }
  tab <- data.frame(
    term = rownames(x$coefficients),
    median_estimate = apply(x$coefficients[, done, drop = FALSE], 1L, stats::median),
    median_t = apply(x$t_values[, done, drop = FALSE], 1L, stats::median, na.rm = TRUE),
    median_df = apply(x$df[, done, drop = FALSE], 1L, stats::median, na.rm = TRUE),
    p_below_05 = sprintf("%.1f%%", 100 * rowMeans(x$p_values[, done, drop = FALSE] < 0.05, na.rm = TRUE)),
    stringsAsFactors = FALSE
  )
  names(tab)[5L] <- "p < 0.05"
  cat("Per term, over series:\n")
  print(format(tab, digits = digits), row.names = FALSE)
  invisible(x)
}

#' @rdname group_lm
#' @param ... Not used.
#' @export
tidy.vodnel_group <- function(x, ...) {
  k <- nrow(x$coefficients)
  N <- ncol(x$coefficients)
  data.frame(series = rep(x$series, each = k), term = rep(rownames(x$coefficients), times = N),
             estimate = as.vector(x$coefficients), std.error = as.vector(x$std_errors),
             statistic = as.vector(x$t_values), p.value = as.vector(x$p_values), df = as.vector(x$df),
             stringsAsFactors = FALSE)
}

#' @rdname group_lm
#' @export
glance.vodnel_group <- function(x, ...) {
  data.frame(series = x$series, n_subjects = unname(x$n_subjects), tau2 = unname(x$tau2),
             sigma2 = unname(x$sigma2), converged = unname(x$converged), stringsAsFactors = FALSE)
}
