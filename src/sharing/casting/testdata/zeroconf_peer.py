"""An independent multicast-DNS implementation for the casting codec's tests, offline.

  zeroconf_peer.py answers DIR    writes response messages built by python3-zeroconf into DIR
  zeroconf_peer.py read-query F   reads the query message in file F with zeroconf and prints
                                  its questions as JSON lines: [name, type, unicast]

Nothing is sent: packets are only built and parsed in memory.
"""
import ipaddress
import json
import os
import sys

from zeroconf import DNSIncoming, DNSOutgoing, DNSAddress, DNSPointer, DNSService, DNSText, ServiceInfo, const

SERVICE = "_googlecast._tcp.local."
TTL = 120


def receiver(out, instance, host, port, addresses, properties):
    info = ServiceInfo(SERVICE, instance + "." + SERVICE, port=port, properties=properties, server=host)
    out.add_answer_at_time(DNSPointer(SERVICE, const._TYPE_PTR, const._CLASS_IN, TTL, info.name), 0)
    out.add_answer_at_time(DNSService(info.name, const._TYPE_SRV, const._CLASS_IN | const._CLASS_UNIQUE, TTL,
                                      0, 0, port, host), 0)
    out.add_answer_at_time(DNSText(info.name, const._TYPE_TXT, const._CLASS_IN | const._CLASS_UNIQUE, TTL,
                                   info.text), 0)
    for address in addresses:
        packed = ipaddress.ip_address(address).packed
        kind = const._TYPE_A if len(packed) == 4 else const._TYPE_AAAA
        out.add_additional_answer(DNSAddress(host, kind, const._CLASS_IN | const._CLASS_UNIQUE, TTL, packed))


def answers(directory):
    out = DNSOutgoing(const._FLAGS_QR_RESPONSE | const._FLAGS_AA)
    receiver(out, "Living-Room-1a2b", "1a2b.local.", 8009, ["fd00::5", "192.168.1.20"],
             {"id": "1a2b3c4d", "md": "Chromecast Ultra", "fn": "Living Room \u00e9", "ve": "05"})
    receiver(out, "Kitchen-9f", "kitchen-9f.local.", 8443, ["fd12:3456::9"], {"id": "9f", "fn": "Kitchen"})
    # A public address is never believed: this receiver has no usable address.
    receiver(out, "Public-77", "public-77.local.", 8009, ["8.8.8.8"], {"id": "77"})
    # TXT values the reader must refuse: an id with a tab, a model that is empty.
    receiver(out, "Odd-5", "odd-5.local.", 8009, ["10.0.0.5"], {"id": "a\tb", "md": "", "fn": "Tab\there"})
    packets = out.packets()
    assert len(packets) == 1, "the answers fit in one message"
    with open(os.path.join(directory, "receivers.bin"), "wb") as f:
        f.write(packets[0])


def read_query(path):
    with open(path, "rb") as f:
        data = f.read()
    incoming = DNSIncoming(data)
    if not incoming.valid:
        print(json.dumps(["invalid"]))
        return
    for question in incoming.questions:
        print(json.dumps([question.name, question.type, bool(question.unique)]))


if __name__ == "__main__":
    if sys.argv[1] == "answers":
        answers(sys.argv[2])
    elif sys.argv[1] == "read-query":
        read_query(sys.argv[2])
    else:
        sys.exit("unknown mode")
