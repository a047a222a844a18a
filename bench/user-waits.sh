#!/usr/bin/env bash
# Times what the user waits for through the running server, against apt:
#   - a scan of a project captured from this machine (start request until
#     "repository_scanned") against apt-cache gencaches over the same lists
#     and status file, with a throwaway cache;
#   - the package lists of a loopback repository (start request until the
#     closing scan has ended) against apt-get update with private apt
#     directories;
#   - 200 packages of that repository with the default settings (start
#     request until "package_downloading" is false) against apt-get download
#     of the same set from the same server.
# The repository holds a few hundred small packages made here (real .deb
# files with real-looking control fields) and is served on 127.0.0.1 with a
# fixed delay before every answer, standing for a real network. The server
# is built from the tree given (this one by default) and runs as an
# unprivileged user. Each timing is the best of three runs; the last four
# lines are the ratios (the last one: a second list download with the
# lists of the first one kept, nothing changed).
#
# Usage (as root): bench/user-waits.sh [SOURCE_TREE]
#   KEST_BENCH_USER   the user who runs the server (default kest-tester)
#   KEST_BENCH_DELAY  delay per request in milliseconds (default 30)
#   KEST_BENCH_BUILD  build directory (default SOURCE_TREE/build/user-waits)
#   KEST_BENCH_SETTINGS  settings lines for the server ("key : value", one a
#                     line; say "parallel-downloads : 8"), defaults otherwise
set -euo pipefail
. "$(dirname "$0")/lib/repo.sh"

here=$(cd "$(dirname "$0")/.." && pwd)
tree=$(cd "${1:-$here}" && pwd)
build=${KEST_BENCH_BUILD:-$tree/build/user-waits}
user=${KEST_BENCH_USER:-kest-tester}
delay=${KEST_BENCH_DELAY:-30}
packages=300
wanted=200

if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the server runs as $user" >&2
  exit 1
fi
id "$user" >/dev/null
for program in dpkg-deb dpkg-scanpackages apt-get apt-cache axel gzip xz gpg curl runuser /usr/bin/python3; do
  command -v "$program" >/dev/null || { echo "missing: $program" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/kest-user-waits-XXXXXX)
chmod 755 "$tmp"
server_pid=""
repo_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  [ -n "$repo_pid" ] && kill "$repo_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  [ -n "${machine_key:-}" ] && rm -f "$machine_key"
  [ -n "${made_keyrings:-}" ] && rmdir /etc/apt/keyrings 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

stage=$tmp/stage
build_bench_server "$tree" "$build" "$stage" "$tmp/build.log"

# The repository: small packages of a few to a few dozen kilobytes, with
# the fields a Debian list has.
arch=$(dpkg --print-architecture)
repo=$tmp/repo/bench
pool=$repo/pool/main
dists=$repo/dists/stable/main/binary-$arch
mkdir -p "$pool" "$dists" "$tmp/debs"
echo "making $packages packages"
words=(alpha beta gamma delta epsilon zeta theta kappa lambda sigma omega orbit lumen vega nova pixel)
for i in $(seq -w 1 "$packages"); do
  name="kb-${words[$((10#$i % ${#words[@]}))]}-$i"
  root=$tmp/debs/$name
  mkdir -p "$root/DEBIAN" "$root/usr/share/doc/$name"
  head -c $(((10#$i * 7919) % 60000 + 2000)) /dev/urandom >"$root/usr/share/doc/$name/data"
  cat >"$root/DEBIAN/control" <<EOF
Package: $name
Version: 1.$((10#$i % 7)).$((10#$i % 13))-1
Architecture: $arch
Maintainer: Kest Bench <bench@example.invalid>
Installed-Size: $(((10#$i * 7919) % 60000 / 1024 + 3))
Section: utils
Priority: optional
Homepage: https://example.invalid/$name
Description: benchmark package $i of the loopback repository
 A small package that stands for one of the many small files of a real
 repository: a control file and some data.
EOF
  dpkg-deb --root-owner-group -Zgzip -b "$root" "$pool/${name}_1.0_$arch.deb" >/dev/null
done
(cd "$repo" && dpkg-scanpackages --multiversion pool/main /dev/null 2>/dev/null >"$dists/Packages")
gzip -9kn "$dists/Packages"
xz -kz "$dists/Packages"
sign_bench_release "$repo/dists/stable" "$arch" "$tmp/gnupg" "$tmp/bench-key.gpg"
trust_bench_key "$tmp/bench-key.gpg" "$(basename "$tmp")"
sed -n 's/^Package: //p' "$dists/Packages" | head -n "$wanted" >"$tmp/wanted"

# The loopback server: byte ranges (the downloaders ask for them), keep-alive
# (apt asks for it), and the fixed delay before every answer.
repo_port=$(free_port)
repo_url="http://127.0.0.1:$repo_port/bench"
serve_bench_repo "$tmp/repo" "$repo_port" "$delay" "$repo_url/dists/stable/Release"
repo_pid=$serve_pid

# The server, as the user, with a home of its own.
port=$(free_port)
home=$tmp/home
mkdir -p "$home" "$stage/data/config"
{
  echo "server-port : $port"
  [ -n "${KEST_BENCH_SETTINGS:-}" ] && printf '%s\n' "$KEST_BENCH_SETTINGS"
} >"$stage/data/config/config.kest"
chown -R "$user": "$stage" "$home"
runuser -u "$user" -- env HOME="$home" PATH=/usr/local/bin:/usr/bin:/bin "$stage/bin/kest-server" \
  >"$tmp/server.log" 2>&1 &
server_pid=$!
until [ -s "$stage/data/config/token" ] && curl -fs -o /dev/null -H "Authorization: token $(cat "$stage/data/config/token")" "http://127.0.0.1:$port/cmd/system/get-status"; do
  kill -0 "$server_pid" 2>/dev/null || { cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done

# apt over private directories.
apt_dir=$tmp/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/etc/sources.list.d" \
  "$apt_dir/etc/preferences.d" "$apt_dir/gencache" "$apt_dir/downloads"
echo "deb [signed-by=$tmp/bench-key.gpg] $repo_url stable main" >"$apt_dir/etc/sources.list"
chmod -R a+rwX "$apt_dir"
machine_apt=(
  -o Dir::Cache="$apt_dir/gencache"
  -o Dir::Cache::pkgcache="$apt_dir/gencache/pkgcache.bin"
  -o Dir::Cache::srcpkgcache="$apt_dir/gencache/srcpkgcache.bin"
  -o Dir::State::extended_states="$apt_dir/extended_states"
  -o Debug::NoLocking=1
)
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
)
: >"$apt_dir/status"
printf '%s\n' "${machine_apt[@]}" >"$tmp/machine_apt"
printf '%s\n' "${repo_apt[@]}" >"$tmp/repo_apt"

# The driver: requests, polls and the apt runs, timed in one place.
cat >"$tmp/drive.py" <<'EOF'
import json, os, re, shutil, subprocess, sys, time, urllib.request
tmp, port, token_file, home, repo_url, user, machine_key = sys.argv[1:8]
token = open(token_file).read().strip()
base = "http://127.0.0.1:%s" % port
machine_apt = open(tmp + "/machine_apt").read().split("\n")[:-1]
repo_apt = open(tmp + "/repo_apt").read().split("\n")[:-1]
wanted = open(tmp + "/wanted").read().split()

def get(path, **query):
    # The token goes in the header: the server takes it nowhere else.
    url = base + path + "?" + urllib.parse.urlencode(query, safe=";")
    request = urllib.request.Request(url, headers={"Authorization": "token " + token})
    with urllib.request.urlopen(request, timeout=600) as answer:
        return answer.read().decode()

def flags():
    return dict(re.findall(r'"(\w+)" : "(true|false)"', get("/cmd/system/get-status").split('"download"')[0]))

def wait_until(done, limit=1200):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        f = flags()
        if done(f):
            return
        time.sleep(0.002)
    sys.exit("timed out waiting for the server")

def timed(run):
    start = time.monotonic()
    run()
    return time.monotonic() - start

def best(run, times=3):
    return min(timed(run) for _ in range(times))

def apt(*args, cwd=None):
    subprocess.run(list(args), cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

def expect(answer, text):
    if text not in answer:
        sys.exit("unexpected answer: " + answer)

# A project captured from this machine, then its scan.
expect(get("/cmd/project/create-project", project="bench"), '"true"')
expect(get("/cmd/project/open-project", project="bench"), '"true"')
def kest_scan():
    get("/cmd/repository/scan-repositories")
    wait_until(lambda f: f.get("repository_scanned") == "true" and f.get("repository_scanning") == "false")
def apt_gencaches():
    for name in ("pkgcache.bin", "srcpkgcache.bin"):
        path = os.path.join(tmp, "apt/gencache", name)
        if os.path.exists(path):
            os.remove(path)
    apt("apt-cache", *machine_apt, "gencaches")
kest_scan()  # the first one also warms the file cache
scan_kest, scan_apt = best(kest_scan), best(apt_gencaches)

# The project's sources become the loopback repository's.
sources = os.path.join(home, "kest-system/projects/bench/data/sources")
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
# Nothing but the loopback repository is ever fetched.
if not releases or any(not r.startswith("127.0.0.1") for r in releases):
    sys.exit("the project names other repositories: %s" % releases)


project_lists = os.path.join(home, "kest-system/projects/bench/data/list")
def kest_lists(keep=False):
    # A first trip: the lists of the loopback repository are gone, as
    # apt's are for apt_update; with `keep` a second one, nothing changed.
    if not keep:
        for name in os.listdir(project_lists):
            if name.startswith("127.0.0.1"):
                os.remove(os.path.join(project_lists, name))
    expect(get("/cmd/download/download-repository"), '"true"')
    wait_until(lambda f: f.get("repository_downloading") == "false" and f.get("repository_scanning") == "false"
               and f.get("repository_scanned") == "true")
    expect(get("/cmd/system/get-result"), '"download_success" : "true"')
def apt_update():
    shutil.rmtree(os.path.join(tmp, "apt/lists"))
    os.makedirs(os.path.join(tmp, "apt/lists/partial"))
    apt("apt-get", *repo_apt, "update")
lists_kest, lists_apt = best(kest_lists), best(apt_update)
# The second trip: both keep what the first one brought.
kest_lists()
apt_update()
again_kest = best(lambda: kest_lists(keep=True))
again_apt = best(lambda: apt("apt-get", *repo_apt, "update"))
print("list download: kest %.3f s, apt-get update %.3f s; second: kest %.3f s, apt-get update %.3f s"
      % (lists_kest, lists_apt, again_kest, again_apt), flush=True)

packages_dir = os.path.join(home, "kest-system/projects/bench/data/packages")
def kest_download():
    if os.path.isdir(packages_dir):
        for name in os.listdir(packages_dir):
            os.remove(os.path.join(packages_dir, name))
    get("/cmd/repository/scan-repositories")  # forgets the files just removed
    wait_until(lambda f: f.get("repository_scanned") == "true" and f.get("repository_scanning") == "false")
    start = time.monotonic()
    expect(get("/cmd/download/download-package", package=";".join(wanted)), '"true"')
    wait_until(lambda f: f.get("package_downloading") == "false")
    elapsed = time.monotonic() - start
    expect(get("/cmd/system/get-result"), '"download_success" : "true"')
    got = len([n for n in os.listdir(packages_dir) if n.endswith(".deb")])
    if got != len(wanted):
        sys.exit("kest downloaded %d of %d packages" % (got, len(wanted)))
    return elapsed
def apt_download():
    target = os.path.join(tmp, "apt/downloads")
    shutil.rmtree(target)
    os.makedirs(target)
    apt("apt-get", *repo_apt, "download", *wanted, cwd=target)
    got = len([n for n in os.listdir(target) if n.endswith(".deb")])
    if got != len(wanted):
        sys.exit("apt-get downloaded %d of %d packages" % (got, len(wanted)))
download_kest = min(kest_download() for _ in range(3))
download_apt = best(apt_download)

def line(what, kest, kest_name, other, other_name):
    print("%s ratio %s: %.2f    (%s %.3f s, %s %.3f s)" % (what, kest_name, kest / other, kest_name.split("/")[0],
                                                          kest, other_name, other))
print()
line("scan", scan_kest, "server/apt-cache", scan_apt, "apt-cache gencaches")
line("download", download_kest, "kest/apt-get", download_apt, "apt-get download")
line("list download", lists_kest, "kest/apt-get-update", lists_apt, "apt-get update")
line("second list download", again_kest, "kest/apt-get-update", again_apt, "apt-get update")
EOF
echo "timing (repository on $repo_url, ${delay} ms per request, $wanted of $packages packages)"
/usr/bin/python3 "$tmp/drive.py" "$tmp" "$port" "$stage/data/config/token" "$home" "$repo_url" "$user" "$machine_key"
curl -fs -o /dev/null -H "Authorization: token $(cat "$stage/data/config/token")" "http://127.0.0.1:$port/cmd/bye" || true
