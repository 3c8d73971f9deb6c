#!/usr/bin/env bash
# A late ROS 2 node meets lirexctl publish on loopback: for each Gid size
# (--ros-distro), the virtual module is published, a probe joins once the
# publisher runs and takes the latched topics, a cloud and its depth image,
# and an independent decoder checks them (graph_check.cjs); lirexctl echo
# reads the transforms back.
#
# Where the build holds the Python package (plain builds), the names of
# range and depth are checked too: the capture's files, Python's frame and
# the topics of one frame of the virtual module's still scene
# (names_check.py).
#
# usage: ros_graph_test.sh LIREXCTL PROBE NPM_SCRIPT BUILD_DIR
set -euo pipefail
lirexctl=$1 probe=$2 npm_script=$3 build_dir=$4
here=$(cd "$(dirname "$0")" && pwd)
"$npm_script" "$build_dir" >/dev/null
work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Two processes on loopback, which carries no multicast: unicast discovery
# over the participant indexes of 127.0.0.1.
cat >"$work/dds.xml" <<XML
<CycloneDDS><Domain id="any">
  <General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General>
  <Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>30</MaxAutoParticipantIndex>
    <Peers><Peer address="127.0.0.1"/></Peers></Discovery>
</Domain></CycloneDDS>
XML
export CYCLONEDDS_URI="file://$work/dds.xml" XDG_STATE_HOME="$work/state"
domain=$((100 + $$ % 100))
# The Jazzy run mounts the module on a robot; lirexctl echo, another late
# reader, reads the mount back from /tf_static.
mount=(--parent-frame base_link --pose 0.1,-0.2,0.3,0.1,0.2,1.5)
for distro in jazzy humble; do
  mkdir -p "$work/$distro"
  "$lirexctl" --virtual --still-scene publish --ros-distro "$distro" --domain "$domain" --seconds 60 \
    ${mount[@]+"${mount[@]}"} >"$work/$distro/publish.out" 2>&1 &
  pid=$!
  if ! "$probe" --out "$work/$distro" --distro "$distro" --domain "$domain" --timeout 30; then
    cat "$work/$distro/publish.out"
    exit 1
  fi
  if [ ${#mount[@]} -gt 0 ]; then
    "$lirexctl" echo /tf_static --count 1 --seconds 30 --domain "$domain" --json >"$work/echo.json"
    want='{"parent":"base_link","child":"lirex_link","x":0.1,"y":-0.2,"z":0.3,"roll":0.1,"pitch":0.2,"yaw":1.5}'
    grep -qxF "$want" "$work/echo.json" || { cat "$work/echo.json"; echo "echo /tf_static: no $want" >&2; exit 1; }
    grep -q '"child":"lirex_reference"' "$work/echo.json" || { cat "$work/echo.json"; exit 1; }
    echo "echo /tf_static: $(wc -l <"$work/echo.json") transforms, the mount as given"
  fi
  mount=()
  kill -INT "$pid"
  wait "$pid" || { cat "$work/$distro/publish.out"; echo "lirexctl publish failed" >&2; exit 1; }
  pid=
  node "$here/graph_check.cjs" "$build_dir/npm" "$work/$distro" "$distro"
done
# The interpreter the package was built for (the system's, with numpy).
python=
for p in /usr/bin/python3 python3; do
  if "$p" -c "import numpy" 2>/dev/null; then python=$p; break; fi
done
if [ -n "$python" ] && compgen -G "$build_dir/python/lirex/_native*.so" >/dev/null; then
  "$lirexctl" --virtual --still-scene capture --output "$work/capture" >/dev/null
  if [ -n "${LIREX_PYTHON_PRELOAD:-}" ]; then
    # A sanitizer build's module: its runtime first, Python's own
    # allocations not leak-checked.
    LD_PRELOAD="$LIREX_PYTHON_PRELOAD" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
      PYTHONPATH="$build_dir/python" PYTHONDONTWRITEBYTECODE=1 "$python" "$here/names_check.py" "$work/jazzy" "$work/capture"
  else
    PYTHONPATH="$build_dir/python" PYTHONDONTWRITEBYTECODE=1 "$python" "$here/names_check.py" "$work/jazzy" "$work/capture"
  fi
fi
