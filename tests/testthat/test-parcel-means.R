parcel_means <- function(resid, parcels, K = 0L, na_rm = FALSE) {
  vodnel:::parcel_means_cpp(resid, parcels, K, na_rm)
}

# The worked example: two parcels, a NaN in the second row of c3, and a constant-zero column.
pm_example <- cbind(c(1, 2, 3), c(10, 20, 30), c(3, NaN, 5), c(0, 0, 0))
pm_example_parcels <- c(1L, 2L, 1L, 2L)

test_that("parcel means match rowMeans over each parcel's columns", {
  set.seed(31)
  resid <- matrix(stats::rnorm(6 * 11), 6, 11)
  holes <- resid
  holes[cbind(c(1, 2, 2, 5, 6), c(1, 1, 4, 7, 2))] <- c(NA, NaN, NA, NaN, NA)
  holes[3, c(2, 5, 8, 11)] <- NA  # every member of parcel 2 missing at row 3
  parcels <- c(1L, 2L, 3L, 1L, 2L, 3L, 1L, 2L, 3L, 1L, 2L)
  cases <- list(
    complete = list(resid, parcels, 0L, FALSE),
    complete_na_rm = list(resid, parcels, 0L, TRUE),
    holes_na_rm = list(holes, parcels, 0L, TRUE),
    holes_kept = list(holes, parcels, 0L, FALSE),
    empty_parcels = list(resid, c(4L, 2L, 4L, 4L, 2L, 2L, 4L, 2L, 4L, 2L, 4L), 5L, FALSE),
    empty_parcels_na_rm = list(holes, c(4L, 2L, 4L, 4L, 2L, 2L, 4L, 2L, 4L, 2L, 4L), 5L, TRUE),
    one_parcel = list(resid, rep(1L, 11), 1L, FALSE),
    own_parcels = list(resid, 11:1, 0L, FALSE)
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    K <- if (cs[[3]] > 0) cs[[3]] else max(cs[[2]])
    got <- parcel_means(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    expect_identical(dim(got), c(nrow(cs[[1]]), K), label = paste(nm, "dim"))
    expect_equal(got, acvf_rowmeans_parcels(cs[[1]], cs[[2]], K, cs[[4]]), tolerance = 1e-14,
                 label = nm)
  }
})

test_that("parcel means give the documented values on small fixtures", {
  cases <- list(
    example = list(pm_example, pm_example_parcels, 0L, FALSE,
                   cbind(c(2, NaN, 4), c(5, 10, 15))),
    example_na_rm = list(pm_example, pm_example_parcels, 0L, TRUE,
                         cbind(c(2, 2, 4), c(5, 10, 15))),
    example_k3 = list(pm_example, pm_example_parcels, 3L, TRUE,
                      cbind(c(2, 2, 4), c(5, 10, 15), c(0, 0, 0))),
    example_k_na = list(pm_example, pm_example_parcels, NA_integer_, TRUE,
                        cbind(c(2, 2, 4), c(5, 10, 15))),
    all_missing_is_zero = list(cbind(c(NA, 1), c(NaN, 3)), c(1L, 1L), 0L, TRUE, cbind(c(0, 2))),
    opposite_infinities = list(cbind(c(Inf, Inf), c(-Inf, 1)), c(1L, 1L), 0L, TRUE,
                               cbind(c(NaN, Inf))),
    opposite_infinities_kept = list(cbind(c(Inf, Inf), c(-Inf, 1)), c(1L, 1L), 0L, FALSE,
                                    cbind(c(NaN, Inf))),
    no_columns = list(matrix(numeric(), 2, 0), integer(), 3L, FALSE, matrix(0, 2, 3)),
    no_columns_na_rm = list(matrix(numeric(), 2, 0), integer(), 2L, TRUE, matrix(0, 2, 2)),
    no_rows = list(matrix(numeric(), 0, 3), c(2L, 1L, 2L), 0L, FALSE, matrix(0, 0, 2)),
    no_rows_na_rm = list(matrix(numeric(), 0, 3), c(2L, 1L, 2L), 4L, TRUE, matrix(0, 0, 4)),
    # no per-parcel work memory for an empty result, however many parcels
    no_rows_huge_k = list(matrix(numeric(), 0, 1), .Machine$integer.max, 0L, FALSE,
                          matrix(0, 0, .Machine$integer.max)),
    integer_storage = list(cbind(1:3, 4:6), c(1L, 1L), 0L, FALSE, cbind(c(2.5, 3.5, 4.5)))
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    got <- parcel_means(cs[[1]], cs[[2]], cs[[3]], cs[[4]])
    expect_identical(got, cs[[5]], label = nm)
    expect_identical(attributes(got), list(dim = dim(cs[[5]])), label = paste(nm, "attributes"))
  }
  # With na_rm false a missing member makes that time point NA or NaN (which one is not fixed).
  kept <- parcel_means(cbind(c(1, NA), c(2, 2)), c(1L, 1L))
  expect_identical(is.na(kept), cbind(c(FALSE, TRUE)))
})

test_that("parcel means check the length, then K, then each parcel number", {
  m <- matrix(as.double(1:6), 2, 3)
  cases <- list(
    short_parcels = list(m, c(1L, 2L), 2L, "parcels length must equal ncol(resid)"),
    long_parcels = list(m, c(1L, 1L, 1L, 1L), 1L, "parcels length must equal ncol(resid)"),
    length_before_k = list(m, c(0L, 0L), 0L, "parcels length must equal ncol(resid)"),
    length_before_ids = list(m, c(9L, 9L), 2L, "parcels length must equal ncol(resid)"),
    k_from_nothing = list(matrix(numeric(), 2, 0), integer(), 0L, "invalid K"),
    k_na_from_nothing = list(matrix(numeric(), 2, 0), integer(), NA_integer_, "invalid K"),
    k_from_nonpositive = list(m, c(0L, -2L, NA), -1L, "invalid K"),
    k_from_all_na = list(m, c(NA, NA, NA), 0L, "invalid K"),
    id_above_k = list(m, c(1L, 3L, 2L), 2L, "parcel id out of range"),
    id_zero = list(m, c(1L, 0L, 2L), 2L, "parcel id out of range"),
    id_negative = list(m, c(1L, 2L, -1L), 0L, "parcel id out of range"),
    id_na = list(m, c(NA, 1L, 2L), 0L, "parcel id out of range"),
    id_checked_without_rows = list(matrix(numeric(), 0, 3), c(1L, 3L, 1L), 2L,
                                   "parcel id out of range")
  )
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    for (na_rm in c(FALSE, TRUE)) {
      expect_error(parcel_means(cs[[1]], cs[[2]], cs[[3]], na_rm), cs[[4]], fixed = TRUE,
                   class = "Rcpp::exception", label = paste(nm, "na_rm", na_rm))
    }
  }
})

test_that("parcel means are bit-identical to the documented summation order", {
  set.seed(32)
  cases <- list(  # rows, columns, parcels
    odd_rows = c(7, 9, 3),
    wide = c(4, 40, 6),
    one_row = c(1, 12, 5),
    empty_parcel = c(5, 10, 8)
  )
  for (nm in names(cases)) {
    dims <- cases[[nm]]
    resid <- matrix(acvf_wild(dims[1] * dims[2]), dims[1], dims[2])
    resid[sample(length(resid), length(resid) %/% 5)] <- NA
    parcels <- sample(seq_len(dims[3] - (nm == "empty_parcel")), dims[2], replace = TRUE)
    parcels <- as.integer(parcels)
    K <- as.integer(dims[3])
    expect_identical(parcel_means(resid, parcels, K, TRUE),
                     acvf_seq_parcel_means(resid, parcels, K, TRUE), label = paste(nm, "na_rm"))
    resid[is.na(resid)] <- acvf_wild(sum(is.na(resid)))
    expect_identical(parcel_means(resid, parcels, K, FALSE),
                     acvf_seq_parcel_means(resid, parcels, K, FALSE), label = nm)
  }
})
