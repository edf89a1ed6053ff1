#include <cstdio>
#include <cstring>

#include "base/cmd_params.h"
#include "platform/build_info.h"

int main(int argc, char** argv) {
  kavo::SetCmdArguments(argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("kavo-get %s\n", KAVO_VERSION_TEXT);
      return 0;
    }
  }
  std::fprintf(stderr, "Usage: kavo-get [options] <action> [arguments]\n");
  return 1;
}
