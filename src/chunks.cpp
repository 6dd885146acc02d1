// Results of the chunks of a pass put together.

#include "vodnel.h"

// The double matrices in `pieces` (equal numbers of rows) bound by column, in order, as one matrix
// named `dimnames` (NULL, or a list of two of the right lengths); with `rows` (1-based, one per
// row), row i of the result is row rows[i] of the pieces. The pieces are copied by `threads`
// threads, one piece at a time each, into a result that nothing touches before them: for a wide
// result most of the time goes to the first touch of its fresh pages, which this spreads over the
// threads instead of leaving it to one.
// Checks: every piece a double matrix with the first's number of rows, the total number of columns,
// dimnames, rows, in that order. Writes: only its result.
// [[Rcpp::export(rng = false)]]
Rcpp::NumericMatrix bind_columns_cpp(const Rcpp::List& pieces, SEXP dimnames = R_NilValue,
                                     Rcpp::Nullable<Rcpp::IntegerVector> rows = R_NilValue, int threads = 1) {
  const R_xlen_t n_pieces = pieces.size();
  if (n_pieces == 0) Rcpp::stop("pieces must hold at least one matrix");
  if (n_pieces > INT_MAX) Rcpp::stop("too many pieces");
  std::vector<const double*> from(static_cast<std::size_t>(n_pieces));
  std::vector<std::size_t> offset(static_cast<std::size_t>(n_pieces) + 1, 0);
  int n_row = -1;
  std::int64_t n_col = 0;
  for (R_xlen_t i = 0; i < n_pieces; ++i) {
    SEXP m = pieces[i];
    if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m)) Rcpp::stop("every piece must be a double matrix");
    const int r = Rf_nrows(m);
    if (n_row < 0) n_row = r;
    if (r != n_row) Rcpp::stop("every piece must have the same number of rows");
    n_col += Rf_ncols(m);
    from[static_cast<std::size_t>(i)] = REAL(m);
    offset[static_cast<std::size_t>(i) + 1] = offset[static_cast<std::size_t>(i)] +
                                              static_cast<std::size_t>(r) * static_cast<std::size_t>(Rf_ncols(m));
  }
  if (n_col > INT_MAX) Rcpp::stop("the result would have too many columns");
  if (!Rf_isNull(dimnames)) {
    if (TYPEOF(dimnames) != VECSXP || Rf_xlength(dimnames) != 2) Rcpp::stop("dimnames must be NULL or a list of two");
    for (int d = 0; d < 2; ++d) {
      SEXP nm = VECTOR_ELT(dimnames, d);
      const R_xlen_t want = d == 0 ? n_row : n_col;
      if (!Rf_isNull(nm) && (TYPEOF(nm) != STRSXP || Rf_xlength(nm) != want)) {
        Rcpp::stop("dimnames must be NULL or character vectors as long as the result's dimensions");
      }
    }
  }
  std::vector<int> take;  // 0-based source row of every result row, when reordered
  if (rows.isNotNull()) {
    const Rcpp::IntegerVector r(rows.get());
    if (r.size() != n_row) Rcpp::stop("rows must have one value per row");
    for (const int v : r) {
      if (v == NA_INTEGER || v < 1 || v > n_row) Rcpp::stop("rows must be row numbers of the pieces");
      take.push_back(v - 1);
    }
  }
  Rcpp::NumericMatrix out(Rcpp::no_init(n_row, static_cast<int>(n_col)));
  double* to = out.begin();
  vodnel::for_blocks(static_cast<int>(n_pieces), 1, threads, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) {
      const std::size_t at = offset[static_cast<std::size_t>(i)];
      const std::size_t len = offset[static_cast<std::size_t>(i) + 1] - at;
      const double* src = from[static_cast<std::size_t>(i)];
      if (take.empty()) {
        if (len) std::memcpy(to + at, src, len * sizeof(double));
        continue;
      }
      for (std::size_t c = 0; c < len; c += static_cast<std::size_t>(n_row)) {
        for (int r = 0; r < n_row; ++r) to[at + c + static_cast<std::size_t>(r)] = src[c + static_cast<std::size_t>(take[r])];
      }
    }
  });
  if (!Rf_isNull(dimnames)) Rf_setAttrib(out, R_DimNamesSymbol, dimnames);
  return out;
}
