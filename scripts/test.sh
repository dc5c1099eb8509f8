#!/usr/bin/env bash
# Builds and runs every test. The tests mostly wait on the simulated motors'
# clock rather than compute, so three run per core (FW_TEST_JOBS sets another
# number).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir" "$@"
cd "$dir" && ctest --output-on-failure -j"${FW_TEST_JOBS:-$(( $(nproc) * 3 ))}" --timeout 600
