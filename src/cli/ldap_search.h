#pragma once
// What the command lds needs besides the directory client: the machine
// account a keytab holds, and the Kerberos domain a machine belongs to.

#include <string>

#include "platform/krb5_config.h"

namespace kavo {

inline constexpr const char* kDefaultKeytabFile = "/etc/krb5.keytab";

struct KeytabMachineAccount {
  std::string account;  // "pc01", without the "$"
  std::string realm;    // "kavo.test"
};

// The keytab a machine uses: `path` when given; else KRB5_KTNAME, whose
// usual "FILE:/path" form is a file path like a bare path, while any other
// keytab type ("MEMORY:...", "KEYRING:...") names no file (""); else
// /etc/krb5.keytab.
std::string MachineKeytabPath(const std::string& path = {});

// The first entry of the keytab whose principal holds "$@": the text
// before it and the text after it, both lower case. Both empty when the
// keytab is missing, does not load, or has no such entry.
KeytabMachineAccount GetKeytabMachineAccount(const std::string& path = {});

// default_realm of `krb5_conf` (the files the Kerberos library reads, see
// Krb5DefaultRealm), else the realm of the machine account of `keytab`
// (MachineKeytabPath), in lower case; "" when neither has one.
std::string DefaultKerberosDomain(const std::string& krb5_conf = Krb5ConfigPath(),
                                  const std::string& keytab = {});

}  // namespace kavo
