#pragma once
// Messages of the computer-account utilities of the directory.

#include <string_view>

namespace kavo {

// Failures of creating a computer account; each but the first is followed
// by the directory client's result text.
inline constexpr std::string_view kRsComputerAlreadyExisting = "Computer already existing";
inline constexpr std::string_view kRsComputerDeleteFailed = "Failed to delete the existing computer: ";
inline constexpr std::string_view kRsComputerMoveFailed = "Failed to move the existing computer: ";
inline constexpr std::string_view kRsComputerReenableFailed = "Failed to reenabled the existing computer after move: ";
inline constexpr std::string_view kRsComputerCreateFailed = "Failed to create a new computer entry: ";
inline constexpr std::string_view kRsComputerPwdEditFailed = "Failed to edit the computer password: ";
inline constexpr std::string_view kRsComputerSpnAddFailed = "Failed to edit the computer servicePrincipalName: ";
inline constexpr std::string_view kRsComputerDnsAddFailed = "Failed to edit the computer dNSHostName: ";
inline constexpr std::string_view kRsInvalidComputerName =
    "invalid computer name \"%\": a NetBIOS name has 1 to 15 characters, none of \\ / : * ? \" < > | ,";

}  // namespace kavo
