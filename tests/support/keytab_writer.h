#pragma once
// Keytab bytes written by hand (MIT's format, see platform/krb5_keytab.h),
// for the tests of the keytab reader and of what reads machine accounts
// from keytabs.

#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavo::testing {

// Writes keytab bytes: version 2 big-endian, version 1 in this machine's
// byte order.
class KeytabWriter {
 public:
  explicit KeytabWriter(int version = 2) : version1_(version == 1) { out_ = {'\x05', version1_ ? '\x01' : '\x02'}; }

  static std::string Int(uint64_t value, int size, bool big_endian) {
    std::string s;
    for (int i = 0; i < size; ++i) {
      const int shift = big_endian ? 8 * (size - 1 - i) : 8 * i;
      s += static_cast<char>((value >> shift) & 0xFF);
    }
    return s;
  }
  std::string I(uint64_t value, int size) const {
    return Int(value, size, !version1_ || std::endian::native == std::endian::big);
  }
  std::string Counted(const std::string& s) const {
    // Appended: g++ 12 at -O3 warns falsely on string + string temporaries.
    std::string counted = I(s.size(), 2);
    return counted.append(s);
  }

  std::string Entry(const std::vector<std::string>& components, const std::string& realm, uint16_t enctype,
                    const std::string& key, uint8_t kvno8, std::optional<uint32_t> kvno32 = std::nullopt,
                    uint32_t timestamp = 1700000000) const {
    std::string body = I(components.size() + (version1_ ? 1 : 0), 2);
    body += Counted(realm);
    for (const std::string& c : components) body += Counted(c);
    if (!version1_) body += I(1, 4);
    body += I(timestamp, 4);
    body += static_cast<char>(kvno8);
    body += I(enctype, 2);
    body += Counted(key);
    if (kvno32) body += I(*kvno32, 4);
    return body;
  }
  KeytabWriter& Add(const std::string& body) {
    out_ += I(body.size(), 4);
    out_ += body;
    return *this;
  }
  KeytabWriter& Hole(uint32_t size) {
    out_ += I(static_cast<uint32_t>(-static_cast<int32_t>(size)), 4) + std::string(size, '\0');
    return *this;
  }
  KeytabWriter& Raw(const std::string& bytes) {
    out_ += bytes;
    return *this;
  }
  const std::string& bytes() const { return out_; }

 private:
  bool version1_;
  std::string out_;
};

}  // namespace kavo::testing
