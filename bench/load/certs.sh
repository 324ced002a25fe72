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
# With the EC CA, each round also: wrk (1 connection, --latency) on a 1 KiB
# fresh hit alone, then while tunnel_load flood opens tunnels to new names
# from 8 threads; the figure is wrk's median latency. The same flood
# cycling through 8 names already known (hit_flood_known) and one of
# CONNECTs refused with 400 (hit_flood_refused) tell the flood's own load
# apart from minting.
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

start_velkor() {  # start_velkor <kind>
  mkdir -p "$tmp/home-$1"
  HOME=$tmp/home-$1 SSL_CERT_FILE=$tmp/origin/ca.pem VELKOR_CA_CERT_FILE=$tmp/ca-$1/ca.pem \
    VELKOR_CA_KEY_FILE=$tmp/ca-$1/ca-key.pem "$build/cmd/velkor/velkor" > "$tmp/velkor-$1.log" 2>&1 &
  velkor_pid=$!
  for _ in $(seq 100); do curl -sf -o /dev/null -x http://127.0.0.1:8080 http://127.0.0.1:18080/cache/1k.bin && break; sleep 0.1; done
  sleep 3  # the key pool fills in the background
}
declare -A fig

for kind in ${KINDS:-ec rsa4096}; do
  start_velkor "$kind"
  ca=$tmp/ca-$kind/ca.pem
  for r in $(seq "$ROUNDS"); do
    c=(contact --proxy 127.0.0.1:8080 --cafile "$ca" --count 50)
    if [ "${FLOOD_ONLY:-0}" != 1 ]; then
    fig[$kind.contact_first]+="$("$tl" "${c[@]}" --hosts "c%d.$kind.r$r.bench.test" | field median_ms) "
    fig[$kind.contact_repeat]+="$("$tl" "${c[@]}" --hosts known.bench.test --warm 1 | field median_ms) "
    fig[$kind.request_first]+="$("$tl" "${c[@]}" --path /nostore/1k.bin --hosts "q%d.$kind.r$r.bench.test" | field median_ms) "
    fig[$kind.request_repeat]+="$("$tl" "${c[@]}" --path /nostore/1k.bin --hosts known.bench.test --warm 1 | field median_ms) "
    fi
    if [ "$kind" = ec ]; then
      hit() { wrk -t1 -c1 -d"$FLOOD_SECONDS"s --latency -s "$here/abs.lua" http://127.0.0.1:8080 -- http://127.0.0.1:18080/cache/1k.bin 2>&1 |
              awk '$1 == "50%" {v=$2; if (v ~ /us$/) {sub(/us/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms/,"",v)} else if (v ~ /s$/) {sub(/s/,"",v); v*=1000}; print v}'; }
      fig[hit_alone]+="$(hit) "
      "$tl" flood --proxy 127.0.0.1:8080 --hosts "f%d.r$r.bench.test" --clients 8 --seconds $((FLOOD_SECONDS + 2)) > "$tmp/flood.out" &
      flood_pid=$!
      sleep 1
      fig[hit_flood]+="$(hit) "
      wait "$flood_pid" || true
      fig[flood_tunnels]+="$(field opened < "$tmp/flood.out") "
      # What the flood costs without minting: the same clients cycling
      # through 8 names already minted, then CONNECTs refused with 400.
      for variant in known refused; do
        case $variant in
          known) fa=(--hosts "k%d.r$r.bench.test" --names 8) ;;
          refused) fa=(--hosts "bad_%d.r$r.bench.test" --refused) ;;
        esac
        "$tl" flood --proxy 127.0.0.1:8080 "${fa[@]}" --clients 8 --seconds $((FLOOD_SECONDS + 2)) > "$tmp/flood.out" &
        flood_pid=$!
        sleep 1
        fig[hit_flood_$variant]+="$(hit) "
        wait "$flood_pid" || true
        fig[flood_${variant}_tunnels]+="$(field opened < "$tmp/flood.out") "
      done
    fi
    log "$kind round $r done"
  done
  stop_velkor
done

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds; medians of the rounds' medians (ms)"
for k in "${!fig[@]}"; do
  printf '%-22s %8s   rounds: %s\n' "$k" "$(tr ' ' '\n' <<<"${fig[$k]}" | grep . | median)" "${fig[$k]}"
done | sort
