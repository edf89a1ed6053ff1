/*
 * Checks the DNS code at two levels. The message and configuration functions are fed bytes and
 * text built by hand, where offsets are counted out so that compression pointers land on chosen
 * labels, and tables of broken input must each be refused. The lookup as a whole then runs against
 * a Python responder on the local host, whose mode selects how it behaves. Those tests look at
 * both the records and the error text, because an empty list alone does not tell a missing name
 * from a failed server.
 */
#include "platform/dns_srv.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/json.h"
#include "support/byte_builders.h"
#include "support/python_server.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using testing::Bytes;

std::string Label(const std::string& text) { return testing::DnsLabel(text); }

TEST(DnsSrv, ReadsNames) {
  // "kavo.test" at 0, "_ldap" + pointer to it at 11.
  const std::string base = Label("kavo") + Label("test") + Bytes({0});
  // "kavo.test" takes 5 + 5 + 1 = 11 bytes. The second name is a six-byte label and a two-byte
  // pointer, so it ends at 11 + 6 + 2 = 19, the size of the message, although its last labels are
  // read from offset 0.
  const std::string message = base + Label("_ldap") + Bytes({0xC0, 0x00});
  size_t next = 0;
  EXPECT_EQ(ReadDnsName(message, 0, next), "kavo.test");
  EXPECT_EQ(next, 11u);
  EXPECT_EQ(ReadDnsName(message, 11, next), "_ldap.kavo.test");
  EXPECT_EQ(next, message.size());
  EXPECT_EQ(ReadDnsName(Bytes({0}), 0, next), "");

  // The pointers sit at 11, 13 and so on up to 43, the first leading to offset 0. Starting at the
  // last one follows all 17, one more than kMaxDnsPointers; starting at 41 follows 16.
  std::string chain = base;  // 17 pointers, each to the one before
  size_t previous = 0;
  for (int i = 0; i <= kMaxDnsPointers; ++i) {
    const size_t here = chain.size();
    chain += Bytes({0xC0, static_cast<int>(previous)});
    previous = here;
  }
  const struct {
    const char* name;
    std::string message;
    size_t offset;
  } refused[] = {
      {"forward pointer", Bytes({0xC0, 0x02, 0}), 0},
      {"pointer to itself", Bytes({0xC0, 0x00}), 0},
      {"loop through a label", Label("a") + Bytes({0xC0, 0x00}), 0},
      {"pointer cut short", Bytes({0xC0}), 0},
      {"too many pointers", chain, chain.size() - 2},
      {"label past the end", Bytes({5}) + "abc", 0},
      {"no end", Label("abc"), 0},
      {"reserved label type", Bytes({0x40, 0}), 0},
      {"dot in a label", Label("a.b") + Bytes({0}), 0},
      {"control character", Label(std::string("a\nb")) + Bytes({0}), 0},
      {"longer than 255", [] {
         // Five labels of 61 bytes each with their length. Four and the root label make 245, which
         // still fits; the fifth brings it to 306.
         std::string long_name;
         for (int i = 0; i < 5; ++i) long_name += Label(std::string(60, 'a'));
         return long_name + Bytes({0});
       }(), 0},
      {"offset past the end", Bytes({0}), 3},
  };
  // `next` is left unchecked here: after a refusal its value means nothing.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadDnsName(c.message, c.offset, next));
  }
  // 16 pointers are fine.
  EXPECT_EQ(ReadDnsName(chain, chain.size() - 4, next), "kavo.test");
}

TEST(DnsSrv, EncodesQueries) {
  // The final dot is dropped before encoding, so the bytes end in a single root label.
  const std::optional<std::string> query = EncodeDnsSrvQuery(0x1234, "_ldap._tcp.kavo.test.");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->substr(0, 12), Bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(query->substr(12), Label("_ldap") + Label("_tcp") + Label("kavo") + Label("test") + Bytes({0, 0, 33, 0, 1}));
  // In order: nothing at all, nothing once the dot is dropped, an empty label in the middle, a
  // label one byte above 63, and an empty label at the end that remains after one dot is dropped.
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(64, 'a'),
                                std::string("a.b..")})
    EXPECT_FALSE(EncodeDnsSrvQuery(1, bad)) << bad;
}

// Builds a reply that echoes the question for "_ldap.kavo.test". The 12-byte header puts that name
// at offset 12 and its "kavo" label at 12 + 6 = 18; the pointers in the records rely on both
// offsets. `count` fills only the low byte, so it must stay below 256.
std::string Answer(uint16_t id, int flags, int count, const std::string& records) {
  return Bytes({id >> 8, id & 0xFF, flags >> 8, flags & 0xFF, 0, 1, 0, count, 0, 0, 0, 0}) + Label("_ldap") +
         Label("kavo") + Label("test") + Bytes({0, 0, 33, 0, 1}) + records;
}

// The owner is a pointer to offset 12, the name in the question. Priority and weight are written
// as one low byte each, so values up to 255 fit; the port uses both bytes. The record length is
// computed from the data, so a target without its root label still gets a consistent length.
std::string Srv(int priority, int weight, int port, const std::string& target) {
  const std::string rdata = Bytes({0, priority, 0, weight, port >> 8, port & 0xFF}) + target;
  return Bytes({0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, static_cast<int>(rdata.size())}) + rdata;
}

TEST(DnsSrv, DecodesAnswers) {
  const std::string dc1 = Label("dc1") + Bytes({0xC0, 18});  // dc1.kavo.test
  // The name asked for differs in case from the echoed one and must still match. The middle record
  // has the root as its target and is dropped, so three records give two. They keep the order of
  // the message, since sorting is left to DnsSrvLookup.
  const auto answer = DecodeDnsSrvAnswer(
      Answer(7, 0x8180, 3, Srv(0, 100, 389, dc1) + Srv(1, 0, 389, Bytes({0})) + Srv(0, 5, 3268, Label("gc") + Bytes({0}))),
      7, "_ldap.KAVO.test");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->rcode, 0);
  EXPECT_EQ(answer->records, (std::vector<DnsSrvRecord>{{0, 100, 389, "dc1.kavo.test"}, {0, 5, 3268, "gc"}}));

  // Each case spoils one thing in a reply that would otherwise be taken. Offset 13 is the text of
  // the first label, just after its length byte. In "target past its record" the root label stands
  // right behind the record, so reading on past the record's end would wrongly succeed.
  const struct {
    const char* name;
    std::string message;
  } refused[] = {
      {"other id", Answer(8, 0x8180, 0, "")},
      {"a query", Answer(7, 0x0100, 0, "")},
      {"other opcode", Answer(7, 0x8980, 0, "")},
      {"other question", Answer(7, 0x8180, 0, "").replace(13, 5, "_kerb")},
      {"record past the end", Answer(7, 0x8180, 1, Srv(0, 0, 389, dc1).substr(0, 14))},
      {"record count beyond the records", Answer(7, 0x8180, 2, Srv(0, 0, 389, dc1))},
      {"target past its record", Answer(7, 0x8180, 1, Srv(0, 0, 389, Label("dc1")) + Bytes({0}))},
      {"short header", Bytes({0, 7, 0x81})},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(DecodeDnsSrvAnswer(c.message, 7, "_ldap.kavo.test"));
  }
  // Flag 0x0200 marks the reply as truncated. The four announced records are not there, yet
  // decoding succeeds because it stops after the question.
  const auto truncated = DecodeDnsSrvAnswer(Answer(7, 0x8380, 4, "cut"), 7, "_ldap.kavo.test");
  ASSERT_TRUE(truncated);
  EXPECT_TRUE(truncated->truncated);
  EXPECT_EQ(DecodeDnsSrvAnswer(Answer(7, 0x8183, 0, ""), 7, "_ldap.kavo.test")->rcode, 3);
}

TEST(DnsSrv, ParsesResolvConf) {
  // Covers a tab as separator, a comment behind a value, a final dot on a search entry, an unknown
  // keyword and a name server that is commented out.
  const ResolvConf conf = ParseResolvConf(
      "# generated\nnameserver 10.0.0.1\nnameserver\t::1 ; second\nsearch a.test b.test.\n"
      "options ndots:2\n;nameserver 10.9.9.9\n");
  EXPECT_EQ(conf.name_servers, (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(conf.search, (std::vector<std::string>{"a.test", "b.test"}));
  EXPECT_EQ(conf.domain, "");
  const ResolvConf last = ParseResolvConf("search a.test\ndomain kavo.test.\n");
  EXPECT_EQ(last.domain, "kavo.test");
  EXPECT_TRUE(last.search.empty());
}

// tests/servers/dns_responder.py with one SRV name and a mode.
class Responder {
 public:
  explicit Responder(const std::string& mode, int delay_ms = 0)
      : server_("dns_responder.py",
                {Json{{"records",
                       {{"_ldap._tcp.kavo.test",
                         {{10, 0, 389, "dc2.kavo.test"}, {0, 10, 389, "dc1.kavo.test"}, {0, 50, 3268, "gc.kavo.test"}}}}},
                      {"mode", mode},
                      {"delay_ms", delay_ms}}
                     .dump()}) {}
  // Names the server with its port, so the lookup neither reads the resolver configuration nor
  // uses port 53.
  DnsOptions Options(int timeout_ms = 1500) const {
    DnsOptions options;
    options.name_server = "127.0.0.1:" + std::to_string(server_.port());
    options.timeout_ms = timeout_ms;
    return options;
  }

 private:
  testing::PythonTestServer server_;
};

TEST(DnsSrv, LooksUpAgainstAResponder) {
  // The responder lists dc2 with priority 10 first, so this order comes about only by sorting:
  // lowest priority first, then the greater weight.
  const std::vector<DnsSrvRecord> expected = {
      {0, 50, 3268, "gc.kavo.test"}, {0, 10, 389, "dc1.kavo.test"}, {10, 0, 389, "dc2.kavo.test"}};
  for (const char* mode : {"normal", "truncate", "wrong-id-first", "other-port-first", "oversized-first"}) {
    SCOPED_TRACE(mode);
    Responder responder(mode);
    std::string error;
    EXPECT_EQ(DnsSrvLookup("_ldap._tcp.kavo.test", responder.Options(), &error), expected);
    EXPECT_EQ(error, "");
  }
}

// The configuration named by KAVO_RESOLV_CONF stands for /etc/resolv.conf
// wherever no name server is given, the "host:port" form of our own reader
// included.
TEST(DnsSrv, TheResolverConfigurationNamedByTheEnvironment) {
  Responder responder("normal");
  testing::TempDir dir;
  testing::WriteFile(dir / "resolv.conf", "domain kavo.test\nnameserver " + responder.Options().name_server + "\n");
  {
    testing::ScopedEnv env(kResolvConfVariable, dir / "resolv.conf");
    EXPECT_EQ(DefaultResolvConf(), dir / "resolv.conf");
    EXPECT_EQ(ReadResolvConf().domain, "kavo.test");
    std::string error;
    // The options must be constructed while the variable is set, because the default for
    // `resolv_conf` is read from the environment at that moment.
    EXPECT_EQ(DnsSrvLookup("_ldap._tcp.kavo.test", DnsOptions{}, &error).size(), 3u) << error;
  }
  // A variable set to nothing counts the same as one that is not set.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    testing::ScopedEnv env(kResolvConfVariable, unset);
    EXPECT_EQ(DefaultResolvConf(), "/etc/resolv.conf");
  }
}

TEST(DnsSrv, LookupsThatFindNothing) {
  Responder normal("normal");
  // Starts with text in it to show that the lookup clears the string, not merely leaves it alone.
  std::string error = "unchanged";
  EXPECT_TRUE(DnsSrvLookup("_ldap._tcp.other.test", normal.Options(), &error).empty());
  EXPECT_EQ(error, "");  // the name does not exist: an answer, no error

  const struct {
    const char* mode;
    const char* error;
  } cases[] = {
      {"forward-pointer", "did not answer"},
      {"silent", "did not answer within 300 ms"},
      {"servfail", "answered with error 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Responder responder(c.mode);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(DnsSrvLookup("_ldap._tcp.kavo.test", responder.Options(300), &error).empty());
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    // Far above the 300 ms time-out to allow for a slow machine, yet low enough to catch a wait
    // that ignores the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }

  testing::TempDir dir;
  // The file can be read but has no "nameserver" line, so the lookup fails before it sends
  // anything.
  testing::WriteFile(dir / "resolv.conf", "search kavo.test\n");
  DnsOptions none;
  none.resolv_conf = dir / "resolv.conf";
  EXPECT_TRUE(DnsSrvLookup("_ldap._tcp.kavo.test", none, &error).empty());
  EXPECT_NE(error.find("no name server"), std::string::npos) << error;
}

}  // namespace
}  // namespace kavo
