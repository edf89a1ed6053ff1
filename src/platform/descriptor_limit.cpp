#include "platform/descriptor_limit.h"

#include <atomic>

namespace kavo {
namespace {

rlim_t SoftLimitNow() {
  rlimit limit{};
  return ::getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY;
}

// Read as the program starts, before anything can change it.
const rlim_t g_started_with = SoftLimitNow();
// The soft limit RaiseDescriptorLimit set; 0 while it set none.
std::atomic<rlim_t> g_raised_to{0};

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) == 0) g_raised_to.store(limit.rlim_cur);
}

std::optional<rlim_t> DescriptorLimitForChildren() {
  const rlim_t raised_to = g_raised_to.load();
  if (raised_to == 0 || g_started_with == RLIM_INFINITY || g_started_with >= raised_to) return std::nullopt;
  // Changed since by someone else (a script's resource.setrlimit): theirs.
  if (SoftLimitNow() != raised_to) return std::nullopt;
  return g_started_with;
}

}  // namespace kavo
