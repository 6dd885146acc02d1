#' Prewhitened regressions of many subjects
#'
#' Runs [prewhiten_lm()] for every subject of a study, one subject at a time
#' per worker of the user's \pkg{future} plan. A subject's data are given
#' either directly or as a function that loads them, so that each worker reads
#' its own subject and the main R session never holds the data of all subjects.
#' A subject that fails does not stop the others.
#'
#' @param subjects A list with one element per subject. Its names are the
#'   subject ids (unnamed elements get `subject1`, `subject2`, ... by
#'   position). Each element is either
#'   * a named list of [prewhiten_lm()] arguments for that subject: at least
#'     `Y` (one row per time point, one column per series) and `X`, plus for
#'     example `run_lengths` or `parcels`; or
#'   * a function without arguments that loads the subject and returns such a
#'     list (for example `function() readRDS("sub-01.rds")`).
#' @param ... Arguments of [prewhiten_lm()] shared by all subjects, for
#'   example `pool`, `max_order` or a design `X` common to all. An argument
#'   given for a subject takes precedence over the shared one.
#' @param contrasts First-level contrasts to compute for every subject, in
#'   the forms [contrast()] takes for a fit: a vector of weights, a matrix
#'   with one contrast per row, hypotheses as text (`"taskA - taskB"`), or a
#'   list of them. Names of the list name the
#'   contrasts (a matrix's rows become `"name: row"`); unnamed ones are
#'   labelled as [contrast()] labels them (`"taskA - taskB"`). Weights are
#'   best given by design column name, `c(taskA = 1, taskB = -1)`: subjects'
#'   designs may then differ in their other columns.
#' @param keep What the study returns: `"fits"` (the default) the full fit
#'   of every subject; `"contrasts"` only the per-subject estimates of the
#'   `contrasts`, their variances and degrees of freedom, as series x
#'   subjects matrices, computed where each subject is fitted. A fit holds
#'   a few KB per series; a kept contrast 24 bytes per series and subject.
#' @param progress Signal one progress step per finished subject through the
#'   \pkg{progressr} package (shown when a progress handler is enabled, for
#'   example with `progressr::handlers(global = TRUE)`). The fits of the
#'   subjects signal no progress of their own unless a subject's arguments
#'   say `progress = TRUE`.
#'
#' @details
#' **Where the work runs.** Every subject is one future, evaluated under the
#' plan set with [future::plan()]: in this session with the default
#' `sequential` plan, on local cores with `plan(multisession)`, on other
#' machines with a cluster plan. Futures are created only when a worker is
#' free, so at most one more subject than there are workers is in flight. The
#' same call runs under every plan, and results do not depend on it. Within a
#' worker the subject's fit runs sequentially (the \pkg{future} default for
#' nested futures).
#'
#' **Running on a cluster.** With the \pkg{future.batchtools} package, each
#' subject becomes a job of a scheduler such as Slurm, without a change to the
#' code: set `future::plan(future.batchtools::batchtools_slurm, template =
#' "slurm.tmpl", resources = list(memory = "8GB", walltime = 3600))` (a template
#' file describing a job on your cluster) before calling `prewhiten_study()`.
#' The jobs need vodnel installed where they run, and loaders that read files
#' need paths that are valid on the compute nodes (a shared file system).
#' Give loaders rather than data when the subjects are large: the data then
#' never pass through the session that submits the jobs.
#'
#' **Memory.** With loaders, a subject's data exist only while its fit runs,
#' in the process that fits it; the main session holds the results, which
#' are per series, not per time point (unless `keep_residuals = TRUE`). With
#' data lists, each future carries only its own subject.
#'
#' **Loaders.** A loader is called where the subject is fitted. Objects and
#' functions it uses from the session where it was defined (a data folder, a
#' reading function) are found and sent along with it, as \pkg{future} does
#' for any expression; packages it uses are attached there. A loader that draws
#' random numbers (simulated subjects) should set its own seed, so that what it
#' returns does not depend on where it runs.
#'
#' **Failures.** Errors while loading or fitting a subject are caught: the
#' subject's element of the result is a condition of class
#' `"vodnel_subject_error"` with the subject id (`subject`), the step that
#' failed (`stage`: `"load"`, `"fit"`, `"contrast"` and `"combine"` (see
#' Contrasts below), or `"run"` when the subject's future itself could not be
#' evaluated, for example because its worker died) and the original error
#' (`parent`),
#' and one warning of class `"vodnel_warning_subjects"` names the failed
#' subjects. Warnings raised while fitting a subject are passed on with the
#' subject id in front of their message and their classes kept.
#'
#' **Contrasts.** With `keep = "contrasts"` every subject's fit is reduced
#' to its contrasts where it was computed, and only those travel back: the
#' study is then a small fraction of the size of its fits, and faster on
#' workers. A subject whose design lacks a column that the contrasts name
#' fails at stage `"contrast"` (its fit is kept in the condition, as `fit`,
#' so nothing is lost); when the shared `X` (or a subject's own) is a matrix,
#' this is checked before anything runs. The contrast matrices need the same
#' series in every subject: a subject whose series (names or number) differ
#' from those of most subjects fails at stage `"combine"`, its contrasts kept
#' in the condition (as `contrasts`).
#'
#' @return With `keep = "fits"`: a named list of class `"vodnel_study"` with
#'   one element per subject, in the order of `subjects`: the `"vodnel_lm"`
#'   fit of the subject, or its `"vodnel_subject_error"` condition;
#'   `attr(, "contrasts")` holds `contrasts`, used by [contrast()] and
#'   [group_lm()] when they are given no other. `print()` shows which
#'   subjects were fitted and their sizes; [study_fits()] returns the
#'   successful fits.
#'
#'   With `keep = "contrasts"`: an object of class
#'   `c("vodnel_study_contrasts", "vodnel_study")`, as described in
#'   [contrast.vodnel_study()].
#' @seealso [prewhiten_lm()], [study_fits()], [contrast.vodnel_study()], [group_lm()]
#' @export
#' @examples
#' set.seed(1)
#' runs <- c(60, 60)
#' task <- rep(rep(c(0, 1), each = 10), length.out = 120)
#' X <- cbind(run_design(run_lengths = runs), task = task)
#' # A loader per subject: here it simulates, usually it reads a file.
#' subject <- function(seed) {
#'   force(seed)
#'   function() {
#'     set.seed(seed)
#'     Y <- replicate(30, c(arima.sim(list(ar = 0.5), 60), arima.sim(list(ar = 0.5), 60)))
#'     list(Y = Y + 0.5 * task)
#'   }
#' }
#' subjects <- list(s01 = subject(1), s02 = subject(2), s03 = subject(3))
#' study <- prewhiten_study(subjects, X = X, run_lengths = runs, pool = "global")
#' study
#' sapply(study_fits(study), function(fit) mean(fit$t_values["task", ]))
#' # Only the task effect of every subject and series, then the group.
#' effects <- prewhiten_study(subjects, X = X, run_lengths = runs, pool = "global",
#'                            contrasts = list(task = c(task = 1)), keep = "contrasts")
#' effects
#' head(tidy(group_lm(effects)))
#' \donttest{
#' # The same study on two local cores.
#' old <- future::plan(future::multisession, workers = 2)
#' study <- prewhiten_study(subjects, X = X, run_lengths = runs, pool = "global")
#' future::plan(old)
#' }
prewhiten_study <- function(subjects, ..., contrasts = NULL, keep = c("fits", "contrasts"),
                            progress = TRUE) {
  call <- sys.call()
  progress <- check_flag(progress, "progress", call)
  keep <- check_choice(keep, c("fits", "contrasts"), "keep", call)
  shared <- list(...)
  check_study_args(shared, "...", call)
  subjects <- check_subjects(subjects, call)
  sets <- check_contrast_sets(contrasts, call)
  if (keep == "contrasts" && is.null(sets)) {
    abort_arg("{.code keep = \"contrasts\"} needs {.arg contrasts}: the contrasts to keep.", call)
  }
  check_known_designs(sets, shared, subjects, call)
  ids <- names(subjects)
  res <- map_chunks(
    length(subjects), function(i, local) list(id = ids[i], subject = subjects[[i]]), fit_subject,
    shared = shared, sets = if (keep == "contrasts") sets,
    progress = progress, label = "subjects", globals_of = loader_globals,
    on_error = function(e, i) list(value = subject_error(ids[i], "run", e), warnings = list())
  )
  for (i in seq_along(res)) {
    for (w in res[[i]]$warnings) resignal_warning(w, ids[i])
  }
  out <- stats::setNames(lapply(res, `[[`, "value"), ids)
  if (keep == "contrasts") {
    out <- combine_contrasts(out, sets)
    warn_failed_subjects(out$failed, length(ids), "Their conditions are in the result's {.field failed}.")
    return(out)
  }
  failed <- vapply(out, inherits, logical(1), "vodnel_subject_error")
  warn_failed_subjects(out[failed], length(out),
                       "Their elements of the result are {.cls vodnel_subject_error} conditions; see {.fn study_fits}.")
  structure(out, class = "vodnel_study", contrasts = sets)
}

# One warning naming the subjects that failed, if any.
warn_failed_subjects <- function(failed, n_subjects, where) {
  if (!length(failed)) return(invisible())
  n_failed <- length(failed)
  bad <- label_list(names(failed), escape = FALSE)
  warn_vodnel(c("{n_failed} of {n_subjects} subject{?s} failed: {bad}.", i = where),
              "vodnel_warning_subjects")
}

#' Successful fits of a study
#'
#' @param x A `"vodnel_study"` result of [prewhiten_study()].
#' @return A named list of the `"vodnel_lm"` fits of the subjects that were
#'   fitted, in study order (an empty list when none was), without the failed
#'   subjects; `attr(, "failed")` holds the ids of the failed subjects.
#' @export
#' @examples
#' # See prewhiten_study().
study_fits <- function(x) {
  if (!inherits(x, "vodnel_study")) {
    abort_arg(paste0("{.arg x} must be the result of {.fn prewhiten_study}, not ", describe(x), "."))
  }
  if (inherits(x, "vodnel_study_contrasts")) {
    abort_arg(c("{.arg x} kept only contrasts, not the fits.",
                i = "Run {.fn prewhiten_study} with {.code keep = \"fits\"} to keep them."), sys.call())
  }
  x <- unclass(x)
  failed <- vapply(x, inherits, logical(1), "vodnel_subject_error")
  structure(x[!failed], failed = names(x)[failed])
}

#' @export
print.vodnel_study <- function(x, ...) {
  study <- x
  x <- unclass(x)
  failed <- vapply(x, inherits, logical(1), "vodnel_subject_error")
  cat(sprintf("<vodnel study>\n%d subject%s: %d fitted, %d failed\n", length(x),
              if (length(x) == 1L) "" else "s", sum(!failed), sum(failed)))
  if (!length(x)) return(invisible(study))
  about <- function(fit) {
    if (inherits(fit, "vodnel_subject_error")) {
      msg <- strsplit(conditionMessage(fit$parent), "\n", fixed = TRUE)[[1L]][1L]
      return(c("", "", "", "", sprintf("failed (%s): %s", fit$stage, msg)))
    }
    runs <- fit$runs$lengths
    c(ncol(fit$coefficients), sum(runs), length(runs), nrow(fit$coefficients),
      sprintf("%s %s", fit$noise$pool, toupper(fit$noise$method)))
  }
  tab <- do.call(rbind, lapply(x, about))
  tab <- data.frame(subject = names(x), series = tab[, 1L], rows = tab[, 2L], runs = tab[, 3L],
                    regressors = tab[, 4L], noise = tab[, 5L], check.names = FALSE)
  print(tab, row.names = FALSE, right = FALSE)
  invisible(study)
}

# Fits one subject; runs where the subject's future is evaluated. Returns the
# fit (or the subject's error) and the warnings raised on the way, which the
# main session passes on with the subject id.
# With contrast sets, the fit is reduced to its contrasts here, so that only
# they travel back; a subject whose contrasts fail keeps its fit in the
# condition.
fit_subject <- function(chunk, shared, sets = NULL) {
  id <- chunk$id
  fit <- NULL
  warnings <- list()
  keep_warning <- function(w) {
    # Message and classes only: a warning's call may hold the values it was
    # called with, and the warnings travel back from the worker.
    warnings[[length(warnings) + 1L]] <<- list(message = conditionMessage(w), class = class(w))
    invokeRestart("muffleWarning")
  }
  stage <- "load"
  value <- tryCatch(withCallingHandlers({
    args <- chunk$subject
    if (is.function(args)) {
      args <- args()
      check_loaded(args)
    }
    chunk <- NULL  # the subject's data live in `args` alone from here on
    stage <- "fit"
    args <- c(args, shared[setdiff(names(shared), names(args))])
    if (is.null(args$progress)) args$progress <- FALSE
    # The call names its arguments instead of holding their values, so that
    # the fit's `call` is short and never carries the data back.
    fit_call <- as.call(c(quote(prewhiten_lm), sapply(names(args), as.name, simplify = FALSE)))
    env <- list2env(args, parent = environment(prewhiten_lm))
    rm(args)
    fit <- eval(fit_call, env)
    if (is.null(sets)) {
      fit
    } else {
      stage <- "contrast"
      subject_contrasts(fit, sets)
    }
  }, warning = keep_warning), error = function(e) subject_error(id, stage, e, fit = fit))
  list(value = value, warnings = warnings)
}

# What a loader needs where it runs: the objects and functions it uses from
# the environments it was defined in, found as future finds the globals of any
# expression, and the packages they come from.
loader_globals <- function(chunk) {
  f <- chunk$subject
  if (!is.function(f)) return(list())
  env <- new.env(parent = environment(f))
  assign(".vodnel_loader", f, envir = env)
  found <- future::getGlobalsAndPackages(quote(.vodnel_loader()), envir = env, globals = TRUE)
  globals <- found$globals
  globals <- globals[setdiff(names(globals), ".vodnel_loader")]
  list(globals = as.list(globals), packages = found$packages)
}

# A loader must return a named list of arguments.
check_loaded <- function(args) {
  if (!is.list(args) || is.data.frame(args)) {
    abort_arg(paste0("The loader must return a list of {.fn prewhiten_lm} arguments, not ",
                     describe(args), "."), call = NULL)
  }
  check_study_args(args, "the loaded list", NULL)
}

# The condition standing for a subject that failed. The original error is
# kept as `parent`, without its backtrace: a backtrace holds the calls of
# every frame, and some of them hold the subject's data. For the same reason
# its own call is kept only when it is small (a call built by do.call() holds
# its arguments' values).
# What was computed before the failure (a fit whose contrasts failed, the
# contrasts of a subject that could not join the others) comes in `...` and
# is kept in the condition, so that nothing is lost.
subject_error <- function(id, stage, e, ...) {
  e$trace <- NULL
  if (!is.null(e$call) && utils::object.size(e$call) > kMaxCallBytes) e$call <- NULL
  doing <- switch(stage, load = "loading", fit = "fitting", "running")
  errorCondition(
    sprintf("Subject `%s` failed while %s: %s", id,
            switch(stage, load = "loading", fit = "fitting", contrast = "computing contrasts",
                   combine = "combining", "running"), conditionMessage(e)),
    class = c("vodnel_subject_error", "vodnel_error"), call = NULL,
    subject = id, stage = stage, parent = e, ...
  )
}

# Calls larger than this hold data, not just names.
kMaxCallBytes <- 16384

# Passes on a warning raised while fitting a subject (as kept by
# fit_subject()), with the subject id in front of its message and its own
# classes kept.
resignal_warning <- function(w, id) {
  cls <- setdiff(w$class, c("rlang_warning", "rlang_condition"))
  warning(structure(class = cls, list(message = cli::format_inline("Subject {.code {id}}: {w$message}"),
                                      call = NULL, subject = id)))
}

# Arguments of prewhiten_lm(): named, known, once each.
check_study_args <- function(args, what, call) {
  if (!length(args)) return(invisible(TRUE))
  nm <- names(args)
  if (is.null(nm) || any(is.na(nm) | !nzchar(nm))) {
    abort_arg(paste0("Every argument in ", what, " must be named (as an argument of {.fn prewhiten_lm})."),
              call)
  }
  unknown <- setdiff(nm, names(formals(prewhiten_lm)))
  if (length(unknown)) {
    abort_arg(c(paste0("Arguments in ", what, " must be arguments of {.fn prewhiten_lm}."),
                x = "Unknown: {.code {unknown}}."), call)
  }
  dup <- unique(nm[duplicated(nm)])
  if (length(dup)) {
    abort_arg(paste0("Arguments in ", what, " must be given once each; repeated: {.code {dup}}."), call)
  }
  invisible(TRUE)
}

# The subjects as a named list of argument lists and loaders. Lists are
# checked here, loaders where they run.
check_subjects <- function(subjects, call) {
  if (!is.list(subjects) || is.data.frame(subjects) || !length(subjects)) {
    abort_arg(paste0("{.arg subjects} must be a non-empty list with one element per subject, not ",
                     if (is.list(subjects) && !is.data.frame(subjects)) "an empty list" else describe(subjects),
                     "."), call)
  }
  ids <- names(subjects)
  if (is.null(ids)) ids <- rep("", length(subjects))
  blank <- is.na(ids) | !nzchar(ids)
  ids[blank] <- paste0("subject", which(blank))
  dup <- unique(ids[duplicated(ids)])
  if (length(dup)) {
    abort_arg(paste0("The subject ids (names of {.arg subjects}) must be unique; repeated: ",
                     label_list(dup), "."), call)
  }
  names(subjects) <- ids
  for (id in ids) {
    s <- subjects[[id]]
    if (is.function(s)) {
      if (length(formals(s))) {
        abort_arg("The loader of subject {.code {id}} must be a function without arguments.", call)
      }
    } else if (is.list(s) && !is.data.frame(s)) {
      check_study_args(s, cli_escape(cli::format_inline("subject {.code {id}}")), call)
    } else {
      abort_arg(paste0("Subject {.code {id}} must be a list of {.fn prewhiten_lm} arguments or a function ",
                       "that loads one, not ", describe(s), "."), call)
    }
  }
  subjects
}
