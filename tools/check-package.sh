#!/usr/bin/env bash
# Builds the package tarball and runs R CMD check on it, as a user or CRAN
# would. Fails on any ERROR or WARNING; NOTEs are printed for review.
#   bash tools/check-package.sh [extra R CMD check options, e.g. --as-cran]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# R CMD check needs every suggested package too.
Rscript -e 'source("tools/deps.R"); install_missing(".", suggests = TRUE)'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
R CMD build --no-build-vignettes "$root"
tarball=$(ls vodnel_*.tar.gz)
status=0
_R_CHECK_FORCE_SUGGESTS_=true R CMD check --no-manual "$@" "$tarball" || status=$?

log=vodnel.Rcheck/00check.log
grep -E "^\* .*\.\.\. (NOTE|WARNING|ERROR)" -A12 "$log" || true
if [ "$status" -ne 0 ] || grep -q -E "^Status: .*(ERROR|WARNING)" "$log"; then
  echo "R CMD check: $(grep '^Status:' "$log")" >&2
  [ -f vodnel.Rcheck/tests/testthat.Rout.fail ] && tail -40 vodnel.Rcheck/tests/testthat.Rout.fail >&2
  exit 1
fi
echo "R CMD check: $(grep '^Status:' "$log")"
