"""Receivers of the casting tests' private network (run only inside the test's network namespace).

  cast_lan_peers.py zeroconf ADDRESS INSTANCE ID MODEL NAME [ANNOUNCED]
      announces a Chromecast-like receiver with python3-zeroconf on ADDRESS (port 8009); with
      ANNOUNCED (an IPv6 address), that is the receiver's only address record
  cast_lan_peers.py hostile-mdns ADDRESS
      answers every multicast-DNS query seen on ADDRESS with malformed and lying messages, with
      one sound receiver "Sturdy" among them, and with a sound receiver "Outsider" sent from the
      public address 203.0.113.7 (which must be on the same interface)
  cast_lan_peers.py hostile-ssdp ADDRESS OTHER
      answers every M-SEARCH with locations whose descriptions are too large, nested without
      end or point elsewhere, and with answers that must be dropped (a location on OTHER, two
      LOCATION headers); serves those descriptions, and one sound renderer "Sturdy Renderer",
      over http on ADDRESS

Each prints "ready" once it listens, then runs until it is killed.
"""
import http.server
import socket
import struct
import sys
import threading
import time

SERVICE = "_googlecast._tcp.local."
ADDRESS = None
PUBLIC_SENDER = "203.0.113.7"  # on the receivers' side of the test network only


def zeroconf_receiver(address, instance, receiver_id, model, name, announced=None):
    """Answers on `address`; announces `announced` (an IPv6 address: its only address record)
    when given, else `address` itself."""
    from zeroconf import ServiceInfo, Zeroconf

    zc = Zeroconf(interfaces=[address])
    record = socket.inet_pton(socket.AF_INET6, announced) if announced else socket.inet_aton(address)
    info = ServiceInfo(SERVICE, instance + "." + SERVICE, addresses=[record], port=8009,
                       properties={"id": receiver_id, "md": model, "fn": name}, server=instance.lower() + ".local.")
    zc.register_service(info)
    print("ready", flush=True)
    while True:
        time.sleep(1)


def label(text):
    raw = text.encode()
    return bytes([len(raw)]) + raw


def name(text):
    return b"".join(label(part) for part in text.rstrip(".").split(".")) + b"\0"


def record(owner, kind, data):
    return owner + struct.pack(">HHIH", kind, 1, 120, len(data)) + data


def response(records, counts=None):
    an = counts if counts is not None else len(records)
    return struct.pack(">HHHHHH", 0, 0x8400, 0, an, 0, 0) + b"".join(records)


def hostile_messages():
    instance = name("Evil-1." + SERVICE)
    host = name("evil-1.local.")
    ptr = record(name(SERVICE), 12, instance)
    srv = record(instance, 33, struct.pack(">HHH", 0, 0, 8009) + host)
    txt = record(instance, 16, b"\x05id=ev\x07fn=Evil")
    yield response([ptr, srv, txt, record(host, 1, socket.inet_aton("8.8.8.8"))])  # public address
    yield response([ptr, srv, txt, record(host, 1, socket.inet_aton("127.0.0.1"))])  # loopback
    yield response([ptr, srv, txt, record(host, 1, socket.inet_aton("169.254.1.1"))])  # link-local
    # A compression pointer to itself as the first answer's owner name.
    yield struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 120, 4) + b"\x0a\x4d\x00\x09"
    # Two pointers that lead to each other.
    yield struct.pack(">HHHHHH", 0, 0x8400, 0, 1, 0, 0) + b"\xc0\x0e\xc0\x0c" + struct.pack(">HHIH", 1, 1, 120, 4)
    # Counts that promise far more records than the message holds, and a message over 9000 bytes.
    yield response([ptr], counts=300)
    yield response([ptr, srv, txt]) + b"\0" * 9100
    # A TXT string that runs past its record.
    yield response([ptr, srv, record(instance, 16, b"\x30id=ev")])
    # Among all that, one sound receiver: proof that these answers are read at all.
    yield sound_receiver("Sturdy-1", "sturdy")


def sound_receiver(instance_label, short):
    instance = name(instance_label + "." + SERVICE)
    host = name(short + ".local.")
    txt = ("id=" + short).encode()
    fn = ("fn=" + short.capitalize()).encode()
    return response([record(name(SERVICE), 12, instance),
                     record(instance, 33, struct.pack(">HHH", 0, 0, 8009) + host),
                     record(instance, 16, bytes([len(txt)]) + txt + bytes([len(fn)]) + fn),
                     record(host, 1, socket.inet_aton(ADDRESS))])


def multicast_sockets(group, port, address):
    """A listener on the group's port joined on ADDRESS, and a sender bound to ADDRESS."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind(("0.0.0.0", port))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(group) + socket.inet_aton(address))
    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    out.bind((address, 0))
    return sock, out


def hostile_mdns(address):
    global ADDRESS
    ADDRESS = address
    sock, out = multicast_sockets("224.0.0.251", 5353, address)
    # A sound answer from a public sender address, which must not be read at all.
    outsider = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    outsider.bind((PUBLIC_SENDER, 0))
    print("ready", flush=True)
    while True:
        data, sender = sock.recvfrom(9000)
        if len(data) < 12 or data[2] & 0x80:
            continue  # answers, ours included
        target = sender if sender[1] != 5353 else ("224.0.0.251", 5353)
        for message in hostile_messages():
            try:
                out.sendto(message, target)
            except OSError:
                pass
        try:
            outsider.sendto(sound_receiver("Outsider-1", "outsider"), target)
        except OSError:
            pass


DEVICE = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:MediaRenderer:1</deviceType>
<friendlyName>{name}</friendlyName><UDN>uuid:{udn}</UDN>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:AVTransport:1</serviceType>
<controlURL>{control}</controlURL></service></serviceList>{extra}</device></root>"""


def descriptions(address, other):
    deep = "<a>" * 40 + "x" + "</a>" * 40
    return {
        "/big.xml": DEVICE.format(name="Big", udn="big", control="/c", extra="<x>" + "y" * 300000 + "</x>"),
        "/deep.xml": DEVICE.format(name="Deep", udn="deep", control="/c", extra=deep),
        "/elsewhere.xml": DEVICE.format(name="Elsewhere", udn="else", control="http://%s:1/c" % other, extra=""),
        "/good.xml": DEVICE.format(name="Sturdy Renderer", udn="sturdy", control="/c", extra=""),
        "/dtd.xml": DEVICE.format(name="&a;", udn="dtd", control="/c", extra="").replace(
            "?>", "?><!DOCTYPE root [<!ENTITY a 'aaaa'>]>", 1),
    }


def hostile_ssdp(address, other):
    pages = descriptions(address, other)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = pages.get(self.path, "").encode()
            self.send_response(200 if body else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer((address, 0), Handler)
    port = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sock, out = multicast_sockets("239.255.255.250", 1900, address)
    print("ready", flush=True)
    answer = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=60\r\n{headers}ST: urn:schemas-upnp-org:device:MediaRenderer:1\r\n\r\n"
    while True:
        data, sender = sock.recvfrom(9000)
        if not data.startswith(b"M-SEARCH"):
            continue
        for path in pages:
            out.sendto(answer.format(headers="LOCATION: http://%s:%d%s\r\n" % (address, port, path)).encode(), sender)
        for headers in ("LOCATION: http://%s:%d/deep.xml\r\n" % (other, port),
                        "LOCATION: http://%s:%d/a\r\nLocation: http://%s:%d/b\r\n" % (address, port, address, port),
                        "LOCATION : http://%s:%d/c\r\n" % (address, port)):
            out.sendto(answer.format(headers=headers).encode(), sender)
        out.sendto(b"x" * 9000, sender)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "zeroconf":
        zeroconf_receiver(*sys.argv[2:8])
    elif mode == "hostile-mdns":
        hostile_mdns(sys.argv[2])
    elif mode == "hostile-ssdp":
        hostile_ssdp(sys.argv[2], sys.argv[3])
    else:
        sys.exit("unknown mode " + mode)
