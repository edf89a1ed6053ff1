// Native commands that report on the tool itself.

#include "base/files.h"
#include "cli/native_commands.h"
#include "platform/openssl.h"
#include "resources/cli_messages.h"

namespace kavo {

namespace {

// "result" as an object, made one when the command finds something else.
Json& ResultObject(KavoGetApp& app) {
  Json& result = app.result()["result"];
  if (!result.is_object()) result = Json::object();
  return result;
}

}  // namespace

void CmdVersion(KavoGetApp& app) {
  const std::string& path = app.argv0();
  const std::string file_name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = file_name.find_last_of('.');
  const std::string bare_name = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  const std::string version = GetApplicationVersion();

  Json& result = ResultObject(app);
  app.PrintFmt(kRsVersionLine, file_name, version);
  result[bare_name] = Json{{"path", path}, {"version", version}};

  app.PrintFmt(kRsVersionLine, "build_version", kBuildVersion);
  result["build_version"] = kBuildVersion;

  if (app.PythonTierAvailable()) {
    const std::string python_version = GetApplicationVersion(app.PythonLibraryPath());
    // The label stays this name whatever the library file is called.
    app.PrintFmt(kRsVersionLine, "libpython3.11.so", python_version);
    result["libpython"] = python_version;
  }

  const std::string openssl_version = OpenSslVersionText();
  app.PrintFmt(kRsOpenSslVersionLine, openssl_version);
  const StringArray& libraries = app.openssl_libraries();
  result["openssl-crypto"] = Json{{"path", libraries.size() > 0 ? libraries[0] : ""}, {"version", openssl_version}};
  result["openssl-ssl"] = Json{{"path", libraries.size() > 1 ? libraries[1] : ""}, {"version", openssl_version}};
}

void CmdRenderOnly(KavoGetApp& /*app*/) {}

}  // namespace kavo
