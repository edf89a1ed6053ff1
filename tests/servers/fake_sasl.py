"""The SASL modes of fake_ldap.py: the server side of DIGEST-MD5 with the
algorithms the client may name, and of GSSAPI over TLS with the
tls-server-end-point channel binding (python3-gssapi as the acceptor).

DIGEST ("digest"): the user jdoe with the password jdoe-secret. The
challenge offers realm kavo.test and qop auth (OPTIONS "challenge"
replaces it); the response is checked by the formula of RFC 2831 with the
hash of the algorithm the response names (MD5-sess when it names none).
OPTIONS "rspauth": "right" (the default) answers saslBindInProgress with
the right rspauth and then success; "wrong" sends a wrong one; "none" ends
with success and no rspauth; "with-success" sends the right one together
with success.

Both: OPTIONS "root" ({"name": [values]}) is the root entry searches find
(without it they find nothing).

GSSAPI ("gssapi"): accepted with the keys of OPTIONS "keytab"; the
security layer offered is "none" alone; the final answer's diagnostic
message is "channel-bound <principal>" or "not-channel-bound <principal>".
With OPTIONS "refuse" (a text) the final answer is operationsError with
that text instead, as a server that wants Kerberos signing and sealing
even inside TLS answers.
"""

import hashlib
import os

from fake_ldap import elements, integer, message, octets, tlv

PASSWORDS = {"jdoe": "jdoe-secret"}
HASHES = {
    "md5": ("md5", False), "md5-sess": ("md5", True), "sha-256": ("sha256", False), "sha-256-sess": ("sha256", True),
    "sha-512-256": ("sha512_256", False), "sha-512-256-sess": ("sha512_256", True),
    "sha3-256": ("sha3_256", False), "sha3-256-sess": ("sha3_256", True),
}


def bind_response(msgid, code, text="", credentials=None):
    body = integer(0x0A, code) + octets("") + octets(text)
    if credentials is not None:
        body += tlv(0x87, credentials)
    return message(msgid, tlv(0x61, body))


def directives(text):
    out = {}
    at = 0
    while at < len(text):
        while at < len(text) and text[at] in " ,":
            at += 1
        eq = text.find("=", at)
        if eq < 0:
            break
        name = text[at:eq].strip().lower()
        at = eq + 1
        if at < len(text) and text[at] == '"':
            at += 1
            value = ""
            while text[at] != '"':
                if text[at] == "\\":
                    at += 1
                value += text[at]
                at += 1
            at += 1
        else:
            end = text.find(",", at)
            end = len(text) if end < 0 else end
            value = text[at:end]
            at = end
        out[name] = value
    return out


def digest_value(d, password, a2_prefix):
    algorithm, sess = HASHES[d.get("algorithm", "md5-sess").lower()]

    def h(data):
        return hashlib.new(algorithm, data).digest()

    secret = ("%s:%s:%s" % (d["username"], d.get("realm", ""), password)).encode()
    if sess:
        a1 = h(secret) + (":%s:%s" % (d["nonce"], d["cnonce"])).encode()
        if d.get("authzid"):
            a1 += (":" + d["authzid"]).encode()
    else:
        a1 = secret
    a2 = (a2_prefix + d["digest-uri"]).encode()
    kd = "%s:%s:%s:%s:%s:%s" % (h(a1).hex(), d["nonce"], d["nc"], d["cnonce"], d["qop"], h(a2).hex())
    return h(kd.encode()).hex()


def digest(msgid, credentials, state, options):
    if credentials is None:
        state["nonce"] = os.urandom(12).hex()
        challenge = options.get("challenge") or \
            'realm="kavo.test",nonce="%s",qop="auth",charset=utf-8,algorithm=md5-sess' % state["nonce"]
        return bind_response(msgid, 14, "", challenge.encode())
    if not credentials:
        return bind_response(msgid, 0 if state.get("answered") else 49)
    d = directives(credentials.decode())
    password = PASSWORDS.get(d.get("username"))
    if password is None or d.get("nonce") != state.get("nonce") or \
            d.get("response") != digest_value(d, password, "AUTHENTICATE:"):
        return bind_response(msgid, 49, "digest does not match")
    rspauth = digest_value(d, password, ":")
    mode = options.get("rspauth", "right")
    state["answered"] = True
    if mode == "none":
        return bind_response(msgid, 0)
    if mode == "with-success":
        return bind_response(msgid, 0, "", ("rspauth=" + rspauth).encode())
    if mode == "wrong":
        rspauth = "0" * len(rspauth)
    return bind_response(msgid, 14, "", ("rspauth=" + rspauth).encode())


def gssapi_step(msgid, credentials, state, options):
    import gssapi
    if "context" not in state:
        binding = b"tls-server-end-point:" + hashlib.sha256(state["certificate"]).digest()
        acceptor = gssapi.Credentials(usage="accept", store={"keytab": options["keytab"]})
        state["context"] = gssapi.SecurityContext(
            creds=acceptor, usage="accept", channel_bindings=gssapi.raw.ChannelBindings(application_data=binding))
    context = state["context"]
    try:
        if not context.complete:
            token = context.step(credentials or b"")
            if context.complete and not token:
                token = context.wrap(b"\x01\x00\x00\x00", False).message
                state["offered"] = True
            return bind_response(msgid, 14, "", token or b"")
        if not state.get("offered"):
            state["offered"] = True
            return bind_response(msgid, 14, "", context.wrap(b"\x01\x00\x00\x00", False).message)
        reply = context.unwrap(credentials).message
        if reply[:1] != b"\x01":
            return bind_response(msgid, 49, "a security layer that was not offered")
        if "refuse" in options:
            return bind_response(msgid, 1, options["refuse"])
        bound = gssapi.RequirementFlag.channel_bound in context.actual_flags
        text = "%s %s" % ("channel-bound" if bound else "not-channel-bound", context.initiator_name)
        return bind_response(msgid, 0, text)
    except gssapi.exceptions.GSSError as e:
        return bind_response(msgid, 49, str(e))


def answer(msgid, op_tag, op_body, state, mode, options):
    if op_tag == 0x63 and "root" in options:
        # The root entry with the attributes of OPTIONS "root".
        attributes = b"".join(tlv(0x30, octets(name) + tlv(0x31, b"".join(octets(v) for v in values)))
                              for name, values in options["root"].items())
        root = tlv(0x64, octets("") + tlv(0x30, attributes))
        return message(msgid, root) + message(msgid, tlv(0x65, integer(0x0A, 0) + octets("") + octets("")))
    if op_tag != 0x60:
        return message(msgid, tlv(0x65, integer(0x0A, 0) + octets("") + octets("")))
    parts = list(elements(op_body))
    auth_tag, auth = parts[2]
    if auth_tag != 0xA3:
        return bind_response(msgid, 0)
    sasl = list(elements(auth))
    credentials = sasl[1][1] if len(sasl) > 1 else None
    if mode == "digest":
        return digest(msgid, credentials, state, options)
    return gssapi_step(msgid, credentials, state, options)
