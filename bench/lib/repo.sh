# Shell pieces the benchmarks share for their loopback repository. Source it;
# the callers' cleanup removes what trust_bench_key adds (machine_key,
# made_keyrings).

# The Release of the suite in DISTS_DIR (…/dists/stable) naming main's plain,
# .gz and .xz Packages of ARCH, clear-signed as InRelease with a key made for
# the run in GNUPG; the public key goes to KEY_FILE.
sign_bench_release() {
  local suite_dir=$1 arch=$2 gnupg=$3 key_file=$4
  local lists=$suite_dir/main/binary-$arch
  {
    echo "Origin: Kest Bench"
    echo "Suite: stable"
    echo "Codename: stable"
    echo "Date: $(date -u -R)"
    echo "Architectures: $arch"
    echo "Components: main"
    echo "SHA256:"
    for f in Packages Packages.gz Packages.xz; do
      echo " $(sha256sum "$lists/$f" | cut -d' ' -f1) $(stat -c %s "$lists/$f") main/binary-$arch/$f"
    done
  } >"$suite_dir/Release"
  mkdir -m 700 "$gnupg"
  local gpg_batch=(gpg --batch --quiet --homedir "$gnupg" --pinentry-mode loopback --passphrase '')
  "${gpg_batch[@]}" --quick-gen-key 'Kest Bench <bench@example.invalid>' ed25519 sign 1d
  "${gpg_batch[@]}" --clearsign --output "$suite_dir/InRelease" "$suite_dir/Release"
  "${gpg_batch[@]}" --export --output "$key_file"
  gpgconf --homedir "$gnupg" --kill gpg-agent 2>/dev/null || true
  chmod 644 "$key_file"
}

# On the machine it was captured from, a project's releases count only with
# the machine's own keys: KEY_FILE stays in /etc/apt/keyrings for the run,
# under a name (NAME.gpg) no source of the machine's names. Sets machine_key,
# and made_keyrings when the folder was made for it.
trust_bench_key() {
  local key_file=$1 name=$2
  [ -d /etc/apt/keyrings ] || { mkdir -p /etc/apt/keyrings; made_keyrings=1; }
  machine_key=/etc/apt/keyrings/$name.gpg
  cp "$key_file" "$machine_key"
  chmod 644 "$machine_key"
}

# Serves ROOT on 127.0.0.1:PORT with DELAY ms before every answer (byte
# ranges, keep-alive, If-Modified-Since) until killed; waits until it
# answers for URL. Its pid is in serve_pid.
serve_bench_repo() {
  local root=$1 port=$2 delay=$3 url=$4
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/serve-repo.py" "$root" "$port" "$delay" &
  serve_pid=$!
  until curl -fs -o /dev/null "$url"; do sleep 0.1; done
}

# A free TCP port on 127.0.0.1.
free_port() {
  /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Builds kest-server from TREE in BUILD (Release, without tests) and
# installs it into STAGE, its data tree there too; the build's output goes
# to LOG and its end to standard error when it fails.
build_bench_server() {
  local tree=$1 build=$2 stage=$3 log=$4
  echo "building the server from $tree"
  cmake -S "$tree" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKEST_BASE_DIR="$stage" -DCMAKE_INSTALL_PREFIX="$stage" \
    -DKEST_BUILD_TESTS=OFF -DKEST_BUILD_BENCH=OFF >/dev/null
  cmake --build "$build" --target kest-server -j6 >"$log" 2>&1 || { tail -n 30 "$log" >&2; exit 1; }
  cmake --install "$build" >/dev/null
}
