#!/usr/bin/env bash
# The frame rate of a capture of every file kind against the virtual
# module's stream (preset 20: 30 frames a second): every file of a step
# comes from one frame, so the capture should keep up, with no frame dropped
# on the host and none missing from the sequence.
#
#   bench/frames/capture_rate.sh build/tools/lirexctl/lirexctl [FRAMES]
set -euo pipefail
tool=${1:?usage: $0 LIREXCTL [FRAMES]}
frames=${2:-150}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
"$tool" --virtual --json capture --preset 20 --frames "$frames" --output "$out/frames" >"$out/result.json"
/usr/bin/python3 - "$out/result.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
print("captured {frames} frames of {width} x {height} with every file kind in {seconds:.2f} s: "
      "{rate:.1f} frames/s against the stream's 30, {dropped} dropped on the host, "
      "{missing} missing from the sequence".format(**r))
PY
