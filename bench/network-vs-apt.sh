#!/usr/bin/env bash
# Network work through the running server against apt, in one sitting:
#   - about 100 package files (start request until "package_downloading" is
#     false) against apt-get download of the same files;
#   - the package lists from nothing (start request until the closing scan
#     has ended) against apt-get update with empty private lists;
#   - the bytes on the wire of a second list download with nothing changed,
#     against a second apt-get update over the lists it already has.
# Both go through a small counting proxy on 127.0.0.1 (http_proxy), which
# relays every request and counts the bytes of every answer. The rounds
# alternate which of the two goes first; each figure is the median of the
# per-round ratios.
#
# Two repositories:
#   (default)  a loopback repository made here: real .deb files of 20 KB to
#              2 MB served on 127.0.0.1 with a fixed delay per answer. This is
#              what CI may run; nothing leaves the machine.
#   --real     the Debian repository of this machine's sources
#              (/etc/apt/sources.list.d/debian.sources and sources.list): the
#              package set is apt's answer for a few packages this machine
#              does not have (their dependencies that are missing, the first
#              100 files), from private lists.
# apt always runs over private directories; the machine's own apt state is
# only read (its status file, for what is installed).
#
# Usage (as root): bench/network-vs-apt.sh [--real] [SOURCE_TREE]
#   KEST_BENCH_USER    the user who runs the server (default kest-tester)
#   KEST_BENCH_ROUNDS  rounds (default 3)
#   KEST_BENCH_DELAY   loopback delay per answer in milliseconds (default 30)
#   KEST_BENCH_WANT    --real: the packages whose missing dependencies make the
#                      set (default "gimp vlc inkscape libreoffice-writer")
#   KEST_BENCH_COUNT   files in the set (default 100)
#   KEST_BENCH_BUILD   build directory (default SOURCE_TREE/build/network-vs-apt)
#   KEST_BENCH_SETTINGS  settings lines for the server ("key : value")
#   KEST_BENCH_KEEP    set: the work folder stays (its path is printed)
set -euo pipefail
. "$(dirname "$0")/lib/repo.sh"

real=0
if [ "${1:-}" = "--real" ]; then
  real=1
  shift
fi
here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$here}" && pwd)
build=${KEST_BENCH_BUILD:-$tree/build/network-vs-apt}
user=${KEST_BENCH_USER:-kest-tester}
rounds=${KEST_BENCH_ROUNDS:-3}
delay=${KEST_BENCH_DELAY:-30}
count=${KEST_BENCH_COUNT:-100}
want=${KEST_BENCH_WANT:-gimp vlc inkscape libreoffice-writer}

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the server runs as $user" >&2
  exit 1
fi
id "$user" >/dev/null
for program in dpkg-deb dpkg-scanpackages apt-get apt-cache aria2c gzip xz gpg curl runuser /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "missing: $program" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/kest-network-vs-apt-XXXXXX)
chmod 755 "$tmp"
[ -n "${KEST_BENCH_KEEP:-}" ] && echo "work folder: $tmp"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [ -n "${KEST_BENCH_KEEP:-}" ] || rm -rf "$tmp"
  [ -n "${machine_key:-}" ] && rm -f "$machine_key"
  [ -n "${made_keyrings:-}" ] && rmdir /etc/apt/keyrings 2>/dev/null || true
}
trap cleanup EXIT

stage=$tmp/stage
build_bench_server "$tree" "$build" "$stage" "$tmp/build.log"

arch=$(dpkg --print-architecture)
apt_dir=$tmp/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc/sources.list.d" \
  "$apt_dir/etc/preferences.d" "$apt_dir/downloads"

if [ "$real" -eq 0 ]; then
  # The loopback repository: packages of 20 KB to 2 MB of incompressible
  # data, so that the wire carries what a real download does.
  repo=$tmp/repo/bench
  pool=$repo/pool/main
  dists=$repo/dists/stable/main/binary-$arch
  mkdir -p "$pool" "$dists" "$tmp/debs"
  echo "making $count packages"
  for i in $(seq -w 1 "$count"); do
    name="nb-pkg-$i"
    root=$tmp/debs/$name
    mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$name"
    head -c $(((10#$i * 104729) % 2000000 + 20000)) /dev/urandom >"$root/usr/share/doc/$name/data"
    cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: 1.0-1
Architecture: $arch
Maintainer: Kest Bench <bench@example.invalid>
Installed-Size: $(((10#$i * 104729) % 2000000 / 1024 + 20))
Section: utils
Priority: optional
Description: benchmark package $i of the loopback repository
 A package that stands for one file of a real download.
EOF
    dpkg-deb --root-owner-group -Zgzip -z1 -b "$root" "$pool/${name}_1.0_$arch.deb" >/dev/null
    rm -rf "$root"
  done
  (cd "$repo" && dpkg-scanpackages --multiversion pool/main /dev/null 2>/dev/null >"$dists/Packages")
  gzip -9kn "$dists/Packages"
  xz -kz "$dists/Packages"
  sign_bench_release "$repo/dists/stable" "$arch" "$tmp/gnupg" "$tmp/bench-key.gpg"
  trust_bench_key "$tmp/bench-key.gpg" "$(basename "$tmp")"
  sed -n 's/^Package: //p' "$dists/Packages" >"$tmp/wanted"

  # Byte ranges (the downloaders ask for them), keep-alive, the delay, and
  # requests in a proxy's absolute form.
  repo_port=$(free_port)
  repo_url="http://127.0.0.1:$repo_port/bench"
  serve_bench_repo "$tmp/repo" "$repo_port" "$delay" "$repo_url/dists/stable/Release"
  pids+=("$serve_pid")
  echo "deb [signed-by=$machine_key] $repo_url stable main" >"$apt_dir/etc/sources.list"
  : >"$apt_dir/status"
else
  # This machine's sources, read by apt from copies.
  [ -e /etc/apt/sources.list ] && cp /etc/apt/sources.list "$apt_dir/etc/sources.list"
  [ -e "$apt_dir/etc/sources.list" ] || : >"$apt_dir/etc/sources.list"
  cp /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list "$apt_dir/etc/sources.list.d/" 2>/dev/null || true
  cp /var/lib/dpkg/status "$apt_dir/status"
  repo_url=""
fi
chmod -R a+rwX "$apt_dir"

# The counting proxy: relays each request to its host (keeping one
# connection per client connection and host), counts the bytes of every
# answer, and answers "GET http://kest-bench-count/" with the count.
proxy_port=$(free_port)
cat >"$tmp/proxy.py" <<'EOF'
import select, socket, socketserver, sys, threading, urllib.parse
port = int(sys.argv[1])
lock = threading.Lock()
total = [0, 0]  # bytes answered, requests

def count(n, requests=0):
    with lock:
        total[0] += n
        total[1] += requests

def read_head(f):
    lines = []
    while True:
        line = f.readline(65536)
        if not line:
            return None
        if line in (b"\r\n", b"\n"):
            return lines
        lines.append(line)

def relay_body(src, dst, headers, method, status):
    length = None
    chunked = False
    for h in headers:
        k, _, v = h.decode("latin-1").partition(":")
        k = k.strip().lower()
        if k == "content-length":
            length = int(v.strip())
        elif k == "transfer-encoding" and "chunked" in v.lower():
            chunked = True
    if method == "HEAD" or status in (204, 304) or 100 <= status < 200:
        return True
    if chunked:
        while True:
            line = src.readline(65536)
            dst.write(line); count(len(line))
            size = int(line.split(b";")[0].strip() or b"0", 16)
            if size == 0:
                while True:
                    t = src.readline(65536)
                    dst.write(t); count(len(t))
                    if t in (b"\r\n", b"\n", b""):
                        return True
            data = src.read(size + 2)
            dst.write(data); count(len(data))
    if length is None:
        while True:
            data = src.read1(1 << 16)
            if not data:
                return False
            dst.write(data); count(len(data))
    while length > 0:
        data = src.read1(min(length, 1 << 16))
        if not data:
            return False
        dst.write(data); count(len(data))
        length -= len(data)
    return True

def tunnel(a, b):
    socks = [a, b]
    while True:
        r, _, _ = select.select(socks, [], [])
        for s in r:
            data = s.recv(1 << 16)
            if not data:
                return
            if s is b:
                count(len(data))
            (b if s is a else a).sendall(data)

class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        upstreams = {}
        try:
            while True:
                head = read_head(self.rfile)
                if not head:
                    return
                method, target, version = head[0].decode("latin-1").split()
                if method == "CONNECT":
                    host, _, p = target.rpartition(":")
                    up = socket.create_connection((host, int(p)))
                    self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n"); self.wfile.flush()
                    count(0, 1)
                    tunnel(self.connection, up)
                    return
                if target == "http://kest-bench-count/":
                    with lock:
                        body = ("%d %d\n" % (total[0], total[1])).encode()
                    self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                    self.wfile.flush()
                    continue
                url = urllib.parse.urlsplit(target)
                key = (url.hostname, url.port or 80)
                if key not in upstreams:
                    s = socket.create_connection(key)
                    upstreams[key] = (s, s.makefile("rb"), s.makefile("wb"))
                s, ur, uw = upstreams[key]
                path = (url.path or "/") + ("?" + url.query if url.query else "")
                out = [("%s %s %s\r\n" % (method, path, version)).encode()]
                body_len = 0
                for h in head[1:]:
                    k = h.split(b":")[0].strip().lower()
                    if k in (b"proxy-connection", b"proxy-authorization"):
                        continue
                    if k == b"content-length":
                        body_len = int(h.split(b":")[1])
                    out.append(h)
                uw.write(b"".join(out) + b"\r\n")
                if body_len:
                    uw.write(self.rfile.read(body_len))
                uw.flush()
                answer = read_head(ur)
                if answer is None:
                    return
                count(sum(len(h) for h in answer) + 2, 1)
                self.wfile.write(b"".join(answer) + b"\r\n")
                status = int(answer[0].split()[1])
                ok = relay_body(ur, self.wfile, answer[1:], method, status)
                self.wfile.flush()
                if not ok:
                    return
        except (OSError, ValueError, IndexError):
            return

class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True

Server(("127.0.0.1", port), Handler).serve_forever()
EOF
/usr/bin/python3 "$tmp/proxy.py" "$proxy_port" &
pids+=($!)
proxy="http://127.0.0.1:$proxy_port"
until curl -fs -o /dev/null -x "$proxy" http://kest-bench-count/; do sleep 0.1; done

# The server, as the user, with a home of its own, through the proxy.
port=$(free_port)
home=$tmp/home
mkdir -p "$home" "$stage/data/config"
{
  echo "server-port : $port"
  [ -n "${KEST_BENCH_SETTINGS:-}" ] && printf '%s\n' "$KEST_BENCH_SETTINGS"
} >"$stage/data/config/config.kest"
chown -R "$user": "$stage" "$home"
runuser -u "$user" -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin http_proxy="$proxy" \
  "$stage/bin/kest-server" >"$tmp/server.log" 2>&1 &
pids+=($!)
server_pid=$!
until [ -s "$stage/data/config/token" ] && curl -fs --noproxy '*' -o /dev/null \
  -H "Authorization: token $(cat "$stage/data/config/token")" "http://127.0.0.1:$port/cmd/system/get-status"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done

repo_apt=(
  -o Dir::Etc::sourcelist="$apt_dir/etc/sources.list"
  -o Dir::Etc::sourceparts="$apt_dir/etc/sources.list.d"
  -o Dir::Etc::preferencesparts="$apt_dir/etc/preferences.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::State::status="$apt_dir/status"
  -o Dir::Cache="$apt_dir/cache"
  -o Dir::Cache::archives="$apt_dir/cache/archives"
  -o Dir::State::extended_states="$apt_dir/extended_states"
  -o Debug::NoLocking=1
  -o APT::Sandbox::User=root
  -o Acquire::http::Proxy="$proxy"
  -o Acquire::Languages=none
)
printf '%s\n' "${repo_apt[@]}" >"$tmp/repo_apt"

cat >"$tmp/drive.py" <<'EOF'
import json, os, re, shutil, statistics, subprocess, sys, time, urllib.request
tmp, port, token_file, home, repo_url, user, proxy, real, rounds, count, want, machine_key = sys.argv[1:13]
real, rounds, count = real == "1", int(rounds), int(count)
token = open(token_file).read().strip()
base = "http://127.0.0.1:%s" % port
repo_apt = open(tmp + "/repo_apt").read().split("\n")[:-1]
direct = urllib.request.build_opener(urllib.request.ProxyHandler({}))
counter = urllib.request.build_opener(urllib.request.ProxyHandler({"http": proxy}))

def get(path, **query):
    url = base + path + ("?" + urllib.parse.urlencode(query, safe=";") if query else "")
    request = urllib.request.Request(url, headers={"Authorization": "token " + token})
    with direct.open(request, timeout=600) as answer:
        return answer.read().decode()

def wire():
    with counter.open("http://kest-bench-count/", timeout=60) as answer:
        return tuple(int(x) for x in answer.read().split())

def flags():
    return dict(re.findall(r'"(\w+)" : "(true|false)"', get("/cmd/system/get-status").split('"download"')[0]))

def wait_until(done, limit=3600):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if done(flags()):
            return
        time.sleep(0.005)
    sys.exit("timed out waiting for the server")

def apt(*args, cwd=None):
    subprocess.run(["apt-get", *repo_apt, *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)

def expect(answer, text):
    if text not in answer:
        sys.exit("unexpected answer: " + answer)

expect(get("/cmd/project/create-project", project="bench"), '"true"')
expect(get("/cmd/project/open-project", project="bench"), '"true"')
sources = os.path.join(home, "kest-system/projects/bench/data/sources")
lists_dir = os.path.join(home, "kest-system/projects/bench/data/list")
packages_dir = os.path.join(home, "kest-system/projects/bench/data/packages")
if not real:
    # The project's sources become the loopback repository's.
    for name in os.listdir(sources):
        if name.endswith(".list") or name.endswith(".sources"):
            os.remove(os.path.join(sources, name))
    with open(os.path.join(sources, "sources.list"), "w") as f:
        f.write("deb [signed-by=%s] %s stable main\n" % (machine_key, repo_url))
    keyrings = os.path.join(sources, "keys" + os.path.dirname(machine_key))
    os.makedirs(keyrings, exist_ok=True)
    shutil.copy(machine_key, os.path.join(keyrings, os.path.basename(machine_key)))
    subprocess.run(["chown", "-R", user, os.path.join(sources, "keys")], check=True)
    expect(get("/cmd/project/open-project", project="bench"), '"true"')
    releases = re.findall(r'"id" : "([^"]*)"', get("/cmd/source/get-release-trust"))
    if not releases or any(not r.startswith("127.0.0.1") for r in releases):
        sys.exit("the project names other repositories: %s" % releases)

def measured(run):
    before = wire()
    start = time.monotonic()
    run()
    elapsed = time.monotonic() - start
    after = wire()
    return elapsed, after[0] - before[0], after[1] - before[1]

def kest_lists(fresh):
    if fresh and os.path.isdir(lists_dir):
        for name in os.listdir(lists_dir):
            path = os.path.join(lists_dir, name)
            if os.path.isfile(path) and name != "status":
                os.remove(path)
    expect(get("/cmd/download/download-repository"), '"true"')
    wait_until(lambda f: f.get("repository_downloading") == "false" and f.get("repository_scanning") == "false"
               and f.get("repository_scanned") == "true")
    expect(get("/cmd/system/get-result"), '"download_success" : "true"')

def apt_lists(fresh):
    if fresh:
        shutil.rmtree(os.path.join(tmp, "apt/lists"))
        os.makedirs(os.path.join(tmp, "apt/lists/partial"))
    apt("update")

# The package set: the loopback repository's files, or apt's answer for a
# few packages from this machine's repository, missing dependencies first.
apt_lists(True)
if real:
    answer = subprocess.run(["apt-get", *repo_apt, "-s", "--no-install-recommends", "install", *want.split()],
                            capture_output=True, text=True).stdout
    wanted = [m.group(1) for m in re.finditer(r"^Inst (\S+)", answer, re.M)][:count]
else:
    wanted = open(tmp + "/wanted").read().split()[:count]
if len(wanted) < count // 2:
    sys.exit("only %d packages in the set" % len(wanted))
kest_lists(True)

def kest_download():
    if os.path.isdir(packages_dir):
        for name in os.listdir(packages_dir):
            os.remove(os.path.join(packages_dir, name))
    get("/cmd/repository/scan-repositories")  # forgets the files just removed
    wait_until(lambda f: f.get("repository_scanned") == "true" and f.get("repository_scanning") == "false")
    def run():
        expect(get("/cmd/download/download-package", package=";".join(wanted)), '"true"')
        wait_until(lambda f: f.get("package_downloading") == "false")
    result = measured(run)
    expect(get("/cmd/system/get-result"), '"download_success" : "true"')
    got = len([n for n in os.listdir(packages_dir) if n.endswith(".deb")])
    if got < len(wanted):
        sys.exit("kest downloaded %d of %d packages" % (got, len(wanted)))
    return result

if real:
    # The server fetches the named packages with what they need (their
    # Recommends too, as the project asks): the set both sides time is what
    # it fetched once, untimed.
    kest_download()
    wanted = sorted({n.split("_")[0] for n in os.listdir(packages_dir) if n.endswith(".deb")})

def apt_download():
    target = os.path.join(tmp, "apt/downloads")
    shutil.rmtree(target)
    os.makedirs(target)
    result = measured(lambda: apt("download", *wanted, cwd=target))
    got = len([n for n in os.listdir(target) if n.endswith(".deb")])
    if got != len(wanted):
        sys.exit("apt-get downloaded %d of %d packages" % (got, len(wanted)))
    return result

pairs = {"download": [], "lists": [], "second": []}
for r in range(rounds):
    order = [0, 1] if r % 2 == 0 else [1, 0]
    runs = [
        (kest_download, apt_download, "download"),
        (lambda: measured(lambda: kest_lists(True)), lambda: measured(lambda: apt_lists(True)), "lists"),
        (lambda: measured(lambda: kest_lists(False)), lambda: measured(lambda: apt_lists(False)), "second"),
    ]
    for kest_run, apt_run, what in runs:
        got = [None, None]
        for side in order:
            got[side] = (kest_run if side == 0 else apt_run)()
        pairs[what].append((got[0], got[1]))
        print("round %d %-8s kest %.3f s %d bytes %d requests | apt %.3f s %d bytes %d requests" %
              (r + 1, what, got[0][0], got[0][1], got[0][2], got[1][0], got[1][1], got[1][2]), flush=True)

def median_ratio(what, field):
    return statistics.median(k[field] / a[field] if a[field] else float("inf") for k, a in pairs[what])

print()
print("%d files, %d rounds, %s" % (len(wanted), rounds, "this machine's repository" if real else "loopback repository"))
print("download ratio kest/apt-get: %.2f" % median_ratio("download", 0))
print("second trip bytes kest/apt: %.2f" % median_ratio("second", 1))
print("list download ratio kest/apt-get-update: %.2f" % median_ratio("lists", 0))
EOF
if [ "$real" -eq 1 ]; then
  echo "timing against this machine's repository ($count files of: $want; $rounds rounds)"
else
  echo "timing against the loopback repository $repo_url (${delay} ms per answer, $count files, $rounds rounds)"
fi
/usr/bin/python3 "$tmp/drive.py" "$tmp" "$port" "$stage/data/config/token" "$home" "$repo_url" "$user" "$proxy" \
  "$real" "$rounds" "$count" "$want" "${machine_key:-}"
curl -fs --noproxy '*' -o /dev/null -H "Authorization: token $(cat "$stage/data/config/token")" \
  "http://127.0.0.1:$port/cmd/bye" || true
