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

# Starts a simulated motor with the given options; it prints the path of its
# serial line first.
start_motor() {
  build/bin/motorsim "$@" >"$work/motorsim.out" &
  sim_pid=$!
  port=""
  for _ in $(seq 1 100); do
    [ -s "$work/motorsim.out" ] && break
    sleep 0.1
  done
  port=$(head -n 1 "$work/motorsim.out")
  [ -n "$port" ] || { echo "the simulated motor did not start" >&2; exit 1; }
}
stop_motor() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  sim_pid=""
}
# Runs Flashwright in the scratch folder with COM4 on the simulated motor.
update() {
  local code
  set +e
  (cd "$work" && COM4="$port" "$root/build/bin/Flashwright" "$@")
  code=$?
  set -e
  if [ "$code" -ne 1 ]; then
    echo "Flashwright ended with exit code $code" >&2
    exit 1
  fi
}

start_motor --boot 2 --serial 4711
echo "Simulated motor on $port, used as COM4"
update sample.zpk 4
stop_motor

# A third-generation motor takes the library road: the update library reads
# its status and downloads the motor firmware over Modbus RTU.
build/bin/makepackage "$work/thirdgen.zpk" --erase 3 --data 8 --data-size 1024 --data-addr 0x08004000 \
  --data-type 14
start_motor --modbus 0x7E --baud 115200
echo
echo "Simulated third-generation motor on $port, used as COM4"
update thirdgen.zpk 4 0 0 1
