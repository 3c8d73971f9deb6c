#!/usr/bin/env bash
# The data bus at the module's 30 frames a second across two network
# namespaces: lirexctl publishes the virtual module's clouds in one,
# lirexctl echo receives them in the other. Then, in the same namespaces
# and run, the DDS's own benchmark, ddsperf, with samples of the cloud's
# size: ping/pong for the latency floor (half the round trip) and pub/sub
# at 30 Hz for the CPU a bare publisher needs.
#
# Prints the latency from each cloud's capture stamp to the subscriber and
# its parts on the publishing side (the library's queue, the conversions,
# the hand-over to the publishing thread, messages + serialisation + write),
# and the publisher process's CPU share of a core (every thread: the
# library, the virtual module, the DDS), sampled the same way over the same
# steady window for lirexctl and ddsperf. Goals: mean latency within 1.5x
# the ddsperf floor, publisher process CPU within 1.1x ddsperf pub. Exits 1
# when a goal is missed, 77 where namespaces cannot be made.
#
# usage: bus_latency.sh LIREXCTL [SECONDS] [best-effort|reliable]
set -euo pipefail

lirexctl=$1 seconds=${2:-10} mode=${3:-best-effort}
reliable=() dds_mode=(-u)
[ "$mode" = reliable ] && { reliable=(--reliable); dds_mode=(); }
# The points' bytes of one 480 x 180 cloud: 16 per point.
size=$((480 * 180 * 16))
# The CPU window starts once discovery and the first frames are over.
settle=2

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  netns_pair_down
}
trap cleanup EXIT
. "$(dirname "$0")/../../tests/bus/netns_pair.sh"
netns_pair_up "lxq$$"
export XDG_STATE_HOME="$work/state"
# ip netns exec and env exec the command, so $! of a background one is the
# command's own process.
in_pub=(ip netns exec "$ns_pub" env CYCLONEDDS_URI="file://$work/pub.xml")
in_sub=(ip netns exec "$ns_sub" env CYCLONEDDS_URI="file://$work/sub.xml")

# CPU of process PID (all its threads) over SECONDS after SETTLE seconds,
# as a share of one core, into FILE.
cpu_share() {
  python3 - "$@" <<'PY'
import os, sys, time
pid, settle, seconds, out = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
time.sleep(settle)
def on_cpu_ns():
    total = 0
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            total += int(open(f"/proc/{pid}/task/{t}/schedstat").read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total
c0, t0 = on_cpu_ns(), time.monotonic()
time.sleep(seconds)
c1, t1 = on_cpu_ns(), time.monotonic()
open(out, "w").write(f"{100.0 * (c1 - c0) / 1e9 / (t1 - t0):.2f}\n")
PY
}

# lirexctl: the subscriber first, then the publisher once it is matched.
"${in_sub[@]}" timeout $((seconds + 60)) "$lirexctl" --json echo /lirex/points --seconds $((seconds + 30)) "${reliable[@]}" \
  >"$work/echo.out" 2>&1 &
echo_pid=$!
pids+=("$echo_pid")
"${in_pub[@]}" "$lirexctl" --virtual --json publish --wait-subscribers 1 --seconds $((seconds + settle + 3)) \
  "${reliable[@]}" >"$work/publish.out" 2>&1 &
publish_pid=$!
# The window starts when the publisher is matched and streaming.
for _ in $(seq 100); do grep -q '"published"' "$work/publish.out" 2>/dev/null && break; sleep 0.1; done
cpu_share "$publish_pid" "$settle" "$seconds" "$work/lirexctl.cpu" || { cat "$work/publish.out"; exit 1; }
wait "$publish_pid" || { cat "$work/publish.out"; echo "publisher failed" >&2; exit 1; }
# The subscriber ends at its own limit; a clean stop prints its summary.
kill -INT "$echo_pid"
wait "$echo_pid" || true
pids=()

# ddsperf: the latency floor, then a bare publisher's CPU at the same rate.
"${in_sub[@]}" ddsperf "${dds_mode[@]}" -D $((seconds + 10)) pong >"$work/pong.out" 2>&1 &
pids+=($!)
"${in_pub[@]}" ddsperf "${dds_mode[@]}" -D "$seconds" ping 30Hz size "$size" >"$work/ping.out" 2>&1 || true
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()
"${in_sub[@]}" ddsperf "${dds_mode[@]}" -D $((seconds + settle + 13)) sub >"$work/ddssub.out" 2>&1 &
pids+=($!)
"${in_pub[@]}" ddsperf "${dds_mode[@]}" -D $((seconds + settle + 3)) pub 30Hz size "$size" >"$work/ddspub.out" 2>&1 &
ddspub_pid=$!
pids+=("$ddspub_pid")
cpu_share "$ddspub_pid" "$settle" "$seconds" "$work/ddsperf.cpu"
wait "$ddspub_pid" || true
kill "${pids[@]}" 2>/dev/null || true
wait "${pids[@]}" 2>/dev/null || true
pids=()

python3 - "$work" "$mode" "$size" <<'PY'
import json, re, statistics, sys
work, mode, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
def last_summary(path):
    rows = [json.loads(l) for l in open(path) if l.startswith("{")]
    return next(r for r in reversed(rows) if r.get("summary"))
pub, sub = last_summary(f"{work}/publish.out"), last_summary(f"{work}/echo.out")
# ddsperf ping prints one line a second: "... size S mean Xus min Yus ... cnt N",
# its figures already half of each round trip (ddsperf halves the time from
# a ping's write to its pong's arrival before it keeps it), so they are the
# one-way floor as they stand.
halves = [(float(m.group(1)), int(m.group(2)))
          for m in re.finditer(r"size \d+ mean ([0-9.]+)us .* cnt (\d+)", open(f"{work}/ping.out").read())]
if not halves:
    sys.exit(f"ddsperf ping printed no round trips:\n{open(work + '/ping.out').read()}")
# The first second holds discovery and the first fragments' path warming.
steady = halves[1:] or halves
floor_ms = sum(m * n for m, n in steady) / sum(n for _, n in steady) / 1000
lx_cpu = float(open(f"{work}/lirexctl.cpu").read())
dds_cpu = float(open(f"{work}/ddsperf.cpu").read())
rate = pub["published"] / pub["seconds"]
print(f"bus {mode}: {pub['published']} clouds of {size} bytes in {pub['seconds']:.1f} s ({rate:.1f} Hz), "
      f"{sub['samples']} received, {pub['dropped']} dropped")
print(f"latency capture to subscriber: mean {sub['latency_ms_mean']:.2f} ms, p99 {sub['latency_ms_p99']:.2f} ms, "
      f"max {sub['latency_ms_max']:.2f} ms")
print(f"  publisher's parts (mean): queue {pub['queue_ms_mean']:.3f} ms, conversion {pub['convert_ms_mean']:.3f} ms, "
      f"hand-over {pub['handoff_ms_mean']:.3f} ms, messages + serialisation + write {pub['write_ms_mean']:.3f} ms")
print(f"ddsperf floor (half the mean round trip of {sum(n for _, n in steady)} pings): {floor_ms:.2f} ms; "
      f"ratio {sub['latency_ms_mean'] / floor_ms:.2f} (goal 1.5)")
print(f"publisher process CPU: lirexctl {lx_cpu:.2f} % of a core, ddsperf pub {dds_cpu:.2f} %; "
      f"ratio {lx_cpu / dds_cpu:.2f} (goal 1.1)")
print(f"  lirexctl's threads per frame: {pub['acquire_cpu_ms_per_frame']:.2f} ms converting, "
      f"{pub['publish_cpu_ms_per_frame']:.2f} ms publishing")
ok = sub["samples"] > 0 and sub["latency_ms_mean"] <= 1.5 * floor_ms and lx_cpu <= 1.1 * dds_cpu
print("goals:", "met" if ok else "MISSED")
sys.exit(0 if ok else 1)
PY
