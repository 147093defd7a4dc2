#!/usr/bin/env bash
# Load check for tools/devbackend: 10,000 requests from a second process over loopback, on
# kept-alive connections from a few concurrent clients. Prints the rate, latencies and failures;
# exits non-zero when any request failed. A measurement, not a test.
#   tests/bench/devbackend_load.sh [requests] [clients]
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${KIVARO_BUILD_DIR:-build}/tools/devbackend/devbackend
requests=${1:-10000}
clients=${2:-4}
[ -x "$bin" ] || { echo "build first: $bin is missing" >&2; exit 1; }

out=$(mktemp /tmp/devbackend-load-XXXXXX)
"$bin" --port 0 >"$out" &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -f "$out"' EXIT
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
url=$(head -n1 "$out")
[ -n "$url" ] || { echo "devbackend printed no URL" >&2; exit 1; }

python3 - "$url" "$requests" "$clients" <<'PY'
import http.client, json, sys, threading, time, urllib.parse

url, total, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
host = urllib.parse.urlsplit(url)
device = "5f0c2a4e-1b3d-4e6f-8a9b-0c1d2e3f4a5b"

def connect():
    return http.client.HTTPConnection(host.hostname, host.port, timeout=10)

c = connect()
c.request("POST", "/api/account", "{}", {"Content-Type": "application/json"})
token = json.loads(c.getresponse().read())["token"]
auth = {"Authorization": "Bearer " + token, "X-Device-Id": device}
c.request("POST", "/api/devices", json.dumps({"deviceId": device}),
          dict(auth, **{"Content-Type": "application/json"}))
registered = c.getresponse()
registered.read()
if registered.status != 200:
    sys.exit(f"device registration answered {registered.status}")
c.close()

# The paths an app hits most: account data, servers, a configuration, the IP echo.
paths = ["/api/me", "/api/servers", "/api/subscription?location=nl-ams&adblock=1", "/ip"]
lock = threading.Lock()
failures, latencies = [], []

def worker(n, offset):
    conn = connect()
    mine = []
    for i in range(n):
        path = paths[(offset + i) % len(paths)]
        t0 = time.perf_counter()
        try:
            conn.request("GET", path, headers=auth)
            resp = conn.getresponse()
            body = resp.read()
            if resp.status != 200 or not body:
                with lock: failures.append(f"{path}: {resp.status}")
        except Exception as e:  # a failed request is counted, and the client reconnects
            with lock: failures.append(f"{path}: {e!r}")
            conn.close()
            conn = connect()
        mine.append(time.perf_counter() - t0)
    conn.close()
    with lock: latencies.extend(mine)

share = [total // clients + (1 if i < total % clients else 0) for i in range(clients)]
threads = [threading.Thread(target=worker, args=(n, i)) for i, n in enumerate(share)]
start = time.perf_counter()
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.perf_counter() - start

latencies.sort()
pct = lambda p: latencies[min(len(latencies) - 1, int(p * len(latencies)))] * 1000
print(f"requests:  {total} from {clients} clients in {elapsed:.2f} s")
print(f"rate:      {total / elapsed:.0f} requests/s")
print(f"latency:   p50 {pct(0.50):.2f} ms, p99 {pct(0.99):.2f} ms, max {latencies[-1] * 1000:.2f} ms")
print(f"failures:  {len(failures)}")
for f in failures[:10]: print("  " + f)
sys.exit(1 if failures else 0)
PY
