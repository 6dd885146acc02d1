#!/usr/bin/env bash
# Builds vodnel with AddressSanitizer and UndefinedBehaviorSanitizer, then runs
# the whole test suite (which includes the hostile-input sweep) in R with the
# sanitizer runtimes preloaded. Fails on any sanitizer report.
#   bash tools/check-sanitizers.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
logs="$work/logs"
mkdir -p "$lib" "$logs" "$work/src"

# Build from a copy so that no instrumented object file is left in src/ for
# the next ordinary build to pick up.
git ls-files -z --cached --others --exclude-standard | \
  grep -z -v -E '\.(o|so|dll)$' | xargs -0 cp --parents -t "$work/src"

san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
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

asan_rt=$(gcc -print-file-name=libasan.so)
ubsan_rt=$(gcc -print-file-name=libubsan.so)
# R itself is not instrumented and keeps memory until exit, so leak reports
# would only describe R. A huge count in the sweep asks for a huge result:
# let such an allocation fail (R then raises its allocation error) rather
# than abort the process.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:max_allocation_size_mb=4096:log_path=$logs/asan:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$logs/ubsan"

# A run without the runtime in the process would prove nothing: make sure.
active=$(LD_PRELOAD="$asan_rt:$ubsan_rt" Rscript -e \
  'cat(any(grepl("libasan", readLines("/proc/self/maps"))))')
[ "$active" = "TRUE" ] || { echo "the AddressSanitizer runtime did not load" >&2; exit 1; }

status=0
LD_PRELOAD="$asan_rt:$ubsan_rt" Rscript tools/test.R --library="$lib" --no-build || status=$?

reports=$(find "$logs" -type f | wc -l)
if [ "$reports" -gt 0 ]; then
  echo "sanitizer reports:" >&2
  for f in "$logs"/*; do echo "== $f" >&2; cat "$f" >&2; done
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the test suite failed under the sanitizers" >&2
  exit "$status"
fi
echo "sanitizers: no reports"
