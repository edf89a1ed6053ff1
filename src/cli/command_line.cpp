#include "cli/command_line.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/cmd_params.h"
#include "base/files.h"
#include "base/settings.h"
#include "base/strings.h"
#include "platform/errors.h"
#include "platform/format.h"
#include "resources/cli_messages.h"

namespace kavo {

CommandLine::CommandLine(StringArray params) : params_(std::move(params)) {}

std::optional<CommandLine::Found> CommandLine::Find(std::string_view name) const {
  NoteOptionLookup(name);
  for (size_t i = params_.size(); i-- > 0;) {
    std::string_view param = params_[i];
    if (param.size() <= 1 || param[0] != '-') continue;
    param.remove_prefix(1);
    const bool long_form = !param.empty() && param[0] == '-';
    if (long_form) {
      param.remove_prefix(1);
      param = param.substr(0, param.find('='));
    }
    if (param == name) return Found{i, long_form};
  }
  return std::nullopt;
}

std::string CommandLine::ValueAt(const Found& found) const {
  const std::string& param = params_[found.index];
  if (found.long_form) {
    const size_t equals = param.find('=');
    return equals == std::string::npos ? std::string() : param.substr(equals + 1);
  }
  if (found.index + 1 < params_.size() && !params_[found.index + 1].starts_with('-'))
    return params_[found.index + 1];
  return {};
}

bool CommandLine::HasOption(std::string_view long_name) const { return Find(long_name).has_value(); }

bool CommandLine::HasOption(char short_letter, std::string_view long_name) const {
  return Find(std::string_view(&short_letter, 1)) || Find(long_name);
}

std::string CommandLine::GetOptionValue(std::string_view long_name) const {
  const std::optional<Found> found = Find(long_name);
  return found ? ValueAt(*found) : std::string();
}

std::string CommandLine::GetOptionValue(char short_letter, std::string_view long_name) const {
  std::optional<Found> found = Find(std::string_view(&short_letter, 1));
  if (!found) found = Find(long_name);
  return found ? ValueAt(*found) : std::string();
}

ActionLine ParseCommandLine(const StringArray& params) {
  ActionLine line;
  bool has_action = false;
  bool value_expected = false;
  for (const std::string& param : params) {
    if (param.starts_with('-') || value_expected) {
      value_expected = std::ranges::find(kValueTakingShortOptions, std::string_view(param)) !=
                       std::end(kValueTakingShortOptions);
      continue;
    }
    if (!has_action) {
      line.action = param;
      has_action = true;
    } else {
      line.arguments.push_back(param);
    }
    value_expected = false;
  }
  return line;
}

bool StrToBoolDefault(std::string_view text, bool default_value) {
  std::string lower(text);
  for (char& c : lower) c = CharLower(c);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return default_value;
}

bool StrToBool(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = CharLower(c);
  if (lower == "true") return true;
  if (lower == "false") return false;
  int64_t number = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, number);
  if (text.empty() || ec != std::errc() || ptr != end) throw EConvertError(FormatStr(kRsInvalidBoolean, text));
  return number != 0;
}

int32_t StrToInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  int32_t value = 0;
  const char* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // from_chars would take "+-5" after the "+" was removed; a sign must be
  // followed by a digit.
  const bool bad_sign = digits.size() != text.size() && !digits.empty() && digits[0] == '-';
  if (digits.empty() || ec != std::errc() || ptr != end || bad_sign)
    throw EConvertError(FormatStr(kRsInvalidInteger, text));
  return value;
}

StringArray ExpandFileMasks(const StringArray& arguments) {
  StringArray result;
  for (const std::string& argument : arguments) {
    if (argument.find('*') == std::string::npos) {
      result.push_back(argument);
      continue;
    }
    const size_t slash = argument.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : argument.substr(0, slash + 1);
    const std::string mask = slash == std::string::npos ? argument : argument.substr(slash + 1);
    // A folder part of "/" alone must stay "/" (the root), not become "".
    const std::string listed = folder.size() > 1 ? folder.substr(0, folder.size() - 1) : folder;
    for (std::string& file : FindFiles(listed, mask, /*with_path=*/true, /*recursive=*/false, kFaHidden))
      result.push_back(std::move(file));
  }
  return result;
}

namespace {

StringArray SplitAtEveryComma(const std::string& value) {
  if (value.empty()) return {};
  return StrSplitAtEvery(value, ',');
}

}  // namespace

void ApplyCommandLineSettings(const CommandLine& options, KavoSettings& settings) {
  const auto integer = [&](std::string_view name, int32_t& field) {
    if (options.HasOption(name)) field = StrToInt(options.GetOptionValue(name));
  };
  const auto text = [&](std::string_view name, std::string& field) {
    if (options.HasOption(name)) field = options.GetOptionValue(name);
  };
  const auto boolean = [&](std::string_view name, bool& field) {
    if (options.HasOption(name)) field = StrToBoolDefault(options.GetOptionValue(name), field);
  };
  const auto list = [&](std::string_view name, StringArray& field) {
    if (options.HasOption(name)) field = SplitAtEveryComma(options.GetOptionValue(name));
  };

  integer("kavoservice_port", settings.kavoservice_port);
  integer("kavoservice_timeout", settings.kavoservice_timeout);
  integer("kavoservice_poll_timeout", settings.kavoservice_poll_timeout);
  integer("kavoservice_keep_alive_ms", settings.kavoservice_keep_alive_ms);
  integer("http_keep_alive_ms", settings.http_keep_alive_ms);
  if (options.HasOption('r', "repo_url")) settings.repo_url = options.GetOptionValue('r', "repo_url");
  // The option is named after the server's URL, the setting after the server.
  text("server_url", settings.kavo_server);
  text("verify_cert", settings.verify_cert);
  text("service_auth_type", settings.service_auth_type);
  text("http_proxy", settings.http_proxy);
  boolean("use_http_proxy_for_repo", settings.use_http_proxy_for_repo);
  boolean("use_http_proxy_for_server", settings.use_http_proxy_for_server);
  boolean("use_kerberos", settings.use_kerberos);
  list("locales", settings.locales);
  list("maturities", settings.maturities);
  text("default_package_prefix", settings.default_package_prefix);
  text("default_sources_root", settings.default_sources_root);
  text("editor_for_packages", settings.editor_for_packages);
  text("personal_certificate_path", settings.personal_certificate_path);
  text("default_ca_key_path", settings.default_ca_key_path);
  text("default_ca_cert_path", settings.default_ca_cert_path);
  text("client_certificate", settings.client_certificate);
  text("client_private_key", settings.client_private_key);
  text("public_certs_dir", settings.public_certs_dir);
  text("public_dir", settings.public_dir);
  text("private_dir", settings.private_dir);
  text("packages_cache_dir", settings.packages_cache_dir);
  text("default_maturity", settings.default_maturity);
}

}  // namespace kavo
