#!/usr/bin/python3
"""Scripted domain controllers answering the CLDAP "LDAP ping" (the netlogon
search over UDP) with a hand-built NETLOGON_SAM_LOGON_RESPONSE_EX. Each
controller listens on its own UDP port on 127.0.0.1 (a given one, such as
the TCP port of a slapd, or a free one); the first line of output holds
the ports, separated by blanks. Serves until killed.

    cldap_responder.py CONFIG

CONFIG is JSON: {"mode": "normal", "servers": [SERVER, ...]} with
SERVER = {"port": 0, "delay_ms": 0, "opcode": 23, "flags": 0x13fd,
          "guid": "<32 hex digits>", "forest": "...", "domain": "...",
          "host_name": "...", "netbios_domain": "...", "netbios_hostname": "...",
          "user": "", "server_site": "...", "client_site": "...",
          "ip": "127.0.0.1", "nt_version": 5}
(missing members take the defaults of DEFAULT below).

Modes (how each answer is sent):
  normal            the answer
  wrong-id-first    an answer with another message id first, then the right one
  other-port-first  the answer from another port first, then from the right one
  oversized-first   a datagram of 5000 bytes with the right id first
  truncated-first   the first half of the answer first
  forward-pointer   the names point forwards (never accepted)
  done-only         a SearchResultDone without entry
  silent            no answer at all
"""

import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fake_ldap import elements, integer, octets, read_tlv, tlv  # noqa: E402

# Read when run as the server; a module importing the helpers (the fuzz
# corpus maker) gets an empty configuration.
CONFIG = json.loads(sys.argv[1]) if __name__ == "__main__" and len(sys.argv) > 1 else {}
MODE = CONFIG.get("mode", "normal")
DEFAULT = {
    "port": 0, "delay_ms": 0, "opcode": 23, "flags": 0x000013FD,
    "guid": "1e2d5b2d8f3a4e7b9c0d1a2b3c4d5e6f",
    "forest": "kavo.test", "domain": "kavo.test", "host_name": "dc1.kavo.test",
    "netbios_domain": "KAVO", "netbios_hostname": "DC1", "user": "",
    "server_site": "Default-First-Site-Name", "client_site": "Default-First-Site-Name",
    "ip": "127.0.0.1", "nt_version": 5,
}


class Names:
    """Domain names with RFC 1035 compression towards earlier names."""

    def __init__(self, start):
        self.start = start
        self.out = b""
        self.known = {}

    def add(self, name):
        labels = [l for l in name.split(".") if l]
        for i in range(len(labels)):
            suffix = ".".join(labels[i:]).lower()
            if suffix in self.known:
                self.out += struct.pack(">H", 0xC000 | self.known[suffix])
                return
            self.known[suffix] = self.start + len(self.out)
            # Lone surrogates (JSON "\udcff") stand for raw bytes: a
            # controller may send names that are not UTF-8.
            label = labels[i].encode("utf-8", "surrogateescape")
            self.out += bytes([len(label)]) + label
        self.out += b"\0"


def netlogon(server, forward=False):
    head = struct.pack("<HHI", server["opcode"], 0, server["flags"]) + bytes.fromhex(server["guid"])
    fields = [server[k] for k in ("forest", "domain", "host_name", "netbios_domain", "netbios_hostname", "user",
                                  "server_site", "client_site")]
    if forward:
        # Every name is a pointer to a name written after all of them.
        target = len(head) + 2 * len(fields)
        names = b"".join(struct.pack(">H", 0xC000 | target) for _ in fields) + b"\x04kavo\x00"
    else:
        writer = Names(len(head))
        for value in fields:
            writer.add(value)
        names = writer.out
    address = b""
    if server["ip"]:
        address = bytes([16]) + struct.pack("<H", 2) + struct.pack(">H", 389) + socket.inet_aton(server["ip"]) + b"\0" * 8
    tail = struct.pack("<IHH", server["nt_version"], 0xFFFF, 0xFFFF)
    return head + names + address + tail


def answer(request, server, msgid_delta=0):
    _, body, _ = read_tlv(request, 0)
    parts = list(elements(body))
    msgid = int.from_bytes(parts[0][1], "big", signed=True) + msgid_delta
    if MODE == "done-only":
        return tlv(0x30, integer(0x02, msgid) + tlv(0x65, integer(0x0A, 0) + octets("") + octets("")))
    attribute = tlv(0x30, octets("Netlogon") + tlv(0x31, octets(netlogon(server, MODE == "forward-pointer"))))
    entry = tlv(0x30, integer(0x02, msgid) + tlv(0x64, octets("") + tlv(0x30, attribute)))
    done = tlv(0x30, integer(0x02, msgid) + tlv(0x65, integer(0x0A, 0) + octets("") + octets("")))
    return entry + done


def serve(sock, server):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    while True:
        request, peer = sock.recvfrom(65535)
        if MODE == "silent":
            continue
        if server["delay_ms"]:
            time.sleep(server["delay_ms"] / 1000.0)
        try:
            reply = answer(request, server)
        except (IndexError, ValueError):
            continue
        if MODE == "wrong-id-first":
            sock.sendto(answer(request, server, 1), peer)
        elif MODE == "other-port-first":
            other.sendto(reply, peer)
        elif MODE == "oversized-first":
            sock.sendto(reply + b"\0" * (5000 - len(reply)), peer)
        elif MODE == "truncated-first":
            sock.sendto(reply[:len(reply) // 2], peer)
        sock.sendto(reply, peer)


def main():
    servers = [dict(DEFAULT, **s) for s in CONFIG.get("servers", [{}])]
    sockets = []
    for server in servers:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind(("127.0.0.1", server["port"]))
        sockets.append(sock)
    print(" ".join(str(s.getsockname()[1]) for s in sockets), flush=True)
    threads = [threading.Thread(target=serve, args=(s, server), daemon=True) for s, server in zip(sockets, servers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


if __name__ == "__main__":
    main()
