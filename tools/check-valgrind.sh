#!/usr/bin/env bash
# Runs the test suite under valgrind's memcheck, child R processes included.
# Fails on any invalid read or write, use of an uninitialised value or bad
# free that is not covered by tools/valgrind.supp (which only names R's own,
# known reports; see the comments there).
#   bash tools/check-valgrind.sh
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"
mkdir -p "$lib" "$work/src"
git ls-files -z --cached --others --exclude-standard | \
  grep -z -v -E '\.(o|so|dll)$' | xargs -0 cp --parents -t "$work/src"

# Debug information and little inlining, so that reports point at our lines.
cat > "$work/Makevars" <<MK
CXXFLAGS = -g -O1
CXX11FLAGS = -g -O1
CXX14FLAGS = -g -O1
CXX17FLAGS = -g -O1
MK
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load \
  --library="$lib" "$work/src"

vg="valgrind --tool=memcheck --error-exitcode=97 --leak-check=no --track-origins=yes"
vg="$vg --trace-children=yes --trace-children-skip=*/sh,*/bash,*/dash,*/uname,*/sed,*/rm,*/which,*/make,*/g++*,*/gcc*,*/cc1plus,*/cc1,*/as,*/ld,*/collect2,*/x86_64-linux-gnu-*"
vg="$vg --suppressions=$root/tools/valgrind.supp --log-file=$work/vg.%p.log"

status=0
VODNEL_UNDER_VALGRIND=1 R -d "$vg" --vanilla --no-echo -f tools/test.R \
  --args --library="$lib" --no-build || status=$?

# memcheck writes one log per process. A process that was killed (a child the
# tests stop on purpose) writes no summary, so look for the reports themselves.
kinds='Invalid (read|write|free)|Mismatched free|uninitialised|Source and destination overlap|fishy value'
findings=$( (grep -l -E "$kinds" "$work"/vg.*.log || true) | wc -l)
if [ "$findings" -gt 0 ]; then
  for f in $(grep -l -E "$kinds" "$work"/vg.*.log); do echo "== $f" >&2; cat "$f" >&2; done
  echo "memcheck: $findings process(es) with errors" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "the test suite failed under valgrind (status $status)" >&2
  exit "$status"
fi
echo "memcheck: $(ls "$work"/vg.*.log | wc -l) processes, no errors"
