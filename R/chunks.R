# Column chunks and their evaluation under the user's future plan.
#
# Every pass over Y works on chunks of columns, reduced to per-column results
# (coefficients, lag sums, ...). Evaluated in this process a chunk is a view
# of Y (the native routines read Y in place from the chunk's first column);
# sent to a worker it is a copy of its own columns. Either way the memory a
# pass needs beyond Y is at most a few chunks, not copies of Y.
# Each column's result depends on that column only, and everything pooled
# over columns is summed afterwards in column order, so results do not depend
# on the chunk size or on where the chunks ran.

# Values (time points x columns) per chunk by default: 2^22 doubles, 32 MB.
# Large enough that per-chunk overhead vanishes, small enough that a few
# chunks in flight stay far below the size of a wide Y.
kChunkValues <- 2^22

# Column index vectors of the chunks.
chunk_columns <- function(n_series, n_time, chunk_size = NULL) {
  if (n_series == 0L) return(list())
  if (is.null(chunk_size)) {
    per_chunk <- max(1L, floor(kChunkValues / max(1L, n_time)))
    # Several chunks per worker, so that sending one chunk overlaps with
    # computing another and no worker waits long for the last one.
    workers <- n_workers()
    if (workers > 1L) per_chunk <- min(per_chunk, ceiling(n_series / (4L * workers)))
  } else {
    per_chunk <- chunk_size
  }
  per_chunk <- as.integer(max(1L, min(per_chunk, n_series)))
  starts <- seq.int(1L, n_series, by = per_chunk)
  lapply(starts, function(s) s:min(n_series, s + per_chunk - 1L))
}

n_workers <- function() {
  w <- tryCatch(future::nbrOfWorkers(), error = function(e) 1L)
  if (!is.finite(w)) 1L else as.integer(w)
}

# Evaluates `fun(input(i, local), ...)` for every chunk i and returns the
# results in chunk order. Under a sequential plan the chunks run here, one at
# a time, and `input` is told so (`local = TRUE`): it may then hand over a view
# of the data rather than a copy. Otherwise every chunk becomes a future whose
# only large global is its own input (never the whole Y), created when a
# worker is free, so at most one chunk per worker exists at once. `fun` must
# be self-contained: it receives everything it needs through its arguments.
# Progress is signalled through progressr.
#
# `globals_of(chunk)`, when given, returns what a chunk needs on a worker
# beyond its input: a list with `globals` (a named list) and `packages` (to be
# attached there). It is called only when the chunk becomes a future; a chunk
# evaluated here already sees everything it needs.
#
# `on_error(condition, i)`, when given, turns a chunk that fails (an error in
# `fun`, or a future that could not be evaluated, e.g. because its worker
# died) into that function's result instead of stopping the whole map.
map_chunks <- function(n_chunks, input, fun, ..., progress = TRUE, label = NULL, globals_of = NULL,
                       on_error = NULL) {
  out <- vector("list", n_chunks)
  if (n_chunks == 0L) return(out)
  # The label travels as every step's message: progress handlers show the
  # message, not the progressor's label.
  step <- if (progress) {
    p <- progressr::progressor(steps = n_chunks, label = label)
    function() p(message = label)
  } else {
    function() NULL
  }
  shared <- list(...)
  guard <- if (is.null(on_error)) function(expr, i) expr else
    function(expr, i) tryCatch(expr, error = function(e) on_error(e, i))
  if (n_workers() <= 1L || n_chunks == 1L) {
    for (i in seq_len(n_chunks)) {
      out[i] <- list(guard(do.call(fun, c(list(input(i, TRUE)), shared)), i))
      step()
    }
    return(out)
  }
  pending <- list()
  # Asking a future whether it is resolved costs this session about a
  # millisecond of CPU; asked every 5 ms while the workers compute, it took a
  # core's tenth from them on a machine with as many cores as workers. The
  # wait between questions grows while nothing finishes, to at most 0.1 s,
  # which leaves a worker idle for at most about a fifth of its chunk's time
  # (and never more than 0.1 s).
  collect <- function(block) {
    wait <- 0.005
    repeat {
      done <- vapply(pending, future::resolved, logical(1))
      if (any(done) || !block) break
      Sys.sleep(wait)
      wait <- min(0.1, wait * 1.2)
    }
    for (key in names(pending)[done]) {
      i <- as.integer(key)
      out[i] <<- list(guard(future::value(pending[[key]]), i))
      pending[[key]] <<- NULL
      step()
    }
  }
  # A chunk, with what it needs beyond its input (or the error met finding it).
  prepare <- function(i) {
    chunk <- input(i, FALSE)
    extra <- if (is.null(globals_of)) list() else
      tryCatch(globals_of(chunk), error = function(e) if (is.null(on_error)) stop(e) else e)
    list(chunk = chunk, extra = extra)
  }
  # Chunks that carry globals of their own are a study's subjects: a loader,
  # or data this session holds already, so preparing one costs no memory.
  # Finding a loader's globals takes a twentieth of a second or more, so the
  # next subject is prepared while the workers compute, not while one of them
  # waits for it. Chunks of data are copied only once a worker is free for
  # them, so that at most one exists per worker.
  ahead <- !is.null(globals_of)
  # One future per worker: a future created while every worker is busy
  # would wait inside future() for one to finish, asking at its own pace.
  in_flight <- n_workers()
  for (i in seq_len(n_chunks)) {
    if (ahead) next_chunk <- prepare(i)
    while (length(pending) >= in_flight) collect(block = TRUE)
    if (!ahead) next_chunk <- prepare(i)
    created <- if (inherits(next_chunk$extra, "error")) next_chunk$extra else tryCatch({
      future::future(
        chunk_call, substitute = FALSE,
        globals = c(next_chunk$extra$globals,
                    list(.vodnel_fun = fun, .vodnel_chunk = next_chunk$chunk, .vodnel_shared = shared)),
        packages = unique(c("vodnel", next_chunk$extra$packages)), seed = NULL, label = label
      )
    }, error = function(e) if (is.null(on_error)) stop(e) else e)
    rm(next_chunk)
    if (inherits(created, "Future")) {
      pending[[as.character(i)]] <- created
    } else {
      # The future could not even be created (e.g. a global could not be
      # found or exported): the chunk fails alone.
      out[i] <- list(on_error(created, i))
      step()
    }
  }
  while (length(pending)) collect(block = TRUE)
  out
}

# Runs `steps` on every chunk of columns of Y and binds each step's
# per-column results over the chunks, in chunk order (bind_parts()). A step
# is a function(chunk, done, s): `chunk` as from column_slice(), with what
# `per_chunk(cols)` adds for its columns; `done` the results of the steps
# before it on the same chunk; `s` the settings shared by all chunks. The
# steps of a chunk run together, wherever the chunk runs: one pass reads Y
# once, however many steps it has.
run_pass <- function(Y, chunks, steps, s, per_chunk = NULL, progress = TRUE, label = NULL, dimnames = NULL,
                     rows = NULL) {
  input <- function(i, local) {
    chunk <- column_slice(Y, chunks[[i]], local)
    if (is.null(per_chunk)) chunk else c(chunk, per_chunk(chunks[[i]]))
  }
  res <- map_chunks(length(chunks), input, run_steps, steps = steps, s = s, progress = progress,
                    label = label)
  lapply(stats::setNames(nm = names(steps)), function(nm) bind_parts(lapply(res, `[[`, nm), dimnames, rows))
}

run_steps <- function(chunk, steps, s) {
  done <- list()
  for (nm in names(steps)) done[[nm]] <- steps[[nm]](chunk, done, s)
  done
}

# What a chunk's future evaluates. The scheduler's own globals carry names
# no user code would choose, so that the extra globals of a chunk can never
# mask them; quoted here, since they exist only where the future runs.
chunk_call <- quote(do.call(.vodnel_fun, c(list(.vodnel_chunk), .vodnel_shared)))

# Binds per-chunk lists element by element: matrices by column, vectors end
# to end, in chunk order. Matrices named in `dimnames` (a list by element)
# get those dimnames as they are bound: named later, once the result is
# shared, they would be copied. Matrices named in `rows` (a list by element)
# have their rows put in that order as they are bound.
bind_parts <- function(parts, dimnames = NULL, rows = NULL) {
  out <- parts[[1L]]
  for (nm in names(out)) {
    pieces <- lapply(parts, `[[`, nm)
    if (is.null(pieces[[1L]])) next
    if (is.matrix(pieces[[1L]])) {
      dn <- if (nrow(pieces[[1L]])) dimnames[[nm]]
      order <- if (nrow(pieces[[1L]])) rows[[nm]]
      if (all(vapply(pieces, is.double, logical(1)))) {
        out[[nm]] <- bind_columns(pieces, dn, order)
      } else {
        m <- do.call(cbind, pieces)
        if (!is.null(order)) m <- m[order, , drop = FALSE]
        if (!is.null(dn)) dimnames(m) <- dn
        out[[nm]] <- m
      }
    } else {
      out[[nm]] <- unlist(pieces, use.names = FALSE)
    }
  }
  out
}

# A chunk of columns of a matrix for the native routines, which take a
# matrix and the first column (0-based) to start from. Evaluated here, the
# chunk is the matrix itself (no copy) when it already holds doubles; sent to
# a worker, only its own columns travel.
column_slice <- function(Y, cols, local) {
  if (local && is.double(Y)) return(list(Y = Y, first = cols[1L] - 1L, n = length(cols)))
  x <- Y[, cols, drop = FALSE]
  if (!is.double(x)) storage.mode(x) <- "double"
  list(Y = x, first = 0L, n = length(cols))
}

# The columns of a chunk as a matrix of their own, for the rare R-side work
# on data (iterations, kept residuals).
slice_columns <- function(chunk) {
  if (chunk$first == 0L && chunk$n == ncol(chunk$Y)) return(chunk$Y)
  chunk$Y[, chunk$first + seq_len(chunk$n), drop = FALSE]
}

# Applies `fun` to blocks of columns of the matrices in `args` (a named list
# of matrices and vectors with one column or element per series) and binds
# the results, so per-series work in R or native code is spread over the
# workers of the plan like the passes over Y. Under a sequential plan `fun`
# sees all columns at once.
map_series <- function(n, args, fun, ...) {
  workers <- n_workers()
  if (workers <= 1L || n < 2L * workers) return(fun(args, ...))
  blocks <- chunk_columns(n, 1L, ceiling(n / workers))
  take <- function(x, cols) if (is.matrix(x)) x[, cols, drop = FALSE] else x[cols]
  bind_parts(map_chunks(length(blocks), function(i, local) lapply(args, take, blocks[[i]]), fun, ...,
                        progress = FALSE))
}
