#!/usr/bin/env bash
# Configures and builds velkor into build/ (or the directory given as $BUILD_DIR).
# Extra arguments go to cmake, e.g. -DVELKOR_SANITIZE=address,undefined.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
# TARGETS narrows the build to some targets (space separated).
ninja -C "$build" -j"$(nproc)" ${TARGETS:-}
