#pragma once
// Reading MIT Kerberos configuration files (krb5.conf, kdc.conf): the
// profile syntax of "[section]" headers, "tag = value" relations and
// "tag = { ... }" subsections, with "#" and ";" comment lines and any
// indentation.

#include <string>
#include <string_view>

namespace kavo {

inline constexpr std::string_view kKrb5ConfigFile = "/etc/krb5.conf";

// The first value of the relation `tag` directly inside `section` (not in
// one of its subsections); "" when there is none. A value between double
// quotes loses them.
std::string Krb5ProfileValue(std::string_view text, std::string_view section, std::string_view tag);

// The configuration the Kerberos library reads: KRB5_CONFIG when set and
// not empty (a list of files separated by ":"), else /etc/krb5.conf.
std::string Krb5ConfigPath();

// default_realm of [libdefaults] in `path`, a list of files separated by
// ":" of which the first that names one decides, as the library reads
// them; "" when none can be read or names one.
std::string Krb5DefaultRealm(const std::string& path = Krb5ConfigPath());

}  // namespace kavo
