#!/usr/bin/env bash
# Times the word search, first alone and then through the running server
# under load:
#   - over this machine's own package lists (decompressed into a temporary
#     directory): the scan builds the search index, then each query is run a
#     hundred times (kest-bench search). The goal is well under 50 ms for a
#     two-word query.
#   - through kest-server (built here, run as an unprivileged user, with a
#     project captured from this machine and scanned): 200 clients on
#     127.0.0.1 send the same request again and again for some seconds, one
#     connection per request as the page does; for get-status, "pdf viewer"
#     and "e" it prints answers per second and the 50th and 99th percentile
#     of the time to answer, and each search's p99 against get-status's
#     (goal: at most 3).
#
# Usage (as root): bench/search.sh [QUERY...]
#   KEST_BENCH_BUILD    build directory of kest-bench (default build/bench)
#   KEST_BENCH_USER     the user who runs the server (default kest-tester)
#   KEST_BENCH_CLIENTS  clients at once (default 200)
#   KEST_BENCH_SECONDS  seconds per request kind (default 20)
#   KEST_BENCH_SERVER=0 skips the server part
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BENCH_BUILD:-$here/build/bench}
user=${KEST_BENCH_USER:-kest-tester}
clients=${KEST_BENCH_CLIENTS:-200}
seconds=${KEST_BENCH_SECONDS:-20}
queries=("$@")
if [ ${#queries[@]} -eq 0 ]; then
  queries=("pdf viewer" "resize image" "python3" "e" "library for" "zz-no-such-word")
fi

tmp=$(mktemp -d /tmp/kest-search-XXXXXX)
chmod 755 "$tmp"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
. "$here/bench/machine-lists.sh"
mkdir "$tmp/lists"
copy_machine_lists "$tmp/lists"
echo "lists: $found files, $(du -sm "$tmp/lists" | cut -f1) MB"

cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kest-bench -j6 >/dev/null
"$build/kest-bench" search "$tmp/lists" "${queries[@]}"

[ "${KEST_BENCH_SERVER:-1}" = 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "the server part runs as root (the server runs as $user); KEST_BENCH_SERVER=0 skips it" >&2
  exit 1
fi
id "$user" >/dev/null

stage=$tmp/stage
server_build=$build-server
cmake -S "$here" -B "$server_build" -DCMAKE_BUILD_TYPE=Release -DKEST_BASE_DIR="$stage" \
  -DCMAKE_INSTALL_PREFIX="$stage" -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF >/dev/null
cmake --build "$server_build" --target kest-server -j6 >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log" >&2; exit 1; }
cmake --install "$server_build" >/dev/null

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
home=$tmp/home
mkdir -p "$home" "$stage/data/config"
echo "server-port : $port" >"$stage/data/config/config.kest"
chown -R "$user": "$stage" "$home"
runuser -u "$user" -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$stage/bin/kest-server" \
  >"$tmp/server.log" 2>&1 &
server_pid=$!
until [ -s "$stage/data/config/token" ] &&
  curl -fs -o /dev/null -H "Authorization: token $(cat "$stage/data/config/token")" \
    "http://127.0.0.1:$port/cmd/system/get-status"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done

cat >"$tmp/load.py" <<'EOF'
import asyncio, multiprocessing, os, re, sys, time, urllib.parse, urllib.request
port, token, clients, seconds = int(sys.argv[1]), open(sys.argv[2]).read().strip(), int(sys.argv[3]), float(sys.argv[4])
base = "http://127.0.0.1:%d" % port

def get(path, **query):
    request = urllib.request.Request(base + path + "?" + urllib.parse.urlencode(query),
                                     headers={"Authorization": "token " + token})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return answer.read().decode()

def wait_scanned():
    while '"repository_scanning" : "true"' in get("/cmd/system/get-status") or \
          '"repository_scanned" : "true"' not in get("/cmd/system/get-status"):
        time.sleep(0.05)

# A project captured from this machine, scanned.
for step in ("create-project", "open-project"):
    if '"true"' not in get("/cmd/project/" + step, project="bench"):
        sys.exit(step + " failed")
get("/cmd/repository/scan-repositories")
wait_scanned()

async def one(request):
    start = time.monotonic()
    reader, writer = await asyncio.open_connection("127.0.0.1", port)
    writer.write(request)
    await writer.drain()
    data = await reader.read()
    writer.close()
    if not data.startswith(b"HTTP/1.0 200"):
        raise RuntimeError(data[:80])
    return time.monotonic() - start

async def load(request, clients):
    times, failed = [], 0
    end = time.monotonic() + seconds
    async def client():
        nonlocal failed
        while time.monotonic() < end:
            try:
                times.append(await one(request))
            except (OSError, RuntimeError):
                failed += 1
    await asyncio.gather(*(client() for _ in range(clients)))
    return times, failed

def load_in_process(args):
    return asyncio.run(load(*args))

# The clients are spread over several processes (forked: they share what
# is set up above), so that the clients' own work does not set the pace.
processes = max(1, min(8, (os.cpu_count() or 2) // 2, clients))

def measure(path, query):
    target = path + ("?" + urllib.parse.urlencode(query) if query else "")
    request = ("GET %s HTTP/1.0\r\nHost: 127.0.0.1:%d\r\nAuthorization: token %s\r\n\r\n" % (target, port, token)).encode()
    shares = [clients // processes + (1 if i < clients % processes else 0) for i in range(processes)]
    with multiprocessing.Pool(processes) as pool:
        results = pool.map(load_in_process, [(request, share) for share in shares])
    times = sorted(t for part, _ in results for t in part)
    failed = sum(f for _, f in results)
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000 if times else float("nan")
    return len(times) / seconds, pick(0.50), pick(0.99), failed

kinds = [("get-status", "/cmd/system/get-status", {}),
         ('search "pdf viewer"', "/cmd/repository/search-packages", {"text": "pdf viewer"}),
         ('search "e"', "/cmd/repository/search-packages", {"text": "e"})]
p99 = {}
for name, path, query in kinds:
    rate, p50, p99[name], failed = measure(path, query)
    print("%-20s %d clients, %.0f s: %7.0f answers/s, p50 %6.1f ms, p99 %6.1f ms%s" %
          (name, clients, seconds, rate, p50, p99[name], ", %d failed" % failed if failed else ""))
for name, _, _ in kinds[1:]:
    print("%s p99 / get-status p99: %.2f (goal at most 3)" % (name, p99[name] / p99["get-status"]))
EOF
ulimit -n 65536 2>/dev/null || true
/usr/bin/python3 "$tmp/load.py" "$port" "$stage/data/config/token" "$clients" "$seconds"
echo "server log: $(wc -l <"$tmp/server.log") lines, $(wc -c <"$tmp/server.log") bytes"
