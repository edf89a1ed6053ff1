// Offline domain-join provisioning data as the binary loader reads it
// (the NDR decode of every record, then the copy into a DJoin).
//
// A load that fails must leave the object as it was. A load that succeeds
// must survive the writer: writing what was read and reading it back gives
// data that writes to the same bytes again (the first write drops what
// the writer does not keep, such as text after a NUL).

#include <string>

#include "directory/djoin.h"
#include "fuzz/fuzz_support.h"
#include "platform/base64.h"

namespace {

std::string Written(const kavo::DJoin& join) {
  return kavo::Base64Decode(kavo::djoin::SaveToBase64(join, false)).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kavo::DJoin join;
  join.machine_name = "unchanged";
  if (!join.LoadFromBinary(kavo::fuzz::AsText(data, size))) {
    KAVO_FUZZ_CHECK_EQ(join.machine_name, std::string("unchanged"));
    KAVO_FUZZ_CHECK(join.group_policies.empty());
    return 0;
  }
  const std::string first = Written(join);
  kavo::DJoin reread;
  KAVO_FUZZ_CHECK(reread.LoadFromBinary(first));
  KAVO_FUZZ_CHECK_EQ(Written(reread), first);
  return 0;
}
