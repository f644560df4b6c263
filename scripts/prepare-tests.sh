#!/usr/bin/env bash
# Installs what the tests need beyond the system packages: the real MCP servers that the
# execution layer's tests talk to, and the Protocol Buffers (protobufjs) and WebSocket (ws)
# peers of the Feishu long-connection tests, at the versions pinned in
# testing/npm/package-lock.json.
# Quiet and offline when they are already installed from the same lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

npm_dir=testing/npm
stamp="$npm_dir/node_modules/.kavo-lock.sha256"
want=$(sha256sum "$npm_dir/package-lock.json" | cut -d' ' -f1)

installed() {
  [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] || return 1
  for p in server-everything server-filesystem; do
    [ -f "$npm_dir/node_modules/@modelcontextprotocol/$p/dist/index.js" ] || return 1
  done
  for p in protobufjs ws; do
    [ -f "$npm_dir/node_modules/$p/index.js" ] || return 1
  done
}

if ! installed; then
  if ! command -v npm >/dev/null 2>&1; then
    echo "prepare-tests: npm is missing (scripts/install-deps.sh installs it)" >&2
    exit 1
  fi
  (cd "$npm_dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  echo "$want" >"$stamp"
fi
