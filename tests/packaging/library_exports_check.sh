#!/usr/bin/env bash
# What each shared library shows: liblirex.so carries none of the virtual
# module (no LirexSim_ export, no USB/IP server), and liblirex_sim.so carries
# it all.
set -euo pipefail
product=$1
sim=$2

fail() { echo "FAIL: $*" >&2; exit 1; }

product_symbols=$(nm -D --defined-only -C "$product") || fail "nm could not read $product"
sim_symbols=$(nm -D --defined-only -C "$sim") || fail "nm could not read $sim"

grep -q ' Lirex_OpenLibrary$' <<<"$product_symbols" || fail "$product exports no Lirex_OpenLibrary: wrong file?"
if grep -E 'LirexSim_' <<<"$product_symbols"; then
  fail "$product exports virtual-module functions (above)"
fi
if grep -Ei 'usbip|vhci' <<<"$product_symbols"; then
  fail "$product exports the USB/IP server (above)"
fi
if nm -C "$product" 2>/dev/null | grep -Ei 'UsbIpServer|lirex::sim::'; then
  fail "$product holds virtual-module code (above)"
fi

for name in LirexSim_Install LirexSim_InstallModules LirexSim_UsbIpAttach LirexSim_ModuleSetFault; do
  grep -q " $name\$" <<<"$sim_symbols" || fail "$sim does not export $name"
done
echo "liblirex.so: no virtual module; liblirex_sim.so: the LirexSim_ exports"
