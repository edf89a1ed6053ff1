#pragma once
// Active Directory computer-account and site utilities: the machine
// account password, and which configured subnet holds a host.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors.h"

namespace kavo {

// What creating a computer account does when one of that name exists.
enum class ActionIfExists : uint32_t {
  aieFail,       // report the existing account and change nothing
  aieOverwrite,  // delete the existing computer account, then create it anew
  aieMove,       // keep it, move it under the requested parent, enable it, set its password
};

// The outcome of creating a computer account.
enum class ComputerCreateRes : uint32_t {
  ccrSuccess,
  ccrAlreadyExisting,
  ccrDeleteFailed,
  ccrMoveFailed,
  ccrCreateFailed,
  ccrPwdEditFailed,
  ccrSpnAddFailed,
  ccrDnsAddFailed,
};

// A failed computer-account creation, with its code and details.
class EComputerCreateException : public Exception {
 public:
  EComputerCreateException(std::string message, uint32_t code, std::string detail)
      : Exception(std::move(message)), code_(code), detail_(std::move(detail)) {}
  const char* ClassName() const noexcept override { return "EComputerCreateException"; }
  uint32_t Code() const { return code_; }
  const std::string& Detail() const { return detail_; }

 private:
  uint32_t code_;
  std::string detail_;
};

// Length of a machine account password.
inline constexpr int kMachinePasswordLength = 120;

// A new machine account password: 120 characters of the tool's random
// password alphabet, with at least one upper-case letter and one sign.
std::string NewMachinePassword();

// Whether `host` lies in `subnet` ("address/prefix"): the first prefix
// bits of both IPv4 addresses agree. A subnet without "/", with a prefix
// above 32, or a host or subnet address that gives no IPv4 address holds
// no host; a prefix of 0 holds every host. A prefix that is no number
// raises EConvertError.
bool HostInSubnet(std::string_view host, std::string_view subnet);

// The IPv4 address of `host` (a dotted address as it is, "localhost" as
// 127.0.0.1, a name through the resolver), first octet most significant
// (10.1.2.3 is 0x0A010203); 0 when it gives none.
uint32_t HostToIPv4(std::string_view host);

}  // namespace kavo
