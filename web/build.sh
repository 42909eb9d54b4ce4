#!/usr/bin/env bash
# Builds the page: one self-contained HTML file that holds romconv.wasm and
# every script and style it needs, so that it works opened from disk.
#   bash web/build.sh ROMCONV.WASM OUT.html
# Installs the page's npm dependencies (npm ci) into web/node_modules when
# they are missing or older than web/package-lock.json; bundles page.js
# with esbuild (the one ESBUILD names, if set); web/inline.mjs puts it all
# into page.html.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ROMCONV.WASM OUT.html" >&2; exit 2; }
wasm=$(realpath "$1")
out=$(realpath -m "$2")
web=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$web")
[ -f "$wasm" ] || { echo "build.sh: no $1" >&2; exit 1; }

version=$(sed -n 's/^project(romconv VERSION \([0-9][0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
[ -n "$version" ] || { echo "build.sh: no version in CMakeLists.txt's project()" >&2; exit 1; }

# npm ci empties node_modules first, so it runs only when the lock file
# changed since the last install.
stamp=$web/node_modules/.installed-from-package-lock.json
if ! cmp -s "$web/package-lock.json" "$stamp"; then
    (cd "$web" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$web/package-lock.json" "$stamp"
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Run from web/, so that the paths esbuild writes into its comments are the
# same in every clone.
(cd "$web" && "${ESBUILD:-esbuild}" page.js --bundle --format=iife --target=es2020 --minify --charset=utf8 \
    --log-level=warning --outfile="$scratch/page.bundle.js")
mkdir -p "$(dirname "$out")"
node "$web/inline.mjs" "$web/page.html" "$web/page.css" "$scratch/page.bundle.js" "$wasm" \
    "$version" "$top/LICENSE" "$web/node_modules/@bjorn3/browser_wasi_shim" "$out"
