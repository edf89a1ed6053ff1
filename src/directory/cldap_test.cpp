/*
 * Checks the decoding of netlogon answers, their LDAP framing, and the choice of servers. The
 * decoder tests work on byte strings built here, which are then damaged or cut short to reach the
 * failure paths. The lookup tests run the real UDP and DNS code against small Python responders on
 * the loopback address, whose behaviour is set by a JSON argument. Several of them depend on
 * timing, so the delays of the responders and the time-outs passed in have to be changed together.
 */
#include "directory/cldap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "platform/json.h"
#include "support/byte_builders.h"
#include "support/nginx_server.h"
#include "support/python_server.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::Bytes;
using testing::Le32;

std::string Label(const std::string& text) { return testing::DnsLabel(text); }

// As sent on the wire. The bytes within each of the first three groups differ, so a wrong byte
// order would show in the expected text "{2D5B2D1E-3A8F-7B4E-...".
const std::string kGuid = Bytes({0x1e, 0x2d, 0x5b, 0x2d, 0x8f, 0x3a, 0x4e, 0x7b, 0x9c, 0x0d, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 0x6f});

// A NETLOGON_SAM_LOGON_RESPONSE_EX as a controller writes it: the domain
// name once, the other names pointing back at it.
std::string Netlogon(int opcode, uint32_t flags, uint32_t nt_version, bool with_ip) {
  // 4 + 4 + 16 bytes, so the first name starts at offset 24, right after the fixed part.
  std::string b = Bytes({opcode, 0, 0, 0}) + Le32(flags) + kGuid;
  const int forest = static_cast<int>(b.size());
  b += Label("kavo") + Label("test") + Bytes({0});  // forest
  // A compression pointer: C0 and then the target's offset from the start of the structure, here
  // 24. One offset byte is enough because both targets lie below 256.
  b += Bytes({0xC0, forest});                         // domain
  // A label followed by a pointer, which reads as "dc1.kavo.test".
  b += Label("dc1") + Bytes({0xC0, forest});          // host
  b += Label("KAVO") + Bytes({0});                    // NetBIOS domain
  b += Label("DC1") + Bytes({0});                     // NetBIOS host
  b += Bytes({0});                                    // user
  const int site = static_cast<int>(b.size());
  b += Label("Default-First-Site-Name") + Bytes({0});  // server site
  b += Bytes({0xC0, site});                            // client site
  if (with_ip) b += Bytes({16, 2, 0, 1, 0x85, 10, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0});
  // The eight-byte tail: the version, then two tokens of FF bytes that the decoder does not read.
  return b + Le32(nt_version) + Bytes({0xFF, 0xFF, 0xFF, 0xFF});
}

TEST(Cldap, DecodesTheNetlogonAnswer) {
  // 0x1FD has bit 0 and bits 2 to 8 set, so the expected flag list lacks "Obsolete" and ends with
  // "Writable".
  const std::optional<CldapDomainInfo> info = DecodeNetlogonResponse(Netlogon(23, 0x1FD, 5, true));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->logon_type, CldapDomainLogonType::cltUser);
  EXPECT_EQ(info->forest, "kavo.test");
  EXPECT_EQ(info->domain, "kavo.test");
  EXPECT_EQ(info->host_name, "dc1.kavo.test");
  EXPECT_EQ(info->netbios_domain, "KAVO");
  EXPECT_EQ(info->netbios_hostname, "DC1");
  EXPECT_EQ(info->user, "");
  EXPECT_EQ(info->server_site, "Default-First-Site-Name");
  EXPECT_EQ(info->client_site, "Default-First-Site-Name");
  EXPECT_EQ(info->ip_address, "10.0.0.5");
  EXPECT_EQ(info->nt_version, 5u);
  const Json json = CldapDomainInfoToJson(*info);
  // Comparing the whole text fixes the order of the members as well as their values.
  EXPECT_EQ(json.dump(),
            R"({"nt_version":5,"logon_type":"User","flags":"PDC,GC,LDAP,DS,KDC,TimeServer,Closest,Writable",)"
            R"("guid":"{2D5B2D1E-3A8F-7B4E-9C0D-1A2B3C4D5E6F}","forest":"kavo.test","domain":"kavo.test",)"
            R"("host_name":"dc1.kavo.test","netbios_domain":"KAVO","netbios_hostname":"DC1","unk":"","user":"",)"
            R"("ip":"10.0.0.5","server_site":"Default-First-Site-Name","client_site":"Default-First-Site-Name"})");

  // Opcode 25 and no address block: the tail follows the client site directly, and the address
  // must stay empty instead of failing the decoding.
  const auto without_ip = DecodeNetlogonResponse(Netlogon(25, 0, 5, false));
  ASSERT_TRUE(without_ip);
  EXPECT_EQ(without_ip->ip_address, "");
  EXPECT_EQ(without_ip->logon_type, CldapDomainLogonType::cltAnonymous);
  EXPECT_EQ(CldapDomainFlagsText(without_ip->flags), "");
}

TEST(Cldap, TextsOfTheAnswer) {
  // Given in reverse on purpose; the text follows the order of the bits.
  EXPECT_EQ(CldapDomainFlagsText({CldapDomainFlag::cdfWritable, CldapDomainFlag::cdfGC}), "GC,Writable");
  EXPECT_EQ(CldapDomainFlagsText({CldapDomainFlag::cdfPDC, CldapDomainFlag::cdfNonDomainNC}), "PDC,NonDomainNC");
  EXPECT_EQ(CldapGuidText(kGuid), "{2D5B2D1E-3A8F-7B4E-9C0D-1A2B3C4D5E6F}");
  EXPECT_EQ(CldapGuidText("short"), "");
  EXPECT_EQ(CldapLogonTypeText(CldapDomainLogonType::cltUnknown), "Unknown");
  CldapDomainInfo big;
  // The first value beyond a signed 32-bit integer; the largest one that fits is tried below.
  big.nt_version = 0x80000000u;
  EXPECT_EQ(testing::ThrownMessage([&] { CldapDomainInfoToJson(big); }), "Range check error");
  big.nt_version = 0x7FFFFFFFu;
  EXPECT_EQ(CldapDomainInfoToJson(big)["nt_version"], 2147483647);
}

TEST(Cldap, RefusesNetlogonAnswersThatDoNotDecode) {
  const std::string good = Netlogon(23, 0x1FD, 5, true);
  // Offset 24 is the first byte of the forest name, so the two bytes written there turn it into a
  // pointer. An offset of 60 lies ahead of it.
  std::string forward = good;
  forward[24] = '\xC0';  // the forest becomes a pointer forwards
  forward[25] = 60;
  std::string self = good;
  self[24] = '\xC0';
  // The pointer names its own offset; a decoder that followed it would never finish.
  self[25] = 24;
  // For the last case, 40 bytes end inside the host name: its label starts at 37 and claims three
  // characters, of which two are left before the tail. Decoding must stop there and not borrow
  // bytes from the tail.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"fixed part only", good.substr(0, 24)},
      {"other opcode", Netlogon(19, 0, 5, true)},
      {"forward pointer", forward},
      {"pointer to itself", self},
      {"names run into the tail", good.substr(0, 40) + Le32(5) + Bytes({0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeNetlogonResponse(c.bytes));
  }
  // The results are not checked because some cuts still decode: the first 90 bytes hold all eight
  // names and eight further bytes that pass for a tail.
  for (size_t cut = 0; cut < good.size(); ++cut) DecodeNetlogonResponse(good.substr(0, cut));  // never reads past
}

// The LDAP framing of the ping: a SearchResultEntry with the Netlogon
// attribute.
std::string Tlv(int tag, const std::string& body) {
  // From 128 up this writes the two-byte form, even where one byte would do: 200 becomes 82 00 C8,
  // which the reader accepts. Bodies must stay below 65536 bytes.
  std::string length = body.size() < 128 ? Bytes({static_cast<int>(body.size())})
                                          : Bytes({0x82, static_cast<int>(body.size() >> 8), static_cast<int>(body.size() & 0xFF)});
  return Bytes({tag}) + length + body;
}

// The id is written as a single byte, so keep it between 0 and 127; a larger one would read back
// as negative. The default attribute name is in lower case so that the comparison without regard
// to case is exercised.
std::string EntryAnswer(int id, const std::string& netlogon, const std::string& attribute = "netlogon") {
  const std::string attr = Tlv(0x30, Tlv(0x04, attribute) + Tlv(0x31, Tlv(0x04, netlogon)));
  return Tlv(0x30, Tlv(0x02, Bytes({id})) + Tlv(0x64, Tlv(0x04, "") + Tlv(0x30, attr)));
}

TEST(Cldap, DecodesTheLdapAnswer) {
  // A SearchResultDone for id 9: result code 0, then an empty matched DN and an empty message.
  const std::string done = Tlv(0x30, Tlv(0x02, Bytes({9})) + Tlv(0x65, Tlv(0x0A, Bytes({0})) + Tlv(0x04, "") + Tlv(0x04, "")));
  // Two messages in one datagram: the entry is read and the one behind it ignored.
  EXPECT_EQ(DecodeCldapNetlogonAnswer(EntryAnswer(9, "blob") + done, 9), "blob");
  EXPECT_FALSE(DecodeCldapNetlogonAnswer(EntryAnswer(9, "blob"), 8));
  EXPECT_FALSE(DecodeCldapNetlogonAnswer(done, 9));
  // A SearchResultDone alone is the answer of a controller that does not
  // serve the domain; after an entry, or for another request, it is not.
  EXPECT_TRUE(IsCldapEmptyAnswer(done, 9));
  EXPECT_FALSE(IsCldapEmptyAnswer(done, 8));
  EXPECT_FALSE(IsCldapEmptyAnswer(EntryAnswer(9, "blob") + done, 9));
  // With one byte missing, the outer length reaches past the data and the message is refused.
  EXPECT_FALSE(IsCldapEmptyAnswer(done.substr(0, done.size() - 1), 9));
  EXPECT_FALSE(DecodeCldapNetlogonAnswer(EntryAnswer(9, "blob", "other"), 9));
  const std::string whole = EntryAnswer(9, "blob");
  // The outer length covers the whole message, so, unlike the netlogon structure, no shorter piece
  // may decode.
  for (size_t cut = 0; cut < whole.size(); ++cut) EXPECT_FALSE(DecodeCldapNetlogonAnswer(whole.substr(0, cut), 9)) << cut;
  std::string indefinite = whole;
  // Replaces the outer length byte with the indefinite form, which the reader does not take.
  indefinite[1] = '\x80';
  EXPECT_FALSE(DecodeCldapNetlogonAnswer(indefinite, 9));

  const std::string request = EncodeCldapNetlogonRequest(300, "kavo.test");
  // Id 300 is 01 2C in two bytes. The expected length byte assumes a body below 128 bytes: here it
  // is 76 of 78, and a much longer domain would need the long form.
  EXPECT_EQ(request.substr(0, 6), Bytes({0x30, static_cast<int>(request.size() - 2), 0x02, 0x02, 0x01, 0x2C}));
  EXPECT_NE(request.find(Tlv(0x04, "DnsDomain") + Tlv(0x04, "kavo.test")), std::string::npos);
  EXPECT_NE(request.find(Tlv(0x04, "NtVer") + Tlv(0x04, Le32(kCldapNtVersion))), std::string::npos);
  EXPECT_NE(request.find(Tlv(0x30, Tlv(0x04, "Netlogon"))), std::string::npos);
}

// tests/servers/cldap_responder.py: one controller per entry of `servers`.
class CldapResponder {
 public:
  // The port numbers are read from the first line the script prints, separated by blanks, so
  // Address(i) relies on their standing in the order of `servers`.
  CldapResponder(const std::string& mode, const Json& servers)
      : server_("cldap_responder.py", {Json{{"mode", mode}, {"servers", servers}}.dump()}) {
    std::istringstream line(server_.first_line());
    for (int port = 0; line >> port;) ports_.push_back(static_cast<uint16_t>(port));
  }
  std::string Address(size_t i = 0) const { return "127.0.0.1:" + std::to_string(ports_.at(i)); }

 private:
  testing::PythonTestServer server_;
  std::vector<uint16_t> ports_;
};

TEST(Cldap, PingsAResponder) {
  // In each of these modes the ping must still end with the proper answer, so anything unsuitable
  // that arrives earlier has to be passed over, not returned as a failure.
  for (const char* mode : {"normal", "wrong-id-first", "other-port-first", "oversized-first", "truncated-first"}) {
    SCOPED_TRACE(mode);
    // 4 | 256 sets bits 2 and 8, the "GC,Writable" expected below.
    CldapResponder responder(mode, Json::array({Json{{"flags", 4 | 256}, {"host_name", "dc7.kavo.test"}}}));
    const std::optional<CldapDomainInfo> info = CldapGetDomainInfo("kavo.test", responder.Address(), 2000);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->host_name, "dc7.kavo.test");
    EXPECT_EQ(CldapDomainFlagsText(info->flags), "GC,Writable");
    EXPECT_EQ(CldapGuidText(info->domain_guid), "{2D5B2D1E-3A8F-7B4E-9C0D-1A2B3C4D5E6F}");
    EXPECT_EQ(info->ip_address, "127.0.0.1");
  }
  for (const char* mode : {"forward-pointer", "silent"}) {
    SCOPED_TRACE(mode);
    CldapResponder responder(mode, Json::array({Json::object()}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(CldapGetDomainInfo("kavo.test", responder.Address(), 300));
    // Ten times the time-out, which leaves room for a slow machine and still catches a wait that
    // does not end.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  }
  // A controller that does not serve the domain answers at once without an
  // entry: that answer ends the wait, long before the time-out.
  {
    CldapResponder refusing("done-only", Json::array({Json::object()}));
    const auto started = std::chrono::steady_clock::now();
    // The time-out is a full minute but the limit below half of that, so the test can pass only if
    // the answer itself ends the wait.
    EXPECT_FALSE(CldapGetDomainInfo("kavo.test", refusing.Address(), 60000));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  }
  // A port given apart from the server text.
  CldapResponder responder("normal", Json::array({Json::object()}));
  const std::string port = responder.Address().substr(10);
  EXPECT_TRUE(CldapGetDomainInfo("kavo.test", "127.0.0.1", 2000, port));
}

TEST(Cldap, SortsByAnswerTime) {
  CldapResponder responder("normal", Json::array({Json{{"delay_ms", 300}}, Json::object(), Json{{"delay_ms", 100}}}));
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  // The order given differs from the order of the answers, and the dead server stands first, so
  // returning the list unchanged would fail.
  const std::vector<std::string> servers = {dead, responder.Address(0), responder.Address(1), responder.Address(2)};
  // Answers are due after about 0, 100 and 300 ms, all within the second allowed.
  EXPECT_EQ(CldapSortByAnswerTime(servers, "kavo.test", 1000),
            (std::vector<std::string>{responder.Address(1), responder.Address(2), responder.Address(0), dead}));
  // Those slower than the delay keep their place after the others.
  EXPECT_EQ(CldapSortByAnswerTime(servers, "kavo.test", 200),
            (std::vector<std::string>{responder.Address(1), responder.Address(2), dead, responder.Address(0)}));
  // One that answers without an entry does not serve the domain: it goes
  // with those that did not answer.
  CldapResponder refusing("done-only", Json::array({Json::object()}));
  // The refusing server is listed first and answers at once, so sorting by time alone would put it
  // in front.
  EXPECT_EQ(CldapSortByAnswerTime({refusing.Address(), responder.Address(1)}, "kavo.test", 1000),
            (std::vector<std::string>{responder.Address(1), refusing.Address()}));
}

// tests/servers/dns_responder.py with the given service records.
class DnsResponder {
 public:
  explicit DnsResponder(const Json& records) : server_("dns_responder.py", {Json{{"records", records}}.dump()}) {}
  // Sends the service record queries to this responder. `resolv_conf` keeps its default, so a test
  // of the default domain has to set it.
  CldapOptions Options() const {
    CldapOptions options;
    options.name_server = "127.0.0.1:" + std::to_string(server_.port());
    options.timeout_ms = 1000;
    return options;
  }

 private:
  testing::PythonTestServer server_;
};

TEST(Cldap, ChoosesAController) {
  CldapResponder site_aware("normal", Json::array({Json{{"client_site", "Branch"}}}));
  CldapResponder no_site("normal", Json::array({Json{{"client_site", ""}}}));
  // Each record holds priority, weight, port and target. The site's controller has a port and a
  // name of its own, so a result taken from the site cannot be confused with one from the domain's
  // list.
  const DnsResponder dns(Json{{"_ldap._tcp.Branch._sites.kavo.test", {{0, 0, 3268, "branch-dc.kavo.test"}}},
                              {"_ldap._tcp.kavo.test", {{0, 0, 389, "dc1.kavo.test"}, {0, 0, 389, "dc2.kavo.test"}}}});
  const std::string dead = "127.0.0.1:" + std::to_string(testing::FreeLoopbackPort());
  CldapOptions options = dns.Options();
  // Shortened because a dead server can hold up each selection for the whole time-out.
  options.timeout_ms = 300;

  // The first server answering with a client site decides: its site's
  // controllers.
  EXPECT_EQ(CldapGetBestLdapController({dead, site_aware.Address()}, "kavo.test", options), "branch-dc.kavo.test:3268");
  // Without a client site, one of the servers given, whether it answered
  // or not.
  const std::vector<std::string> given = {dead, no_site.Address()};
  // The pick is random, so either server is accepted; the repeats only give both a chance to turn
  // up.
  for (int i = 0; i < 3; ++i) {
    const std::string chosen = CldapGetBestLdapController(given, "kavo.test", options);
    EXPECT_TRUE(chosen == given[0] || chosen == given[1]) << chosen;
  }
  EXPECT_EQ(CldapGetBestLdapController({}, "kavo.test", options), "");
  // A site without controllers in DNS: the servers given.
  EXPECT_EQ(CldapGetBestLdapController({site_aware.Address()}, "other.test", options), site_aware.Address());

  EXPECT_EQ(DnsLdapControllers("kavo.test", options), (std::vector<std::string>{"dc1.kavo.test:389", "dc2.kavo.test:389"}));
  // Both servers come from DNS, and their names need not resolve: without a usable ping answer the
  // selection still draws one of them.
  const std::string controller = CldapGetLdapController("kavo.test", options);
  EXPECT_TRUE(controller == "dc1.kavo.test:389" || controller == "dc2.kavo.test:389") << controller;
  EXPECT_EQ(CldapGetLdapController("other.test", options), "");
}

TEST(Cldap, TheDefaultDomain) {
  const DnsResponder dns(Json{{"_ldap._tcp.kavo.test", {{0, 0, 389, "dc1.kavo.test"}}}});
  testing::TempDir dir;
  CldapOptions options = dns.Options();
  options.resolv_conf = dir / "resolv.conf";
  // The first case shows that a domain without service records is skipped in favour of the next.
  // In the last two no candidate has records or none is named, and the result is empty.
  const struct {
    const char* conf;
    const char* domain;
  } cases[] = {
      {"search other.test kavo.test\n", "kavo.test"},
      {"domain kavo.test\n", "kavo.test"},
      {"domain other.test\n", ""},
      {"nameserver 127.0.0.1\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conf);
    // Rewritten for each case, which works because CldapDefaultDomain reads the file at every
    // call.
    testing::WriteFile(options.resolv_conf, c.conf);
    EXPECT_EQ(CldapDefaultDomain(options), c.domain);
  }
}

}  // namespace
}  // namespace kavo
