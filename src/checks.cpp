// Checks of the data before any pass: one read of Y, spread over threads, with nothing allocated.

#include "vodnel.h"

// Whether the double matrix (or vector) x holds any missing value (NA or NaN) and any infinite
// value: c(missing, infinite).
// [[Rcpp::export(rng = false)]]
Rcpp::LogicalVector nonfinite_kinds_cpp(const Rcpp::NumericVector& x, int threads = 1) {
  const R_xlen_t n = x.size();
  constexpr R_xlen_t kFiniteBlock = 1 << 16;  // values per block
  const R_xlen_t n_blocks = n == 0 ? 0 : (n - 1) / kFiniteBlock + 1;
  if (n_blocks > INT_MAX) Rcpp::stop("too many values");
  const double* p = x.begin();
  // Per block: bit 0 a missing value, bit 1 an infinite one. Each block writes its own byte, and
  // the bytes are combined after the join.
  std::vector<unsigned char> found(static_cast<std::size_t>(n_blocks), 0);
  vodnel::for_blocks(static_cast<int>(n_blocks), 1, threads, [&](int begin, int end, int) {
    for (int b = begin; b < end; ++b) {
      const R_xlen_t from = static_cast<R_xlen_t>(b) * kFiniteBlock;
      const R_xlen_t to = std::min(n, from + kFiniteBlock);
      // The common case, every value finite, is decided with a subtraction and an addition per
      // value: x - x is 0 for finite x and NaN otherwise, and a sum with a NaN in it stays NaN.
      // Four sums, so that the additions need not wait for each other.
      double sum[4] = {0.0, 0.0, 0.0, 0.0};
      R_xlen_t i = from;
      for (; i + 4 <= to; i += 4) {
        for (int k = 0; k < 4; ++k) sum[k] += p[i + k] - p[i + k];
      }
      for (; i < to; ++i) sum[0] += p[i] - p[i];
      if (sum[0] + sum[1] + sum[2] + sum[3] == 0.0) continue;
      unsigned char bits = 0;
      for (R_xlen_t i = from; i < to; ++i) {
        if (std::isnan(p[i])) bits |= 1;
        else if (std::isinf(p[i])) bits |= 2;
      }
      found[static_cast<std::size_t>(b)] = bits;
    }
  });
  unsigned char all = 0;
  for (unsigned char bits : found) all |= bits;
  return Rcpp::LogicalVector::create((all & 1) != 0, (all & 2) != 0);
}
