#!/usr/bin/env bash
# Backs up and restores data folders of several sizes with `kavo admin` and reports wall time
# and peak memory (maximum resident set) next to tar piped through openssl over the same
# folder. Not part of the test suite.
# Usage: bench/backup.sh [path/to/kavo] [MiB ...]   (default sizes: 64 512 2048)
# REPEAT=n runs every command n times and keeps the fastest run (default 2).
# SMALL=n sets the size of the folder of small files (1-24 KiB each) whose restore is held
# against `openssl enc -d | tar -x; sync` (default 256 MiB; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
kavo=${1:-}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 512 2048)
repeat=${REPEAT:-2}
small_mib=${SMALL:-256}
if [ -z "$kavo" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build-bench -j 3 --target kavo >/dev/null
  kavo=$PWD/build-bench/src/kavo
fi
kavo=$(realpath "$kavo")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
printf 'correct horse battery staple\n' > pass.txt
printf 'correct horse battery staple' > pass.raw

# A data folder shaped like kavo's: many small cards and episodes, a few larger logs, nested
# folders; contents are random so that nothing compresses or dedups.
make_data() {
  local mib=$1
  rm -rf data
  mkdir -p data/cards/{hot,warm,cold} data/episodes data/skills/技能
  local small=$((mib * 1024 * 1024 / 4))       # a quarter in 8 KiB files
  head -c "$small" /dev/urandom | split -b 8192 -a 5 -d - data/cards/warm/CARD-
  local large=$((mib * 1024 * 1024 - small))  # the rest in 16 MiB files
  head -c "$large" /dev/urandom | split -b $((16 * 1024 * 1024)) -a 3 -d - data/episodes/2024-
  echo "技能正文" > data/skills/技能/说明.md
  echo "---" > data/cards/hot/CARD-H.md
  echo "---" > data/cards/cold/CARD-C.md
  sync
}

# A data folder of small files only, 1 to 24 KiB each, a thousand to a folder: what a restore
# pays per file shows here.
make_small_data() {
  rm -rf data
  mkdir -p data/cards
  perl -e '
    my $left = $ARGV[0] * 1024 * 1024;
    open(my $rnd, "<:raw", "/dev/urandom") or die;
    for (my $n = 0; $left > 0; $n++) {
      my $size = 1024 + int(rand(23 * 1024 + 1));
      $size = $left if $size > $left;
      read($rnd, my $bytes, $size) == $size or die;
      my $dir = sprintf("data/cards/d%03d", int($n / 1000));
      mkdir $dir;
      open(my $f, ">:raw", sprintf("%s/CARD-%06d.md", $dir, $n)) or die;
      print $f $bytes;
      close $f or die;
      $left -= $size;
    }' "$1"
  sync
}

# Runs a command $repeat times (after `prep` each time, and after the writes of earlier steps
# have reached the disk) and sets `secs` and `mib` to the fastest run's wall time and that run's
# peak resident memory (over the command and its children).
measure() {
  local prep=$1
  shift
  secs=""
  mib=""
  for ((i = 0; i < repeat; i++)); do
    eval "$prep"
    sync
    /usr/bin/time -o "$work/time.txt" -f '%e %M' "$@" >"$work/last.out" 2>"$work/last.err" ||
      { echo "failed: $*"; cat "$work/last.err"; exit 1; }
    local out
    out=$(tail -1 "$work/time.txt")
    if [ -z "$secs" ] || awk -v a="${out% *}" -v b="$secs" 'BEGIN { exit !(a < b) }'; then
      secs=${out% *}
      mib=$(( ${out#* } / 1024 ))
    fi
  done
}

row() { printf '%-46s %8s s %8s MiB peak\n' "$1" "$2" "$3"; }

echo "kavo: $kavo"
# The fixed cost of each command: one Argon2id derivation (19456 KiB, 2 passes) and the start
# of the process, measured on an empty folder.
mkdir -p empty
measure 'rm -rf kdf-backups' "$kavo" admin backup pass.txt empty kdf-backups
kdf_backup=$secs
row "kavo admin backup, empty folder (fixed cost)" "$secs" "$mib"
pkg=$(ls kdf-backups/*.kavo)
measure 'rm -rf kdf-restored' "$kavo" admin restore pass.txt "$pkg" kdf-restored
kdf_restore=$secs
row "kavo admin restore, empty folder (fixed cost)" "$secs" "$mib"
measure ':' bash -c 'printf "correct horse battery staple" | argon2 saltsaltsaltsalt -id -t 2 -k 19456 -p 1 -l 32 -r'
row "argon2 CLI, the same derivation" "$secs" "$mib"

# Restore of many small files: kavo flushes what it unpacked before the data folder is swapped
# for it, so the comparison is tar followed by sync.
if [ "$small_mib" -gt 0 ]; then
  make_small_data "$small_mib"
  echo
  echo "== $small_mib MiB of 1-24 KiB files: $(du -sb data | cut -f1) bytes in $(find data -type f | wc -l) files"
  measure 'rm -rf backups' "$kavo" admin backup pass.txt data backups
  pkg=$(ls backups/*.kavo)
  measure 'rm -rf restored restored.broken-*' "$kavo" admin restore pass.txt "$pkg" restored
  kr=$secs
  row "kavo admin restore (into a new folder)" "$secs" "$mib"
  diff -r data restored >/dev/null || { echo "restored folder differs"; exit 1; }
  tar -cf - data | openssl enc -aes-256-ctr -pbkdf2 -pass file:pass.raw -out data.tar.enc
  measure 'rm -rf untarred; mkdir untarred' \
    bash -c 'openssl enc -d -aes-256-ctr -pbkdf2 -pass file:pass.raw -in data.tar.enc | tar -xf - -C untarred; sync'
  ts=$secs
  row "openssl enc -d | tar -x; sync" "$secs" "$mib"
  awk -v kr="$kr" -v ts="$ts" 'BEGIN { printf "restore: %.2f x openssl|tar; sync (target: 1.5 x)\n", kr / ts }'
  rm -rf data restored untarred backups data.tar.enc
fi

for size in "${sizes[@]}"; do
  make_data "$size"
  echo
  echo "== $size MiB: $(du -sb data | cut -f1) bytes in $(find data -type f | wc -l) files"
  measure 'rm -rf backups' "$kavo" admin backup pass.txt data backups
  kb=$secs
  row "kavo admin backup" "$secs" "$mib"
  measure ':' bash -c 'tar -cf - data | openssl enc -aes-256-ctr -pbkdf2 -pass file:pass.raw -out data.tar.enc'
  tb=$secs
  row "tar -c | openssl enc -aes-256-ctr -pbkdf2 > file" "$secs" "$mib"
  pkg=$(ls backups/*.kavo)
  measure 'rm -rf restored restored.broken-*' "$kavo" admin restore pass.txt "$pkg" restored
  kr=$secs
  row "kavo admin restore (into a new folder)" "$secs" "$mib"
  diff -r data restored >/dev/null || { echo "restored folder differs"; exit 1; }
  measure 'rm -rf untarred; mkdir untarred' \
    bash -c 'openssl enc -d -aes-256-ctr -pbkdf2 -pass file:pass.raw -in data.tar.enc | tar -xf - -C untarred'
  tr=$secs
  row "openssl enc -d | tar -x" "$secs" "$mib"
  awk -v kb="$kb" -v tb="$tb" -v kr="$kr" -v tr="$tr" -v fb="$kdf_backup" -v fr="$kdf_restore" 'BEGIN {
    printf "backup:  %.2f x tar|openssl; target 1.3 x + fixed cost = %.2f s\n", kb / tb, 1.3 * tb + fb
    printf "restore: %.2f x openssl|tar; target 1.3 x + fixed cost = %.2f s\n", kr / tr, 1.3 * tr + fr
  }'
  rm -rf data restored restored.broken-* untarred backups data.tar.enc
done
