"""Zip archives written byte by byte for the end-to-end tests, in shapes no
zip library writes: what raw_zip.h gives the unit tests, with the same
member fields. Each member is a dict:

  name (bytes), data (bytes): the member and its content;
  compressed: its deflated bytes (deflated(data), or any bytes); without
      it the member is stored;
  flags: general-purpose flags of both headers (8 is added for a
      descriptor);
  descriptor: CRC and sizes follow the data in a signed data descriptor
      (16 bytes), the local header holding zeros; descriptor_bytes: other
      bytes in its place;
  declared_crc, declared_size: what both headers declare instead;
  version_needed (both headers), local_version_needed (the local one);
  made_by_system (Unix, 3, by default), external_attributes;
  local_extra, central_extra: extra fields (extra_field(id, data)).
"""

import struct
import zlib

FILE_ATTRIBUTES = 0o100644 << 16
FOLDER_ATTRIBUTES = 0o040755 << 16 | 0x10


def deflated(data, flush=zlib.Z_FINISH):
    """`data` as a raw deflate stream; with zlib.Z_SYNC_FLUSH one that never
    ends."""
    deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
    return deflater.compress(data) + deflater.flush(flush)


def extra_field(kind, data):
    return struct.pack("<HH", kind, len(data)) + data


def raw_zip(members, comment=b""):
    body, directory = b"", b""
    for m in members:
        name, data = m["name"], m["data"]
        stored = m.get("compressed") is None
        payload = data if stored else m["compressed"]
        crc = m.get("declared_crc", zlib.crc32(data))
        size = m.get("declared_size", len(data))
        descriptor = m.get("descriptor", False)
        flags = m.get("flags", 0) | (0x0008 if descriptor else 0)
        version = m.get("version_needed", 20)
        local_extra, central_extra = m.get("local_extra", b""), m.get("central_extra", b"")
        method = 0 if stored else 8
        fields = struct.pack("<HHIII", 0, 0x21, crc, len(payload), size)
        offset = len(body)
        body += (b"PK\x03\x04" + struct.pack("<HHH", m.get("local_version_needed", version), flags, method)
                 + (struct.pack("<HHIII", 0, 0x21, 0, 0, 0) if descriptor else fields)
                 + struct.pack("<HH", len(name), len(local_extra)) + name + local_extra + payload)
        if descriptor:
            body += m.get("descriptor_bytes", b"PK\x07\x08" + struct.pack("<III", crc, len(payload), size))
        attributes = m.get("external_attributes", FOLDER_ATTRIBUTES if name.endswith(b"/") else FILE_ATTRIBUTES)
        directory += (b"PK\x01\x02" + struct.pack("<HHHH", m.get("made_by_system", 3) << 8 | 20, version, flags,
                                                  method)
                      + fields + struct.pack("<HHHHHII", len(name), len(central_extra), 0, 0, 0, attributes, offset)
                      + name + central_extra)
    return (body + directory + b"PK\x05\x06" + bytes(4)
            + struct.pack("<HHIIH", len(members), len(members), len(directory), len(body), len(comment)) + comment)
