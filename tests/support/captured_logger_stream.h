#pragma once
// Collects, for the life of the object, what the console logger's stream
// receives (console lines of library code included). Header-only: the
// test binaries link the base library; the support library does not.

#include <cstdio>
#include <string>

#include "base/logging.h"

namespace kavo::testing {

class CapturedLoggerStream {
 public:
  CapturedLoggerStream() : file_(std::tmpfile()) { SetLoggerStream(file_); }
  ~CapturedLoggerStream() {
    ResetLoggerForTesting();
    std::fclose(file_);
  }
  CapturedLoggerStream(const CapturedLoggerStream&) = delete;
  CapturedLoggerStream& operator=(const CapturedLoggerStream&) = delete;

  // Everything received so far.
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  std::FILE* file_;
};

}  // namespace kavo::testing
