# Threads of the native passes.
#
# The passes over Y (least squares, lag sums, the prewhitened refit with its
# small-sample correction), the Whittle ARMA fits, the contrasts' Gram
# matrices and the second-level fits spread blocks of columns over threads of
# their own (OpenMP). Every column is computed by one thread from the same
# state, so results are the same to the last bit for any number of threads.
#
# How many: the `threads` argument of the fitting functions, else the option
# `vodnel.threads`, else the cores this R process may use
# (parallelly::availableCores()). Inside the workers of a future plan that is
# 1 (future sets it so), and options do not travel to workers: subjects or
# chunks spread over workers run one thread each, so workers times threads
# never exceeds the cores. A build without OpenMP runs one thread whatever is
# asked.

# The cores found by a fitting function's local_threads(), for the native
# calls it makes: parallelly::availableCores() reads the system's limits
# (cgroups, affinity, job schedulers) every time, a few hundredths of a second
# per call, and a fit makes a dozen native calls. Kept with the process id,
# so that a forked worker of a future plan asks again for its own (1).
thread_cache <- new.env(parent = emptyenv())

# The number of threads for a native call made now, in this process.
native_threads <- function() {
  n <- getOption("vodnel.threads")
  if (!is.null(n)) return(check_count(n, "vodnel.threads", call = NULL, min = 1L))
  found <- thread_cache$cores
  if (!is.null(found) && identical(found$pid, Sys.getpid())) return(found$n)
  as.integer(parallelly::availableCores())
}

# For the rest of the calling function: the native passes run on `threads`
# threads (NULL: as the option or the machine says). The option is checked
# here too, so that a bad value is reported at the user's call.
local_threads <- function(threads, call = rlang::caller_env(), frame = rlang::caller_env()) {
  if (is.null(threads)) {
    n <- getOption("vodnel.threads")
    if (!is.null(n)) {
      check_count(n, "vodnel.threads", call, min = 1L)
      return(invisible(NULL))
    }
    # The machine's cores, asked once for the whole call (and forgotten when
    # it returns: options that limit them may change between calls).
    previous <- thread_cache$cores
    thread_cache$cores <- list(pid = Sys.getpid(), n = as.integer(parallelly::availableCores()))
    restore <- substitute(thread_cache$cores <- previous, list(previous = previous))
    do.call(on.exit, list(restore, add = TRUE), envir = frame)
    return(invisible(NULL))
  }
  threads <- check_count(threads, "threads", call, min = 1L)
  rlang::local_options(vodnel.threads = threads, .frame = frame)
  invisible(threads)
}
