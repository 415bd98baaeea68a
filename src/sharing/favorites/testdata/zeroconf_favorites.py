"""An independent multicast-DNS peer for the favourites tests, run inside the test's own network
namespace with Debian's python3-zeroconf.

  zeroconf_favorites.py browse SECONDS
      browses "_zorv-favs._tcp.local." and prints one JSON line per resolved instance:
      {"name": instance name, "addresses": [...], "port": port}
  zeroconf_favorites.py register SECONDS NAME=ADDRESS:PORT...
      registers each instance on this host for SECONDS, then withdraws them
  zeroconf_favorites.py answers DIR
      writes the seeds of the browse's fuzz target into DIR: announcements and withdrawals built
      by zeroconf in memory (nothing is sent), each datagram after its 2-byte big-endian length
"""
import json
import os
import socket
import struct
import sys
import time

from zeroconf import (DNSAddress, DNSOutgoing, DNSPointer, DNSService, DNSText, IPVersion, ServiceBrowser,
                      ServiceInfo, ServiceListener, Zeroconf, const)

SERVICE = "_zorv-favs._tcp.local."


class Collect(ServiceListener):
    def __init__(self):
        self.names = set()

    def add_service(self, zc, type_, name):
        self.names.add(name)

    def update_service(self, zc, type_, name):
        self.names.add(name)

    def remove_service(self, zc, type_, name):
        self.names.discard(name)


def browse(seconds):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    listener = Collect()
    ServiceBrowser(zc, SERVICE, listener)
    time.sleep(seconds)
    for name in sorted(listener.names):
        info = zc.get_service_info(SERVICE, name, timeout=2000)
        if info is None:
            continue
        print(json.dumps({"name": name[: -len(SERVICE) - 1], "addresses": info.parsed_addresses(),
                          "port": info.port, "server": info.server}), flush=True)
    zc.close()


def register(seconds, entries):
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    infos = []
    for index, entry in enumerate(entries):
        name, _, where = entry.partition("=")
        address, _, port = where.rpartition(":")
        info = ServiceInfo(SERVICE, name + "." + SERVICE, port=int(port),
                           addresses=[socket.inet_aton(address)], server="peer-%d.local." % index)
        zc.register_service(info, allow_name_change=False)
        infos.append(info)
    print("registered", flush=True)
    time.sleep(seconds)
    for info in infos:
        zc.unregister_service(info)
    zc.close()


def announcement(entries, ttl):
    """One response as a responder sends it: PTR, SRV and TXT of each instance, its host's A."""
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    for name, host, address, port in entries:
        full = name + "." + SERVICE
        unique = const._CLASS_IN | const._CLASS_UNIQUE
        out.add_answer_at_time(DNSPointer(SERVICE, const._TYPE_PTR, const._CLASS_IN, ttl, full), 0)
        out.add_answer_at_time(DNSService(full, const._TYPE_SRV, unique, ttl, 0, 0, port, host), 0)
        out.add_answer_at_time(DNSText(full, const._TYPE_TXT, unique, ttl, b"\x00"), 0)
        out.add_answer_at_time(DNSAddress(host, const._TYPE_A, unique, ttl, socket.inet_aton(address)), 0)
    packets = out.packets()
    assert len(packets) == 1, "the answers fit in one message"
    return packets[0]


def answers(directory):
    seeds = {
        "two_receivers.bin": [announcement([("Zorv Windows 1a2b3c4d", "zorv-favs-1a2b3c4d.local.", "10.77.0.9", 4100),
                                            ("Public", "public.local.", "8.8.8.8", 4100)], 120)],
        "announced_then_withdrawn.bin": [
            announcement([("Living Room", "peer-0.local.", "192.168.4.4", 4000)], 120),
            announcement([("Living Room", "peer-0.local.", "192.168.4.4", 4000)], 0)],
        "moved_receiver.bin": [
            announcement([("Kitchen", "peer-1.local.", "172.16.0.5", 4000)], 120),
            announcement([("Kitchen", "peer-1.local.", "172.16.0.6", 4001)], 120)],
    }
    for file_name, packets in seeds.items():
        with open(os.path.join(directory, file_name), "wb") as f:
            for packet in packets:
                f.write(struct.pack(">H", len(packet)) + packet)


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(float(sys.argv[2]))
    elif sys.argv[1] == "answers":
        answers(sys.argv[2])
    else:
        register(float(sys.argv[2]), sys.argv[3:])
