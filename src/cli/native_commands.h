#pragma once
// The native command words of the tool and their handlers.
//
// Adding a word is one line in the table of native_commands.cpp; the
// handler lives beside the others of its area and is declared here.

#include "cli/kavo_get_app.h"

namespace kavo {

// Every native word with its handler, matched exactly (case included).
NativeCommandTable NativeCommands();

// --- handlers ---

// version: the tool's version, the build version and the OpenSSL libraries
// in use (and the Python library when the Python tier exists).
void CmdVersion(KavoGetApp& app);
// dnsdebug, check-exe, install-msu: nothing but the rendering.
void CmdRenderOnly(KavoGetApp& app);

}  // namespace kavo
