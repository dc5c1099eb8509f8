#!/usr/bin/env bash
# Runs the randomized hand-over test of the update library with fresh random
# seeds for the number of seconds given (default 600), in the build folder
# given (default build), and stops at the first sequence that fails; every
# sequence prints its seed. One seed again:
#   FW_HANDOVER_SEED=<seed> bash scripts/soak-handover.sh
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
dir=${2:-build}
bash scripts/build.sh "$dir" >/dev/null
FW_SOAK_SECONDS=$seconds "$dir"/bin/paramvault_host_tests --gtest_also_run_disabled_tests \
  --gtest_filter='LibraryHandOverRandom.DISABLED_Soak'
