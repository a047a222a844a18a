#!/usr/bin/env bash
# The server's memory over rescans: starts the server (built from this tree,
# run as an unprivileged user), makes a project captured from this machine,
# puts N package files into it (default 1000: hard links to apt's copies in
# /var/cache/apt/archives, else zero bytes of the record's size; 0 for
# none), then rescans it ROUNDS times (default 10) through
# /cmd/repository/scan-repositories, printing the server's resident memory
# (VmRSS) and the time of each (start request until the status says
# scanned). The last line: `memory after ROUNDS rescans / after one: R`
# (goal: at most 1.2). Run it with N=0 for the rescan without files.
#
# Usage (as root): bench/rescan-server.sh [N] [ROUNDS]
#   KEST_BENCH_USER   the user who runs the server (default kest-tester)
#   KEST_BENCH_BUILD  build directory (default build/rescan-server)
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${KEST_BENCH_BUILD:-$here/build/rescan-server}
user=${KEST_BENCH_USER:-kest-tester}
files=${1:-1000}
rounds=${2:-10}

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the server runs as $user" >&2
  exit 1
fi
tmp=$(mktemp -d /tmp/kest-rescan-server-XXXXXX)
chmod 755 "$tmp"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

stage=$tmp/stage
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BASE_DIR="$stage" -DCMAKE_INSTALL_PREFIX="$stage" \
  -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target kest-server -j6 >"$tmp/build.log" 2>&1 || { tail -n 30 "$tmp/build.log" >&2; exit 1; }
cmake --install "$build" >/dev/null

port=$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
home=$tmp/home
mkdir -p "$home" "$stage/data/config"
echo "server-port : $port" >"$stage/data/config/config.kest"
chown -R "$user": "$stage" "$home"
runuser -u "$user" -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$stage/bin/kest-server" \
  >"$tmp/server.log" 2>&1 &
server_pid=$!
# Commands carry the token in a header.
until [ -s "$stage/data/config/token" ] && curl -fs -o /dev/null -H "Authorization: token $(cat "$stage/data/config/token")" \
  "http://127.0.0.1:$port/cmd/system/get-status"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done
# runuser starts the server as its child.
server=$(ps --ppid "$server_pid" -o pid= | tr -d ' ' | head -n 1)
[ -n "$server" ] || server=$server_pid

/usr/bin/python3 -u - "$port" "$stage/data/config/token" "$home" "$server" "$files" "$rounds" "$user" <<'PY'
import os, pwd, re, sys, time, urllib.parse, urllib.request
port, token_file, home, server, files, rounds, user = sys.argv[1:8]
files, rounds = int(files), int(rounds)
token = open(token_file).read().strip()
base = "http://127.0.0.1:%s" % port

def get(path, **query):
    request = urllib.request.Request(base + path + "?" + urllib.parse.urlencode(query),
                                     headers={"Authorization": "token " + token})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return answer.read().decode()

def flags():
    return dict(re.findall(r'"(\w+)" : "(true|false)"', get("/cmd/system/get-status").split('"download"')[0]))

def scan():
    start = time.monotonic()
    get("/cmd/repository/scan-repositories")
    end = start + 1200
    while time.monotonic() < end:
        f = flags()
        if f.get("repository_scanned") == "true" and f.get("repository_scanning") == "false":
            return time.monotonic() - start
        time.sleep(0.005)
    sys.exit("timed out waiting for the scan")

def rss_mb():
    for line in open("/proc/%s/status" % server):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024.0
    return 0.0

for command in ("create-project", "open-project"):
    if '"true"' not in get("/cmd/project/" + command, project="bench"):
        sys.exit(command + " failed")
scan()

# Files named as the lists' records name them, of versions not installed.
data = os.path.join(home, "kest-system/projects/bench/data")
packages = os.path.join(data, "packages")
installed = set()
for para in open(os.path.join(data, "list/status")).read().split("\n\n"):
    name = re.search(r"^Package: (\S+)", para, re.M)
    version = re.search(r"^Version: (\S+)", para, re.M)
    if name and version:
        installed.add((name.group(1), version.group(1)))
made = 0
owner = pwd.getpwnam(user)
for list_name in sorted(os.listdir(os.path.join(data, "list"))):
    if not list_name.endswith("_Packages") or made >= files:
        continue
    for para in open(os.path.join(data, "list", list_name), errors="replace").read().split("\n\n"):
        if made >= files:
            break
        fields = dict(re.findall(r"^(Package|Version|Filename|Size): (.*)$", para, re.M))
        if "Filename" not in fields or "Size" not in fields:
            continue
        if (fields.get("Package"), fields.get("Version")) in installed:
            continue
        target = os.path.join(packages, os.path.basename(fields["Filename"]))
        if os.path.exists(target):
            continue
        try:
            os.link(os.path.join("/var/cache/apt/archives", os.path.basename(fields["Filename"])), target)
        except OSError:
            with open(target, "wb") as out:
                out.truncate(0)
                left = int(fields["Size"])
                while left > 0:
                    n = min(left, 1 << 20)
                    out.write(bytes(n))
                    left -= n
            os.chown(target, owner.pw_uid, owner.pw_gid)
        made += 1
print("downloaded files made: %d" % made)
time.sleep(2.2)  # the digests of files written this moment are not kept

figures = []
for i in range(rounds):
    seconds = scan()
    time.sleep(0.5)  # the last scan's maps are freed on a thread of their own
    figures.append(rss_mb())
    print("rescan %d: %.3f s, server memory %.1f MB" % (i + 1, seconds, figures[-1]))
print("memory after %d rescans / after one: %.1f / %.1f MB = %.2f" %
      (rounds, figures[-1], figures[0], figures[-1] / figures[0]))
PY
curl -fs -o /dev/null -H "Authorization: token $(cat "$stage/data/config/token")" "http://127.0.0.1:$port/cmd/bye" || true
