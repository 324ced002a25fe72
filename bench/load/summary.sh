#!/usr/bin/env bash
# Turns run-all.sh's raw figures (lines "key value", one per round) into the
# summary table: medians over the rounds, velkor beside direct, their ratio
# and the issue's target.
#   bench/load/summary.sh RAW [LOAD_FILE] [ROUNDS]
set -euo pipefail
raw=$1
load_file=${2:-}
rounds=${3:-?}

median() {
  awk -v k="$1" '$1 == k {print $2}' "$raw" | sort -g |
    awk '{a[NR] = $1} END {if (NR == 0) print ""; else if (NR % 2) print a[(NR + 1) / 2]; else print (a[NR / 2] + a[NR / 2 + 1]) / 2}'
}
calc() { awk "BEGIN {printf \"$1\", ($2)}"; }  # parenthesised: a bare > would redirect

line() { printf '%-46s %10s %10s %9s %9s  %s\n' "$@"; }

# ratio_row <label> <velkor key> <direct key> <target ratio or -> [percent|x]
ratio_row() {
  local label=$1 vk=$2 dk=$3 target=$4 style=${5:-percent}
  local v d ratio="" tgt="-" met=""
  v=$(median "$vk") d=$(median "$dk")
  if [ -n "$v" ] && [ -n "$d" ] && [ "$(calc '%d' "$d > 0")" = 1 ]; then
    if [ "$style" = x ]; then ratio=$(calc '%.2fx' "$v / $d"); else ratio=$(calc '%.0f%%' "100 * $v / $d"); fi
    if [ "$target" != - ]; then
      if [ "$style" = x ]; then tgt=">=${target}x"; else tgt=">=$(calc '%.0f%%' "100 * $target")"; fi
      if [ "$(calc '%d' "$v / $d >= $target")" = 1 ]; then met=met; else met=MISSED; fi
    fi
  fi
  line "$label" "${v:-n/a}" "${d:-n/a}" "${ratio:-n/a}" "$tgt" "$met"
}

largest() { awk -v k="$1" '$1 == k {print $2}' "$raw" | sort -g | tail -n 1; }

# value_row <label> <key> <scale divisor> <format> [max target]
# Peaks (keys with "above") also show the largest round beside the median.
value_row() {
  local label=$1 k=$2 div=$3 fmt=$4 max=${5:-}
  local v shown="n/a" met="" tgt="-" top=""
  v=$(median "$k")
  if [ -n "$v" ]; then
    shown=$(calc "$fmt" "$v / $div")
    case "$k" in *above*) top="(largest $(calc "$fmt" "$(largest "$k") / $div"))" ;; esac
    if [ -n "$max" ]; then
      tgt="<=$max"
      if [ "$(calc '%d' "$v / $div <= $max")" = 1 ]; then met=met; else met=MISSED; fi
    fi
  fi
  met="$met${met:+${top:+ }}$top"
  line "$label" "$shown" "" "" "$tgt" "$met"
}

echo "velkor load benchmarks: medians of $rounds round(s)"
[ -n "$load_file" ] && [ -f "$load_file" ] && sed 's/^/  /' "$load_file"
echo
line "figure" "velkor" "direct" "ratio" "target" ""
line "-- issue 2: forwarding (no-store), 50 keep-alive conns" "" "" "" "" ""
ratio_row "1 KiB no-store, requests/s" nostore_1k.velkor.rps nostore_1k.direct.rps -
ratio_row "1 KiB no-store, p99 latency ms" nostore_1k.velkor.p99_ms nostore_1k.direct.p99_ms - x
ratio_row "64 KiB no-store, requests/s" nostore_64k.velkor.rps nostore_64k.direct.rps 0.45
ratio_row "64 KiB no-store, p99 latency ms" nostore_64k.velkor.p99_ms nostore_64k.direct.p99_ms - x
ratio_row "100 MiB no-store download, MB/s" tp_nostore_100m.velkor.mbps tp_nostore_100m.direct.mbps 0.40
value_row "RSS idle, MiB" mem.idle_kb 1024 '%.1f'
value_row "RSS with 2000 idle keep-alive conns, MiB" mem.held2000_kb 1024 '%.1f'
value_row "RSS per idle connection, KiB" mem.per_conn_kb 1 '%.1f' 20
value_row "idle conns the proxy closed meanwhile" mem.closed_while_idle 1 '%d'
value_row "peak RSS while 100 MiB streams, MiB" mem.stream100m.peak_kb 1024 '%.1f'
value_row "  above RSS before it, MiB" mem.stream100m.above_kb 1024 '%.1f'
value_row "  anonymous memory above before, MiB" mem.stream100m.anon_above_kb 1024 '%.1f'
line "-- issue 3: cache hits" "" "" "" "" ""
ratio_row "1 KiB fresh hit, requests/s" hit_1k.velkor.rps hit_1k.direct.rps 1.2 x
ratio_row "1 KiB fresh hit, p99 latency ms" hit_1k.velkor.p99_ms hit_1k.direct.p99_ms - x
ratio_row "100 MiB hit download, MB/s" tp_hit_100m.velkor.mbps tp_hit_100m.direct.mbps 0.50
ratio_row "1 GiB via velkor, miss, MB/s (direct: 100 MiB)" gib_miss.velkor.mbps tp_hit_100m.direct.mbps -
ratio_row "1 GiB via velkor, hit, MB/s (direct: 100 MiB)" gib_hit.velkor.mbps tp_hit_100m.direct.mbps -
value_row "1 GiB miss: peak RSS above before, MiB" mem.gib_miss.above_kb 1024 '%.1f' 64
value_row "  anonymous memory above before, MiB" mem.gib_miss.anon_above_kb 1024 '%.1f'
value_row "1 GiB hit: peak RSS above before, MiB" mem.gib_hit.above_kb 1024 '%.1f' 64
value_row "  anonymous memory above before, MiB" mem.gib_hit.anon_above_kb 1024 '%.1f'
line "-- issue 5: intercepted tunnels, 50 clients" "" "" "" "" ""
ratio_row "new conn+CONNECT+TLS+1 KiB hit, req/s" tun_full_hit.velkor.rps tun_full.direct.rps 0.85
ratio_row "  server processor time per conn, us" tun_full_hit.velkor.server_cpu_us tun_full.direct.server_cpu_us - x
ratio_row "  load generator's processor time per conn, us" tun_full_hit.velkor.client_cpu_us tun_full.direct.client_cpu_us - x
ratio_row "same, 1 KiB no-store (forwarded), req/s" tun_full_nostore.velkor.rps tun_full.direct.rps -
ratio_row "same with session resumption, req/s" tun_resume_hit.velkor.rps tun_resume.direct.rps -
value_row "  handshakes resumed via velkor, %" tun_resume_hit.velkor.resumed_pct 1 '%d'
value_row "  handshakes resumed direct, %" tun_resume.direct.resumed_pct 1 '%d'
line "-- first contact (CONNECT + handshake)" "new host" "repeat" "delta" "" ""
fm=$(median contact_first.median_ms) rm=$(median contact_repeat.median_ms)
fp=$(median contact_first.p90_ms) rp=$(median contact_repeat.p90_ms)
if [ -n "$fm" ] && [ -n "$rm" ]; then
  delta=$(calc '%.2f' "$fm - $rm")
  met=$([ "$(calc '%d' "$fm - $rm <= 3")" = 1 ] && echo met || echo MISSED)
  line "median ms (50 names one at a time)" "$(calc '%.2f' "$fm")" "$(calc '%.2f' "$rm")" "+$delta" "<=+3 ms" "$met"
  line "p90 ms" "$(calc '%.2f' "$fp")" "$(calc '%.2f' "$rp")" "+$(calc '%.2f' "$fp - $rp")" "-" ""
else
  line "median ms" "n/a" "n/a" "" "" ""
fi

problems=$(awk '$1 ~ /\.(errors|not_a_hit)$/ {n[$1] += $2} END {for (k in n) printf "  %s: %d\n", k, n[k]}' "$raw")
if [ -n "$problems" ]; then
  echo
  echo "problems seen (figures beside them are suspect):"
  echo "$problems"
fi
