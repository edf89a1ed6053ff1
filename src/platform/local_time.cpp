/*
 * Converts a time to local time with localtime_r, under one process-wide lock that fork() also
 * takes.
 */
#include "platform/local_time.h"

#include <mutex>

#include "platform/load_once.h"

namespace kavo {
namespace {

constinit ForkSafeMutex g_conversions;

}  // namespace

bool LocalTimeOf(std::time_t seconds, std::tm& out) {
  const std::lock_guard<ForkSafeMutex> lock(g_conversions);
  return ::localtime_r(&seconds, &out) != nullptr;
}

}  // namespace kavo
