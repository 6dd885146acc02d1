#!/usr/bin/env bash
# Builds vodnel with ThreadSanitizer and runs, in R with the sanitizer runtime
# preloaded, the thread tests (tests/testthat/test-r-threads.R: every threaded
# routine on one and two threads) and a workload wide enough that both threads
# really work at once in every threaded routine (the tests' small inputs may
# be done by one thread before the other starts, and a race is only seen when
# both run). Fails on any report. Run by hand (about five minutes); gcc and
# util-linux's setarch are needed.
#   bash tools/check-threads-tsan.sh
#
# The OpenMP runtime as shipped (libgomp) is not instrumented, so
# ThreadSanitizer cannot see the synchronisation at the start and end of a
# parallel region. for_blocks() (src/vodnel.h) tells it with acquire and
# release annotations; what is left is the region's own start-up, in
# for_blocks() itself, whose reports the suppression below drops by their
# top frame only. A race in a kernel, whose top frame is the kernel's, is
# still reported.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
logs="$work/logs"
mkdir -p "$lib" "$logs" "$work/src"

# Build from a copy so that no instrumented object file is left in src/.
git ls-files -z --cached --others --exclude-standard | \
  grep -z -v -E '\.(o|so|dll)$' | xargs -0 cp --parents -t "$work/src"

san="-fsanitize=thread -fno-omit-frame-pointer"
cat > "$work/Makevars" <<MK
CFLAGS = -g -O1 $san
CXXFLAGS = -g -O1 $san
CXX11FLAGS = -g -O1 $san
CXX14FLAGS = -g -O1 $san
CXX17FLAGS = -g -O1 $san
LDFLAGS = $san
MK
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load \
  --library="$lib" "$work/src"

echo "race_top:vodnel::for_blocks" > "$work/suppressions"
tsan_rt=$(gcc -print-file-name=libtsan.so)
export TSAN_OPTIONS="halt_on_error=0:report_signal_unsafe=0:log_path=$logs/tsan:suppressions=$work/suppressions"
export R_HOME
R_HOME=$(R RHOME)
cat > "$work/run.R" <<RS
.libPaths(c("$lib", .libPaths()))
if (!any(grepl("libtsan", readLines("/proc/self/maps")))) stop("the ThreadSanitizer runtime did not load")
res <- as.data.frame(testthat::test_file("$root/tests/testthat/test-r-threads.R", package = "vodnel",
                                         load_package = "installed", reporter = "summary"))
if (sum(res\$failed) > 0 || any(res\$error)) quit(status = 1)
suppressPackageStartupMessages(library(vodnel))
options(vodnel.threads = 2L)
set.seed(1)
ar_noise <- function(n_time, phi) {
  e <- matrix(stats::rnorm(n_time * length(phi)), n_time)
  for (t in 2:n_time) e[t, ] <- phi * e[t - 1L, ] + e[t, ]
  e
}
runs <- c(100, 100)
X <- cbind(run_design(run_lengths = runs), task = rep(rep(0:1, each = 10), 10))
# Noise that differs between series: local models with several directions.
Y <- ar_noise(200, rep(seq(0.1, 0.8, length.out = 40), length.out = 20000))
fit <- prewhiten_lm(Y, X, run_lengths = runs, progress = FALSE)
invisible(contrast(fit, c(task = 1)))
invisible(contrast(fit, diag(3)))
invisible(prewhiten_lm(Y, X, run_lengths = runs, pool = "global", iterations = 1L, progress = FALSE))
arma <- prewhiten_lm(Y[, 1:2000], X, run_lengths = runs, method = "arma", order = c(1, 1), pool = "column",
                     progress = FALSE)
invisible(contrast(arma, c(task = 1)))
# Many short runs: absorbed intercepts.
short <- rep(10, 40)
Xs <- cbind(run_design(run_lengths = short), task = rep(0:1, 200))
invisible(prewhiten_lm(ar_noise(400, rep(0.4, 5000)), Xs, run_lengths = short, progress = FALSE))
# The second level.
est <- matrix(stats::rnorm(20000 * 8), 20000, dimnames = list(NULL, paste0("s", 1:8)))
var <- matrix(stats::runif(20000 * 8, 0.1, 1), 20000, dimnames = dimnames(est))
invisible(group_lm(list(estimate = est, variance = var)))
cat("workload done\n")
RS
# The runtime needs its own layout of the address space: no randomisation.
status=0
LD_PRELOAD="$tsan_rt" setarch "$(uname -m)" -R "$R_HOME/bin/exec/R" --vanilla --no-echo -f "$work/run.R" ||
  status=$?

reports=$(find "$logs" -type f | wc -l)
if [ "$reports" -gt 0 ]; then
  echo "ThreadSanitizer reports:" >&2
  for f in "$logs"/*; do echo "== $f" >&2; cat "$f" >&2; done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the thread tests or the workload failed under ThreadSanitizer" >&2
  exit "$status"
fi
echo "ThreadSanitizer: no reports"
