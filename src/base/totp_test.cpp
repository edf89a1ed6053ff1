#include "base/totp.h"

#include <gtest/gtest.h>

#include "platform/errors.h"

namespace kavo {
namespace {

// Base32 of the ASCII text "12345678901234567890", the SHA-1 key of RFC 6238.
constexpr const char* kRfcSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

TEST(Totp, Rfc6238Sha1Vectors) {
  // Unix time -> the last six digits of the published eight-digit code.
  struct Case {
    int64_t time;
    int32_t code;
  } cases[] = {
      {59, 287082},         {1111111109, 81804},  // 07081804: leading zero dropped
      {1111111111, 50471},  {1234567890, 5924},   // 89005924
      {2000000000, 279037}, {20000000000, 353130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(TotpCalculate(kRfcSecret, static_cast<int32_t>(c.time / 30)), c.code);
  }
  // Lower-case secrets decode the same.
  EXPECT_EQ(TotpCalculate("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 1), 287082);
}

TEST(Totp, ValidateWindow) {
  const int32_t step = 1111111109 / 30;
  const int32_t code = TotpCalculate(kRfcSecret, step);
  const int32_t next = TotpCalculate(kRfcSecret, step + 1);
  EXPECT_TRUE(TotpValidate(kRfcSecret, code, 0, step));
  EXPECT_FALSE(TotpValidate(kRfcSecret, next, 0, step));
  EXPECT_TRUE(TotpValidate(kRfcSecret, next, 1, step));
  EXPECT_TRUE(TotpValidate(kRfcSecret, TotpCalculate(kRfcSecret, step - 1), 1, step));
  EXPECT_FALSE(TotpValidate(kRfcSecret, code, -1, step));
  // The current step.
  EXPECT_TRUE(TotpValidate(kRfcSecret, TotpCalculate(kRfcSecret), 1));
  // A window reaching below step 0 checks the steps before it, not the
  // current time's code (which matches steps -1, 0 or 1 only by chance).
  const int32_t now = TotpCalculate(kRfcSecret);
  if (now != TotpCalculate(kRfcSecret, 0) && now != TotpCalculate(kRfcSecret, 1)) {
    EXPECT_FALSE(TotpValidate(kRfcSecret, now, 1, 0));
  }
}

TEST(Totp, MalformedSecretsAreRefused) {
  // Each of these would decode to an empty key, whose codes anyone can compute.
  for (const char* secret : {"", "GEZDGNB", "GEZDGNB1", "GEZDGNBVGY3TQOJ!", "GE=DGNBV", "GEZDGNB=====", "========"}) {
    SCOPED_TRACE(secret);
    EXPECT_THROW(TotpCalculate(secret, 1), EConvertError);
    for (int32_t code = 0; code < 1000000; code += 99991) EXPECT_FALSE(TotpValidate(secret, code, 1, 1));
  }
  // Valid padded secrets decode.
  EXPECT_EQ(Base32Decode("MZXW6==="), (std::vector<uint8_t>{'f', 'o', 'o'}));
  EXPECT_EQ(Base32Decode("MZXW6YQ="), (std::vector<uint8_t>{'f', 'o', 'o', 'b'}));
}

TEST(Totp, GenerateSecret) {
  const std::string a = TotpGenerateSecret(0);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find('='), std::string::npos);
  EXPECT_EQ(Base32Decode(a).size(), 20u);
  EXPECT_NE(a, TotpGenerateSecret(-5));
  const std::string b = TotpGenerateSecret(16);
  EXPECT_EQ(b.size(), 32u);
  EXPECT_EQ(b.substr(26), "======");
  EXPECT_EQ(Base32Decode(b).size(), 16u);
  EXPECT_NO_THROW(TotpCalculate(b));
}

TEST(Totp, RegisterUrl) {
  EXPECT_EQ(TotpBuildRegisterUrl("My Company", "jo@example.org", "MZXW6==="),
            "otpauth://totp/My%20Company:jo%40example.org?secret=MZXW6===&issuer=My%20Company&digits=6&period=30");
  EXPECT_EQ(TotpBuildRegisterUrl("Société", "a_b.c~d", "S"),
            "otpauth://totp/Soci%C3%A9t%C3%A9:a_b.c~d?secret=S&issuer=Soci%C3%A9t%C3%A9&digits=6&period=30");
}

}  // namespace
}  // namespace kavo
