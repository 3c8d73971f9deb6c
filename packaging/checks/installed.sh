#!/usr/bin/env bash
# What a user does with the installed packages, run on the machine (or in
# the chroot) they were installed on:
#   packaging/checks/installed.sh EXAMPLE_DIR
# EXAMPLE_DIR holds examples/consumer (main.c, CMakeLists.txt, Makefile).
set -euo pipefail
examples=$(realpath "$1")
fail() { echo "installed: FAIL: $*" >&2; exit 1; }

work=$(mktemp -d /tmp/lirex-installed-XXXXXX)
trap 'rm -rf "$work"' EXIT

# The tool, from the system's PATH, against the virtual module.
command -v lirexctl | grep -qx /usr/bin/lirexctl || fail "lirexctl is not /usr/bin/lirexctl"
lirexctl --virtual info >"$work/info.txt" || fail "lirexctl --virtual info failed"
grep -q . "$work/info.txt" || fail "lirexctl --virtual info printed nothing"
man -w lirexctl >/dev/null 2>&1 || [ -e /usr/share/man/man1/lirexctl.1.gz ] || fail "no manual page of lirexctl"

# Bash completion offers the tool's commands.
completions=$(bash -c 'source /usr/share/bash-completion/completions/lirexctl
  COMP_WORDS=(lirexctl "") COMP_CWORD=1; _lirexctl; printf "%s\n" "${COMPREPLY[@]}"')
grep -qx info <<<"$completions" || fail "bash completion does not offer 'info': $completions"

# Python, from a folder that holds no source tree.
version=$(cd / && /usr/bin/python3 -c "import lirex; print(lirex.__version__)") ||
  fail "/usr/bin/python3 cannot import lirex"
[ -n "$version" ] || fail "lirex.__version__ is empty"

# The example, built against the installed CMake package and pkg-config file.
cp "$examples/main.c" "$examples/CMakeLists.txt" "$examples/Makefile" "$work/"
cmake -S "$work" -B "$work/cmake-build" >/dev/null || fail "find_package(lirex) did not configure the example"
cmake --build "$work/cmake-build" >/dev/null || fail "the example did not build with find_package"
make -s -C "$work" lirex_example >/dev/null || fail "the example did not build with pkg-config"
for example in "$work/cmake-build/lirex_example" "$work/lirex_example"; do
  out=$("$example" --virtual 2>&1 >/dev/null) || fail "$example --virtual failed: $out"
  grep -q "^example: data format" <<<"$out" || fail "$example printed no frame line: $out"
done

# The live view serves its installed page and Debian's three.js.
lirexctl --virtual view --listen 127.0.0.1:0 --seconds 30 >"$work/view.txt" 2>&1 &
view=$!
address=
for _ in $(seq 100); do
  address=$(sed -n 's|^open \(http://[^/]*\)/.*|\1|p' "$work/view.txt")
  [ -n "$address" ] && break
  kill -0 "$view" 2>/dev/null || break
  sleep 0.1
done
[ -n "$address" ] || { kill "$view" 2>/dev/null; fail "lirexctl view printed no address: $(cat "$work/view.txt")"; }
/usr/bin/python3 - "$address" <<'PY' || { kill "$view" 2>/dev/null; fail "lirexctl view does not serve its page"; }
import sys, urllib.request
base = sys.argv[1]
for path, kind in (("/", "text/html"), ("/three/three.min.js", "javascript"),
                   ("/three/examples/js/controls/OrbitControls.js", "javascript")):
    with urllib.request.urlopen(base + path, timeout=5) as reply:
        body = reply.read()
        assert reply.status == 200 and kind in reply.headers["Content-Type"] and body, (path, reply.status)
PY
kill "$view" 2>/dev/null; wait "$view" 2>/dev/null || true

# The udev rules as udev reads them: every line parses.
rules=/usr/lib/udev/rules.d/60-lirex.rules
[ -f "$rules" ] || fail "no $rules"
if udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rules" || fail "udevadm verify rejects $rules"
else
  # udev before 253: the rules are parsed by a test run against any device,
  # and a line it cannot read is logged with the file's name.
  syspath=$(ls -d /sys/devices/virtual/mem/null /sys/class/net/lo 2>/dev/null | head -1)
  [ -n "$syspath" ] || fail "no device under /sys to run udevadm test against"
  log=$(SYSTEMD_LOG_LEVEL=debug udevadm test --action=add "$syspath" 2>&1 || true)
  grep -q "60-lirex.rules" <<<"$log" || fail "udevadm test did not read $rules"
  if grep -E "60-lirex.rules:[0-9]+.*(nvalid|rror|gnoring|nknown)" <<<"$log"; then
    fail "udevadm test reports the lines above of $rules"
  fi
fi
echo "installed: lirexctl, its live view, Python $version, the example (CMake and pkg-config) and the udev rules work"
