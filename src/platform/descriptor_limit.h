#pragma once
// The process's limit on open descriptors.

namespace kavo {

// Raises the soft limit to the hard one. A run may host servers that any
// machine of the network can connect to (the peer cache), and they leave
// the run only a share of its descriptors for its own files and sockets
// (platform/http_server.h): the soft limit that a session starts with
// (1,024 on Debian) is little for that. Where the limit cannot be raised,
// it stays as it was.
void RaiseDescriptorLimit();

}  // namespace kavo
