# Two network namespaces joined by a veth pair, for the data bus's tests
# and benchmark; sourced, not run. After netns_pair_up:
#   $ns_pub, $ns_sub       the namespaces
#   $work/pub.xml, sub.xml Cyclone DDS settings of each side (its veth only)
# netns_pair_down removes both (with the veth pair) and the folder; the
# caller traps it on EXIT. netns_pair_up exits 77 where namespaces cannot
# be made.

netns_pair_up() {
  local tag=$1
  ns_pub="${tag}p" ns_sub="${tag}s"
  work=$(mktemp -d)
  if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: network namespaces need root (CAP_SYS_ADMIN and CAP_NET_ADMIN)"; exit 77
  fi
  command -v ip >/dev/null || { echo "SKIP: no ip command (iproute2)"; exit 77; }
  if ! ip netns add "$ns_pub" 2>"$work/err"; then
    echo "SKIP: cannot create a network namespace: $(cat "$work/err")"; exit 77
  fi
  ip netns add "$ns_sub"
  # 198.18.0.0/15 is set aside for network benchmarks; these addresses
  # exist only inside the two namespaces.
  ip link add "${tag}a" netns "$ns_pub" type veth peer name "${tag}b" netns "$ns_sub"
  ip -n "$ns_pub" addr add 198.18.16.1/30 dev "${tag}a"
  ip -n "$ns_sub" addr add 198.18.16.2/30 dev "${tag}b"
  local ns
  for ns in "$ns_pub" "$ns_sub"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_pub" link set "${tag}a" up
  ip -n "$ns_sub" link set "${tag}b" up
  # Each side on its veth only, with a receive buffer that holds a burst
  # of fragments of a 1.4 MB sample (the kernel caps it at
  # net.core.rmem_max).
  netns_pair_config "${tag}a" >"$work/pub.xml"
  netns_pair_config "${tag}b" >"$work/sub.xml"
}

netns_pair_config() {
  cat <<XML
<CycloneDDS><Domain id="any">
  <General><Interfaces><NetworkInterface name="$1"/></Interfaces></General>
  <Internal><SocketReceiveBufferSize min="default" max="4MiB"/></Internal>
</Domain></CycloneDDS>
XML
}

netns_pair_down() {
  [ -n "${ns_pub:-}" ] && ip netns del "$ns_pub" 2>/dev/null
  [ -n "${ns_sub:-}" ] && ip netns del "$ns_sub" 2>/dev/null
  [ -n "${work:-}" ] && rm -rf "$work"
  return 0
}
