#!/bin/sh
# Runs the command in a network namespace of its own (as root), where the loopback interface is up
# and also carries the private address 10.77.0.1: the LAN share server's end-to-end test binds that
# address without anything reaching a real network.
set -e
if [ "$(id -u)" != 0 ]; then
  echo "lan_namespace.sh: needs root for its network namespace" >&2
  exit 1
fi
exec unshare -n sh -c 'ip link set lo up && ip addr add 10.77.0.1/32 dev lo && exec "$0" "$@"' "$@"
