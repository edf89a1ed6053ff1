#pragma once
// Finding a domain's directory servers: DNS service records and the CLDAP
// "LDAP ping" of Active Directory ([MS-ADTS] 6.3.3), a netlogon search
// over UDP whose answer (NETLOGON_SAM_LOGON_RESPONSE_EX, 6.3.1.9) tells a
// controller's names, flags and sites, and the client's own site.
//
// Selection of a controller (CldapGetBestLdapController): the listed
// servers are pinged one after the other, in order; at the first that
// answers with a client site, the controllers of that site are looked up
// ("_ldap._tcp.<site>._sites.<domain>") and one of them is drawn at random;
// otherwise (no answer with a site, or no controller in the site) one of
// the listed servers is drawn at random, whether it answered or not.
//
// The default domain (our rule): the "domain" of /etc/resolv.conf, then
// each of its "search" domains, in order; the first whose
// "_ldap._tcp.<domain>" records exist is the one.
//
// Datagrams are hostile: answers are taken only from the pinged address
// and port, with our random message id (platform/udp_query.h); the BER of
// the answer and the netlogon structure are decoded with every tag,
// length and offset checked, names with backward-only compression
// (platform/dns_srv.h ReadDnsName).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/ldap_client.h"
#include "platform/dns_srv.h"
#include "platform/json.h"

namespace kavo {

enum class CldapDomainLogonType : uint8_t { cltUnknown, cltUser, cltAnonymous };

// The DS_*_FLAG bits of the answer, by bit number.
enum class CldapDomainFlag : uint8_t {
  cdfPDC,
  cdfObsolete,
  cdfGC,
  cdfLDAP,
  cdfDS,
  cdfKDC,
  cdfTimeServer,
  cdfClosest,
  cdfWritable,
  cdfGoodTimeServer,
  cdfNonDomainNC,
};
inline constexpr int kCldapDomainFlagCount = 11;
using CldapDomainFlags = EnumSet<CldapDomainFlag>;

struct CldapDomainInfo {
  // The NtVersion the controller reports.
  uint32_t nt_version = 0;
  // LOGON_SAM_LOGON_RESPONSE_EX (23) is cltUser, LOGON_SAM_USER_UNKNOWN_EX
  // (25) cltAnonymous, LOGON_SAM_PAUSE_RESPONSE_EX (24) cltUnknown.
  CldapDomainLogonType logon_type = CldapDomainLogonType::cltUnknown;
  CldapDomainFlags flags;
  // The 16 bytes of the domain GUID as sent.
  std::string domain_guid;
  std::string forest;
  std::string domain;
  std::string host_name;
  std::string netbios_domain;
  std::string netbios_hostname;
  // No field of the EX answer fills it: always "".
  std::string unk;
  std::string user;
  // The controller's IPv4 address when it sent one (the "with IP" form).
  std::string ip_address;
  std::string server_site;
  std::string client_site;
};

// "PDC,GC,LDAP": the identifiers of the flags set without their "cdf"
// prefix, in declaration order, joined by ","; "" when none.
std::string CldapDomainFlagsText(CldapDomainFlags flags);
// "Unknown", "User" or "Anonymous".
std::string_view CldapLogonTypeText(CldapDomainLogonType type);
// "{2D5B2D1E-8F3A-4E7B-9C0D-1A2B3C4D5E6F}": the GUID in the usual
// 8-4-4-4-12 form (first three groups little-endian), upper case, in
// braces; "" when it is not 16 bytes.
std::string CldapGuidText(std::string_view guid);
// The 14 members scripts see: nt_version, logon_type, flags, guid, forest,
// domain, host_name, netbios_domain, netbios_hostname, unk, user, ip,
// server_site, client_site. Throws ERangeError "Range check error" when
// nt_version does not fit a signed 32-bit integer.
Json CldapDomainInfoToJson(const CldapDomainInfo& info);

// --- the wire format ------------------------------------------------------------

// Answers above this size are ignored (a real one holds a few hundred
// bytes).
inline constexpr size_t kMaxCldapDatagram = 4096;
// NtVer of our pings: NETLOGON_NT_VERSION_5, _5EX and _5EX_WITH_IP.
inline constexpr uint32_t kCldapNtVersion = 0x0000000E;
// The netlogon search for `domain` (DnsDomain and NtVer, attribute
// Netlogon) as one LDAPMessage.
std::string EncodeCldapNetlogonRequest(int32_t message_id, std::string_view domain);
// The value of the Netlogon attribute in an answer to `message_id` (a
// SearchResultEntry, possibly followed by the SearchResultDone); nullopt
// when the datagram is no such answer.
std::optional<std::string> DecodeCldapNetlogonAnswer(std::string_view datagram, int32_t message_id);
// Whether the datagram is a SearchResultDone for `message_id` that no
// entry came before: a controller that does not serve the domain answers
// so at once, and waiting longer for it would be in vain.
bool IsCldapEmptyAnswer(std::string_view datagram, int32_t message_id);
// Decodes NETLOGON_SAM_LOGON_RESPONSE_EX; nullopt when it does not decode.
std::optional<CldapDomainInfo> DecodeNetlogonResponse(std::string_view netlogon);

// --- lookups ----------------------------------------------------------------------

struct CldapOptions {
  // For the service records (see DnsOptions): "" uses /etc/resolv.conf,
  // "host" or "host:port" one server.
  std::string name_server;
  std::string resolv_conf = DefaultResolvConf();
  // For each ping, and for each DNS query.
  int timeout_ms = 500;
};

// Pings `server` ("host" or "host:port"; `default_port` when it has none)
// for `domain`; nullopt when it does not answer within the time-out, its
// answer does not decode, or it answers without an entry (that answer
// ends the wait).
std::optional<CldapDomainInfo> CldapGetDomainInfo(std::string_view domain, std::string_view server,
                                                  int timeout_ms = 500, std::string_view default_port = "389");

// The domain's LDAP servers as "host:port", in the order of their service
// records; empty (the reason in `error`) when DNS names none.
std::vector<std::string> DnsLdapControllers(std::string_view domain, const CldapOptions& options = {},
                                            std::string* error = nullptr);
// The selection described above; "" for an empty list.
std::string CldapGetBestLdapController(const std::vector<std::string>& servers, std::string_view domain,
                                       const CldapOptions& options = {});
// The selection over the domain's servers from DNS; "" when DNS names none.
std::string CldapGetLdapController(std::string_view domain, const CldapOptions& options = {});
// The default domain (see above); "" when none is found.
std::string CldapDefaultDomain(const CldapOptions& options = {});

// Pings every server at once and returns them by answer time, fastest
// first; those that did not answer within `delay_ms`, or answered without
// an entry, follow in their given order.
std::vector<std::string> CldapSortByAnswerTime(const std::vector<std::string>& servers, std::string_view domain,
                                               int delay_ms);

// What pyldap's cldap_get_domain_info does: with an empty `server`, the
// controller of `domain` (CldapGetLdapController), or, without a domain,
// the default domain and its controller (`domain` then receives the
// domain found); a server without a port gets `default_port`. nullopt when
// no server is found or it does not answer.
std::optional<CldapDomainInfo> CldapLookupDomainInfo(std::string& domain, std::string_view server,
                                                     std::string_view default_port = "389", int timeout_ms = 500);

// The discovery for LdapClient::SetDiscovery: the domain is the client's
// kerberos_dn (a DNS name, or a DN whose DC components give one) or else
// the default domain; lccClosest orders the domain's servers by answer
// time within the delay (CldapSortByAnswerTime); lccCldap alone puts the
// controller CldapGetBestLdapController selects first, the domain's other
// servers after it.
LdapServerDiscovery MakeLdapDiscovery(LdapClient& client, CldapOptions options = {});

}  // namespace kavo
