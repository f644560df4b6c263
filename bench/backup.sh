#!/usr/bin/env bash
# Backs up and restores a 512 MiB data folder with `kavo admin` and reports wall time and peak
# memory (maximum resident set) next to tar piped through openssl over the same folder.
# Not part of the test suite. Usage: bench/backup.sh [path/to/kavo] [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
kavo=${1:-}
mib=${2:-512}
if [ -z "$kavo" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j 3 --target kavo >/dev/null
  kavo=$PWD/build-bench/src/kavo
fi
kavo=$(realpath "$kavo")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A data folder shaped like kavo's: many small cards and episodes, a few larger logs, nested
# folders; contents are random so that nothing compresses or dedups.
mkdir -p data/cards/{hot,warm,cold} data/episodes data/skills/技能
small=$((mib * 1024 * 1024 / 4))          # a quarter in 8 KiB files
n_small=$((small / 8192))
head -c "$small" /dev/urandom | split -b 8192 -a 5 -d - data/cards/warm/CARD-
large=$((mib * 1024 * 1024 - small))     # the rest in 16 MiB files
head -c "$large" /dev/urandom | split -b $((16 * 1024 * 1024)) -a 3 -d - data/episodes/2024-
echo "技能正文" > data/skills/技能/说明.md
echo "---" > data/cards/hot/CARD-H.md
echo "---" > data/cards/cold/CARD-C.md  # empty folders are not archived
printf 'correct horse battery staple\n' > pass.txt
printf 'correct horse battery staple' > pass.raw
sync
echo "data folder: $(du -sb data | cut -f1) bytes in $(find data -type f | wc -l) files ($n_small of 8 KiB)"

# Prints "name: seconds, peak KiB" for one command (peak over the command and its children).
measure() {
  local name=$1
  shift
  local out
  /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >"$work/last.out" 2>"$work/last.err" ||
    { echo "$name failed:"; cat "$work/last.err"; exit 1; }
  out=$(tail -1 "$work/time.txt")
  printf '%-44s %8s s  %8s MiB peak\n' "$name" "${out% *}" "$(( ${out#* } / 1024 ))"
}

echo "kavo: $kavo"
measure "kavo admin backup" "$kavo" admin backup pass.txt data backups
pkg=$(ls backups/*.kavo)
measure "kavo admin restore (into a new folder)" "$kavo" admin restore pass.txt "$pkg" restored
diff -r data restored >/dev/null && echo "restored folder matches" || { echo "restored folder differs"; exit 1; }
measure "tar -c | openssl dgst -sha256" bash -c 'tar -cf - data | openssl dgst -sha256'
measure "tar -c | openssl enc -aes-256-ctr -pbkdf2 > file" \
  bash -c 'tar -cf - data | openssl enc -aes-256-ctr -pbkdf2 -pass file:pass.raw -out data.tar.enc'
mkdir -p untarred
measure "openssl enc -d | tar -x" \
  bash -c 'openssl enc -d -aes-256-ctr -pbkdf2 -pass file:pass.raw -in data.tar.enc | tar -xf - -C untarred'
