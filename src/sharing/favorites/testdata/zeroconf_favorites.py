"""An independent multicast-DNS peer for the favourites tests, run inside the test's own network
namespace with Debian's python3-zeroconf.

  zeroconf_favorites.py browse SECONDS
      browses "_zorv-favs._tcp.local." and prints one JSON line per resolved instance:
      {"name": instance name, "addresses": [...], "port": port}
  zeroconf_favorites.py register SECONDS NAME=ADDRESS:PORT...
      registers each instance on this host for SECONDS, then withdraws them
"""
import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceListener, Zeroconf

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


if __name__ == "__main__":
    if sys.argv[1] == "browse":
        browse(float(sys.argv[2]))
    else:
        register(float(sys.argv[2]), sys.argv[3:])
