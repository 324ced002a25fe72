#!/usr/bin/env bash
# Installs what velkor needs to build, test and benchmark, from Debian's
# packages. Idempotent and non-interactive: nothing happens when every
# package is already there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libcurl4-openssl-dev libnghttp2-dev zlib1g-dev curl
  libgtest-dev libgmock-dev libbenchmark-dev
  # Context switches of the fibers; clang checks the lock annotations in CI.
  libboost-context1.81-dev clang
  iproute2 util-linux python3 ca-certificates
  # The daemon's readiness report to systemd, and what the package test needs.
  libsystemd-dev systemd dpkg-dev adduser
  # Metrics: prometheus-cpp (its pull listener runs on civetweb), and
  # promtool, which checks what the listener serves.
  prometheus-cpp-dev libcivetweb-dev prometheus
  # The shared cache of a fleet (VELKOR_REDIS): the client library, and the
  # servers the tests start as a cluster.
  libhiredis-dev redis-server redis-tools
  # The programs of the client matrix (tests/clients).
  wget git apt chromium libnss3-tools
)
# Node.js and npm from Debian unless a node is already there: another
# build of nodejs (one that bundles npm) conflicts with Debian's npm.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ "${1:-}" = "--bench" ]; then
  packages+=(wrk nginx-light)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "bootstrap: missing packages: ${missing[*]}; run this script as root" >&2
    exit 1
  fi
  echo "bootstrap: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
