#!/usr/bin/env bash
# Builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
bash scripts/build.sh "$dir" "$@"
cd "$dir" && ctest --output-on-failure -j"${FW_TEST_JOBS:-$(nproc)}" --timeout 600
