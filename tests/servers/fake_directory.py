"""The "directory" mode of fake_ldap.py: a small Active Directory held in
memory, with the matching rules slapd lacks.

Searches are evaluated over the entries: and, or, not, equality,
substrings, presence, and the extensible matches of Active Directory
(1.2.840.113556.1.4.1941 "in chain" on member, .803 bitwise and, .804
bitwise or). A multi-valued member attribute of more than 3 values is
answered in ranges of 3 (member;range=0-2, then member;range=3-*...). Adds
and deletes change the directory of the process; an add answers success
with its request as JSON in the diagnostic message, so a test sees what the
client sent.
"""

import base64
import json

from fake_ldap import elements, message, octets, result, tlv

SID = "S-1-5-21-1004336348-1177238915-682003330"
RANGE = 3


def sid(text):
    parts = [int(p) for p in text.split("-")[2:]]
    return bytes([1, len(parts) - 1]) + parts[0].to_bytes(6, "big") + b"".join(p.to_bytes(4, "little") for p in parts[1:])


def user(cn, name, rid, parent="OU=People,DC=kavo,DC=test", uac="512"):
    return ("CN=%s,%s" % (cn, parent), {
        "objectClass": ["top", "person", "user"], "cn": [cn], "sAMAccountName": [name],
        "sAMAccountType": ["805306368"], "userAccountControl": [uac], "primaryGroupID": ["513"],
        "objectSid": [sid("%s-%d" % (SID, rid))], "userPrincipalName": [name + "@kavo.test"]})


def group(cn, name, rid, members):
    return ("CN=%s,OU=Groups,DC=kavo,DC=test" % cn, {
        "objectClass": ["top", "group"], "cn": [cn], "sAMAccountName": [name], "groupType": ["-2147483646"],
        "sAMAccountType": ["268435456"], "objectSid": [sid("%s-%d" % (SID, rid))], "member": members})


ALICE = "CN=Alice,OU=People,DC=kavo,DC=test"
BOB = "CN=Bob,OU=People,DC=kavo,DC=test"
MEMBERS = ["CN=Member %d,OU=People,DC=kavo,DC=test" % i for i in range(8)]
ENTRIES = dict([
    ("DC=kavo,DC=test", {"objectClass": ["top", "domain"], "dc": ["kavo"]}),
    user("Alice", "alice", 1200),
    user("Bob", "bob", 1201),
    *[user("Member %d" % i, "member%d" % i, 1300 + i) for i in range(8)],
    # Alice is in Team, Team in Department, Department in Company; Bob in
    # Department alone; Big holds eight members and Department.
    group("Team", "Team", 2000, [ALICE]),
    group("Department", "Department", 2001, ["CN=Team,OU=Groups,DC=kavo,DC=test", BOB]),
    group("Company", "Company", 2002, ["CN=Department,OU=Groups,DC=kavo,DC=test"]),
    group("Big", "Big", 2003, MEMBERS + ["CN=Department,OU=Groups,DC=kavo,DC=test"]),
    ("CN=OLDPC,CN=Computers,DC=kavo,DC=test", {
        "objectClass": ["top", "person", "user", "computer"], "cn": ["OLDPC"], "sAMAccountName": ["OLDPC$"],
        "userAccountControl": ["4096"]}),
])
DN_ATTRIBUTES = {"member", "memberof", "distinguishedname"}


def norm(dn):
    return ",".join(part.strip() for part in dn.split(",")).lower()


def values(entry, name):
    for key, vals in entry.items():
        if key.lower() == name.lower():
            return vals
    return []


def text(v):
    return v.decode("utf-8", "replace") if isinstance(v, bytes) else v


def equal(name, a, b):
    a, b = text(a), text(b)
    return norm(a) == norm(b) if name.lower() in DN_ATTRIBUTES else a.lower() == b.lower()


def in_chain(group_dn, wanted, seen):
    """Whether `wanted` is a member of the group, directly or through
    nested groups."""
    if norm(group_dn) in seen:
        return False
    seen.add(norm(group_dn))
    entry = ENTRIES.get(next((dn for dn in ENTRIES if norm(dn) == norm(group_dn)), ""), {})
    for member in values(entry, "member"):
        if norm(member) == norm(wanted) or in_chain(member, wanted, seen):
            return True
    return False


def as_int(v):
    return int(text(v)) & 0xFFFFFFFF


def matches(dn, entry, tag, body):
    parts = list(elements(body)) if tag & 0x20 else []
    if tag == 0xA0:
        return all(matches(dn, entry, t, b) for t, b in parts)
    if tag == 0xA1:
        return any(matches(dn, entry, t, b) for t, b in parts)
    if tag == 0xA2:
        return not matches(dn, entry, *parts[0])
    if tag == 0x87:
        name = body.decode()
        return name.lower() == "objectclass" or bool(values(entry, name))
    if tag == 0xA3:
        name, value = parts[0][1].decode(), parts[1][1]
        return any(equal(name, v, value) for v in values(entry, name))
    if tag == 0xA4:
        name = parts[0][1].decode()
        pieces = list(elements(parts[1][1]))
        for v in values(entry, name):
            v = text(v).lower()
            at, ok = 0, True
            for kind, piece in pieces:
                piece = piece.decode().lower()
                found = v.find(piece, at)
                if found < 0 or (kind == 0x80 and found != 0):
                    ok = False
                    break
                at = found + len(piece)
            if ok and (pieces[-1][0] != 0x82 or v.endswith(pieces[-1][1].decode().lower())):
                return True
        return False
    if tag == 0xA9:
        fields = {t: b for t, b in parts}
        rule = fields.get(0x81, b"").decode()
        name = fields.get(0x82, b"").decode()
        value = fields.get(0x83, b"")
        if rule == "1.2.840.113556.1.4.1941" and name.lower() == "member":
            return in_chain(dn, text(value), set())
        if rule == "1.2.840.113556.1.4.803":
            return any(as_int(v) & as_int(value) == as_int(value) for v in values(entry, name))
        if rule == "1.2.840.113556.1.4.804":
            return any(as_int(v) & as_int(value) for v in values(entry, name))
        return False
    return False


def in_scope(dn, base, scope):
    dn, base = norm(dn), norm(base)
    if scope == 0:
        return dn == base
    if scope == 1:
        return dn.endswith("," + base) and "," not in dn[:-len(base) - 1]
    return dn == base or dn.endswith("," + base)


def entry_attributes(entry, wanted):
    """(name, values) pairs of the answer, member ranged."""
    out = []
    ranged = [w for w in wanted if w.lower().startswith("member;range=")]
    if ranged:
        low = int(ranged[0].split("=")[1].split("-")[0])
        members = values(entry, "member")
        block = members[low:low + RANGE]
        last = low + RANGE >= len(members)
        return [("member;range=%d-%s" % (low, "*" if last else low + RANGE - 1), block)]
    for name, vals in entry.items():
        if wanted and "*" not in wanted and name.lower() not in [w.lower() for w in wanted]:
            continue
        if name.lower() == "member" and len(vals) > RANGE:
            out.append(("member;range=0-%d" % (RANGE - 1), vals[:RANGE]))
        else:
            out.append((name, vals))
    return out


def entry_message(msgid, dn, attributes):
    parts = b"".join(tlv(0x30, octets(n) + tlv(0x31, b"".join(octets(v) for v in vals))) for n, vals in attributes)
    return message(msgid, tlv(0x64, octets(dn) + tlv(0x30, parts)))


def search(msgid, body):
    items = list(elements(body))
    base = items[0][1].decode()
    scope = items[1][1][0]
    filter_tag, filter_body = items[6]
    wanted = [v.decode() for _, v in elements(items[7][1])]
    if wanted == ["1.1"]:
        wanted = ["1.1"]
    out = b""
    if base == "" and scope == 0:
        return entry_message(msgid, "", [("defaultNamingContext", ["DC=kavo,DC=test"]),
                                         ("rootDomainNamingContext", ["DC=kavo,DC=test"]),
                                         ("supportedSASLMechanisms", ["GSSAPI", "DIGEST-MD5"])]) + \
            message(msgid, result(0x65))
    if not any(in_scope(dn, base, 0) or in_scope(dn, base, 2) for dn in ENTRIES) and norm(base) != "":
        return message(msgid, result(0x65, 32, "no such object"))
    for dn, entry in list(ENTRIES.items()):
        if in_scope(dn, base, scope) and matches(dn, entry, filter_tag, filter_body):
            out += entry_message(msgid, dn, [] if wanted == ["1.1"] else entry_attributes(entry, wanted))
    return out + message(msgid, result(0x65))


def add(msgid, body, state):
    items = list(elements(body))
    dn = items[0][1].decode()
    attributes = {}
    for _, attribute in elements(items[1][1]):
        name, vals = list(elements(attribute))
        attributes[name[1].decode()] = [v for _, v in elements(vals[1])]
    shown = {n: [base64.b64encode(v).decode() if n.lower() == "unicodepwd" else v.decode() for v in vals]
             for n, vals in attributes.items()}
    if any(norm(dn) == norm(d) for d in ENTRIES):
        return message(msgid, result(0x69, 68, "entry already exists"))
    ENTRIES[dn] = attributes
    report = json.dumps({"dn": dn, "attributes": shown, "deleted": state.get("deleted", [])})
    return message(msgid, result(0x69, 0, report))


def delete(msgid, body, state):
    dn = body.decode()
    found = next((d for d in ENTRIES if norm(d) == norm(dn)), None)
    if found is None:
        return message(msgid, result(0x6B, 32, "no such object"))
    del ENTRIES[found]
    state.setdefault("deleted", []).append(found)
    return message(msgid, result(0x6B))


def answer(msgid, op_tag, op_body, state):
    if op_tag == 0x60:
        return message(msgid, result(0x61))
    if op_tag == 0x63:
        return search(msgid, op_body)
    if op_tag == 0x68:
        return add(msgid, op_body, state)
    if op_tag == 0x4A:
        return delete(msgid, op_body, state)
    return message(msgid, result(0x78, 2, "not supported here"))
