// Registry.pol files as the group-policy import parses them. A parse that
// fails adds nothing; one that succeeds adds one policy whose every value
// holds exactly its declared number of data bytes.

#include <cstdio>
#include <string>

#include "base/logging.h"
#include "directory/djoin.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parser reports faults as console lines: keep them off the log.
  static std::FILE* null_stream = [] {
    std::FILE* stream = std::fopen("/dev/null", "w");
    kavo::SetLoggerStream(stream);
    return stream;
  }();
  (void)null_stream;
  kavo::DJoin join;
  const int index = kavo::djoin::ParseRegistryPol(join, "GPO", kavo::fuzz::AsText(data, size));
  if (index < 0) {
    KAVO_FUZZ_CHECK_EQ(index, -1);
    KAVO_FUZZ_CHECK(join.group_policies.empty());
    return 0;
  }
  KAVO_FUZZ_CHECK_EQ(index, 0);
  KAVO_FUZZ_CHECK_EQ(join.group_policies.size(), size_t{1});
  for (const kavo::RegistryValue& value : join.group_policies[0].values)
    KAVO_FUZZ_CHECK_EQ(value.data.size(), size_t{value.data_size});
  return 0;
}
