#!/usr/bin/env bash
# Builds the program, generates a sample package and reads its version.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh build
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/bin/makepackage "$work/sample.zpk" --boot 2 --hw 1 --fwid 0x0204 --version "V2.04" --data 16 --epp 2
set +e
build/bin/Flashwright -V "$work/sample.zpk"
code=$?
set -e
echo "exit code: $code"
