# Sourced by the load scripts that run inside their own network and mount
# namespace against a local nginx TLS origin (certs.sh, first_request.sh):
# the namespace's clean state, a temporary directory removed on exit, the
# origin's CA and leaf, nginx, and the small helpers the figures need.
# Expects $here (bench/load) and $build to be set.

# bench_namespace <tag>: loopback up, no proxy from the environment, $tmp
# made (readable by nginx's workers) and removed with the processes on exit.
bench_namespace() {
  ip link set lo up
  unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY REQUEST_METHOD
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/velkor-$1-bench.XXXXXX")
  chmod 755 "$tmp"
  velkor_pid= nginx_pid=
  trap bench_cleanup EXIT
}
bench_cleanup() {
  # Each step whatever the last one gave: under set -e a failed wait (a
  # process that had already ended) would leave nginx running.
  if [ -n "$velkor_pid" ]; then kill "$velkor_pid" 2>/dev/null; wait "$velkor_pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
log() { echo "[$(date +%H:%M:%S)] $*" >&2; }

# start_origin <subjectAltName>: a 1 KiB file under $tmp/www, an origin CA
# ($tmp/origin/ca.pem) and a leaf for the given names, nginx serving both
# (HTTP on 18080, HTTPS on 443).
start_origin() {
  mkdir -p "$tmp/www" "$tmp/origin" "$tmp/nginx"
  head -c 1024 /dev/urandom > "$tmp/www/1k.bin"
  (
    cd "$tmp/origin"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca-key.pem -out ca.pem -subj "/CN=bench origin CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout origin-key.pem -out origin.csr -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\n' "$1" > leaf.ext
    openssl x509 -req -in origin.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 -extfile leaf.ext \
      -out origin.pem 2>/dev/null
  )
  sed -e "s|@DIR@|$tmp|g" -e "s|@HTTP_PORT@|18080|g" -e "s|@HTTPS_PORT@|443|g" "$here/nginx.conf.in" > "$tmp/nginx/nginx.conf"
  nginx -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" -e "$tmp/nginx/error.log" &
  nginx_pid=$!
}

stop_velkor() { kill "$velkor_pid"; wait "$velkor_pid" 2>/dev/null || true; velkor_pid=; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
median() { sort -g | awk '{a[NR]=$1} END {if (NR == 0) print "?"; else if (NR % 2) print a[(NR+1)/2]; else printf "%.3f\n", (a[NR/2]+a[NR/2+1])/2}'; }
