#!/usr/bin/env bash
# Builds lirex and its Python package and runs its tool against the virtual
# module built into the library: one frame captured to a point cloud (PCD
# and PLY) and to range, depth and intensity images (16-bit PNG and colour
# previews) in out/.
# LIREX_BUILD_DIR and LIREX_DEMO_OUT choose other folders.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

build=${LIREX_BUILD_DIR:-build}
out=${LIREX_DEMO_OUT:-out}
echo "== building ($build/) =="
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if ! cmake --build "$build" -j "$(nproc)" --target lirexctl; then
  echo "run-demo: lirexctl did not build; see the errors above" >&2
  exit 1
fi
tool=$build/tools/lirexctl/lirexctl
# The Python package lives in $build/python once built (lirex/ there is
# replaced whole by each build, never left half made).
if cmake --build "$build" -j "$(nproc)" --target lirex_python &&
   PYTHONPATH=$build/python /usr/bin/python3 -c "import lirex; print('Python package: lirex', lirex.__version__)"; then
  echo "Use it with PYTHONPATH=$build/python /usr/bin/python3 (examples in examples/python/)"
else
  echo "run-demo: the Python package did not build; the tool's demo runs without it" >&2
fi
mkdir -p "$out"

echo "== lirexctl --virtual capture =="
if "$tool" --virtual capture --host-interleave "$out/cloud.pcd" "$out/cloud.ply" "$out/range.png" "$out/depth.png" "$out/range-preview.png" \
     "$out/intensity.png" "$out/intensity-preview.png"; then
  echo
  echo "Files in $(cd "$out" && pwd):"
  ls -l "$out"
  echo
  echo "Open the point cloud in any PCD or PLY viewer, e.g. /usr/bin/python3 -c \"import open3d as o3d;" \
       "o3d.visualization.draw_geometries([o3d.io.read_point_cloud('$out/cloud.ply')])\""
  echo "More: $tool --help"
  exit 0
fi

echo
echo "run-demo: capture did not succeed; the module's information instead:" >&2
echo "== lirexctl --virtual info =="
if "$tool" --virtual info; then
  exit 0
fi
echo "== lirexctl --virtual get =="
"$tool" --virtual get
