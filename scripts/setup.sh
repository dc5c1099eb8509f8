#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when missing
# (clang and its runtime libraries for the fuzz targets).
set -euo pipefail
need=()
# lrzsz (rb) and socat: the independent YMODEM receiver of the tests.
for pkg in cmake g++ make libgtest-dev libgmock-dev libmodbus-dev pkg-config clang libclang-rt-14-dev lrzsz socat; do
  dpkg -s "$pkg" >/dev/null 2>&1 || need+=("$pkg")
done
if [ ${#need[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}"
fi
