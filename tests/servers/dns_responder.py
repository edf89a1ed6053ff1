#!/usr/bin/python3
"""A scripted DNS server for the tests of service-record lookups: it answers
SRV queries from a table, over UDP and TCP on one free loopback port (the
same number for both), prints that port on its first line of output, and
serves until killed.

    dns_responder.py CONFIG

CONFIG is JSON:
  {"records": {"_ldap._tcp.kavo.test": [[priority, weight, port, "target"], ...]},
   "mode": "normal", "delay_ms": 0}

Modes (how the UDP answer is sent; TCP always answers plainly):
  normal            the records, owner names compressed towards the question
  truncate          over UDP only the truncation bit and no records
  wrong-id-first    an answer with another message id first, then the right one
  other-port-first  the answer from another port first, then from the right one
  oversized-first   a datagram of 5000 bytes with the right id first
  forward-pointer   owner names point forwards (never accepted)
  servfail          error 2 for every query
  silent            no answer at all
A name missing from the table gets error 3 (no such name).
"""

import json
import socket
import struct
import sys
import threading
import time

# Read when run as the server; a module importing the helpers (the fuzz
# corpus maker) gets an empty configuration.
CONFIG = json.loads(sys.argv[1]) if __name__ == "__main__" and len(sys.argv) > 1 else {}
RECORDS = {k.lower().rstrip("."): v for k, v in CONFIG.get("records", {}).items()}
MODE = CONFIG.get("mode", "normal")
DELAY = CONFIG.get("delay_ms", 0) / 1000.0


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        if label:
            out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def parse_question(query):
    at = 12
    labels = []
    while query[at]:
        n = query[at]
        labels.append(query[at + 1:at + 1 + n].decode())
        at += 1 + n
    at += 1
    qtype, qclass = struct.unpack(">HH", query[at:at + 4])
    return ".".join(labels), query[12:at + 4], qtype


def answer(query, over_tcp, forward=False):
    msgid = query[:2]
    name, question, qtype = parse_question(query)
    records = RECORDS.get(name.lower())
    rcode = 0
    if MODE == "servfail":
        rcode = 2
    elif records is None:
        rcode = 3
        records = []
    truncate = MODE == "truncate" and not over_tcp
    flags = 0x8180 | rcode | (0x0200 if truncate else 0)
    if truncate or rcode:
        records = []
    body = b""
    targets = b""
    header_size = 12 + len(question)
    if forward:
        # Every owner name points at the first target, written after them.
        first_target = header_size + len(records) * (2 + 10 + 6)
        for priority, weight, port, target in records:
            rdata = struct.pack(">HHH", priority, weight, port) + b"\xc0\x00"
            body += struct.pack(">H", 0xC000 | first_target) + struct.pack(">HHIH", 33, 1, 60, len(rdata)) + rdata
        targets = encode_name(records[0][3]) if records else b""
    else:
        for priority, weight, port, target in records:
            rdata = struct.pack(">HHH", priority, weight, port) + encode_name(target)
            body += b"\xc0\x0c" + struct.pack(">HHIH", 33, 1, 60, len(rdata)) + rdata
    header = msgid + struct.pack(">HHHHH", flags, 1, len(records), 0, 0)
    return header + question + body + targets


def serve_udp(sock):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    while True:
        query, peer = sock.recvfrom(65535)
        if MODE == "silent":
            continue
        if DELAY:
            time.sleep(DELAY)
        reply = answer(query, False, forward=MODE == "forward-pointer")
        if MODE == "wrong-id-first":
            wrong = bytes([query[0] ^ 0xFF, query[1]])
            sock.sendto(wrong + reply[2:], peer)
        elif MODE == "other-port-first":
            other.sendto(reply, peer)
        elif MODE == "oversized-first":
            sock.sendto(reply + b"\0" * (5000 - len(reply)), peer)
        sock.sendto(reply, peer)


def serve_tcp_connection(conn):
    try:
        while True:
            head = conn.recv(2)
            if len(head) < 2:
                return
            n = struct.unpack(">H", head)[0]
            query = b""
            while len(query) < n:
                chunk = conn.recv(n - len(query))
                if not chunk:
                    return
                query += chunk
            reply = answer(query, True)
            conn.sendall(struct.pack(">H", len(reply)) + reply)
    except OSError:
        pass
    finally:
        conn.close()


def serve_tcp(sock):
    while True:
        conn, _ = sock.accept()
        threading.Thread(target=serve_tcp_connection, args=(conn,), daemon=True).start()


def main():
    for _ in range(20):
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        udp.bind(("127.0.0.1", 0))
        port = udp.getsockname()[1]
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", port))
        except OSError:
            udp.close()
            tcp.close()
            continue
        tcp.listen(8)
        break
    else:
        sys.exit("no port free for both UDP and TCP")
    print(port, flush=True)
    threading.Thread(target=serve_tcp, args=(tcp,), daemon=True).start()
    serve_udp(udp)


if __name__ == "__main__":
    main()
