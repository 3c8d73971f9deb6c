#!/usr/bin/env bash
# lirexctl publishes the virtual module's clouds in one network namespace;
# a subscriber built from the project's IDL receives them in another,
# across a veth pair with addresses of its own, and checks every cloud
# against the library's points. With DECODER the first received sample is
# also read by an independent ROS 2 decoder.
#
# usage: netns_publish_test.sh LIREXCTL PROBE best-effort|reliable [NODE_DECODER NPM_SCRIPT BUILD_DIR]
# Exits 77 (skipped) where network namespaces cannot be made.
set -euo pipefail

lirexctl=$1 probe=$2 mode=$3
decoder=${4:-} npm_script=${5:-} build_dir=${6:-}
frames=100
# What the bus promises, on any machine: the publisher publishes every one
# of the frames, and each cloud that arrives is the library's points of its
# frame, in order, with the QoS announced. How many arrive is not promised:
# the histories keep the last 5 clouds, so a subscriber slower than the
# stream (a loaded or sanitized build) misses some in either mode. The
# counts on a quiet machine are measured in bench/.
case $mode in
  best-effort) reliable=() ;;
  reliable) reliable=(--reliable) ;;
  *) echo "mode must be best-effort or reliable" >&2; exit 2 ;;
esac
min=1

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  netns_pair_down
}
trap cleanup EXIT
. "$(dirname "$0")/netns_pair.sh"
netns_pair_up "lxb$$"

# Both virtual modules start from the same power-on settings and show the
# still scene.
export XDG_STATE_HOME="$work/state"

probe_args=(--ready "$work/ready" --min "$min" --count "$frames" --timeout 45 "${reliable[@]}")
if [ -n "$decoder" ]; then
  mkdir -p "$work/sample"
  probe_args+=(--out "$work/sample")
fi
ip netns exec "$ns_sub" env CYCLONEDDS_URI="file://$work/sub.xml" ROS_DOMAIN_ID=0 \
  "$probe" "${probe_args[@]}" >"$work/probe.out" 2>&1 &
probe_pid=$!
pids+=("$probe_pid")
for _ in $(seq 200); do
  [ -e "$work/ready" ] && break
  kill -0 "$probe_pid" 2>/dev/null || break
  sleep 0.05
done
[ -e "$work/ready" ] || { cat "$work/probe.out"; echo "the subscriber did not start" >&2; exit 1; }

set +e
ip netns exec "$ns_pub" env CYCLONEDDS_URI="file://$work/pub.xml" ROS_DOMAIN_ID=0 \
  timeout 60 "$lirexctl" --virtual --still-scene --json publish --frames "$frames" --wait-subscribers 1 --seconds 45 \
  "${reliable[@]}" >"$work/publish.out" 2>&1
publish_rc=$?
wait "$probe_pid"
probe_rc=$?
set -e
pids=()
echo "--- publisher ($mode)"; tail -n 2 "$work/publish.out"
echo "--- subscriber"; cat "$work/probe.out"
[ "$publish_rc" -eq 0 ] || { echo "lirexctl publish exited $publish_rc" >&2; exit 1; }
[ "$probe_rc" -eq 0 ] || { echo "the subscriber's checks failed" >&2; exit 1; }
grep -q "\"published\":$frames" "$work/publish.out" || { echo "the publisher did not publish $frames clouds" >&2; exit 1; }

if [ -n "$decoder" ]; then
  "$npm_script" "$build_dir" >/dev/null
  node "$decoder" "$build_dir/npm" "$work/sample"
fi
echo "PASS: $mode"
