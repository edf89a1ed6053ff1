"""The "pages" mode of fake_ldap.py: a directory read through paged
searches, page after page, where a page may fail.

OPTIONS (JSON): "pages" (default 3) pages of "per_page" (default 4)
entries each; "fail_on", the number (from 1) of the page whose search
answers its entries and then the result busy (51), 0 for none.

The entries of page p are "CN=User <n>,OU=Page <p>,DC=kavo,DC=test" and,
last, "CN=Twin,OU=Page <p>,DC=kavo,DC=test": every page repeats the common
name Twin. Their values hold a SID and bytes that are no UTF-8. The cookie
handed back is the number of the next page, empty after the last. Binds
succeed; the root entry names DC=kavo,DC=test.
"""

import struct

from fake_ldap import elements, entry, message, result, tlv, integer, octets

PAGED_RESULTS = b"1.2.840.113556.1.4.319"


def paged_cookie(controls):
    """The cookie of the paged-results control of a request, or None."""
    for _, control in elements(controls):
        parts = [value for _, value in elements(control)]
        if parts and parts[0] == PAGED_RESULTS and len(parts) > 1:
            size_and_cookie = list(elements(list(elements(parts[-1]))[0][1]))
            return size_and_cookie[1][1]
    return None


def page_entries(page, per_page):
    out = []
    for i in range(per_page):
        n = (page - 1) * per_page + i
        cn = "Twin" if i == per_page - 1 else "User %d" % n
        sid = bytes([1, 5, 0, 0, 0, 0, 0, 5]) + struct.pack("<5I", 21, 1, 2, 3, 1000 + n)
        out.append(("CN=%s,OU=Page %d,DC=kavo,DC=test" % (cn, page), [
            ("objectClass", ["top", "user"]), ("cn", [cn]), ("sAMAccountName", ["user%d" % n]),
            ("userAccountControl", ["512"]), ("objectSid", [sid]),
            ("description", [b"not \xff\xfe UTF-8 " + str(n).encode(), "entry %d" % n])]))
    return out


def answer(msgid, op_tag, op_body, controls, options):
    if op_tag == 0x60:
        return message(msgid, result(0x61))
    if op_tag != 0x63:
        return message(msgid, result(0x78, 2, "not supported here"))
    items = list(elements(op_body))
    if items[0][1] == b"":
        return message(msgid, entry("", [("namingContexts", ["DC=kavo,DC=test"]),
                                          ("defaultNamingContext", ["DC=kavo,DC=test"])])) + message(msgid, result(0x65))
    pages = options.get("pages", 3)
    cookie = paged_cookie(controls)
    page = int(cookie) if cookie else 1
    out = b"".join(message(msgid, entry(dn, attributes)) for dn, attributes in page_entries(page, options.get("per_page", 4)))
    if page == options.get("fail_on", 0):
        return out + message(msgid, result(0x65, 51, "page %d refused" % page))
    next_cookie = str(page + 1).encode() if page < pages else b""
    value = tlv(0x30, integer(0x02, 0) + octets(next_cookie))
    return out + message(msgid, result(0x65), tlv(0x30, octets(PAGED_RESULTS) + octets(value)))
