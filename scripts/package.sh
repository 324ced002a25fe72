#!/usr/bin/env bash
# Builds the Debian package velkor_<version>_<arch>.deb into build/packages/
# (or $BUILD_DIR/packages/) and prints its path. Extra arguments go to cmake.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
TARGETS="velkor velkor-ca" "$root/scripts/build.sh" "$@" >&2
build=${BUILD_DIR:-$root/build}
out=$(cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/packages")
# cpack's last word on it: "CPack: - package: <path> generated."
sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' <<<"$out"
