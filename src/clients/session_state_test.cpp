/*
 * Checks the session through its public interface: the JSON document of a fresh session, storing
 * and reading secrets, clearing on a change of user, and use from several threads at once.
 */
#include "clients/session_state.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavo {
namespace {

TEST(KavoSessionTest, Fresh) {
  KavoSession session;
  EXPECT_EQ(session.AsDocVariant(), JsonParse(R"({"SessionUser":"","CookieManager":{},"PasswordsCount":0})"));
  // The member order is part of the document.
  EXPECT_EQ(JsonToText(session.AsDocVariant()), R"({"SessionUser":"","CookieManager":{},"PasswordsCount":0})");
}

TEST(KavoSessionTest, Secrets) {
  KavoSession session;
  session.SetPassword("Token_x", "one");
  session.SetPassword("token_x", "two");  // keys are case-sensitive
  session.SetPassword("", "empty key");
  std::string secret = "stale";
  EXPECT_TRUE(session.GetPassword("Token_x", secret));
  EXPECT_EQ(secret, "one");
  EXPECT_TRUE(session.GetPassword("token_x", secret));
  EXPECT_EQ(secret, "two");
  // The empty key is never read, though stored.
  EXPECT_FALSE(session.GetPassword("", secret));
  // The variable still held "two" from the read before, so this shows that a failed read empties
  // it.
  EXPECT_EQ(secret, "");
  EXPECT_TRUE(session.HasPassword(""));
  EXPECT_FALSE(session.GetPassword("TOKEN_X", secret));
  // "Token_x", "token_x" and the empty key; the failed lookups added nothing.
  EXPECT_EQ(session.PasswordsCount(), 3u);

  // The length is given because a plain literal would end at the zero byte and leave only "bin".
  // It also replaces "one", so the count stays at 3.
  session.SetPassword("Token_x", std::string("bin\0ary", 7));
  EXPECT_TRUE(session.GetPassword("Token_x", secret));
  EXPECT_EQ(secret, std::string("bin\0ary", 7));
  session.RemovePassword("Token_x");
  session.RemovePassword("unknown");
  EXPECT_FALSE(session.HasPassword("Token_x"));
  // Three secrets less "Token_x"; removing the unknown key took nothing away.
  EXPECT_EQ(session.AsDocVariant()["PasswordsCount"], 2);
}

TEST(KavoSessionTest, UserChangeClearsEverything) {
  KavoSession session;
  session.SetSessionUser("alice");
  session.SetPassword("alice@srv", "pw");
  session.GetCookieManager()->SetCookiesFromHeaders("http://srv/", "Set-Cookie: sid=1; Path=/\r\n");
  // The same user keeps the state.
  session.SetSessionUser("alice");
  EXPECT_TRUE(session.HasPassword("alice@srv"));
  EXPECT_EQ(session.AsDocVariant()["CookieManager"]["sid"]["Value"], "1");
  // Another user (exact comparison) starts empty.
  session.SetSessionUser("Alice");
  EXPECT_EQ(session.GetSessionUser(), "Alice");
  EXPECT_FALSE(session.HasPassword("alice@srv"));
  // Asking for the manager again creates no cookies: the store emptied by the user change yields
  // an empty header.
  EXPECT_EQ(session.GetCookieManager()->GetCookieHeader("http://srv/"), "");
  EXPECT_EQ(session.AsDocVariant(), JsonParse(R"({"SessionUser":"Alice","CookieManager":{},"PasswordsCount":0})"));
  // Gives Clear a secret to drop, as the user change has already emptied the session.
  session.SetPassword("k", "v");
  session.Clear();
  EXPECT_EQ(session.GetSessionUser(), "");
  EXPECT_EQ(session.PasswordsCount(), 0u);
}

// A session shared by threads (a server and a repository on a worker).
TEST(KavoSessionTest, SharedBetweenThreads) {
  KavoSession session;
  std::vector<std::thread> threads;
  // Each thread writes its own key, "k0" to "k3", so its read must succeed whatever the others do.
  // The cookie "a" is shared, which makes the threads contend for one store.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = std::string("k").append(std::to_string(t));
        session.SetPassword(key, std::to_string(i));
        std::string value;
        EXPECT_TRUE(session.GetPassword(key, value));
        session.GetCookieManager()->SetCookiesFromHeaders("http://srv/", std::string("Set-Cookie: a=").append(value).append("\r\n"));
        (void)session.AsDocVariant();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // 800 writes in total, but only one entry per thread's key.
  EXPECT_EQ(session.PasswordsCount(), 4u);
}

}  // namespace
}  // namespace kavo
