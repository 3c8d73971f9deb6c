#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the tools need.
# Idempotent: packages already present are skipped, and apt-get runs only
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libusb-1.0-0-dev libudev-dev libbluetooth-dev
  libspdlog-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libpng-dev libzstd-dev liblz4-dev
  clang libclang-rt-dev llvm
  umockdev libumockdev-dev libglib2.0-dev
  udev python3-open3d python3-numpy python3-png
  pybind11-dev python3-dev python3-pytest
  qemu-system-x86 busybox-static kmod cpio bluez-test-tools
  cyclonedds-dev cyclonedds-tools iproute2
  ninja-build lld lz4 hyperfine
  libwebsocketpp-dev libasio-dev nlohmann-json3-dev libjs-three chromium
  mypy lintian help2man debhelper dpkg-dev fakeroot debootstrap chrpath dh-python
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# The tests' third-party readers run on Node.js; any installed npm will do
# (scripts/install-npm-deps.sh pins the packages themselves).
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 update -qq
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
