#!/usr/bin/env bash
# Installs the npm packages of tests/npm (third-party readers that tests
# check the project's bytes with) into BUILD_DIR/npm, exactly as the
# committed lockfile pins them. Idempotent: nothing is fetched when the
# installed tree already matches the lockfile.
# usage: scripts/install-npm-deps.sh BUILD_DIR
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
source_dir="$(cd "$(dirname "$0")/../tests/npm" && pwd)"
target="$1/npm"

if ! command -v npm >/dev/null 2>&1; then
  echo "install-npm-deps: npm is not installed (Debian package npm)" >&2
  exit 1
fi

mkdir -p "$target"
# npm ci records what it installed in node_modules/.package-lock.json; a
# copy of the lockfile beside it says which lockfile that was.
if [ -d "$target/node_modules" ] && cmp -s "$source_dir/package-lock.json" "$target/installed-lock.json"; then
  echo "install-npm-deps: $target up to date"
  exit 0
fi

# Serialised so that parallel tests that each ask for the packages do not
# write the same tree at once.
exec 9>"$target/.install.lock"
flock 9
if [ -d "$target/node_modules" ] && cmp -s "$source_dir/package-lock.json" "$target/installed-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$target/"
(cd "$target" && npm ci --no-audit --no-fund --loglevel=error)
cp "$source_dir/package-lock.json" "$target/installed-lock.json"
echo "install-npm-deps: installed into $target"
