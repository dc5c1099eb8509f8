#!/usr/bin/env bash
# Builds the program, starts the simulated motor, generates a firmware package
# and updates the simulated motor with it over its serial line, the way a
# technician updates a real motor on COM4.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/build.sh build
work=$(mktemp -d)
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A package for booter type 2: one erase area and 32 data blocks of 1 KiB.
build/bin/makepackage "$work/sample.zpk" --boot 2 --hw 1 --fwid 0x0204 --version "M2.04" \
  --erase 1 --data 32 --data-size 1024 --data-addr 0x10000

# The simulated motor prints the path of its serial line first.
build/bin/motorsim --boot 2 --serial 4711 >"$work/motorsim.out" &
sim_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/motorsim.out" ] && break
  sleep 0.1
done
port=$(head -n 1 "$work/motorsim.out")
[ -n "$port" ] || { echo "the simulated motor did not start" >&2; exit 1; }
echo "Simulated motor on $port, used as COM4"

cd "$work"
set +e
COM4="$port" "$root/build/bin/Flashwright" sample.zpk 4
code=$?
set -e
if [ "$code" -ne 1 ]; then
  echo "Flashwright ended with exit code $code" >&2
  exit 1
fi
