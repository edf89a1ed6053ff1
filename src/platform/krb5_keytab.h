#pragma once
// Kerberos keytab files in MIT's format (versions 0x502 and 0x501): the
// list of principals with their keys that a service (or a joined machine,
// /etc/krb5.keytab) authenticates with.
//
// A keytab is read as hostile input: the file must be a regular file of
// of at most 16 MiB (kKeytabFile), every count and length is checked against
// the bytes it claims, deleted entries ("holes", a negative size) are
// skipped, and a file that does not decode raises EKerberosKeyTab naming
// it and the offset. The keys are wiped when the object clears or goes.
//
// Layout (version 0x502, integers big-endian; 0x501 in the writer's byte
// order, taken as this machine's, with the realm counted among the
// components and no name type):
//   uint16 version (0x0502)
//   entries: int32 size (negative: a hole of -size bytes), then
//     uint16 component count, counted realm, counted components,
//     uint32 name type, uint32 timestamp, uint8 key version,
//     uint16 encryption type, counted key,
//     uint32 key version (when 4 more bytes remain; overrides the 8-bit one
//     when not 0)
//   where "counted" is a uint16 length followed by that many bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors.h"

namespace kavo {

KAVO_EXCEPTION(EKerberosKeyTab, Exception);

struct KerberosKeyTabEntry {
  // "host/pc01.kavo.test@KAVO.TEST": the components joined by "/", then
  // "@" and the realm.
  std::string principal;
  std::vector<std::string> components;
  std::string realm;
  uint32_t name_type = 1;  // KRB5_NT_PRINCIPAL
  uint32_t timestamp = 0;  // seconds since 1970-01-01 UTC
  uint32_t kvno = 0;
  uint16_t enctype = 0;
  std::string key;
};

class KerberosKeyTab {
 public:
  KerberosKeyTab() = default;
  ~KerberosKeyTab();
  KerberosKeyTab(const KerberosKeyTab&) = delete;
  KerberosKeyTab& operator=(const KerberosKeyTab&) = delete;

  // Replaces the entries with those of `path`. Throws EKerberosKeyTab
  // naming the file (missing, not a regular file, too large, not a keytab,
  // truncated); the entries are then empty.
  void LoadFromFile(const std::string& path);
  // The same over bytes; `origin` names them in messages.
  void LoadFromBuffer(std::string_view bytes, std::string_view origin = "keytab");
  // Wipes the keys and forgets the entries.
  void Clear();

  uint16_t version() const { return version_; }
  const std::vector<KerberosKeyTabEntry>& entries() const { return entries_; }

 private:
  uint16_t version_ = 0;
  std::vector<KerberosKeyTabEntry> entries_;
};

}  // namespace kavo
