#!/usr/bin/env bash
# The cost of metrics on the request path: 1 KiB cache hits through velkor
# with VELKOR_METRICS_ADDR unset ("off") and set ("on"), in one run, the two
# daemons taking turns round after round (the order alternates, so a drift
# in the machine's load touches both sides), with a scrape of /metrics every
# second while "on" is loaded, as a Prometheus server would do (more often).
# Prints the medians and the on/off ratios; the raw figures and logs go to
# $BUILD_DIR/bench-results/metrics-<time>/.
#
#   bench/load/metrics_ab.sh          # ROUNDS=5 rounds of WRK_SECONDS=10 s per side
#
# Needs root (a private network namespace: port 8080 is free there), wrk,
# nginx and curl (scripts/bootstrap.sh --bench).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)

if [ "${1:-}" != --in-netns ]; then
  [ "$(id -u)" -eq 0 ] || { echo "metrics_ab: needs root for a private network namespace" >&2; exit 1; }
  if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then ninja -C "$build" -j2 velkor velkor-ca; fi
  export BUILD_DIR="$build"
  exec unshare -n -- bash "$0" --in-netns
fi

ip link set lo up
ulimit -n "$(ulimit -Hn)"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY VELKOR_METRICS_ADDR

ROUNDS=${ROUNDS:-5}
WRK_SECONDS=${WRK_SECONDS:-10}
H=http://127.0.0.1:18080
PROXY=http://127.0.0.1:8080
METRICS=127.0.0.1:9090
velkor_bin=$build/cmd/velkor/velkor

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkor-metrics-bench.XXXXXX")
chmod 755 "$tmp"
out=$build/bench-results/metrics-$(date +%Y%m%d-%H%M%S)
mkdir -p "$out" "$tmp/www" "$tmp/nginx" "$tmp/ca"
raw=$out/raw.txt
: > "$raw"
nginx_pid= velkor_pid= scraper_pid=
cleanup() {
  [ -n "$scraper_pid" ] && kill "$scraper_pid" 2>/dev/null || true
  [ -n "$velkor_pid" ] && { kill "$velkor_pid" 2>/dev/null; wait "$velkor_pid" 2>/dev/null; } || true
  [ -n "$nginx_pid" ] && { kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null; } || true
  cp "$tmp"/velkor-*.log "$out"/ 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

head -c 1024 /dev/urandom > "$tmp/www/1k.bin"
cat > "$tmp/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:18080;
    location /cache/ { alias $tmp/www/; add_header Cache-Control "max-age=3600" always; }
  }
}
CONF
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!
export VELKOR_CA_CERT_FILE=$tmp/ca/ca.pem VELKOR_CA_KEY_FILE=$tmp/ca/ca-key.pem
"$build/cmd/velkor-ca/velkor-ca" > /dev/null

wait_for() {
  for _ in $(seq 200); do "$@" >/dev/null 2>&1 && return 0; sleep 0.05; done
  echo "metrics_ab: $* never succeeded" >&2
  exit 1
}
wait_for curl -sf -o /dev/null "$H/cache/1k.bin"

# start <off|on>: the side's daemon, on its own home (its records stay
# between its rounds), warmed so that 1k.bin is a hit.
start() {
  local side=$1
  mkdir -p "$tmp/home-$side"
  if [ "$side" = on ]; then
    HOME=$tmp/home-$side VELKOR_METRICS_ADDR=$METRICS "$velkor_bin" >> "$tmp/velkor-$side.log" 2>&1 &
  else
    HOME=$tmp/home-$side "$velkor_bin" >> "$tmp/velkor-$side.log" 2>&1 &
  fi
  velkor_pid=$!
  wait_for curl -sf -o /dev/null -x "$PROXY" "$H/cache/1k.bin"
  curl -sf -o /dev/null -x "$PROXY" "$H/cache/1k.bin"
  [ "$(curl -sf -o /dev/null -w '%header{x-from-cache}' -x "$PROXY" "$H/cache/1k.bin")" = 1 ] ||
    { echo "metrics_ab: 1k.bin is not a hit" >&2; exit 1; }
  if [ "$side" = on ]; then
    while sleep 1; do curl -sf -o /dev/null "http://$METRICS/metrics" || true; done &
    scraper_pid=$!
  fi
}
stop() {
  [ -n "$scraper_pid" ] && { kill "$scraper_pid"; wait "$scraper_pid" 2>/dev/null || true; scraper_pid=; }
  kill "$velkor_pid"; wait "$velkor_pid" 2>/dev/null || true
  velkor_pid=
}

round() {
  local side=$1 f=$tmp/wrk-$1.txt
  start "$side"
  # The daemon's own processor time per request (all its threads): less
  # sensitive than requests/s to what else the shared machine runs.
  local t0 t1
  t0=$(awk '{print $14 + $15}' "/proc/$velkor_pid/stat")
  timeout $((WRK_SECONDS + 30)) wrk -t2 -c50 -d"${WRK_SECONDS}s" --latency -s "$here/abs.lua" "$PROXY" \
    -- "$H/cache/1k.bin" > "$f" 2>&1 || true
  t1=$(awk '{print $14 + $15}' "/proc/$velkor_pid/stat")
  if [ "$side" = on ]; then
    # The figures moved with the load: the decorators and counters were in place.
    hits=$(curl -sf "http://$METRICS/metrics" | awk '$1 == "velkor_answers_total{verdict=\"hit\"}" {print $2}')
    echo "hits_counted.on ${hits:-0}" >> "$raw"
  fi
  stop
  cat "$f" >> "$out/wrk.log"
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$f")
  p99=$(awk '$1 == "99%" { v = $2
        if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 } else if (v ~ /ms$/) { sub(/ms$/, "", v) }
        else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
        print v }' "$f")
  echo "hit_1k.$side.rps ${rps:-0}" >> "$raw"
  echo "hit_1k.$side.p99_ms ${p99:-0}" >> "$raw"
  local n cpu_us
  n=$(awk '/requests in/ {print $1}' "$f")
  cpu_us=$(awk -v t="$((t1 - t0))" -v hz="$(getconf CLK_TCK)" -v n="${n:-0}" 'BEGIN {if (n > 0) printf "%.2f", t * 1e6 / hz / n; else print 0}')
  echo "hit_1k.$side.cpu_us_per_req $cpu_us" >> "$raw"
  log "  $side: ${rps:-?} req/s, p99 ${p99:-?} ms, ${cpu_us} us of processor per request"
}

log "load average $(cut -d' ' -f1-3 /proc/loadavg); $ROUNDS rounds of ${WRK_SECONDS}s per side"
echo "load at start: $(cut -d' ' -f1-3 /proc/loadavg)" > "$out/load.txt"
for r in $(seq "$ROUNDS"); do
  log "round $r"
  if [ $((r % 2)) -eq 1 ]; then round off; round on; else round on; round off; fi
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$out/load.txt"

median() {
  awk -v k="$1" '$1 == k {print $2}' "$raw" | sort -g |
    awk '{a[NR] = $1} END {if (NR == 0) print 0; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
{
  echo "1 KiB hits through velkor, metrics off and on: medians of $ROUNDS rounds"
  sed 's/^/  /' "$out/load.txt"
  printf '%-26s %12s %12s %8s\n' figure off on on/off
  for k in rps p99_ms cpu_us_per_req; do
    off=$(median "hit_1k.off.$k") on=$(median "hit_1k.on.$k")
    printf '%-26s %12s %12s %8s\n' "hit_1k $k" "$off" "$on" "$(awk -v a="$on" -v b="$off" 'BEGIN {if (b > 0) printf "%.3f", a / b; else print "n/a"}')"
  done
  printf 'per round (off on): '
  paste -d' ' <(awk '$1 == "hit_1k.off.rps" {print $2}' "$raw") <(awk '$1 == "hit_1k.on.rps" {print $2}' "$raw") | tr '\n' ';'
  echo
  echo "hits counted by the 'on' daemon at the end of each round: $(awk '$1 == "hits_counted.on" {printf "%s ", $2}' "$raw")"
} | tee "$out/summary.txt"
