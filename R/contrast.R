# Linear contrasts of the coefficients of a prewhitened fit, and the
# per-series matrices C A^-1 C' (A = Xw'Xw, the whitened design's cross
# product over the rows the refit kept) that their standard errors, F
# statistics and the covariance matrices of vcov() are built from.

#' Linear contrasts of a prewhitened fit, a study or a group model
#'
#' Tests linear combinations of the coefficients of every series of a
#' [prewhiten_lm()] fit: one contrast with a t test, several contrasts jointly
#' with an F test. The variances come from the whitened design of each
#' series' noise model, over the rows that the refit kept, so they are the
#' ones behind the fit's own standard errors.
#'
#' @param object A prewhitened fit ([prewhiten_lm()]); or a study
#'   ([prewhiten_study()]), see [contrast.vodnel_study()]; or a group model
#'   ([group_lm()]), see [contrast.vodnel_group()].
#' @param L Contrast weights, in one of these forms:
#'   * a numeric vector with one weight per design column (`ncol(fit$X)`), in
#'     the order of the design's columns: one contrast;
#'   * a numeric matrix with one row per contrast and one column per design
#'     column; row names, when given, name the contrasts;
#'   * named weights, `c(taskA = 1, taskB = -1)`: the names are design column
#'     names and the other columns get weight 0. A matrix with column names
#'     is read the same way, one contrast per row;
#'   * hypotheses as text, one per element: linear combinations of design
#'     column names, `"taskA - taskB"`, `"(taskA + taskB) / 2 - taskC"`, or
#'     equations, `"taskA = taskB"` (the same as `"taskA - taskB"`). Names
#'     that are not syntactic go in backquotes (`` "`(Intercept)`" ``); the
#'     element's name, or the text itself, names the contrast. Several
#'     elements give an F test.
#' @param ... Not used.
#'
#'   Weights must be finite, no row may be all zero and the rows must be
#'   linearly independent.
#'
#' @details
#' With `b` the coefficients of a series, `sigma` its residual standard
#' deviation and `A` the cross product of its whitened design over the rows
#' kept, one contrast `c` gives the estimate `c'b`, its standard error
#' `sigma * sqrt(c' A^-1 c)` and a t statistic on `fit$df` degrees of freedom.
#' Several contrasts `C` (m rows) give `F = (Cb)' (C A^-1 C')^-1 (Cb) / (m
#' sigma^2)` on `m` and `fit$df` degrees of freedom. Series without results in
#' the fit (constant series, failed noise models, singular whitened designs)
#' get `NA`.
#'
#' The matrices `C A^-1 C'` are computed once per noise model: a model shared
#' by many series (`pool = "global"` or `"parcel"`) costs one small
#' computation, not one per series.
#'
#' @return An object of class `"vodnel_contrast"`, a list with
#'   * `estimate`: the contrast estimates, one row per contrast, one column
#'     per series;
#'   * for one contrast: `std_error`, `t_value` and `p_value` (two-sided),
#'     matrices of one row, one column per series, and `df`, the residual
#'     degrees of freedom per series;
#'   * for several contrasts: `f_value` and `p_value`, matrices of one row
#'     (`"F"`), one column per series, `df1` (the number of contrasts) and
#'     `df2` (the residual degrees of freedom per series);
#'   * `test`: `"t"` or `"F"`; `contrasts`: the contrast matrix (one row per
#'     contrast, one column per design column); `series`: the series names.
#'
#'   Methods: `print()` (a summary over the series) and [tidy()]: for a t
#'   test one row per series (`series`, `contrast`, `estimate`, `std.error`,
#'   `statistic`, `p.value`, `df`, and with `conf.int = TRUE` `conf.low` and
#'   `conf.high`); for an F test one row per series (`series`, `contrast`, the
#'   contrasts' names joined by commas, `statistic` the F value, `p.value`,
#'   `df1` and `df2`).
#'   `contrast()` is an S3 generic (`contrast(object, ...)`), and the method
#'   for fits is registered with \pkg{emmeans}' generic of the same name as
#'   well: with emmeans attached, `contrast(fit, L)` works the same, and
#'   `contrast()` of an emmeans result goes to emmeans.
#' @seealso [prewhiten_lm()], [vcov.vodnel_lm()], [tidy.vodnel_lm()]
#' @export
#' @examples
#' set.seed(4)
#' runs <- c(60, 60)
#' a <- rep(rep(c(0, 1, 0), each = 10), length.out = 120)
#' b <- rep(rep(c(0, 0, 1), each = 10), length.out = 120)
#' X <- cbind(run_design(run_lengths = runs), a = a, b = b)
#' Y <- replicate(20, c(arima.sim(list(ar = 0.4), 60), arima.sim(list(ar = 0.4), 60)))
#' Y[, 1:5] <- Y[, 1:5] + a
#' fit <- prewhiten_lm(Y, X, run_lengths = runs, pool = "global")
#' a_vs_b <- contrast(fit, c(a = 1, b = -1))
#' a_vs_b
#' head(tidy(a_vs_b))
#' # Both task effects at once: an F test per series.
#' both <- contrast(fit, rbind(a = c(0, 0, 1, 0), b = c(0, 0, 0, 1)))
#' both$p_value[, 1:5]
#' # the same as text
#' contrast(fit, "a - b")$t_value[, 1:5]
#' contrast(fit, c("a = 0", "b = 0"))$p_value[, 1:5]
contrast <- function(object, ...) UseMethod("contrast")

#' @rdname contrast
#' @export
contrast.default <- function(object, ...) {
  # With emmeans loaded after vodnel, contrast() of its results reaches here
  # first: hand them over. Only its own class, or its generic would find
  # this method again for objects neither package knows.
  if (inherits(object, "emmGrid") && isNamespaceLoaded("emmeans")) {
    return(emmeans::contrast(object, ...))
  }
  abort_arg(paste0("{.arg object} must be a prewhitened fit ({.fn prewhiten_lm}), a study ",
                   "({.fn prewhiten_study}) or a group model ({.fn group_lm}), not ", describe(object), "."),
            method_call("contrast"))
}

# The user's call of contrast(), for errors raised in its methods.
contrast_call <- function(call = sys.call(-1L)) {
  call[[1L]] <- quote(contrast)
  call
}

#' @rdname contrast
#' @export
#' @exportS3Method emmeans::contrast
contrast.vodnel_lm <- function(object, L, ...) {
  call <- sys.call()
  call[[1L]] <- quote(contrast)  # errors point at the user's call, not at the method
  fit <- object
  terms <- colnames(fit$X)
  C <- contrast_matrix(L, terms, call)
  m <- nrow(C)
  series <- colnames(fit$coefficients)
  N <- length(series)
  B <- fit$coefficients
  sigma2 <- unname(fit$sigma)^2
  df <- fit$df
  est <- C %*% B
  dimnames(est) <- list(rownames(C), series)
  one_row <- function(v) matrix(v, 1L, N, dimnames = list(NULL, series))
  if (m == 1L) {
    tests <- series_tests(fit, C, joint = FALSE)
    ok <- is.finite(sigma2) & !is.na(df) & colSums(!is.finite(B)) == 0 & is.finite(tests$var[1L, ])
    est[, !ok] <- NA_real_
    se <- sqrt(tests$var[1L, ] * sigma2)
    se[!ok] <- NA_real_
    tv <- est[1L, ] / se
    df_t <- t_test_df(df, tests$g2[1L, ] / tests$var[1L, ]^2)
    df_t[!ok] <- NA_real_
    out <- list(estimate = est,
                std_error = `rownames<-`(one_row(se), rownames(C)),
                t_value = `rownames<-`(one_row(tv), rownames(C)),
                p_value = `rownames<-`(one_row(two_sided_p(tv, df_t)), rownames(C)),
                df = stats::setNames(df_t, series), test = "t")
  } else {
    tests <- series_tests(fit, C, joint = TRUE)
    G <- tests$gram
    ok <- is.finite(sigma2) & !is.na(df) & colSums(!is.finite(B)) == 0 & colSums(!is.finite(G)) == 0
    est[, !ok] <- NA_real_
    kr <- kr_f_test(m, 2 * m^2 / df + tests$a1, 2 * m / df + tests$a2)
    fv <- kr$lambda * quad_form_columns(G, est) / (m * sigma2)
    fv[!ok] <- NA_real_
    df2 <- kr$df2
    df2[!ok] <- NA_real_
    out <- list(estimate = est,
                f_value = `rownames<-`(one_row(fv), "F"),
                p_value = `rownames<-`(one_row(stats::pf(fv, m, df2, lower.tail = FALSE)), "F"),
                df1 = m, df2 = stats::setNames(df2, series), test = "F")
  }
  out$contrasts <- C
  out$series <- series
  structure(out, class = "vodnel_contrast")
}

# The contrast weights as a matrix, one row per contrast and one column per
# design column, with a label per row. Checks run in a fixed order: type,
# shape and names, values, all-zero rows, dependent rows.
contrast_matrix <- function(L, terms, call, arg = "L") {
  k <- length(terms)
  if (is.character(L) && is.null(dim(L))) L <- hypothesis_matrix(L, terms, call, arg)
  if (!is.numeric(L) || is.factor(L) || is.data.frame(L) || (!is.null(dim(L)) && length(dim(L)) != 2L)) {
    abort_arg(paste0("{.arg {arg}} must be a numeric vector or matrix of contrast weights, or hypotheses as text, not ",
                     describe(L), "."), call)
  }
  if (!length(L)) {
    abort_arg(paste("{.arg {arg}} must hold at least one contrast, not an empty", if (is.matrix(L)) "matrix." else "vector."),
              call)
  }
  if (is.matrix(L)) {
    C <- L
    labels <- rownames(C)
    given <- colnames(C)
  } else {
    C <- matrix(L, 1L)
    labels <- NULL
    given <- names(L)
  }
  if (!is.null(given)) {
    bad <- is.na(given) | !nzchar(given)
    if (any(bad)) {
      abort_arg(c("{.arg {arg}} must name every weight or none.",
                  x = "{sum(bad)} weight{?s} {?has/have} no name."), call)
    }
    dup <- unique(given[duplicated(given)])
    if (length(dup)) {
      abort_arg(c("{.arg {arg}} must name each design column once.",
                  x = "Named more than once: {.val {dup}}."), call)
    }
    unknown <- setdiff(given, terms)
    if (length(unknown)) {
      abort_arg(c("{.arg {arg}} names unknown design column{?s} {.val {unknown}}.",
                  i = "The design columns are {.val {terms}}."), call)
    }
    full <- matrix(0, nrow(C), k)
    full[, match(given, terms)] <- C
    C <- full
  } else if (ncol(C) != k) {
    what <- if (is.matrix(L)) "{.arg {arg}} must have one column per design column ({k}), not {ncol(C)}." else
      "{.arg {arg}} must have one weight per design column ({k}), not {length(L)}."
    abort_arg(c(what, i = "Or name the weights: {.code c({terms[1]} = 1)}."), call)
  }
  storage.mode(C) <- "double"
  if (!all(is.finite(C))) {
    abort_arg("{.arg {arg}} must not contain missing or infinite weights.", call)
  }
  zero <- which(rowSums(C != 0) == 0L)
  if (length(zero)) {
    n_zero <- length(zero)
    rows <- paste(zero, collapse = ", ")
    abort_arg(paste0("{.arg {arg}} must have a non-zero weight in every contrast; {cli::qty(n_zero)}row{?s} ",
                     "{rows} {cli::qty(n_zero)}{?is/are} all zero."), call)
  }
  m <- nrow(C)
  rank <- qr(t(C))$rank
  if (rank < m) {
    abort_arg(c("{.arg {arg}} must have linearly independent rows.",
                x = "Its {m} rows span only {rank} dimension{?s}."), call)
  }
  if (is.null(labels)) labels <- character(m)
  missing <- is.na(labels) | !nzchar(labels)
  for (i in which(missing)) labels[i] <- contrast_label(C[i, ], terms)
  dimnames(C) <- list(make.unique(labels), terms)
  C
}

# Hypotheses as text ("a - b", "a = b", "(a + b) / 2 - c"), one per element,
# as a matrix of weights with one named row each (the element's name, or its
# text) and one column per design column.
hypothesis_matrix <- function(text, terms, call, arg = "L") {
  if (!length(text) || anyNA(text)) {
    abort_arg("{.arg {arg}} as text must hold at least one hypothesis and no missing values.", call)
  }
  C <- matrix(0, length(text), length(terms), dimnames = list(NULL, terms))
  for (i in seq_along(text)) {
    expr <- tryCatch(str2lang(text[i]), error = function(e) NULL)
    if (is.null(expr)) {
      abort_arg(c("{.arg {arg}} must hold hypotheses such as {.val taskA - taskB} or {.val taskA = taskB}.",
                  x = "Could not read {.val {text[i]}}."), call)
    }
    if (is.call(expr) && as.character(expr[[1L]]) %in% c("=", "==")) {
      expr <- call("-", expr[[2L]], call("(", expr[[3L]]))
    }
    form <- linear_form(expr, terms, text[i], call, arg)
    if (form$constant != 0) {
      abort_arg(c("{.arg {arg}} must compare coefficients with each other or with zero.",
                  x = "{.val {text[i]}} has a constant term.",
                  i = "Test differences: {.val taskA - taskB}, {.val taskA = taskB}, or {.val taskA = 0}."),
                call)
    }
    C[i, ] <- form$weights
  }
  labels <- names(text)
  if (is.null(labels)) labels <- character(length(text))
  labels[is.na(labels) | !nzchar(labels)] <- trimws(text[is.na(labels) | !nzchar(labels)])
  rownames(C) <- labels
  C
}

# A linear expression in the design's column names as weights and a
# constant: sums, differences, products with numbers and division by numbers.
linear_form <- function(expr, terms, text, call, arg = "L") {
  out <- function(w = numeric(length(terms)), constant = 0) list(weights = w, constant = constant)
  is_number <- function(f) all(f$weights == 0)
  refuse <- function(why) {
    abort_arg(c("{.arg {arg}} must hold linear combinations of design columns.",
                x = paste0("In {.val {text}}: ", why),
                i = "The design columns are {.val {terms}}; backquote names that are not syntactic."), call)
  }
  if (is.numeric(expr) && length(expr) == 1L && is.finite(expr)) return(out(constant = expr))
  if (is.name(expr)) {
    name <- as.character(expr)
    j <- match(name, terms)
    if (is.na(j)) refuse(cli::format_inline("{.val {name}} is not a design column."))
    w <- numeric(length(terms))
    w[j] <- 1
    return(out(w))
  }
  if (!is.call(expr)) refuse("it holds something other than names, numbers and arithmetic.")
  op <- as.character(expr[[1L]])
  args <- lapply(as.list(expr)[-1L], linear_form, terms = terms, text = text, call = call, arg = arg)
  if (op == "(" && length(args) == 1L) return(args[[1L]])
  if (op %in% c("+", "-") && length(args) == 1L) {
    sign <- if (op == "-") -1 else 1
    return(out(sign * args[[1L]]$weights, sign * args[[1L]]$constant))
  }
  if (op %in% c("+", "-") && length(args) == 2L) {
    sign <- if (op == "-") -1 else 1
    return(out(args[[1L]]$weights + sign * args[[2L]]$weights, args[[1L]]$constant + sign * args[[2L]]$constant))
  }
  if (op == "*" && length(args) == 2L && (is_number(args[[1L]]) || is_number(args[[2L]]))) {
    num <- if (is_number(args[[1L]])) 1L else 2L
    a <- args[[num]]$constant
    other <- args[[3L - num]]
    return(out(a * other$weights, a * other$constant))
  }
  if (op == "/" && length(args) == 2L && is_number(args[[2L]]) && args[[2L]]$constant != 0) {
    a <- args[[2L]]$constant
    return(out(args[[1L]]$weights / a, args[[1L]]$constant / a))
  }
  refuse("only +, -, multiplication by numbers and division by numbers are allowed.")
}

# A readable name for one row of weights: "taskA - taskB", "0.5*a + 0.5*b".
contrast_label <- function(w, terms) {
  nz <- which(w != 0)
  size <- abs(w[nz])
  parts <- ifelse(size == 1, terms[nz], paste0(format(size, digits = 4, trim = TRUE), "*", terms[nz]))
  signs <- ifelse(w[nz] < 0, "- ", "+ ")
  out <- paste(signs, parts, sep = "", collapse = " ")
  if (w[nz[1L]] > 0) substring(out, 3L) else paste0("-", substring(out, 3L))
}

# C A_j^-1 C' for the series `cols` of a fit, as an (m * m) x length(cols)
# matrix (column-major m x m blocks); NA where the series has no result.
# Series that share a noise model share the matrix: it is computed once per
# model in use, in one native call for all of them, and indexed by
# `noise$groups`. The whitening and the rows left out are those of the refit:
# the series' model, the exact start of every run, `burn_in` rows at the
# start of every run where the model has none.
series_gram <- function(fit, C, cols = seq_along(fit$noise$groups)) {
  noise <- fit$noise
  groups <- noise$groups[cols]
  out <- matrix(NA_real_, nrow(C)^2, length(cols))
  burn <- fit$burn_in[cols]
  usable <- which(is.finite(fit$sigma[cols]) & !is.na(burn) & noise$ok[groups])
  if (!length(usable)) return(out)
  first <- usable[!duplicated(groups[usable])]  # every series of a model has the model's burn-in
  models <- groups[first]
  coefs <- list(phi = t(noise$phi)[, models, drop = FALSE], theta = t(noise$theta)[, models, drop = FALSE],
                p = noise$p[models], q = noise$q[models])
  d <- contrast_design(fit, C)
  G <- contrast_grams(d$X, coefs, burn[first], fit$runs$starts, d$C, d$intercepts)
  out[, usable] <- G[, match(groups[usable], models)]
  out
}

# The Cholesky factors G_j = R_j'R_j of many small symmetric matrices at
# once: G an (m * m) x n matrix of m x m blocks (column-major), factorised
# entry by entry across all columns (m is small, the columns many). Returns
# the entries of R as a list indexed like the blocks, each a vector over the
# columns; a block that is not positive definite gives NA.
chol_columns <- function(G, m) {
  at <- function(i, j) i + (j - 1L) * m
  R <- vector("list", m * m)
  for (j in seq_len(m)) {
    s <- G[at(j, j), ]
    for (l in seq_len(j - 1L)) s <- s - R[[at(l, j)]]^2
    d <- sqrt(ifelse(s > 0, s, NA_real_))
    R[[at(j, j)]] <- d
    for (i in seq_len(m - j) + j) {
      s <- G[at(j, i), ]
      for (l in seq_len(j - 1L)) s <- s - R[[at(l, j)]] * R[[at(l, i)]]
      R[[at(j, i)]] <- s / d
    }
  }
  R
}

# v_j' G_j^-1 v_j for every column j (v m x n): z = R'^-1 v by forward
# substitution, then the sum of squares of z.
quad_form_columns <- function(G, v) {
  m <- nrow(v)
  at <- function(i, j) i + (j - 1L) * m
  R <- chol_columns(G, m)
  z <- vector("list", m)
  total <- 0
  for (j in seq_len(m)) {
    s <- v[j, ]
    for (l in seq_len(j - 1L)) s <- s - R[[at(l, j)]] * z[[l]]
    z[[j]] <- s / R[[at(j, j)]]
    total <- total + z[[j]]^2
  }
  unname(total)
}

# log det G_j for every column j: twice the sum of the log diagonal of R_j.
log_det_columns <- function(G, m) {
  R <- chol_columns(G, m)
  total <- 0
  for (j in seq_len(m)) total <- total + 2 * log(R[[j + (j - 1L) * m]])
  unname(total)
}

#' @export
print.vodnel_contrast <- function(x, digits = 3L, ...) {
  C <- x$contrasts
  m <- nrow(C)
  N <- length(x$series)
  stat <- if (x$test == "t") x$t_value[1L, ] else x$f_value[1L, ]
  df <- if (x$test == "t") x$df else x$df2
  done <- !is.na(stat)
  cat("<vodnel contrast>", if (x$test == "t") "t test of one contrast" else
    sprintf("F test of %d contrasts", m), sprintf("over %d series\n", N))
  used <- colSums(C != 0) > 0
  print(C[, used, drop = FALSE])
  if (!any(done)) {
    cat("No series has a result.\n")
    return(invisible(x))
  }
  df_range <- range(df[done])
  cat(sprintf("Degrees of freedom: %s%s\n", if (x$test == "F") paste0(m, " and ") else "",
              if (df_range[1L] == df_range[2L]) format(df_range[1L], digits = 3L) else
                paste(format(df_range, digits = 3L), collapse = " to ")))
  cat(sprintf("p < 0.05: %.1f%% of %d series%s\n", 100 * mean(x$p_value[1L, done] < 0.05), sum(done),
              if (any(!done)) sprintf(" (%d without a result)", sum(!done)) else ""))
  qs <- stats::quantile(stat[done], c(0, 0.1, 0.5, 0.9, 1), names = FALSE)
  cat(if (x$test == "t") "t" else "F", "statistic over series:\n")
  print(round(stats::setNames(qs, c("min", "10%", "median", "90%", "max")), digits))
  invisible(x)
}
