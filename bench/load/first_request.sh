#!/usr/bin/env bash
# The first request to a new host against a repeat, end to end: CONNECT,
# handshake with velkor, GET of 1 KiB (no-store, so it goes upstream), one at
# a time, against a local nginx origin in a private network (and mount)
# namespace. Host names *.bench.test resolve to 127.0.0.1 through a hosts
# file of the namespace's own, so a new name is also velkor's first upstream
# connection to it, while a repeat reuses the pooled one.
#
#   sudo BUILD_DIR=build [REF_DIR=/path/to/other/build] bench/load/first_request.sh
#   ROUNDS (5), COUNT (50 requests per sample set)
#
# Two trust set-ups, as velkor meets them: "origin" trusts the origin's CA
# alone (SSL_CERT_FILE naming one certificate, as the other load benchmarks
# do), "system" trusts the system bundle with the origin's CA added to it
# (what a deployment reads when nothing is set). With REF_DIR the rounds
# alternate between the two builds, so both meet the same machine load.
# For reference, each round also has the curl program (the same libcurl, its
# own process) fetch the same 1 KiB from the origin directly, trusting the
# origin's CA alone: after a request that warms the process up (OpenSSL's
# one-time start), a first request to a new name and a repeat on the same
# connection ("direct.*", curl's time_total).
# Prints the medians over the rounds of each round's median (ms), and the
# first-minus-repeat difference ("extra") per build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
ROUNDS=${ROUNDS:-5}
COUNT=${COUNT:-50}
SYSTEM_BUNDLE=${SYSTEM_BUNDLE:-/etc/ssl/certs/ca-certificates.crt}

if [ "${1:-}" != --in-netns ]; then
  [ "$(id -u)" -eq 0 ] || { echo "first_request.sh: needs root for the namespaces" >&2; exit 1; }
  ninja -C "$build" -j2 velkor velkor-ca tunnel_load >/dev/null
  export BUILD_DIR="$build"
  [ -n "${REF_DIR:-}" ] && REF_DIR=$(cd "$REF_DIR" && pwd) && export REF_DIR
  exec unshare -n -m -- bash "$0" --in-netns
fi

. "$here/origin_lib.sh"
bench_namespace first
unset SSL_CERT_FILE SSL_CERT_DIR
tl=$build/bench/tunnel_load

builds=(new)
declare -A dir=([new]=$build)
if [ -n "${REF_DIR:-}" ]; then
  builds=(ref new)
  dir[ref]=$REF_DIR
fi
trusts=(origin system)

# Every name is one label under bench.test, covered by the origin's wildcard.
{
  echo "127.0.0.1 localhost known.bench.test"
  for r in $(seq "$ROUNDS"); do
    for b in "${builds[@]}"; do
      for t in "${trusts[@]}"; do
        for i in $(seq "$COUNT"); do echo "127.0.0.1 q$i-$b-$t-r$r.bench.test"; done
      done
    done
    for i in $(seq "$COUNT"); do echo "127.0.0.1 d$i-r$r.bench.test"; done
  done
} > "$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts

mkdir -p "$tmp/ca"
start_origin 'IP:127.0.0.1,DNS:*.bench.test'
cat "$SYSTEM_BUNDLE" "$tmp/origin/ca.pem" > "$tmp/origin/system.pem"
VELKOR_CA_CERT_FILE=$tmp/ca/ca.pem VELKOR_CA_KEY_FILE=$tmp/ca/ca-key.pem "$build/cmd/velkor-ca/velkor-ca" > /dev/null 2>&1
sleep 1

start_velkor() {  # start_velkor <build> <trust>
  local home=$tmp/home-$1-$2
  rm -rf "$home" && mkdir -p "$home"
  HOME=$home SSL_CERT_FILE=$tmp/origin/$2.pem VELKOR_CA_CERT_FILE=$tmp/ca/ca.pem \
    VELKOR_CA_KEY_FILE=$tmp/ca/ca-key.pem "${dir[$1]}/cmd/velkor/velkor" > "$tmp/velkor-$1.log" 2>&1 &
  velkor_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null -x http://127.0.0.1:8080 http://127.0.0.1:18080/cache/1k.bin && break; sleep 0.1; done
  sleep 2  # the key pool fills in the background
}
declare -A fig

for r in $(seq "$ROUNDS"); do
  : > "$tmp/direct.first"
  : > "$tmp/direct.repeat"
  for i in $(seq "$COUNT"); do
    url=https://d$i-r$r.bench.test/nostore/1k.bin
    curl -s -o /dev/null -o /dev/null -o /dev/null --cacert "$tmp/origin/ca.pem" -w '%{time_total}\n' \
      https://known.bench.test/nostore/1k.bin "$url" "$url" |
      awk -v f="$tmp/direct.first" -v p="$tmp/direct.repeat" 'NR == 2 {print $1 * 1000 >> f} NR == 3 {print $1 * 1000 >> p}'
  done
  first=$(median < "$tmp/direct.first")
  repeat=$(median < "$tmp/direct.repeat")
  fig[direct.origin.first]+="$first "
  fig[direct.origin.repeat]+="$repeat "
  fig[direct.origin.extra]+="$(awk -v a="$first" -v b="$repeat" 'BEGIN {printf "%.3f", a - b}') "
  for t in "${trusts[@]}"; do
    for b in "${builds[@]}"; do
      start_velkor "$b" "$t"
      c=(contact --proxy 127.0.0.1:8080 --cafile "$tmp/ca/ca.pem" --count "$COUNT" --path /nostore/1k.bin)
      first=$("$tl" "${c[@]}" --hosts "q%d-$b-$t-r$r.bench.test" | field median_ms)
      repeat=$("$tl" "${c[@]}" --hosts known.bench.test --warm 1 | field median_ms)
      fig[$b.$t.first]+="$first "
      fig[$b.$t.repeat]+="$repeat "
      fig[$b.$t.extra]+="$(awk -v a="$first" -v b="$repeat" 'BEGIN {printf "%.3f", a - b}') "
      stop_velkor
    done
  done
  log "round $r done"
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of $COUNT; medians of the rounds' medians (ms)"
echo "builds: new=$build${REF_DIR:+ ref=$REF_DIR}"
for k in "${!fig[@]}"; do
  printf '%-20s %8s   rounds: %s\n' "$k" "$(tr ' ' '\n' <<<"${fig[$k]}" | grep . | median)" "${fig[$k]}"
done | sort
