#!/bin/sh
# Runs a command inside the casting end-to-end tests' own network and mount namespaces (started
# by `unshare -n -m`): loopback up, a veth pair carrying the test network 10.231.0.1/24 (receivers
# need a real interface), and a hosts file naming the test's media host on that network, for the
# renderer. Nothing leaves the namespace.
set -eu
# IPv6 stays off: link-local addresses arriving late would move the cast network scope.
sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
ip link set lo up
ip link add zc0 type veth peer name zc1
ip addr add 10.231.0.1/24 dev zc0
ip link set zc0 up
ip link set zc1 up
# Multicast (mDNS and SSDP) leaves through the test network.
ip route add 224.0.0.0/4 dev zc0
hosts=$(mktemp)
printf '127.0.0.1 localhost\n10.231.0.1 stream.test\n' > "$hosts"
mount --make-rprivate /
mount --bind "$hosts" /etc/hosts
export ZORVEX_CAST_NETWORK=1
exec "$@"
