#!/bin/busybox sh
# First process of the guest. Mounts the host's file system (read-only,
# virtio-9p) and runs the job whose host path the kernel command line names
# (lirex_job=...). The job may call:
#   guest_modprobe MODULE [PARAM=VALUE...]  load a module of the guest kernel
#   guest_run SECONDS PROGRAM [ARG...]     run a host program in a chroot of
#                                          the host with /dev, /proc, /sys
#                                          and a writable /tmp
# The result goes back on the console as "LIREX-GUEST-EXIT <code>", or
# "LIREX-GUEST-ERROR: <reason>" when the guest itself failed; then the
# guest powers off.
/bin/busybox --install -s /bin
export PATH=/bin

guest_error() {
  echo "LIREX-GUEST-ERROR: $*"
  poweroff -f
  exit 1
}

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs shm /dev/shm

for m in $(cat /modules/order); do
  insmod "/modules/$m" || guest_error "insmod $m failed"
done
mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=262144 hostroot /host ||
  guest_error "mounting the host's file system failed"

[ -n "$lirex_job" ] || guest_error "no lirex_job on the kernel command line"
[ -r "/host$lirex_job" ] || guest_error "job $lirex_job not readable"
# The job's first lines name the kernel tree (LIREX_KERNEL_DIR and
# LIREX_KERNEL_VERSION); read them before anything needs a module.
eval "$(grep '^LIREX_KERNEL_' "/host$lirex_job")"

# Modules the kernel asks for by itself (crypto algorithms, gadget
# functions, file systems) come from the same tree.
cat >/bin/kernel-modprobe <<EOF_HELPER
#!/bin/busybox sh
exec /bin/busybox chroot /host /sbin/modprobe -d "$LIREX_KERNEL_DIR" -S "$LIREX_KERNEL_VERSION" "\$@"
EOF_HELPER
chmod 755 /bin/kernel-modprobe
echo /bin/kernel-modprobe >/proc/sys/kernel/modprobe

# The host's mount points stay untouched: every writable or virtual file
# system is mounted over them in the guest only.
mount --bind /dev /host/dev || guest_error "bind /dev"
mount --bind /proc /host/proc || guest_error "bind /proc"
mount --bind /sys /host/sys || guest_error "bind /sys"
# /tmp stays readable (a build tree may live there) and becomes writable
# through an overlay whose upper layer lives in the guest's memory.
mkdir -p /overlay
mount -t tmpfs -o mode=755 overlay /overlay
mkdir -p /overlay/upper /overlay/work
chroot /host /sbin/modprobe -d "$LIREX_KERNEL_DIR" -S "$LIREX_KERNEL_VERSION" overlay 2>/dev/null
if ! mount -t overlay -o lowerdir=/host/tmp,upperdir=/overlay/upper,workdir=/overlay/work tmp /host/tmp; then
  mount -t tmpfs -o mode=1777 tmp /host/tmp || guest_error "tmpfs /tmp"
fi
chmod 1777 /host/tmp
mount -t tmpfs -o mode=755 run /host/run || guest_error "tmpfs /run"
# configfs (USB gadgets) and debugfs (usbmon's text interface).
chroot /host /sbin/modprobe -d "$LIREX_KERNEL_DIR" -S "$LIREX_KERNEL_VERSION" configfs 2>/dev/null
mount -t configfs configfs /host/sys/kernel/config 2>/dev/null
mount -t debugfs debugfs /host/sys/kernel/debug 2>/dev/null


guest_modprobe() {
  chroot /host /sbin/modprobe -d "$LIREX_KERNEL_DIR" -S "$LIREX_KERNEL_VERSION" "$@" ||
    guest_error "modprobe $* failed"
}

guest_rc=""
guest_run() {
  limit=$1
  shift
  echo "LIREX-GUEST-BEGIN $*"
  chroot /host /usr/bin/env -i \
    PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin HOME=/tmp TMPDIR=/tmp \
    LANG=C.UTF-8 GTEST_COLOR=no "$@" &
  pid=$!
  waited=0
  while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt "$limit" ]; do
    sleep 1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    # Where each thread waits, for the log, before the program is killed.
    echo "LIREX-GUEST-TIMEOUT after ${limit}s; threads of $pid:"
    for task in /proc/$pid/task/*; do
      echo "-- thread ${task##*/} $(cat "$task/comm") syscall $(cut -d' ' -f1 "$task/syscall")"
      sed 's/^/   /' "$task/stack" 2>/dev/null
    done
    kill -9 "$pid"
  fi
  wait "$pid"
  guest_rc=$?
}

. "/host$lirex_job"

[ -n "$guest_rc" ] || guest_error "the job ran no program"
sync
echo "LIREX-GUEST-EXIT $guest_rc"
poweroff -f
