#!/usr/bin/python3
"""Checks the udev rules: each rule is well formed, names one of the
module's USB ids, grants access to the seat's user with TAG+="uaccess" and
to group plugdev (for sessions over SSH) with MODE="0660", never to
everyone, leaves serial ports to their dialout group, and udevadm loads the
file without a complaint. udevadm test reads the system's rule folders
only, so the file is bind-mounted over /run/udev/rules.d in a private mount
namespace: nothing of the machine's configuration changes."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
rules = sys.argv[1]
IDS = {"0003", "0004", "00c3"}
TOKEN = re.compile(r'^(?P<key>[A-Z_]+)(\{(?P<attr>[^}]+)\})?(?P<op>==|!=|\+=|-=|:=|=)"(?P<value>[^"]*)"$')


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


with open(rules) as f:
    lines = f.read().splitlines()
rule_count = 0
for number, line in enumerate(lines, 1):
    text = line.strip()
    if not text or text.startswith("#"):
        continue
    rule_count += 1
    tokens = [t.strip() for t in text.split(",")]
    for token in tokens:
        if not TOKEN.match(token):
            fail(f"{rules}:{number}: malformed '{token}'")
    if 'TAG+="uaccess"' not in tokens:
        fail(f"{rules}:{number}: no TAG+=\"uaccess\"")
    if 'GROUP="plugdev"' not in tokens or 'MODE="0660"' not in tokens:
        fail(f"{rules}:{number}: no GROUP=\"plugdev\" with MODE=\"0660\"")
    if any(t.startswith(("MODE", "GROUP", "OWNER")) and t not in ('GROUP="plugdev"', 'MODE="0660"') for t in tokens):
        fail(f"{rules}:{number}: other owner, group or mode than plugdev 0660")
    if any(t.startswith("SUBSYSTEM") and "tty" in t for t in tokens):
        fail(f"{rules}:{number}: serial ports keep their dialout group")
    if not any('idVendor}=="04b4"' in t for t in tokens):
        fail(f"{rules}:{number}: does not match vendor 04b4")
    products = {m.group(1) for t in tokens for m in [re.search(r'idProduct\}=="([0-9a-f]{4})"', t)] if m}
    if not products or not products <= IDS:
        fail(f"{rules}:{number}: products {products or 'none'}, expected one of {sorted(IDS)}")
if rule_count == 0:
    fail(f"{rules}: no rules")

udevadm = shutil.which("udevadm")
unshare = shutil.which("unshare")
if udevadm is None:
    fail("udevadm not found: install the udev package (scripts/install-deps.sh)")
if unshare is None or os.geteuid() != 0:
    print("SKIP: udevadm test needs a private mount namespace (root and unshare)")
    sys.exit(SKIP)

with tempfile.TemporaryDirectory() as folder:
    name = os.path.basename(rules)
    shutil.copy(rules, os.path.join(folder, name))
    script = (f"mkdir -p /run/udev/rules.d && mount --bind {folder} /run/udev/rules.d && "
              f"exec {udevadm} test /sys/devices/virtual/mem/null")
    env = dict(os.environ, SYSTEMD_LOG_LEVEL="debug")
    run = subprocess.run([unshare, "-m", "sh", "-c", script], capture_output=True, text=True, env=env,
                         timeout=120)
    output = run.stdout + run.stderr
    if f"Reading rules file: /run/udev/rules.d/{name}" not in output:
        fail("udevadm did not read the rules file:\n" + output[-2000:])
    complaints = [l for l in output.splitlines() if name in l and "Reading rules file" not in l]
    if complaints:
        fail("udevadm reports:\n" + "\n".join(complaints))
print(f"{rule_count} rules, loaded by udevadm without a complaint")
