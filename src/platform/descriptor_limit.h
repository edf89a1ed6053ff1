#pragma once
// The process's limit on open descriptors.
//
// A run keeps the soft limit its session gave it (1,024 on Debian), unless
// it opens a listener: the servers of a run (the key/value cache, the
// peer cache that any machine of the network can connect to, the OpenID
// Connect callback) leave the run only a share of its descriptors for its
// own files and sockets (platform/http_server.h), and 1,024 is little for
// that. Such a run raises its soft limit to the hard one. The programs it
// starts get back the soft limit the run started with: a program that
// uses select() overruns its descriptor set past 1,024.

#include <sys/resource.h>

#include <optional>

namespace kavo {

// Raises the soft limit to the hard one; where it cannot be raised, it
// stays as it was. Called by whatever opens a listener, before the server
// counts its share.
void RaiseDescriptorLimit();

// The soft limit a program this process starts should get: the one the
// process started with, when RaiseDescriptorLimit raised it since (and
// nothing changed it after that); nothing when the child may keep the
// current one.
std::optional<rlim_t> DescriptorLimitForChildren();

}  // namespace kavo
