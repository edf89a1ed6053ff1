/*
 * Runs the wrapper against the real loader, with the C maths library as one that exists and an
 * invented path as one that does not.
 */
#include "platform/shared_library.h"

#include <gtest/gtest.h>

namespace kavo {
namespace {

TEST(SharedLibrary, OpensFindsAndNamesWhatIsMissing) {
  SharedLibrary library("libm.so.6", SharedLibrary::kNow);
  EXPECT_TRUE(library.IsOpen());
  EXPECT_NE(library.FindSymbol("cos"), nullptr);
  EXPECT_EQ(library.FindSymbol("no_such_symbol_here"), nullptr);
  try {
    library.Symbol("no_such_symbol_here");
    ADD_FAILURE();
  } catch (const ESharedLibraryError& e) {
    // The message leaves out the loader's reason, which only Reason() carries for a missing
    // symbol.
    EXPECT_EQ(e.Message(), "Library \"libm.so.6\" has no symbol \"no_such_symbol_here\"");
  }
  SharedLibrary moved = std::move(library);
  EXPECT_TRUE(moved.IsOpen());
  EXPECT_FALSE(library.IsOpen());  // NOLINT(bugprone-use-after-move): moved-from state is specified
}

TEST(SharedLibrary, MissingFileNamesTheFileAndTheReason) {
  try {
    // The constructor is expected to throw, so the failure line below it is reached only if the
    // library opened.
    SharedLibrary library("/nonexistent/libnothing.so", SharedLibrary::kNow | SharedLibrary::kGlobal);
    ADD_FAILURE();
  } catch (const ESharedLibraryError& e) {
    EXPECT_NE(e.Message().find("Cannot load library \"/nonexistent/libnothing.so\": "), std::string::npos);
    EXPECT_NE(e.Message().find("No such file"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavo
