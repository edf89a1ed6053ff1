#pragma once
// Routes the main log's warnings and errors to "test.log" in a folder for
// the life of the object, so a test can read what was logged. Header-only:
// the test binaries link the platform library; the support library does
// not.

#include <filesystem>
#include <string>

#include "platform/log_file.h"
#include "support/test_support.h"

namespace kavo::testing {

class ScopedMainLog {
 public:
  explicit ScopedMainLog(const std::string& folder) : file_(folder + "/test.log") {
    LogFileSettings settings;
    settings.destination_path = folder + "/";
    settings.archive_path = folder + "/";
    settings.custom_file_name = "test";
    MainLog().Configure(settings);
    MainLog().SetLevels({LogFileLevel::kWarning, LogFileLevel::kError});
  }
  ~ScopedMainLog() { MainLog().ResetForTesting(); }
  ScopedMainLog(const ScopedMainLog&) = delete;
  ScopedMainLog& operator=(const ScopedMainLog&) = delete;

  // What was logged so far ("" when nothing was).
  std::string Text() const {
    MainLog().Flush();
    return std::filesystem::exists(file_) ? ReadFile(file_) : std::string();
  }

 private:
  std::string file_;
};

}  // namespace kavo::testing
