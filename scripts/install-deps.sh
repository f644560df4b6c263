#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing kavo needs.
# Quiet and quick when everything is present; refreshes the package lists only when
# something has to be installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ca-certificates openssl
  libboost1.81-dev nlohmann-json3-dev libtomlplusplus-dev libspdlog-dev libfmt-dev
  libssl-dev libargon2-dev argon2
  libgtest-dev libgmock-dev libbenchmark-dev
  procps
  curl  # the terminal client's update check
  libutf8proc-dev  # the terminal client's character widths
  tmux  # the terminal client's end-to-end test drives it in a tmux pane
  libfribidi-bin  # the approval text's test lays it out as a bidirectional display would
  clang-16 libclang-rt-16-dev  # the fuzz targets
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# node and npm run the MCP servers used by the tests; Debian's nodejs package does not
# ship npm, other builds of nodejs do (and conflict with Debian's npm package).
if ! command -v node >/dev/null 2>&1; then missing+=(nodejs); fi
if ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages: ${missing[*]} (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
