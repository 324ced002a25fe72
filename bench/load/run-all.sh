#!/usr/bin/env bash
# Load benchmarks of the velkor daemon against a local nginx origin, all in a
# private network namespace (port 8080 is free there and nothing leaves
# loopback). Prints a summary table and writes it, with the raw per-round
# figures and the logs, under $BUILD_DIR/bench-results/<time>/.
#
#   bench/load/run-all.sh            # full run: 3 rounds, about 6 minutes
#   bench/load/run-all.sh --quick    # 1 short round of everything, to try it
#
# Settings (environment): BUILD_DIR (default <repo>/build), ROUNDS (3),
# WRK_SECONDS (10), TUNNEL_SECONDS (5), BENCH_NO_BUILD=1 to use the binaries
# as they are, BENCH_KEEP=1 to keep the temporary directory, BENCH_SECTIONS
# (ABC) to run only some of A requests/s and throughput, B memory, C tunnels.
# Needs root (for the namespace) and wrk, nginx, curl, openssl:
# scripts/bootstrap.sh --bench installs them.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${BUILD_DIR:-$root/build}
build=$(mkdir -p "$build" && cd "$build" && pwd)

quick=0
in_netns=0
for a in "$@"; do
  case "$a" in
    --quick) quick=1 ;;
    --in-netns) in_netns=1 ;;
    *) echo "usage: $0 [--quick]" >&2; exit 2 ;;
  esac
done

if [ "$in_netns" -eq 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run-all: needs root for a private network namespace" >&2
    exit 1
  fi
  for tool in wrk nginx curl openssl unshare ip; do
    if ! command -v "$tool" >/dev/null; then
      "$root/scripts/bootstrap.sh" --bench
      break
    fi
  done
  if [ "${BENCH_NO_BUILD:-0}" != 1 ]; then
    if [ ! -f "$build/build.ninja" ]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    ninja -C "$build" -j2 velkor velkor-ca tunnel_load idle_conns
  fi
  export BUILD_DIR="$build"
  exec unshare -n -- bash "$0" --in-netns "$@"
fi

# ---------------------------------------------------------------- set-up
ip link set lo up
# Many short tunnel connections: widen the port range and let loopback
# reuse TIME_WAIT ports (both settings belong to this namespace alone).
echo "1024 65000" > /proc/sys/net/ipv4/ip_local_port_range
echo 1 > /proc/sys/net/ipv4/tcp_tw_reuse
# 2,000 idle client connections plus their upstream side need descriptors;
# raise the soft limit as far as the hard one allows.
ulimit -n "$(ulimit -Hn)"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY REQUEST_METHOD

ROUNDS=${ROUNDS:-3}
WRK_SECONDS=${WRK_SECONDS:-10}
TUNNEL_SECONDS=${TUNNEL_SECONDS:-5}
if [ "$quick" -eq 1 ]; then
  ROUNDS=1 WRK_SECONDS=3 TUNNEL_SECONDS=2
fi

velkor_bin=$build/cmd/velkor/velkor
velkor_ca_bin=$build/cmd/velkor-ca/velkor-ca
tunnel_load=$build/bench/tunnel_load
idle_conns=$build/bench/idle_conns
for b in "$velkor_bin" "$velkor_ca_bin" "$tunnel_load" "$idle_conns"; do
  [ -x "$b" ] || { echo "run-all: $b is not built" >&2; exit 1; }
done

HTTP_PORT=18080
HTTPS_PORT=18443
H=http://127.0.0.1:$HTTP_PORT
TLS_TARGET=127.0.0.1:$HTTPS_PORT
PROXY=http://127.0.0.1:8080

tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkor-bench.XXXXXX")
chmod 755 "$tmp"  # nginx's workers run as an unprivileged user
out=$build/bench-results/$(date +%Y%m%d-%H%M%S)
mkdir -p "$out"
raw=$out/raw.txt
: > "$raw"

nginx_pid=
velkor_pid=
velkor_n=0
cleanup() {
  if [ -n "${sampler_pid:-}" ]; then kill "$sampler_pid" 2>/dev/null || true; fi
  if [ -n "$velkor_pid" ]; then kill "$velkor_pid" 2>/dev/null || true; wait "$velkor_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  cp "$tmp"/velkor-*.log "$tmp"/nginx/error.log "$out"/ 2>/dev/null || true
  if [ "${BENCH_KEEP:-0}" = 1 ]; then echo "kept $tmp" >&2; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

log() { echo "[$(date +%H:%M:%S)] $*" >&2; }
note_load() { echo "load at $1: $(cut -d' ' -f1-3 /proc/loadavg)" >> "$out/load.txt"; }
record() { echo "$1 $2" >> "$raw"; }  # key value, one line per round
want() { case "${BENCH_SECTIONS:-ABC}" in *"$1"*) return 0 ;; esac; return 1; }

: > "$out/load.txt"
note_load start
log "results go to $out (load average $(cut -d' ' -f1-3 /proc/loadavg))"

# ---------------------------------------------------------------- content
log "generating files and certificates in $tmp"
mkdir -p "$tmp/www" "$tmp/origin" "$tmp/ca" "$tmp/nginx"
chmod 700 "$tmp/origin" "$tmp/ca"  # private keys; nginx reads its own as root
head -c 1024 /dev/urandom > "$tmp/www/1k.bin"
head -c 65536 /dev/urandom > "$tmp/www/64k.bin"
head -c $((100 << 20)) /dev/urandom > "$tmp/www/100m.bin"
head -c $((1 << 30)) /dev/urandom > "$tmp/www/1g.bin"

# Origin: a CA of its own and a leaf for 127.0.0.1; velkor trusts the CA
# through SSL_CERT_FILE, the direct tunnel clients through --cafile.
(
  cd "$tmp/origin"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca-key.pem -out ca.pem \
    -subj "/CN=velkor bench origin CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -keyout origin-key.pem -out origin.csr -subj "/CN=127.0.0.1" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n' > leaf.ext
  openssl x509 -req -in origin.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
    -extfile leaf.ext -out origin.pem 2>/dev/null
)
export VELKOR_CA_CERT_FILE=$tmp/ca/ca.pem VELKOR_CA_KEY_FILE=$tmp/ca/ca-key.pem
"$velkor_ca_bin" > "$tmp/ca/velkor-ca.out" 2>&1

sed -e "s|@DIR@|$tmp|g" -e "s|@HTTP_PORT@|$HTTP_PORT|g" -e "s|@HTTPS_PORT@|$HTTPS_PORT|g" \
  "$here/nginx.conf.in" > "$tmp/nginx/nginx.conf"
nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
nginx_pid=$!

wait_for() {  # wait_for <what> <command...>: polls for up to 10 s
  local what=$1; shift
  for _ in $(seq 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "run-all: $what did not come up" >&2
  exit 1
}
origin_up() { curl -sf -o /dev/null "$H/nostore/1k.bin" && curl -sf -o /dev/null --cacert "$tmp/origin/ca.pem" "https://$TLS_TARGET/nostore/1k.bin"; }
wait_for nginx origin_up

# ---------------------------------------------------------------- helpers
start_velkor() {
  velkor_n=$((velkor_n + 1))
  local home=$tmp/home-$velkor_n
  mkdir -p "$home"
  HOME=$home SSL_CERT_FILE=$tmp/origin/ca.pem "$velkor_bin" > "$tmp/velkor-$velkor_n.log" 2>&1 &
  velkor_pid=$!
  velkor_home=$home
  velkor_up() { kill -0 "$velkor_pid" && curl -sf -o /dev/null -x "$PROXY" "$H/nostore/1k.bin"; }
  wait_for velkor velkor_up
  log "velkor #$velkor_n running as pid $velkor_pid (HOME=$home)"
  settle_cpu
}
# velkor prepares some work ahead of time in the background (leaf keys for
# new hosts). Measure a daemon that has been up a while: wait (at most 60 s)
# until it uses no CPU for half a second.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$velkor_pid/stat"; }
settle_cpu() {
  local t0=$SECONDS before after
  before=$(cpu_ticks)
  for _ in $(seq 120); do
    sleep 0.5
    after=$(cpu_ticks)
    [ $((after - before)) -le 1 ] && break
    before=$after
  done
  log "  velkor settled after $((SECONDS - t0)) s"
}
stop_velkor() {
  kill "$velkor_pid" 2>/dev/null || true
  wait "$velkor_pid" 2>/dev/null || true
  velkor_pid=
}
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$velkor_pid/status"; }
hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$velkor_pid/status"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$velkor_pid/status"; }
reset_peak() { echo 5 > "/proc/$velkor_pid/clear_refs"; }

# A large answer reaches the client before velkor has finished writing its
# record, and a request meanwhile is a second miss. Wait (at most 120 s)
# until the disk cache holds no temporary file any more; is_hit then checks.
settle_records() {
  local dir=$velkor_home/tmp/cache
  for _ in $(seq 1200); do
    if [ -z "$(find "$dir" -maxdepth 1 -name '.*' ! -name . -print -quit 2>/dev/null)" ]; then return 0; fi
    sleep 0.1
  done
  log "  records still being written after 120 s"
}

# is_hit <url> [curl options]: the answer through velkor carries X-From-Cache: 1
is_hit() {
  local url=$1; shift
  curl -s -o /dev/null -D - -x "$PROXY" "$@" "$url" | tr -d '\r' | grep -qi '^X-From-Cache: 1$'
}

# wrk_round <key> <connect-url> [target]: records <key>.rps and <key>.p99_ms
wrk_round() {
  local key=$1 url=$2 target=${3:-}
  local f=$tmp/wrk-$key.txt
  local args=()
  [ -n "$target" ] && args=(-- "$target")
  timeout $((WRK_SECONDS + 30)) wrk -t2 -c50 -d"${WRK_SECONDS}s" --latency -s "$here/abs.lua" "$url" "${args[@]}" > "$f" 2>&1 || true
  cat "$f" >> "$out/wrk.log"
  local rps p99 bad
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$f")
  p99=$(awk '$1 == "99%" { v = $2
        if (v ~ /us$/) { sub(/us$/, "", v); v = v / 1000 }
        else if (v ~ /ms$/) { sub(/ms$/, "", v) }
        else if (v ~ /s$/) { sub(/s$/, "", v); v = v * 1000 }
        print v }' "$f")
  bad=$(awk '/Non-2xx or 3xx responses:/ {n += $NF} /Socket errors:/ {gsub(",", ""); n += $4 + $6 + $8 + $10} END {print n + 0}' "$f")
  record "$key.rps" "${rps:-0}"
  record "$key.p99_ms" "${p99:-0}"
  [ "$bad" -gt 0 ] && record "$key.errors" "$bad"
  log "  $key: ${rps:-?} req/s, p99 ${p99:-?} ms${bad:+, errors $bad}"
}

# download <key> <url> [curl options]: records <key>.mbps (MB = 10^6 bytes)
download() {
  local key=$1 url=$2; shift 2
  local r
  r=$(curl -s -o /dev/null --max-time 300 -w '%{http_code} %{size_download} %{speed_download}' "$@" "$url" || true)
  set -- $r
  if [ "${1:-}" != 200 ]; then
    record "$key.errors" 1
    log "  $key: failed ($r)"
    return
  fi
  local mbps
  mbps=$(awk -v s="$3" 'BEGIN {printf "%.1f", s / 1e6}')
  record "$key.mbps" "$mbps"
  log "  $key: $mbps MB/s ($2 bytes)"
}

# ---------------------------------------------------------------- A: wrk and throughput
if want A; then  # the section runs unindented to its "fi"
note_load "A (requests/s, throughput)"
log "A: requests/s and throughput (velkor #1), $ROUNDS rounds"
start_velkor
curl -sf -o /dev/null -x "$PROXY" "$H/cache/1k.bin"
curl -sf -o /dev/null -x "$PROXY" "$H/cache/100m.bin"
settle_records
is_hit "$H/cache/1k.bin" || record "hit_1k.not_a_hit" 1
is_hit "$H/cache/100m.bin" || record "hit_100m.not_a_hit" 1

for r in $(seq "$ROUNDS"); do
  log "round $r"
  for scenario in nostore_1k:/nostore/1k.bin nostore_64k:/nostore/64k.bin hit_1k:/cache/1k.bin; do
    name=${scenario%%:*} path=${scenario#*:}
    # Alternate the order so that a drift in machine load touches both sides.
    if [ $((r % 2)) -eq 1 ]; then
      wrk_round "$name.direct" "$H$path"
      wrk_round "$name.velkor" "$PROXY" "$H$path"
    else
      wrk_round "$name.velkor" "$PROXY" "$H$path"
      wrk_round "$name.direct" "$H$path"
    fi
  done
  is_hit "$H/cache/1k.bin" || record "hit_1k.not_a_hit" 1
  download "tp_nostore_100m.direct" "$H/nostore/100m.bin"
  download "tp_nostore_100m.velkor" "$H/nostore/100m.bin" -x "$PROXY"
  download "tp_hit_100m.direct" "$H/cache/100m.bin"
  download "tp_hit_100m.velkor" "$H/cache/100m.bin" -x "$PROXY"
  is_hit "$H/cache/100m.bin" || record "hit_100m.not_a_hit" 1
done
stop_velkor

fi

# ---------------------------------------------------------------- B: memory
if want B; then  # the section runs unindented to its "fi"
note_load "B (memory)"
log "B: resident memory (velkor #2)"
start_velkor
curl -sf -o /dev/null -x "$PROXY" "$H/nostore/64k.bin"
idle=$(rss_kb)
record "mem.idle_kb" "$idle"
log "  idle: $idle KiB, $(threads) threads"

# VmHWM gives the peak of all resident pages, file-backed ones included;
# a sampler beside it keeps the largest anonymous part (RssAnon) seen every
# 50 ms, which is the memory velkor itself holds.
anon_kb() { awk '/^RssAnon:/ {print $2}' "/proc/$velkor_pid/status"; }
sampler_pid=
start_sampler() {
  echo 0 > "$tmp/anon.max"
  (
    max=0
    while :; do
      v=$(anon_kb 2>/dev/null || echo 0)
      if [ "${v:-0}" -gt "$max" ]; then max=$v; echo "$max" > "$tmp/anon.max"; fi
      sleep 0.05
    done
  ) &
  sampler_pid=$!
}
stop_sampler() {
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=
  cat "$tmp/anon.max"
}

# mem_download <key> <url>: one download through velkor, recording the peaks
# above what velkor held just before it.
mem_download() {
  local key=$1 url=$2 before before_anon peak peak_anon
  before=$(rss_kb) before_anon=$(anon_kb)
  reset_peak
  start_sampler
  download "$key.velkor" "$url" -x "$PROXY"
  peak_anon=$(stop_sampler)
  peak=$(hwm_kb)
  record "mem.$key.peak_kb" "$peak"
  record "mem.$key.above_kb" $((peak - before))
  record "mem.$key.anon_above_kb" $((peak_anon - before_anon))
  log "  $key: peak $peak KiB, $((peak - before)) KiB above $before; anonymous +$((peak_anon - before_anon)) KiB"
}

for r in $(seq "$ROUNDS"); do
  mem_download stream100m "$H/nostore/100m.bin"
done

for r in $(seq "$ROUNDS"); do
  url="$H/cache/1g.bin?round=$r"
  mem_download gib_miss "$url"
  settle_records
  mem_download gib_hit "$url"
  is_hit "$url" --max-time 300 || record "gib.not_a_hit" 1
done

# Last, as what came before leaves its own traces in the RSS: 2,000 idle
# keep-alive connections, measured against the RSS just before them.
# idle_conns holds its connections until its standard input ends: a FIFO
# kept open here for writing, closed once the figures are read.
settle_cpu
before=$(rss_kb)
mkfifo "$tmp/idle.in"
exec {idle_hold}<>"$tmp/idle.in"
# The child must not inherit the writing end, or it would never see the end.
(
  exec {idle_hold}>&-
  exec "$idle_conns" --proxy 127.0.0.1:8080 --url "$H/nostore/1k.bin" --count 2000 --hold-seconds 120 \
    < "$tmp/idle.in" > "$tmp/idle.out" 2>&1
) &
idle_pid=$!
for _ in $(seq 1200); do
  grep -q '^ready' "$tmp/idle.out" && break
  kill -0 "$idle_pid" 2>/dev/null || break
  sleep 0.1
done
if grep -q '^ready' "$tmp/idle.out"; then
  # A connection counts as idle after 1 s without a request, and then gives
  # back the memory it needed to serve one; measure after that.
  sleep 3
  held=$(rss_kb)
  record "mem.held2000_kb" "$held"
  record "mem.per_conn_kb" "$(awk -v a="$held" -v b="$before" 'BEGIN {printf "%.2f", (a - b) / 2000}')"
  log "  2000 idle connections: $held KiB (before them $before KiB), $(threads) threads"
else
  record "mem.idle_conns.errors" 1
  log "  idle_conns failed: $(head -c 300 "$tmp/idle.out")"
fi
exec {idle_hold}>&-
wait "$idle_pid" 2>/dev/null || true
done_line=$(grep '^done' "$tmp/idle.out" || true)
log "  idle_conns: ${done_line:-no end line}"
case "$done_line" in done\ closed_by_proxy=*) record "mem.closed_while_idle" "${done_line#*=}" ;; esac
stop_velkor

fi

# ---------------------------------------------------------------- C: tunnels
if want C; then  # the section runs unindented to its "fi"
note_load "C (tunnels)"
log "C: intercepted tunnels (velkor #3)"
start_velkor
tl() { timeout $((TUNNEL_SECONDS + 60)) "$tunnel_load" "$@" 2>> "$out/tunnel_load.err" || true; }
# cpu_ticks <pid>...: user and system clock ticks the processes used so far
# (the comm field of /proc/<pid>/stat may hold spaces: counted after it)
cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo "$t"
}
# velkor's, less its key pool's thread: that refills leaf keys (used up by
# the first contacts above) at idle priority, out of the serving's way.
velkor_serving_ticks() {
  local t task
  t=$(cpu_ticks "$velkor_pid")
  for task in /proc/"$velkor_pid"/task/*; do
    [ "$(cat "$task/comm" 2>/dev/null)" = velkor-keys ] || continue
    t=$((t - $(sed 's/.*) //' "$task/stat" | awk '{print $12 + $13}')))
  done
  echo "$t"
}
# Processor ticks so far of the server a key's connections end at: nginx
# (master and workers) or velkor.
server_ticks() {
  case "$1" in
    *.direct) cpu_ticks "$nginx_pid" $(pgrep -P "$nginx_pid") ;;
    *) velkor_serving_ticks ;;
  esac
}
# rate_round <key> args...: records <key>.rps (and the resumed share), and
# the processor time per connection of the server and of the load generator
rate_round() {
  local key=$1; shift
  local line before after
  before=$(server_ticks "$key")
  line=$(tl rate --clients 50 --seconds "$TUNNEL_SECONDS" --expect-bytes 1024 "$@")
  after=$(server_ticks "$key")
  echo "$key $line" >> "$out/tunnel_load.log"
  local rps errors ok resumed
  rps=$(sed -n 's/.* rps=\([0-9.]*\).*/\1/p' <<<"$line")
  errors=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$line")
  ok=$(sed -n 's/.* ok=\([0-9]*\).*/\1/p' <<<"$line")
  resumed=$(sed -n 's/.* resumed=\([0-9]*\).*/\1/p' <<<"$line")
  record "$key.rps" "${rps:-0}"
  [ "${errors:-1}" != 0 ] && record "$key.errors" "${errors:-1}"
  [ -n "$ok" ] && [ "$ok" -gt 0 ] && record "$key.resumed_pct" "$(awk -v a="$resumed" -v b="$ok" 'BEGIN {printf "%.0f", 100 * a / b}')"
  local cpu_ms
  cpu_ms=$(sed -n 's/.* cpu_ms=\([0-9.]*\).*/\1/p' <<<"$line")
  if [ -n "$ok" ] && [ "$ok" -gt 0 ]; then
    record "$key.server_cpu_us" "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v n="$ok" 'BEGIN {printf "%.0f", t * 1e6 / hz / n}')"
    [ -n "$cpu_ms" ] && record "$key.client_cpu_us" "$(awk -v c="$cpu_ms" -v n="$ok" 'BEGIN {printf "%.0f", c * 1e3 / n}')"
  fi
  log "  $key: ${rps:-?} req/s (errors ${errors:-?}, resumed ${resumed:-?} of ${ok:-?})"
}
direct_args=(--via direct --target "$TLS_TARGET" --cafile "$tmp/origin/ca.pem")
proxy_args=(--via proxy --proxy 127.0.0.1:8080 --target "$TLS_TARGET" --cafile "$VELKOR_CA_CERT_FILE")
tl rate "${proxy_args[@]}" --clients 1 --seconds 1 --path /cache/1k.bin > /dev/null

for r in $(seq "$ROUNDS"); do
  log "round $r"
  settle_cpu
  # First contact: 50 names velkor has never seen, one at a time; then 50
  # contacts with one host it already has a certificate for.
  for kind in first repeat; do
    if [ "$kind" = first ]; then hosts="h%d.r$r.bench.test" warm=0; else hosts=known.bench.test warm=1; fi
    line=$(tl contact --proxy 127.0.0.1:8080 --cafile "$VELKOR_CA_CERT_FILE" --hosts "$hosts" --count 50 --warm "$warm" --samples)
    echo "contact_$kind $line" >> "$out/tunnel_load.log"
    med=$(sed -n 's/.* median_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    p90=$(sed -n 's/.* p90_ms=\([0-9.]*\).*/\1/p' <<<"$line")
    errors=$(sed -n 's/.* errors=\([0-9]*\).*/\1/p' <<<"$line")
    record "contact_$kind.median_ms" "${med:-0}"
    record "contact_$kind.p90_ms" "${p90:-0}"
    [ "${errors:-1}" != 0 ] && record "contact_$kind.errors" "${errors:-1}"
    log "  $kind contact: median ${med:-?} ms, p90 ${p90:-?} ms (errors ${errors:-?})"
  done

  rate_round tun_full.direct "${direct_args[@]}" --path /cache/1k.bin
  rate_round tun_full_hit.velkor "${proxy_args[@]}" --path /cache/1k.bin
  rate_round tun_full_nostore.velkor "${proxy_args[@]}" --path /nostore/1k.bin
  rate_round tun_resume.direct "${direct_args[@]}" --path /cache/1k.bin --resume
  rate_round tun_resume_hit.velkor "${proxy_args[@]}" --path /cache/1k.bin --resume
done
stop_velkor
note_load end

fi

# ---------------------------------------------------------------- summary
"$here/summary.sh" "$raw" "$out/load.txt" "$ROUNDS" | tee "$out/summary.txt"
log "summary: $out/summary.txt"
