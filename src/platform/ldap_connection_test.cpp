#include "platform/ldap_connection.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/tls_context.h"
#include "support/forked_children.h"

namespace kavo {
namespace {

std::string Tlv(int tag, const std::string& body) {
  std::string out(1, static_cast<char>(tag));
  if (body.size() < 0x80) {
    out += static_cast<char>(body.size());
  } else {
    out += static_cast<char>(0x82);
    out += static_cast<char>(body.size() >> 8);
    out += static_cast<char>(body.size() & 0xFF);
  }
  return out + body;
}
std::string Octets(const std::string& s) { return Tlv(0x04, s); }

// [APPLICATION 4] { dn, { { type, SET OF value } ... } }
std::string Entry(const std::string& dn, const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  std::string list;
  for (const auto& [name, values] : attrs) {
    std::string set;
    for (const std::string& v : values) set += Octets(v);
    list += Tlv(0x30, Octets(name) + Tlv(0x31, set));
  }
  return Tlv(0x64, Octets(dn) + Tlv(0x30, list));
}

struct Decoded {
  std::string dn;
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
};

std::optional<Decoded> Decode(const std::string& ber) {
  Decoded out;
  const bool ok = DecodeSearchResultEntry(ber, [&](std::string_view dn, const std::vector<LdapWireAttributeView>& a) {
    out.dn = dn;
    for (const auto& attribute : a)
      out.attributes.emplace_back(attribute.name,
                                  std::vector<std::string>(attribute.values.begin(), attribute.values.end()));
  });
  if (!ok) return std::nullopt;
  return out;
}

TEST(LdapWire, DecodesSearchResultEntries) {
  const std::string big(300, 'v');
  const std::string entry = Entry("CN=x,DC=test", {{"cn", {"x"}}, {"member", {"a", big}}, {"mail", {}}});
  const std::optional<Decoded> decoded = Decode(entry);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->dn, "CN=x,DC=test");
  ASSERT_EQ(decoded->attributes.size(), 3u);
  EXPECT_EQ(decoded->attributes[1].second, (std::vector<std::string>{"a", big}));
  EXPECT_TRUE(decoded->attributes[2].second.empty());  // types only
  // Controls after the entry are not attributes.
  EXPECT_EQ(Decode(entry + Tlv(0xA0, ""))->attributes.size(), 3u);
  // What does not decode.
  EXPECT_FALSE(Decode(""));
  for (size_t cut : {1u, 2u, 5u, 12u})
    EXPECT_FALSE(Decode(entry.substr(0, cut))) << cut;
  // Inside one attribute, within the bounds the entry's framing gives it.
  const auto with_attribute = [](const std::string& partial_attribute) {
    return Tlv(0x64, Octets("CN=x") + Tlv(0x30, Tlv(0x30, partial_attribute) + Tlv(0x30, Octets("sn") + Tlv(0x31, Octets("y")))));
  };
  const struct {
    std::string partial_attribute;
    std::optional<std::vector<std::string>> values;  // of the first attribute; nullopt: the entry does not decode
  } cases[] = {
      {Octets("cn") + Tlv(0x31, Octets("a") + Octets("") + std::string("\x04\x81\x02" "bc", 5)), {{"a", "", "bc"}}},
      {Octets("cn"), std::vector<std::string>{}},                                 // no SET: no value
      {Octets("cn") + Tlv(0x31, std::string("\x04\x09" "ab", 4)), std::nullopt},     // a value longer than its SET
      {Octets("cn") + Tlv(0x31, std::string("\x04\x80", 2)), std::nullopt},       // indefinite length
      {Octets("cn") + Tlv(0x31, std::string("\x04\x85\0\0\0\0\x01" "x", 8)), {{"x"}}},  // leading zeros
      {Octets("cn") + Tlv(0x31, std::string("\x04\x89\0\0\0\0\0\0\0\0\x01" "x", 12)), std::nullopt},
      {std::string("\x04\x05" "cn", 4), std::nullopt},                               // a type longer than its attribute
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.partial_attribute));
    const std::optional<Decoded> got = Decode(with_attribute(c.partial_attribute));
    ASSERT_EQ(got.has_value(), c.values.has_value());
    if (!got) continue;
    ASSERT_EQ(got->attributes.size(), 2u);
    EXPECT_EQ(got->attributes[0].first, "cn");
    EXPECT_EQ(got->attributes[0].second, *c.values);
    EXPECT_EQ(got->attributes[1].second, std::vector<std::string>{"y"});
  }
}

TEST(LdapWire, ControlsAndPasswordModifyValues) {
  const LdapControl paged = PagedResultsControl(1000, "cookie");
  EXPECT_EQ(paged.oid, kPagedResultsOid);
  EXPECT_FALSE(paged.critical);
  EXPECT_EQ(PagedResultsCookie({paged}), "cookie");
  EXPECT_EQ(PagedResultsCookie({{std::string(kPagedResultsOid), std::string("\x30\x03\x02\x01"), false}}),
            std::nullopt);
  EXPECT_EQ(PagedResultsCookie({}), std::nullopt);
  EXPECT_EQ(*SdFlagsControl(7, false).value, std::string("\x30\x03\x02\x01\x07", 5));
  EXPECT_EQ(PasswordModifyRequestValue("uid=a", "", "new"),
            std::string("\x30\x0C\x80\x05uid=a\x82\x03new", 14));
  EXPECT_EQ(PasswordModifyGeneratedPassword(std::string("\x30\x05\x80\x03gen", 7)), "gen");
  EXPECT_EQ(PasswordModifyGeneratedPassword(""), "");
  EXPECT_EQ(PasswordModifyGeneratedPassword("\x30"), std::nullopt);
  EXPECT_EQ(LdapResultCodeName(49), "invalidCredentials");
  EXPECT_EQ(LdapResultCodeName(kLdapTimeout), "timeout");
  EXPECT_EQ(LdapResultCodeName(9999), "unknown");
}

// The connection is the process's that opened it. A fork child finds it
// closed, whether a thread of the parent was in a call at the fork (the
// child must then neither use the handle nor free it: libldap holds its
// locks for the call, which no thread of the child will let go) or not;
// its calls and its Unbind send nothing, not even a FIN (a shutdown()
// would end the parent's connection too). The parent's connection goes
// on: its next request reaches the peer and its answer comes back.
TEST(LdapConnection, AForkChildFindsTheConnectionClosedAndLeavesItAlone) {
  for (const bool in_call : {true, false}) {
    SCOPED_TRACE(in_call);
    // A peer that reads the requests and answers only when told to.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    NetTlsContext tls;
    LdapConnectOptions options;
    options.host = "127.0.0.1";
    options.port = ntohs(address.sin_port);
    options.timeout_ms = 1500;
    LdapConnection connection(options, tls);
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    std::optional<std::thread> waiting;
    if (in_call) {
      waiting.emplace([&] { EXPECT_EQ(connection.SimpleBind("", "").code, kLdapTimeout); });
      // The request came: the thread waits for the answer.
      char request[64];
      ASSERT_GT(recv(peer, request, sizeof request, 0), 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);  // a child left waiting ends as failed
      const bool open = connection.IsOpen();
      const LdapOutcome bind = connection.SimpleBind("", "");
      connection.Unbind();
      _exit(!open && bind.code == kLdapServerDown && !connection.IsOpen() ? 0 : 3);
    }
    ASSERT_GT(child, 0);
    testing::ExpectExitedWithZero(child);
    // Nothing came from the child: no request, no end of the connection.
    pollfd ready{peer, POLLIN, 0};
    EXPECT_EQ(poll(&ready, 1, 100), 0);
    if (in_call) {
      waiting->join();
    } else {
      std::thread asking([&] { EXPECT_EQ(connection.SimpleBind("", "").code, 0); });
      unsigned char request[64];
      ASSERT_GE(recv(peer, request, sizeof request, 0), 5);
      // A BindResponse, success, to the request's message id.
      ASSERT_EQ(request[2], 0x02);
      ASSERT_EQ(request[3], 0x01);
      const unsigned char answer[] = {0x30, 0x0c, 0x02, 0x01, request[4], 0x61, 0x07,
                                      0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
      ASSERT_EQ(send(peer, answer, sizeof answer, 0), static_cast<ssize_t>(sizeof answer));
      asking.join();
      EXPECT_TRUE(connection.IsOpen());
    }
    close(peer);
    close(listener);
  }
}

}  // namespace
}  // namespace kavo
