#include "cli/signed_json_commands.h"

#include <map>
#include <optional>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "packaging/signer.h"
#include "platform/ascii.h"
#include "platform/file_io.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/log_file.h"
#include "resources/package_command_messages.h"
#include "resources/signer_messages.h"

namespace kavo {

namespace {

template <typename... Args>
void Line(ConsoleColor color, std::string_view format, const Args&... args) {
  ConsoleWriteLine(ConsoleFormat(format, args...), color);
}

// A line that says why the outcome that follows is a failure.
template <typename... Args>
void ErrorLine(KavoGetApp& app, ConsoleColor color, std::string_view format, const Args&... args) {
  const std::string line = ConsoleFormat(format, args...);
  ConsoleWriteLine(line, color);
  app.NoteErrorLine(line, true);
}

Json Verdict(const std::string& message, bool passed) { return Json{{"msg", message}, {"result", passed}}; }

// The reading of the file, every number kept as it is written (an integer
// beyond 64 bits as its digits, not the nearest double), or nullopt (with
// the line printed and the outcome set) when it is no JSON.
std::optional<JsonExactReading> ReadJsonFile(KavoGetApp& app, const std::string& path, std::string* text_read = nullptr) {
  const std::string text = ReadWholeFile(path, kSignedJsonFile);
  if (text_read != nullptr) *text_read = text;
  std::optional<JsonExactReading> reading = JsonTryParseExact(text);
  if (!reading) {
    ErrorLine(app, ConsoleColor::kLightGray, kRsNotAProperJsonFile, path);
    app.SetExitCode(KavoGetExitCode::ecInvalidJsonFile);
  }
  return reading;
}

// A file refused whole: the line, the outcome, the verdict.
void RefuseFile(KavoGetApp& app, const std::string& refusal, KavoGetExitCode outcome) {
  ErrorLine(app, ConsoleColor::kLightRed, "%", refusal);
  app.SetExitCode(outcome);
  app.result()["result"] = Verdict(refusal, false);
}

// The document of a signed file, or nullopt when it is refused. The
// signature covers what this parser makes of the text: a text that names
// a member twice in one object (another reader may keep the other value),
// or writes a number otherwise than its value reads ("1e0", "1.00": its
// signature would verify for every such text), is refused.
std::optional<Json> ReadSignedJsonFile(KavoGetApp& app, const std::string& path) {
  std::string text;
  std::optional<JsonExactReading> reading = ReadJsonFile(app, path, &text);
  if (!reading) return std::nullopt;
  std::string refusal;
  if (const std::optional<std::string> repeated = JsonRepeatedMemberName(text)) {
    refusal = FormatUtf8(kRsJsonRepeatedMember, path, *repeated);
  } else if (!reading->odd_number.empty()) {
    refusal = FormatUtf8(kRsJsonNumberNotAsWritten, path, reading->odd_number);
  }
  if (!refusal.empty()) {
    RefuseFile(app, refusal, KavoGetExitCode::ecVerifyJsonSignatureFailed);
    return std::nullopt;
  }
  return std::move(reading->value);
}

// What signing would write otherwise than the text does ("-0", an integer
// whose sign its value does not keep), by the element of the array that
// holds it (the index the path begins with).
std::map<size_t, const JsonExactReading::NumberPlace*> UnkeptIntegersByItem(const JsonExactReading& reading) {
  std::map<size_t, const JsonExactReading::NumberPlace*> by_item;
  for (const JsonExactReading::NumberPlace& place : reading.unkept_integers) {
    size_t item = 0;
    const size_t close = place.path.find(']');
    if (!place.path.starts_with('[') || close == std::string::npos ||
        !ParseDecimal(std::string_view(place.path).substr(1, close - 1), item))
      continue;
    by_item.try_emplace(item, &place);
  }
  return by_item;
}

std::string NotKeptNumber(const JsonExactReading::NumberPlace& place) {
  return JsonToText(JsonParse(place.text));
}

void CheckFileExists(const std::string& path) {
  if (!IsExistingFile(path)) throw EKavoException(FormatUtf8(kRsJsonFileDoesNotExist, path));
}

Json ItemVerdict(size_t item, const std::string& message, bool passed) {
  return Json{{"item", item}, {"msg", message}, {"result", passed}};
}

// An array file's verdicts are added to those of the files before it.
void AppendVerdict(KavoGetApp& app, Json verdict) {
  Json& result = app.result()["result"];
  if (!result.is_array()) result = Json::array();
  result.push_back(std::move(verdict));
}

// A document that cannot be read as signed (a date or a certificate that
// does not convert) fails its check like any badly signed one.
bool CheckDocument(KavoSignatureChecker& checker, const Json& doc, bool allow_expired, std::string& message) {
  try {
    return checker.CheckSignedDocument(doc, message, 0, {}, allow_expired);
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

// Signs `doc` in place with the run's signer; gives "Signed by:... on:...".
std::string SignDocument(KavoGetApp& app, Json& doc) {
  KavoSigner& signer = *app.GetSigner();
  // What check-json would refuse of the signer is never signed.
  signer.RequireFit(SignerUse::kAny, false, 0, kMsgJsonDataToSign);
  signer.SignDocument(doc, {}, true, false, 0);
  return FormatUtf8(kRsJsonSignedBy, JsonValueToText(JsonMember(doc, "signer")),
                    JsonValueToText(JsonMember(doc, "signature_date")));
}

}  // namespace

void CheckJson(KavoGetApp& app, const std::string& path, bool allow_expired) {
  try {
    CheckFileExists(path);
    Line(ConsoleColor::kLightGray, kRsCheckingJson, path);
    if (const std::optional<Json> doc = ReadSignedJsonFile(app, path)) {
      if (doc->is_array()) {
        for (size_t item = 0; item < doc->size(); ++item) {
          KavoSignatureChecker& checker = *app.GetSignatureChecker();
          std::string message;
          if (CheckDocument(checker, (*doc)[item], allow_expired, message)) {
            Line(ConsoleColor::kLightGreen, kRsJsonItemOk, item, message);
            AppendVerdict(app, ItemVerdict(item, message, true));
          } else {
            ErrorLine(app, ConsoleColor::kLightRed, kRsJsonItemError, item, message);
            app.SetExitCode(KavoGetExitCode::ecVerifyJsonSignatureFailed);
            AppendVerdict(app, ItemVerdict(item, message, false));
          }
        }
      } else {
        std::string message;
        if (CheckDocument(*app.GetSignatureChecker(), *doc, allow_expired, message)) {
          Line(ConsoleColor::kLightGreen, "%", message);
          app.result()["result"] = Verdict(message, true);
        } else {
          ErrorLine(app, ConsoleColor::kLightGray, kRsJsonError, message);
          app.SetExitCode(KavoGetExitCode::ecVerifyJsonSignatureFailed);
          app.result()["result"] = Verdict(message, false);
        }
      }
    }
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "check-json %: %: %", path, ExceptionClassName(e), e.what());
    ErrorLine(app, ConsoleColor::kLightRed, kRsJsonFileError, e.what());
    app.SetExitCode(KavoGetExitCode::ecInvalidJsonFile);
  }
  ConsoleWriteLine("");
}

void SignJson(KavoGetApp& app, const std::string& path) {
  try {
    CheckFileExists(path);
    Line(ConsoleColor::kLightGray, kRsSigningJson, path, KavoSettings::Instance().personal_certificate_path);
    if (std::optional<JsonExactReading> reading = ReadJsonFile(app, path)) {
      Json* doc = &reading->value;
      if (doc->is_array()) {
        // An element signing would change is left as it is; the others are
        // signed.
        const auto unkept = UnkeptIntegersByItem(*reading);
        bool signed_any = false;
        for (size_t item = 0; item < doc->size(); ++item) {
          if (const auto found = unkept.find(item); found != unkept.end()) {
            const JsonExactReading::NumberPlace& place = *found->second;
            ErrorLine(app, ConsoleColor::kLightRed, kRsJsonItemError, item,
                      FormatUtf8(kRsJsonItemNumberNotKept, place.path, place.text, NotKeptNumber(place)));
            app.SetExitCode(KavoGetExitCode::ecSignJsonFailed);
            AppendVerdict(app, ItemVerdict(item, "", false));
            continue;
          }
          try {
            const std::string message = SignDocument(app, (*doc)[item]);
            Line(ConsoleColor::kLightGreen, kRsJsonItemOk, item, message);
            AppendVerdict(app, ItemVerdict(item, message, true));
            signed_any = true;
          } catch (const std::exception& e) {
            KAVO_LOG(kError, "sign-json % item %: %: %", path, item, ExceptionClassName(e), e.what());
            ErrorLine(app, ConsoleColor::kLightRed, kRsJsonItemError, item, e.what());
            app.SetExitCode(KavoGetExitCode::ecSignJsonFailed);
            AppendVerdict(app, ItemVerdict(item, "", false));
          }
        }
        // A file of which nothing was signed (the signer refused, every
        // element unfit) is left byte for byte as it was.
        if (signed_any) WriteFileAtomic(path, JsonToExactText(*doc));
      } else if (reading->odd_number_is_integer) {
        RefuseFile(app,
                   FormatUtf8(kRsJsonNumberNotKept, path, reading->odd_number_path, reading->odd_number,
                              JsonToText(JsonParse(reading->odd_number))),
                   KavoGetExitCode::ecSignJsonFailed);
      } else {
        std::optional<std::string> message;
        try {
          message = SignDocument(app, *doc);
        } catch (const std::exception& e) {
          KAVO_LOG(kError, "sign-json %: %: %", path, ExceptionClassName(e), e.what());
          ErrorLine(app, ConsoleColor::kLightGray, kRsJsonError, e.what());
          app.SetExitCode(KavoGetExitCode::ecSignJsonFailed);
          app.result()["result"] = Verdict("", false);
        }
        if (message) {
          Line(ConsoleColor::kLightGreen, "%", *message);
          app.result()["result"] = Verdict(*message, true);
          WriteFileAtomic(path, JsonToExactText(*doc));
        }
      }
    }
  } catch (const std::exception& e) {
    KAVO_LOG(kError, "sign-json %: %: %", path, ExceptionClassName(e), e.what());
    ErrorLine(app, ConsoleColor::kLightRed, kRsJsonFileError, e.what());
    app.SetExitCode(KavoGetExitCode::ecInvalidJsonFile);
  }
  ConsoleWriteLine("");
}

namespace {

// Both words: each expanded argument in turn; none is a usage error.
template <typename Run>
void ForEachJsonFile(KavoGetApp& app, Run run) {
  if (app.arguments().empty()) {
    app.PrintLine(kRsMissingJsonFilenames);
    app.SetExitCode(KavoGetExitCode::ecMissingJSonFilename);
    return;
  }
  for (const std::string& path : ExpandFileMasks(app.arguments())) run(path);
}

}  // namespace

void CmdCheckJson(KavoGetApp& app) {
  const bool allow_expired = app.options().HasOption("allow_expired_certificates");
  ForEachJsonFile(app, [&](const std::string& path) { CheckJson(app, path, allow_expired); });
}

void CmdSignJson(KavoGetApp& app) {
  ForEachJsonFile(app, [&](const std::string& path) { SignJson(app, path); });
}

}  // namespace kavo
