"""Python's own HTTP clients through the proxy, as a user's script drives
them. The proxy comes from http_proxy / https_proxy and the trusted CA from
SSL_CERT_FILE, both in the environment.

Usage:
  python_client.py urllib URL OUT...       GET URL once per OUT, each body to its OUT
  python_client.py httpclient URL OUT...   the same with http.client on one connection object
  python_client.py slow URL ACK_URL OUT    read the first line of URL's body, GET ACK_URL,
                                           then read the rest; the whole body to OUT
Prints one JSON list: the status and X-From-Cache of every answer.
"""

import http.client
import json
import os
import ssl
import sys
import urllib.parse
import urllib.request


def urllib_get(url, outs):
    results = []
    for out in outs:
        with urllib.request.urlopen(url, timeout=60) as resp, open(out, "wb") as f:
            while True:
                piece = resp.read(1 << 16)
                if not piece:
                    break
                f.write(piece)
            results.append({"status": resp.status, "x-from-cache": resp.headers.get("X-From-Cache")})
    return results


def httpclient_get(url, outs):
    u = urllib.parse.urlsplit(url)
    proxy = urllib.parse.urlsplit(os.environ["%s_proxy" % u.scheme])
    if u.scheme == "https":
        conn = http.client.HTTPSConnection(proxy.hostname, proxy.port, timeout=60,
                                           context=ssl.create_default_context())
        conn.set_tunnel(u.hostname, u.port or 443)
        target = u.path + ("?" + u.query if u.query else "")
    else:
        conn = http.client.HTTPConnection(proxy.hostname, proxy.port, timeout=60)
        target = url
    results = []
    try:
        # One connection object for every request: it keeps the connection
        # when the answer allows, and opens a new one (a new tunnel) when not.
        for out in outs:
            conn.request("GET", target)
            resp = conn.getresponse()
            with open(out, "wb") as f:
                f.write(resp.read())
            results.append({"status": resp.status, "x-from-cache": resp.getheader("X-From-Cache")})
    finally:
        conn.close()
    return results


def slow(url, ack_url, out):
    with urllib.request.urlopen(url, timeout=60) as resp:
        first = resp.readline()
        with urllib.request.urlopen(ack_url, timeout=60) as ack:
            ack.read()
        rest = resp.read()
        status = resp.status
    with open(out, "wb") as f:
        f.write(first + rest)
    return [{"status": status, "x-from-cache": None}]


def main(argv):
    mode = argv[1]
    if mode == "urllib":
        results = urllib_get(argv[2], argv[3:])
    elif mode == "httpclient":
        results = httpclient_get(argv[2], argv[3:])
    elif mode == "slow":
        results = slow(argv[2], argv[3], argv[4])
    else:
        sys.exit("unknown mode " + mode)
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv)
