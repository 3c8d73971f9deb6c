#!/usr/bin/env bash
# Boots the guest once and runs one program of the project inside it.
#
#   guest-run.sh --cache DIR [--timeout SECONDS] [--modprobe "MODULE ARGS"]...
#                -- PROGRAM [ARG...]
#
# The guest loads the named modules (in order), runs PROGRAM in a chroot of
# the host's file system and powers off. The exit code is PROGRAM's; 77
# (with a "GUEST-SKIP:" line) when this machine cannot start a guest; 1 when
# the guest failed or gave no result within the time limit (default 150 s,
# boot to power-off).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=""
limit=150
modules=()
while [ $# -gt 0 ]; do
  case $1 in
    --cache) cache=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    --modprobe) modules+=("$2"); shift 2 ;;
    --) shift; break ;;
    *) echo "guest-run: unknown option $1" >&2; exit 2 ;;
  esac
done
[ -n "$cache" ] && [ $# -ge 1 ] || { echo "usage: $0 --cache DIR [--timeout S] [--modprobe M]... -- PROGRAM [ARG...]" >&2; exit 2; }

"$here/guest-prepare.sh" "$cache" || exit $?
cache=$(cd "$cache" && pwd)
kver=$(cat "$cache/kernel-version")

program=$(readlink -f "$1")
shift
[ -x "$program" ] || { echo "guest-run: $program is not an executable" >&2; exit 2; }

# The job travels to the guest as a file on the shared host file system;
# its path goes on the kernel command line, which cannot quote spaces.
mkdir -p "$cache/jobs"
job=$(mktemp "$cache/jobs/job.XXXXXX")
log=$(mktemp "$cache/jobs/console.XXXXXX")
trap 'rm -f "$job" "$log"' EXIT
case $job in *[[:space:]]*) echo "guest-run: the cache path must not contain spaces" >&2; exit 2 ;; esac
{
  printf 'LIREX_KERNEL_DIR=%q\n' "$cache/kernel"
  printf 'LIREX_KERNEL_VERSION=%q\n' "$kver"
  for m in "${modules[@]}"; do
    printf 'guest_modprobe %s\n' "$m"
  done
  # The program gets what is left after boot and module loading.
  printf 'guest_run %d' $((limit > 60 ? limit - 30 : limit / 2))
  printf ' %q' "$program" "$@"
  printf '\n'
} >"$job"
chmod 644 "$job"

set +e
timeout --kill-after=5 "$limit" qemu-system-x86_64 \
  -accel tcg,thread=multi -smp 2 -m 1024 \
  -kernel "$cache/kernel/boot/vmlinuz-$kver" -initrd "$cache/initrd.gz" \
  -append "console=ttyS0 panic=-1 loglevel=3 lirex_job=$job" \
  -display none -serial stdio -monitor none -no-reboot -nic none \
  -fsdev local,id=hostroot,path=/,readonly=on,security_model=none,multidevs=remap \
  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot \
  </dev/null 2>&1 | tr -d '\r' | tee "$log"
qemu_rc=${PIPESTATUS[0]}
set -e

if error=$(grep -m1 '^LIREX-GUEST-ERROR:' "$log"); then
  echo "guest-run: $error"
  exit 1
fi
result=$(grep -m1 -o '^LIREX-GUEST-EXIT [0-9]*' "$log" | awk '{print $2}' || true)
if [ -z "$result" ]; then
  if [ "$qemu_rc" -eq 124 ] || [ "$qemu_rc" -eq 137 ]; then
    echo "guest-run: no result within ${limit}s"
  else
    echo "guest-run: the guest ended without a result (qemu exit $qemu_rc)"
  fi
  exit 1
fi
# 77 is reserved for "could not start a guest".
[ "$result" -eq 77 ] && { echo "guest-run: the program exited 77"; exit 1; }
exit "$result"
