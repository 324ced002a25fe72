#!/usr/bin/env bash
# What a new host costs, by kind of CA, against a local nginx origin in a
# private network (and mount) namespace: host names *.bench.test resolve to
# 127.0.0.1 through a hosts file of the namespace's own, and the origin's
# certificate names them, so every new name is also a new upstream host.
#
#   sudo BUILD_DIR=build bench/load/certs.sh     # ROUNDS (5), FLOOD_SECONDS (5),
#                                                # BENCH_NO_BUILD=1: binaries as they are,
#                                                # KINDS ("ec rsa4096"), FLOOD_ONLY=1
#
# Per CA kind (velkor-ca's EC P-256 default, and --rsa 4096), each round:
#   contact   50 new names one at a time (CONNECT + handshake), then 50
#             contacts with a known name (tunnel_load contact)
#   request   the same with a GET of 1 KiB (no-store, so it goes upstream)
#             inside each tunnel: a new name is a first upstream connection,
#             a known one reuses the pooled one
# Then, with the EC CA, each round: wrk (1 connection, --latency) on a 1 KiB
# fresh hit alone, then while tunnel_load flood opens tunnels to new names
# from 8 threads; the figure is wrk's median latency. The same flood
# cycling through 8 names already known (hit_flood_known) and one of
# CONNECTs refused with 400 (hit_flood_refused) tell the flood's own load
# apart from minting. The same refused flood sent to the origin instead
# (hit_flood_elsewhere) is what the flood's clients and a server's work for
# them cost the machine's two processors with velkor doing none of it: the
# floor for the figures above on a machine that also runs the flood.
# With REF_DIR=/path/to/other/build the hit and flood figures are taken for
# both builds, alternating round by round (ref.* and new.*), so both meet
# the same machine load.
# Prints the medians over the rounds of each round's median.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${BUILD_DIR:-$root/build}" && pwd)
ROUNDS=${ROUNDS:-5}
FLOOD_SECONDS=${FLOOD_SECONDS:-5}

if [ "${1:-}" != --in-netns ]; then
  [ "$(id -u)" -eq 0 ] || { echo "certs.sh: needs root for the namespaces" >&2; exit 1; }
  [ "${BENCH_NO_BUILD:-0}" = 1 ] || ninja -C "$build" -j2 velkor velkor-ca tunnel_load >/dev/null
  export BUILD_DIR="$build"
  [ -n "${REF_DIR:-}" ] && REF_DIR=$(cd "$REF_DIR" && pwd) && export REF_DIR
  exec unshare -n -m -- bash "$0" --in-netns
fi

. "$here/origin_lib.sh"
bench_namespace certs
echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range
tl=$build/bench/tunnel_load

# Names of every round, for the hosts file.
{
  echo "127.0.0.1 localhost known.bench.test"
  for r in $(seq "$ROUNDS"); do
    for k in ec rsa4096; do
      for i in $(seq 50); do echo "127.0.0.1 c$i.$k.r$r.bench.test q$i.$k.r$r.bench.test"; done
    done
  done
} > "$tmp/hosts"
mount --bind "$tmp/hosts" /etc/hosts

# One wildcard level per label: list the wildcards the names need.
san='IP:127.0.0.1,DNS:*.bench.test'
for r in $(seq "$ROUNDS"); do san+=",DNS:*.ec.r$r.bench.test,DNS:*.rsa4096.r$r.bench.test"; done
start_origin "$san"
for kind in ec rsa4096; do
  mkdir -p "$tmp/ca-$kind"
  args=()
  [ "$kind" = rsa4096 ] && args=(--rsa 4096)
  VELKOR_CA_CERT_FILE=$tmp/ca-$kind/ca.pem VELKOR_CA_KEY_FILE=$tmp/ca-$kind/ca-key.pem \
    "$build/cmd/velkor-ca/velkor-ca" "${args[@]}" > /dev/null 2>&1
done
sleep 1

start_velkor() {  # start_velkor <kind> [<build dir>]
  mkdir -p "$tmp/home-$1"
  HOME=$tmp/home-$1 SSL_CERT_FILE=$tmp/origin/ca.pem VELKOR_CA_CERT_FILE=$tmp/ca-$1/ca.pem \
    VELKOR_CA_KEY_FILE=$tmp/ca-$1/ca-key.pem "${2:-$build}/cmd/velkor/velkor" > "$tmp/velkor-$1.log" 2>&1 &
  velkor_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null -x http://127.0.0.1:8080 http://127.0.0.1:18080/cache/1k.bin && break; sleep 0.1; done
  sleep 3  # the key pool fills in the background
}
declare -A fig

hit() { wrk -t1 -c1 -d"$FLOOD_SECONDS"s --latency -s "$here/abs.lua" http://127.0.0.1:8080 -- http://127.0.0.1:18080/cache/1k.bin 2>&1 |
        awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}'; }
# flood_figures <figure prefix> <build> <round>: velkor (EC CA) runs; a hit
# alone, then during each flood.
flood_figures() {
  local p=$1 b=$2 r=$3 variant fa
  fig[${p}hit_alone]+="$(hit) "
  for variant in new known refused elsewhere; do
    fa=(--proxy 127.0.0.1:8080)
    case $variant in
      new) fa+=(--hosts "f%d.$b.r$r.bench.test") ;;
      known) fa+=(--hosts "k%d.$b.r$r.bench.test" --names 8) ;;
      refused) fa+=(--hosts "bad_%d.r$r.bench.test" --refused) ;;
      elsewhere) fa=(--proxy 127.0.0.1:18080 --hosts "bad_%d.r$r.bench.test" --refused) ;;
    esac
    "$tl" flood "${fa[@]}" --clients 8 --seconds $((FLOOD_SECONDS + 2)) > "$tmp/flood.out" &
    local flood_pid=$!
    sleep 1
    local name=hit_flood_$variant tunnels=flood_${variant}_tunnels
    [ "$variant" = new ] && name=hit_flood tunnels=flood_tunnels
    fig[$p$name]+="$(hit) "
    wait "$flood_pid" || true
    fig[$p$tunnels]+="$(field opened < "$tmp/flood.out") "
  done
}

for kind in ${KINDS:-ec rsa4096}; do
  [ "${FLOOD_ONLY:-0}" = 1 ] && break
  start_velkor "$kind"
  ca=$tmp/ca-$kind/ca.pem
  for r in $(seq "$ROUNDS"); do
    c=(contact --proxy 127.0.0.1:8080 --cafile "$ca" --count 50)
    fig[$kind.contact_first]+="$("$tl" "${c[@]}" --hosts "c%d.$kind.r$r.bench.test" | field median_ms) "
    fig[$kind.contact_repeat]+="$("$tl" "${c[@]}" --hosts known.bench.test --warm 1 | field median_ms) "
    fig[$kind.request_first]+="$("$tl" "${c[@]}" --path /nostore/1k.bin --hosts "q%d.$kind.r$r.bench.test" | field median_ms) "
    fig[$kind.request_repeat]+="$("$tl" "${c[@]}" --path /nostore/1k.bin --hosts known.bench.test --warm 1 | field median_ms) "
    log "$kind round $r done"
  done
  stop_velkor
done

# Cache hits during floods, with the EC CA; with REF_DIR both builds take
# turns within each round.
if [[ " ${KINDS:-ec rsa4096} " == *" ec "* ]]; then
  builds=(new)
  declare -A dir=([new]=$build)
  [ -n "${REF_DIR:-}" ] && builds=(ref new) && dir[ref]=$REF_DIR
  for r in $(seq "$ROUNDS"); do
    for b in "${builds[@]}"; do
      start_velkor ec "${dir[$b]}"
      p=
      [ -n "${REF_DIR:-}" ] && p=$b.
      flood_figures "$p" "$b" "$r"
      stop_velkor
    done
    log "flood round $r done"
  done
fi

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds; medians of the rounds' medians (ms)"
for k in "${!fig[@]}"; do
  printf '%-22s %8s   rounds: %s\n' "$k" "$(tr ' ' '\n' <<<"${fig[$k]}" | grep . | median)" "${fig[$k]}"
done | sort
