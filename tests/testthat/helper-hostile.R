# A seeded generator of hostile arguments for the .Call routines: the seven of the native library's
# contract and the passes and model routines the R layer calls through its wrappers.
#
# `hostile_sweep()` is self-contained (it is shipped to a child R process, which
# must survive every call): it mixes plausible arguments with every storage
# type, NA/NaN/Inf, empty and zero-dimension objects, huge and negative counts,
# disagreeing lengths and broken run starts. Every call must either return a
# value of its documented shape or raise an R error, and a failed whitening
# call must leave the caller's matrices exactly as they were.
hostile_sweep <- function(n_calls, seed) {
  set.seed(seed)
  ns <- asNamespace("vodnel")
  pick <- function(x) x[[sample.int(length(x), 1L)]]
  big <- .Machine$integer.max

  odd_values <- list(
    NULL, NA, TRUE, FALSE, logical(), NA_integer_, 0L, -1L, big, -big, integer(),
    NA_real_, NaN, Inf, -Inf, 0, -1, 2.5, 1e300, numeric(), 1i, complex(), "a",
    character(), as.raw(3), raw(), list(), list(1, 2), data.frame(a = 1:3),
    factor(c("a", "b")), sum, function(x) x, quote(x), new.env(),
    matrix(numeric(), 0, 0), matrix(numeric(), 0, 3), matrix(numeric(), 3, 0),
    array(1, c(2, 2, 2)), structure(1:4, dim = c(2L, 2L), class = "foo")
  )
  storage <- function(x) {
    switch(pick(c("double", "double", "double", "integer", "logical", "complex")),
           double = x,
           integer = suppressWarnings(array(as.integer(x), dim(x))),
           logical = array(x > 0, dim(x)),
           complex = array(as.complex(x), dim(x)))
  }
  series <- function(n) {
    x <- stats::rnorm(n)
    if (n > 0 && stats::runif(1) < 0.3) {
      x[sample.int(n, min(n, sample.int(3, 1)))] <- pick(list(NA_real_, NaN, Inf, -Inf, 0, 1e300))
    }
    if (stats::runif(1) < 0.1) x[] <- 0
    x
  }
  a_matrix <- function() {
    r <- pick(list(0L, 1L, 2L, 3L, 5L, 8L, 13L, 30L))
    k <- pick(list(0L, 1L, 2L, 3L, 4L, 70L))
    storage(matrix(series(r * k), r, k))
  }
  # A usable value most of the time, so that calls get past the first check.
  mostly <- function(usable, odd, p = 0.8) if (stats::runif(1) < p) usable else pick(odd)
  a_count <- function(max = 6L) {
    mostly(sample.int(max + 1L, 1L) - 1L,
           list(-1L, NA_integer_, big, -big, big - 1L, 0.5, 3.9, NA, 1e10, "2"))
  }
  a_flag <- function() {
    mostly(pick(list(TRUE, FALSE)), list(NA, 2, 0, 0.5, "TRUE", logical(), c(TRUE, FALSE)))
  }
  run_starts_for <- function(n) {
    ok <- if (n > 0) sort(unique(c(0L, sample.int(n, min(n, 3L)) - 1L))) else integer()
    mostly(pick(list(ok, 0L)),
           list(integer(), rev(ok), c(ok, ok), ok + 1L, c(ok, n), c(0L, -3L), c(0L, NA),
                c(0L, big), as.double(ok), c(0L, 2L, 1L), NULL), p = 0.7)
  }
  maybe <- function(value) if (stats::runif(1) < 0.92) value else pick(odd_values)

  # Shape checks for successful calls.
  is_num <- function(x, n) is.double(x) && is.null(attributes(x)) && length(x) == n
  shape_ok <- list(
    yw_from_acvf_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("phi", "sigma2")) &&
        is.double(res$phi) && length(res$sigma2) == 1L && is.double(res$sigma2)
    },
    run_avg_acvf_cpp = function(res, args) is.double(res) && is.null(dim(res)) && length(res) >= 1L,
    segmented_acvf_cpp = function(res, args) is.double(res) && is.null(dim(res)) && length(res) >= 1L,
    parcel_means_cpp = function(res, args) {
      is.double(res) && is.matrix(res) && nrow(res) == NROW(args[[1]])
    },
    hr_arma_fit_cpp = function(res, args) {
      is.list(res) &&
        identical(names(res), c("phi", "theta", "sigma2", "p_big", "iter", "ok")) &&
        is.matrix(res$phi) && ncol(res$phi) == 1L && is.matrix(res$theta) &&
        ncol(res$theta) == 1L && is.double(res$sigma2) && length(res$sigma2) == 1L &&
        is.integer(res$p_big) && is.integer(res$iter) && is.logical(res$ok) &&
        length(res$ok) == 1L && !is.na(res$ok) &&
        (res$ok || (is.na(res$sigma2) && all(res$phi == 0) && all(res$theta == 0)))
    },
    arma_whiten_inplace = function(res, args) {
      is.list(res) && identical(names(res), c("Y", "X")) && is.double(res$Y) &&
        is.double(res$X) && identical(dim(res$Y), dim(args[[1]])) &&
        identical(dim(res$X), dim(args[[2]]))
    },
    arma_whiten_void = function(res, args) is.null(res),
    ols_pass_cpp = function(res, args) pass_ok(res, args),
    gls_pass_cpp = function(res, args) pass_ok(res, args),
    lag_sum_pass_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("lag_sums", "log2_scale", "within_share")) &&
        is.matrix(res$lag_sums) && ncol(res$lag_sums) == as_count(args$n_cols)
    },
    contrast_gram_cpp = function(res, args) is.double(res) && is.matrix(res) && ncol(res) == NCOL(args$phi),
    contrast_small_sample_cpp = function(res, args) {
      n <- NCOL(args$phi)
      is.list(res) && all(vapply(res, function(x) is.double(x) && (if (is.matrix(x)) ncol(x) else length(x)) == n,
                                 logical(1)))
    },
    whiten_refit_cpp = function(res, args) is.double(res) && identical(dim(res), dim(args$Z)),
    run_start_rows_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("coef", "scale", "reach", "exact")) &&
        all(is.finite(res$scale) | is.na(res$scale)) && nrow(res$coef) == length(res$scale)
    },
    run_start_columns_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("exact", "log_det")) && length(res$exact) == length(args$p) &&
        !anyNA(res$exact)
    },
    levinson_columns_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("phi", "s2")) && ncol(res$phi) == NCOL(args[[1]])
    },
    arma_acvf_fit_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("phi", "theta", "sigma2", "ok", "at_bound", "definite")) &&
        all(is.finite(res$sigma2[res$ok])) && all(res$definite[res$ok] %in% c(TRUE, FALSE))
    },
    roots_outside_cpp = function(res, args) is.logical(res) && !anyNA(res),
    reflect_roots_cpp = function(res, args) is.double(res) && length(res) == length(args[[1]]),
    ratio_bias_cpp = function(res, args) is.double(res) && identical(dim(res), dim(args$rho)),
    corrected_autocorrelations_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("rho", "g0", "valid")) && ncol(res$rho) == NCOL(args$S) &&
        !anyNA(res$valid) && all(is.na(res$rho[, !res$valid]))
    },
    run_intercepts_cpp = function(res, args) {
      is.integer(res) && length(res) == NCOL(args$X) && all(res >= 0L & res <= length(args$run_starts))
    },
    two_sided_p_cpp = function(res, args) {
      is.double(res) && length(res) == length(args$t) && all(is.na(res) | (res >= 0 & res <= 1))
    },
    upper_chisq_p_cpp = function(res, args) {
      is.double(res) && length(res) == length(args$q) && all(is.na(res) | (res >= 0 & res <= 1))
    },
    nonfinite_kinds_cpp = function(res, args) is.logical(res) && length(res) == 2L && !anyNA(res),
    simulate_ar_cpp = function(res, args) is.double(res) && identical(dim(res), dim(args$z)),
    normal_draws_cpp = function(res, args) {
      is.double(res) && identical(dim(res), as.integer(c(args$n_rows, args$n_series))) && !anyNA(res)
    },
    residual_map_columns_cpp = function(res, args) is.double(res) && identical(dim(res), dim(args$e)),
    simulated_lag_sums_cpp = function(res, args) {
      is.double(res) && identical(dim(res), as.integer(c(args$max_lag + 1, args$n_series)))
    },
    bind_columns_cpp = function(res, args) {
      is.double(res) && is.matrix(res) && ncol(res) == sum(vapply(args$pieces, ncol, integer(1)))
    },
    ljung_box_cpp = function(res, args) {
      is.list(res) && identical(names(res), c("acf", "q")) && ncol(res$acf) == NCOL(args$S) &&
        length(res$q) == NCOL(args$S)
    }
  )
  as_count <- function(x) suppressWarnings(as.integer(x))  # as the boundary converts it
  pass_ok <- function(res, args) {
    is.list(res) && identical(names(res), c("coefficients", "std_errors", "sigma", "df", "lag_sums",
                                            "log2_scale", "resid_share", "ok", "t_df")) &&
      ncol(res$coefficients) == as_count(args$n_cols) && !anyNA(res$ok) &&
      all(is.na(res$df[!res$ok]))
  }

  make_args <- list(
    yw_from_acvf_cpp = function() {
      p <- a_count(8L)
      list(maybe(storage(matrix(series(sample.int(10, 1) - 1L)))[, 1]), maybe(p))
    },
    run_avg_acvf_cpp = function() list(maybe(a_matrix()), maybe(a_count(12L))),
    segmented_acvf_cpp = function() {
      y <- series(pick(list(0L, 1L, 4L, 7L, 25L)))
      list(maybe(y), maybe(run_starts_for(length(y))), maybe(a_count(10L)),
           maybe(a_flag()), maybe(a_flag()))
    },
    parcel_means_cpp = function() {
      m <- a_matrix()
      k <- ncol(m)
      parcels <- pick(list(sample.int(3L, k, TRUE), sample.int(3L, k, TRUE), rep(0L, k),
                           c(sample.int(3L, k, TRUE), 1L), rep(NA_integer_, k), -seq_len(k),
                           factor(sample(letters[1:3], k, TRUE)), rep(big, k)))
      list(maybe(m), maybe(parcels), maybe(a_count(4L)), maybe(a_flag()))
    },
    hr_arma_fit_cpp = function() {
      y <- series(pick(list(0L, 5L, 9L, 10L, 12L, 30L, 60L)))
      list(maybe(y), maybe(a_count(3L)), maybe(a_count(3L)),
           maybe(pick(list(0L, -1L, 3L, 12L, 70L, NA_integer_, big))), maybe(a_count(2L)))
    },
    arma_whiten_inplace = function() whiten_args(),
    arma_whiten_void = function() whiten_args(),
    ols_pass_cpp = function() {
      Y <- a_matrix()
      list(Y = maybe(Y), first_col = maybe(a_count(2L)), n_cols = maybe(a_count(4L)),
           Q = maybe(pick(list(matrix(1, nrow(Y), 1) / sqrt(max(1, nrow(Y))), a_matrix()))),
           run_starts = maybe(run_starts_for(nrow(Y))), max_lag = maybe(a_count(8L)),
           centre = maybe(pick(list(numeric(), 1, c(1, 0)))), intercepts = maybe(some_intercepts()),
           threads = maybe(some_threads()))
    },
    gls_pass_cpp = function() {
      # Eighteen arguments that must agree: each odd value comes with a usable
      # one most of the time, so that some calls get through every check.
      Y <- a_matrix()
      n <- pick(list(0L, 1L, 2L, ncol(Y)))
      p <- mostly(rep(1L, n), list(rep(0L, n), rep(2L, n), rep(NA_integer_, n)))
      list(Y = maybe(Y), first_col = maybe(mostly(0L, list(1L, -1L, NA_integer_))), n_cols = maybe(n),
           X = maybe(storage(matrix(series(nrow(Y) * 2L), nrow(Y), 2L))),
           phi = maybe(matrix(mostly(0.5, list(-0.3, 1.5, NaN, Inf)), 2, n)), theta = maybe(matrix(0.2, 1, n)),
           p = maybe(p), q = maybe(mostly(rep(0L, n), list(rep(1L, n), rep(3L, n)))),
           burn = maybe(mostly(rep(0L, n), list(rep(2L, n), rep(big, n), rep(-1L, n)))),
           exact_first = maybe(a_flag()), run_starts = maybe(run_starts_for(nrow(Y))),
           max_lag = maybe(a_count(8L)), centre = maybe(pick(list(numeric(), c(1, 0), 1))),
           coef_cov = maybe(mostly(NULL, list(matrix(0.01, 4, n), matrix(c(0.02, 0.01, 0.01, 0.05), 4, n),
                                              matrix(0.01, 1, n), matrix(0.01, 16, n), matrix(NaN, 4, n),
                                              matrix(-1, 4, n)))),
           kr_phi = maybe(mostly(NULL, list(matrix(c(0.5, 0.2, 0.1, 0.05), 4, n), matrix(0.3, 2, n),
                                            matrix(0.3, 9, n), matrix(NaN, 4, n)))),
           intercepts = maybe(some_intercepts()),
           coef_index = maybe(mostly(NULL, list(rep(1L, n), seq_len(n), rep(0L, n), rep(NA_integer_, n),
                                                rep(big, n), 1L))),
           threads = maybe(some_threads()))
    },
    lag_sum_pass_cpp = function() {
      Y <- a_matrix()
      list(Y = maybe(Y), first_col = maybe(a_count(2L)), n_cols = maybe(a_count(4L)),
           run_starts = maybe(run_starts_for(nrow(Y))), max_lag = maybe(a_count(12L)),
           threads = maybe(some_threads()))
    },
    contrast_gram_cpp = function() {
      X <- a_matrix()
      n <- pick(list(0L, 1L, 3L))
      list(X = maybe(X), phi = maybe(matrix(0.5, 1, n)), theta = maybe(matrix(0, 0, n)),
           p = maybe(rep(1L, n)), q = maybe(rep(0L, n)), burn = maybe(rep(pick(list(0L, 3L, big)), n)),
           exact_first = maybe(a_flag()), run_starts = maybe(run_starts_for(nrow(X))),
           C = maybe(pick(list(diag(max(1L, ncol(X))), matrix(1, 1, ncol(X)), matrix(0, 0, ncol(X)),
                               matrix(1, 2, 70)))), intercepts = maybe(some_intercepts()),
           threads = maybe(some_threads()), diagonal = maybe(a_flag()))
    },
    contrast_small_sample_cpp = function() {
      X <- a_matrix()
      n <- pick(list(0L, 1L, 3L))
      list(X = maybe(X), phi = maybe(matrix(pick(list(0.5, 0.9, 1.2, NaN)), 2, n)),
           p = maybe(pick(list(rep(2L, n), rep(1L, n), rep(0L, n), rep(3L, n), rep(NA_integer_, n)))),
           coef_cov = maybe(pick(list(matrix(0.01, 4, n), matrix(c(0.3, 0.1, 0.1, 0.2), 4, n), matrix(0, 4, n),
                                      matrix(1, 1, n), matrix(Inf, 4, n)))),
           run_starts = maybe(run_starts_for(nrow(X))),
           C = maybe(pick(list(diag(max(1L, ncol(X))), matrix(1, 1, ncol(X)), matrix(0, 0, ncol(X)),
                               matrix(1, 2, 70)))),
           joint = maybe(a_flag()), intercepts = maybe(some_intercepts()), f_terms = maybe(a_flag()),
           threads = maybe(some_threads()))
    },
    whiten_refit_cpp = function() {
      Z <- a_matrix()
      coef <- function() pick(list(numeric(), 0.5, c(0.5, -0.2), c(0.3, 0.2, 0.1, 0.05), 1, -1.5, NaN, Inf))
      list(Z = maybe(Z), phi = maybe(coef()), theta = maybe(pick(list(numeric(), 0.4, NaN))),
           run_starts = maybe(run_starts_for(nrow(Z))))
    },
    run_start_rows_cpp = function() {
      list(phi = maybe(pick(list(numeric(), 0.5, c(0.5, -0.2), c(1.2, 0.1), c(NaN, 0.1), rep(0.1, 9), Inf))),
           theta = maybe(pick(list(numeric(), 0.4, -0.79, c(0.5, 0.3), 1, NaN))))
    },
    run_start_columns_cpp = function() {
      n <- pick(list(1L, 2L))
      list(phi = maybe(matrix(pick(list(0.5, -0.3, 1.2, NaN)), pick(list(0L, 1L, 2L)), n)),
           theta = maybe(matrix(pick(list(0.4, -0.79, 1, Inf)), pick(list(0L, 1L)), n)),
           p = maybe(rep(pick(list(0L, 1L, 2L, 3L, NA_integer_, -1L)), n)),
           q = maybe(rep(pick(list(0L, 1L, 2L)), n)),
           lengths = maybe(pick(list(integer(), c(40L, 40L), 1L))))
    },
    levinson_columns_cpp = function() {
      list(maybe(storage(matrix(series(pick(list(0L, 3L, 9L, 40L))), ncol = pick(list(1L, 2L, 3L))))),
           maybe(a_count(8L)))
    },
    arma_acvf_fit_cpp = function() {
      g <- c(1, stats::runif(pick(list(2L, 5L, 12L)), -1.2, 1.2))
      G <- pick(list(cbind(g), cbind(g, -g), cbind(g * 1e300), cbind(c(NaN, g[-1]))))
      list(maybe(G), maybe(a_count(2L)), maybe(a_count(2L)),
           maybe(pick(list(0.9, 0.5, 0, 1, NaN))), maybe(pick(list(16L, 64L, 15L, NA_integer_))),
           maybe(some_threads()))
    },
    roots_outside_cpp = function() {
      list(maybe(storage(matrix(series(pick(list(0L, 2L, 6L))), ncol = 2L))), maybe(a_flag()))
    },
    reflect_roots_cpp = function() list(maybe(series(pick(list(0L, 1L, 2L, 5L)))), maybe(a_flag())),
    ratio_bias_cpp = function() {
      list(rho = maybe(storage(matrix(series(pick(list(0L, 3L, 12L))), ncol = pick(list(1L, 2L, 5L))))),
           n = maybe(pick(list(10, 1, 0, NaN, -3))), threads = maybe(some_threads()))
    },
    corrected_autocorrelations_cpp = function() {
      S <- a_matrix()
      L <- pick(list(nrow(S), max(1L, nrow(S) - 2L), nrow(S) + 1L, 0L))
      list(S = maybe(S), unbias = maybe(pick(list(diag(1 / 50, L), matrix(0, 0L, 0L), matrix(1, L, L + 1L)))),
           n_time = maybe(pick(list(50, 0, NaN))), n_eff = maybe(pick(list(40, 1, 0, NaN))),
           threads = maybe(some_threads()))
    },
    run_intercepts_cpp = function() {
      X <- a_matrix()
      list(X = maybe(pick(list(X, storage(diag(nrow(X)))))),
           run_starts = maybe(run_starts_for(nrow(X))))
    },
    two_sided_p_cpp = function() {
      t <- pick(list(a_matrix(), series(pick(list(0L, 1L, 7L)))))
      list(t = maybe(t), df = maybe(pick(list(3, 0.5, 0, -1, NaN, Inf, series(length(t)), c(1, 2)))),
           threads = maybe(some_threads()))
    },
    upper_chisq_p_cpp = function() {
      q <- abs(series(pick(list(0L, 1L, 9L))))
      list(q = maybe(q), df = maybe(pick(list(4, 0.5, 0, -1, NaN, Inf, abs(series(length(q))), c(1, 2)))),
           threads = maybe(some_threads()))
    },
    nonfinite_kinds_cpp = function() list(x = maybe(pick(list(a_matrix(), series(5L)))), threads = maybe(some_threads())),
    simulate_ar_cpp = function() {
      z <- a_matrix()
      p <- pick(list(0L, 1L, 2L, 3L))
      list(z = maybe(z), phi = maybe(pick(list(rep(0.3, p), rep(NaN, p), rep(2, p)))),
           start = maybe(pick(list(diag(p), matrix(0.5, p, p), matrix(1, p + 1L, p), matrix(Inf, p, p)))),
           run_starts = maybe(run_starts_for(nrow(z))), threads = maybe(some_threads()))
    },
    normal_draws_cpp = function() {
      list(n_rows = maybe(pick(list(0L, 3L, 50L, -1L, NA_integer_))), first_series = maybe(pick(list(0L, 7L, -2L))),
           n_series = maybe(pick(list(0L, 2L, -1L))), seed = maybe(pick(list(1L, -5L, NA_integer_))),
           threads = maybe(some_threads()))
    },
    residual_map_columns_cpp = function() {
      e <- a_matrix()
      U <- pick(list(NULL, matrix(1 / sqrt(max(1L, nrow(e))), nrow(e), 1L), matrix(1, nrow(e) + 1L, 1L),
                     matrix(1L, nrow(e), 1L)))
      V <- pick(list(U, NULL, matrix(1, nrow(e), 2L)))
      list(e = maybe(e), U = maybe(U), V = maybe(V), run_starts = maybe(run_starts_for(nrow(e))),
           threads = maybe(some_threads()))
    },
    simulated_lag_sums_cpp = function() {
      n <- pick(list(0L, 1L, 5L, 40L))
      p <- pick(list(0L, 1L, 2L))
      U <- pick(list(NULL, matrix(1 / sqrt(max(1L, n)), n, 1L), matrix(1, n + 1L, 1L), matrix(1L, n, 1L)))
      list(phi = maybe(mostly(rep(0.3, p), list(rep(NaN, p), rep(2, p)))),
           start = maybe(mostly(diag(p), list(matrix(1, p + 1L, p), matrix(Inf, p, p)))), n_rows = maybe(n),
           run_starts = maybe(run_starts_for(n)), U = maybe(U), V = maybe(mostly(U, list(NULL, matrix(1, n, 2L)))),
           first_series = maybe(mostly(0L, list(9L, -1L))), n_series = maybe(mostly(3L, list(0L, -2L))),
           seed = maybe(pick(list(1L, NA_integer_))), max_lag = maybe(mostly(4L, list(0L, -1L, NA_integer_, big))),
           threads = maybe(some_threads()))
    },
    bind_columns_cpp = function() {
      r <- pick(list(0L, 1L, 3L))
      pieces <- lapply(seq_len(pick(list(0L, 1L, 3L))), function(i) {
        maybe(pick(list(matrix(series(r * 2L), r, 2L), matrix(numeric(), r, 0L), matrix(1, r + 1L, 1L))))
      })
      dn <- pick(list(NULL, list(NULL, NULL), list(letters[seq_len(r)], NULL), list("a"), list(1, 2)))
      rows <- pick(list(NULL, rev(seq_len(r)), rep(1L, r), c(seq_len(r), 1L), c(0L, seq_len(r))[-1L], NA_integer_,
                        r + 1L))
      list(pieces = maybe(pieces), dimnames = maybe(dn), rows = maybe(rows), threads = maybe(some_threads()))
    },
    ljung_box_cpp = function() {
      S <- a_matrix()
      L <- max(0L, nrow(S) - 1L)
      G <- pick(list(1L, 2L))
      list(S = maybe(S), group = maybe(pick(list(rep(0L, ncol(S)), rep(c(-1L, 1L), length.out = ncol(S)),
                                                   rep(5L, ncol(S)), integer()))),
           expect = maybe(matrix(stats::runif(L * G, -0.1, 0.1), L, G)),
           weight = maybe(pick(list(matrix(1, L, G), matrix(0, L, G), matrix(1, L + 1L, G)))),
           threads = maybe(some_threads()),
           acf_names = maybe(pick(list(NULL, list(NULL, NULL), list(paste0("lag", seq_len(L)), NULL),
                                       list(letters[seq_len(L + 1L)], NULL), list(NULL)))))
    }
  )
  # Thread counts: fine, too many, and nonsense (all mean one thread or more).
  some_threads <- function() pick(list(1L, 2L, 3L, 0L, -2L, NA_integer_))
  # Absorbed run intercepts: none, per run, too few or too many, zero, NaN.
  some_intercepts <- function() pick(list(NULL, NULL, 1, c(1, 1), c(1, 0), c(NaN, 1), c(2, -1, 3)))
  whiten_args <- function() {
    Y <- a_matrix()
    X <- if (stats::runif(1) < 0.7) storage(matrix(series(nrow(Y) * 2L), nrow(Y), 2L)) else a_matrix()
    coef <- function() pick(list(numeric(), 0.5, c(0.5, -0.2), c(0.3, 0.2, 0.1, 0.05), 1,
                                 -1.5, NaN, Inf, 0, c(0, 0)))
    list(maybe(Y), maybe(X), maybe(coef()), maybe(coef()), maybe(run_starts_for(nrow(Y))),
         maybe(a_flag()), maybe(a_flag()))
  }

  routines <- names(make_args)
  tried <- stats::setNames(integer(length(routines)), routines)
  errors <- tried
  problems <- character()
  for (i in seq_len(n_calls)) {
    name <- routines[[(i - 1L) %% length(routines) + 1L]]
    args <- make_args[[name]]()
    # Exact copies of the atomic objects a whitening call may write into (others
    # cannot be written: the boundary refuses or converts them).
    writable <- vapply(args[1:2], is.atomic, logical(1))
    before <- lapply(args[1:2][writable], function(a) unserialize(serialize(a, NULL)))
    res <- tryCatch(
      suppressWarnings(do.call(get(name, ns), args)),
      error = function(e) e
    )
    tried[[name]] <- tried[[name]] + 1L
    if (inherits(res, "error")) {
      errors[[name]] <- errors[[name]] + 1L
      if (startsWith(name, "arma_whiten") && !identical(args[1:2][writable], before)) {
        problems <- c(problems, sprintf("call %d (%s): failed but changed its matrices", i, name))
      }
    } else if (!isTRUE(shape_ok[[name]](res, args))) {
      problems <- c(problems, sprintf("call %d (%s): result of unexpected shape", i, name))
    }
  }
  list(tried = tried, errors = errors, problems = problems)
}
