#!/usr/bin/env bash
# The README's GNU parallel recipe on this machine's own job slots (no ssh), with build/ on PATH as
# the README says: the shares drawn, the parts merged, and the picture made from the merged sum must
# equal one run of the same passes. The only changes to the README's commands are smaller numbers
# and a region, so that it takes seconds.
#
#   parallel_recipe.sh BUILD SUM_COMPARE
#
# Exits 77 (skipped) where GNU parallel is not installed.
set -euo pipefail
build=$(cd "$1" && pwd)
compare=$2
command -v parallel >/dev/null || { echo "skipped: GNU parallel is not installed (tools/setup.sh installs it)"; exit 77; }
work=$(mktemp -d /tmp/lumarq-parallel-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
export PATH="$build:$PATH"
region=944,524,32,32
cd "$work"

# As in the README: two job slots on a 2-core machine, the share number as the input.
mkdir parts
seq 0 3 | parallel -j2 --joblog lumarq.joblog \
    "lumarq-still --passes 8 --share {}/4 --checkpoint parts/part-{}.exr --quiet --region $region" ||
  fail "a share failed: $(cat lumarq.joblog)"
lumarq-merge parts/merged.exr parts/part-*.exr
lumarq-still --resume parts/merged.exr --passes 0 --out picture.png --quiet

# The joblog lists one line per share, each exit status 0 (column 7).
[ "$(tail -n +2 lumarq.joblog | awk '$7 == 0' | wc -l)" = 4 ] || fail "the joblog: $(cat lumarq.joblog)"
[ "$(ls parts)" = "$(printf '%s\n' merged.exr part-0.exr part-1.exr part-2.exr part-3.exr)" ] ||
  fail "parts/ holds: $(ls parts)"

lumarq-still --passes 8 --region "$region" --sum-out single.exr --out single.png --quiet
"$compare" exr parts/merged.exr single.exr || fail "the merged sum differs from one run's"
"$compare" png picture.png single.png || fail "the picture differs from one run's"
echo "GNU parallel $(parallel --version | head -1 | awk '{print $3}'): 4 shares merged equal one run of 8 passes"
