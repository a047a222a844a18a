# Sourced by the benchmarks: copy_machine_lists DIR puts this machine's
# package lists into DIR, decompressed, under their names without the
# compression extension, beside a copy of the dpkg status file; sets
# `found` to the number of lists. Exits when the machine has none.
copy_machine_lists() {
  local dir=$1 f name
  found=0
  for f in /var/lib/apt/lists/*_Packages*; do
    name=$(basename "$f")
    case $name in
      *_Packages | *_Packages.gz | *_Packages.xz | *_Packages.lz4 | *_Packages.bz2 | *_Packages.zst | *_Packages.lzma) ;;
      *) continue ;;
    esac
    case $name in *_Packages) ;; *) name=${name%.*} ;; esac
    /usr/lib/apt/apt-helper cat-file "$f" >"$dir/$name"
    found=$((found + 1))
  done
  if [ "$found" -eq 0 ]; then
    echo "no package lists in /var/lib/apt/lists" >&2
    exit 1
  fi
  cp /var/lib/dpkg/status "$dir/status"
}
