#!/bin/sh
# Runs the command in network and mount namespaces of its own (as root): the loopback interface is
# up and also carries the private address 10.77.0.1, and the namespace's own hosts file names the
# test's upstream host media.test on loopback. The LAN share server's end-to-end test binds that
# private address without anything reaching a real network.
set -e
if [ "$(id -u)" != 0 ]; then
  echo "lan_namespace.sh: needs root for its namespaces" >&2
  exit 1
fi
hosts=$(mktemp)
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 media.test\n' > "$hosts"
unshare -n -m --propagation private sh -c \
  'ip link set lo up && ip addr add 10.77.0.1/32 dev lo && mount --bind "$0" /etc/hosts && exec "$@"' "$hosts" "$@"
