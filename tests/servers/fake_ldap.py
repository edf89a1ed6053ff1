#!/usr/bin/python3
"""A small LDAP server for what only Active Directory or a hostile server
does, with BER written by hand. It listens on a free loopback port, prints
that port on its first line of output, and serves until killed.

    fake_ldap.py MODE [OPTIONS]

OPTIONS is JSON, read by some modes (see below). In every mode, OPTIONS
"cert" and "key" (PEM files) make the server speak TLS from the start.

Modes:
  ad            binds succeed; a search answers one entry (its base) with
                "member" in ranges of 3 values (member;range=0-2, then 3-5,
                then 6-*: 8 values in all) and a security descriptor
  endless-range like ad, but the ranges never reach "*"
  repeat-cookie paged searches always answer the same entry and the same
                cookie
  paged         paged searches over OPTIONS "entries" entries (default 7),
                at most OPTIONS "page" (default 3) per page whatever the
                client asks, with the cookies of OPTIONS "cookies":
                "fixed" the same cookie on every page but the last (as
                Samba does), "changing" a new one on each, "fixed-empty"
                the same one on pages without entries, forever,
                "changing-empty" a new one on pages without entries, forever
  huge-length   every answer announces a length of 2 GiB
  truncated     every answer is cut after a few bytes and the connection
                closed
  silent        connections are accepted and never answered
  binds-only    binds succeed; no other request is ever answered
  directory     a small Active Directory (fake_directory.py): searches
                evaluated over it, with the in-chain rule
                1.2.840.113556.1.4.1941 for nested groups, the bitwise rules
                .803 and .804, member values in ranges of 3, and adds and
                deletes (an add answers with the request as JSON in its
                diagnostic message)
  digest        SASL DIGEST-MD5 binds of jdoe/jdoe-secret by the algorithm
                the client names (fake_sasl.py); OPTIONS {"rspauth":
                "right"|"wrong"|"none", "challenge": text}
  pages         paged searches over pages of entries, one of which may fail
                (fake_pages.py; OPTIONS "pages", "per_page", "fail_on");
                simple binds succeed
  gssapi        TLS (OPTIONS "cert", "key") and SASL GSSAPI binds accepted
                with the keytab OPTIONS "keytab" and the tls-server-end-point
                channel binding of the certificate; the bind's diagnostic
                message tells "channel-bound" or "not-channel-bound" and the
                client's principal
"""

import json
import socket
import ssl
import struct
import sys
import threading

# Read when run as the server; a module importing the helpers gets the
# defaults.
_ARGS = sys.argv if __name__ == "__main__" else []
MODE = _ARGS[1] if len(_ARGS) > 1 else "ad"
OPTIONS = json.loads(_ARGS[2]) if len(_ARGS) > 2 else {}


def length(n):
    if n < 0x80:
        return bytes([n])
    body = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(body)]) + body


def tlv(tag, body):
    return bytes([tag]) + length(len(body)) + body


def integer(tag, n):
    body = n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big", signed=True)
    return tlv(tag, body)


def octets(b):
    return tlv(0x04, b if isinstance(b, bytes) else b.encode())


def message(msgid, op, controls=b""):
    return tlv(0x30, integer(0x02, msgid) + op + (tlv(0xA0, controls) if controls else b""))


def result(tag, code=0, text=""):
    return tlv(tag, integer(0x0A, code) + octets("") + octets(text))


def entry(dn, attributes):
    parts = b""
    for name, values in attributes:
        parts += tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in values)))
    return tlv(0x64, octets(dn) + tlv(0x30, parts))


def read_tlv(data, at):
    """(tag, body, next position) of the element at `at`."""
    tag = data[at]
    n = data[at + 1]
    at += 2
    if n & 0x80:
        count = n & 0x7F
        n = int.from_bytes(data[at:at + count], "big")
        at += count
    return tag, data[at:at + n], at + n


def elements(body):
    at = 0
    while at < len(body):
        tag, value, at = read_tlv(body, at)
        yield tag, value


def sid(text):
    parts = [int(p) for p in text.split("-")[2:]]
    return bytes([1, len(parts) - 1]) + parts[0].to_bytes(6, "big") + b"".join(
        struct.pack("<I", p) for p in parts[1:])


def security_descriptor():
    """O:DAG:DAD:PAI(A;;RPWPCCDCLCSWRCWDWOGA;;;S-1-0-0) written by hand."""
    owner = sid("S-1-5-21-1004336348-1177238915-682003330-512")
    ace_sid = sid("S-1-0-0")
    mask = 0x10000000 | 0x20000 | 0x40000 | 0x80000 | 0x10 | 0x20 | 0x1 | 0x2 | 0x4 | 0x8
    ace = struct.pack("<BBHI", 0, 0, 8 + len(ace_sid), mask) + ace_sid
    acl = struct.pack("<BBHHH", 2, 0, 8 + len(ace), 1, 0) + ace
    control = 0x8000 | 0x0004 | 0x1000 | 0x0400
    offset_owner = 20
    offset_group = offset_owner + len(owner)
    offset_dacl = offset_group + len(owner)
    return struct.pack("<BBHIIII", 1, 0, control, offset_owner, offset_group, 0, offset_dacl) + owner + owner + acl


MEMBERS = ["CN=Member %d,OU=Staff,DC=kavo,DC=test" % i for i in range(8)]


PAGED_RESULTS = "1.2.840.113556.1.4.319"


def paged_control(controls):
    """(size, cookie) of the paged-results control among `controls`, or
    None."""
    for _, control in elements(controls):
        parts = list(elements(control))
        if parts[0][1].decode() == PAGED_RESULTS:
            value = parts[-1][1]
            size, cookie = [v for _, v in elements(read_tlv(value, 0)[1])]
            return int.from_bytes(size, "big"), cookie
    return None


def paged_answer(msgid, controls, state):
    """One page of the "paged" mode; the position is kept per connection."""
    count = OPTIONS.get("entries", 7)
    page = OPTIONS.get("page", 3)
    style = OPTIONS.get("cookies", "fixed")
    _, cookie = paged_control(controls) or (0, b"")
    if not cookie:
        state["at"] = 0
        state["pages"] = 0
    state["pages"] += 1
    out = b""
    if style.endswith("-empty"):
        following = b"MQA=" if style == "fixed-empty" else b"c%d" % state["pages"]
    else:
        at = state["at"]
        for i in range(at, min(at + page, count)):
            out += message(msgid, entry("CN=Entry %d,DC=kavo,DC=test" % i, [("cn", ["Entry %d" % i])]))
        state["at"] = min(at + page, count)
        following = b"" if state["at"] >= count else b"MQA=" if style == "fixed" else b"c%d" % state["pages"]
    value = tlv(0x30, integer(0x02, 0) + octets(following))
    control = tlv(0x30, octets(PAGED_RESULTS) + octets(value))
    return out + message(msgid, result(0x65), control)


def search_answer(msgid, body, controls):
    items = list(elements(body))
    base = items[0][1].decode()
    attributes = [v.decode() for _, v in elements(items[7][1])] if len(items) > 7 else []
    out = b""
    if MODE == "repeat-cookie":
        value = tlv(0x30, integer(0x02, 0) + octets(b"same-cookie"))
        control = tlv(0x30, octets("1.2.840.113556.1.4.319") + octets(value))
        out += message(msgid, entry("CN=Page,DC=kavo,DC=test", [("cn", ["Page"])]))
        return out + message(msgid, result(0x65), control)
    ranged = [a for a in attributes if a.lower().startswith("member;range=")]
    if ranged:
        low = int(ranged[0].split("=")[1].split("-")[0])
        high = low + 2
        values = MEMBERS[low:high + 1]
        last = MODE != "endless-range" and high >= len(MEMBERS) - 1
        name = "member;range=%d-%s" % (low, "*" if last else high)
        if MODE == "endless-range":
            values = ["CN=Again %d,DC=kavo,DC=test" % low]
        out += message(msgid, entry(base, [(name, values)]))
    else:
        out += message(msgid, entry(base, [
            ("cn", ["Big Group"]),
            ("member;range=0-2", MEMBERS[0:3]),
            ("nTSecurityDescriptor", [security_descriptor()]),
            # One attribute under two spellings of its name.
            ("objectclass", ["top"]),
            ("CN", ["Big Group (again)"]),
            ("objectClass", ["group"]),
        ]))
    return out + message(msgid, result(0x65))


def answer(request, state):
    tag, body, _ = read_tlv(request, 0)
    parts = list(elements(body))
    msgid = int.from_bytes(parts[0][1], "big", signed=True)
    op_tag, op_body = parts[1]
    controls = parts[2][1] if len(parts) > 2 else b""
    if MODE == "directory":
        import fake_directory
        return fake_directory.answer(msgid, op_tag, op_body, state)
    if MODE == "pages":
        import fake_pages
        return fake_pages.answer(msgid, op_tag, op_body, controls, OPTIONS)
    if MODE in ("digest", "gssapi"):
        import fake_sasl
        return fake_sasl.answer(msgid, op_tag, op_body, state, MODE, OPTIONS)
    if op_tag == 0x60:
        return message(msgid, result(0x61))
    if op_tag == 0x63 and MODE == "paged":
        return paged_answer(msgid, controls, state)
    if op_tag == 0x63:
        return search_answer(msgid, op_body, controls)
    if op_tag == 0x77:
        return message(msgid, result(0x78, 2, "not supported here"))
    return b""


def read_message(conn, buffer):
    while True:
        if len(buffer) >= 2:
            n = buffer[1]
            header = 2
            if n & 0x80:
                count = n & 0x7F
                if len(buffer) >= 2 + count:
                    n = int.from_bytes(buffer[2:2 + count], "big")
                    header = 2 + count
                else:
                    n = None
            if n is not None and len(buffer) >= header + n:
                return buffer[:header + n], buffer[header + n:]
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        buffer += chunk


def serve(conn):
    buffer = b""
    state = {}
    try:
        if "cert" in OPTIONS:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(OPTIONS["cert"], OPTIONS["key"])
            conn = context.wrap_socket(conn, server_side=True)
            pem = open(OPTIONS["cert"]).read()
            first = pem[:pem.index("-----END CERTIFICATE-----") + len("-----END CERTIFICATE-----")]
            state["certificate"] = ssl.PEM_cert_to_DER_cert(first)
        while True:
            request, buffer = read_message(conn, buffer)
            if request is None:
                return
            if MODE == "silent":
                continue
            _, body, _ = read_tlv(request, 0)
            op_tag = list(elements(body))[1][0]
            if op_tag == 0x42:
                return  # unbind
            if MODE == "binds-only" and op_tag != 0x60:
                continue
            reply = answer(request, state)
            if not reply:
                continue
            if MODE == "huge-length":
                conn.sendall(b"\x30\x84\x80\x00\x00\x00" + reply[2:])
                continue
            if MODE == "truncated":
                conn.sendall(reply[:len(reply) // 2])
                return
            conn.sendall(reply)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(128)
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
