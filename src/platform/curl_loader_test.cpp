#include "platform/curl_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http.h"

namespace kavo {
namespace {

using ::testing::HasSubstr;

// A library that cannot be used fails with its name and the reason, not
// later in the middle of a request.
TEST(CurlLoaderTest, UnusableLibraryIsNamed) {
  struct Case {
    std::string file_name;
    std::string expected;
  };
  const Case cases[] = {
      {"libkavo-no-such-library.so.4", "Cannot load the HTTP library libkavo-no-such-library.so.4: "},
      // Loads, but is not libcurl.
      {"libz.so.1", "Cannot load the HTTP library libz.so.1: curl_global_init is missing"},
  };
  for (const Case& c : cases) {
    try {
      OpenCurlLibrary(c.file_name);
      ADD_FAILURE() << c.file_name << " loaded";
    } catch (const EHttpError& e) {
      EXPECT_THAT(e.Message(), HasSubstr(c.expected));
    }
  }
}

}  // namespace
}  // namespace kavo
