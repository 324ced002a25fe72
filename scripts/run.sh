#!/usr/bin/env bash
# Builds velkor and runs the daemon on port 8080. At first use it creates the
# interception CA (velkor-ca) at $VELKOR_CA_CERT_FILE / $VELKOR_CA_KEY_FILE,
# or ~/.velkor/ca.pem and ~/.velkor/ca-key.pem.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh"
build=${BUILD_DIR:-$root/build}
cert=${VELKOR_CA_CERT_FILE:-$HOME/.velkor/ca.pem}
key=${VELKOR_CA_KEY_FILE:-$HOME/.velkor/ca-key.pem}
if [ ! -e "$cert" ] && [ ! -e "$key" ]; then
  "$build/cmd/velkor-ca/velkor-ca"
fi
exec "$build/cmd/velkor/velkor"
