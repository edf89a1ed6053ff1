#include "cli/native_commands.h"

namespace kavo {

namespace {

constexpr NativeCommand kNativeCommands[] = {
    {"version", CmdVersion},
    {"dnsdebug", CmdRenderOnly},
    {"check-exe", CmdRenderOnly},
    {"install-msu", CmdRenderOnly},
};

}  // namespace

NativeCommandTable NativeCommands() { return kNativeCommands; }

}  // namespace kavo
