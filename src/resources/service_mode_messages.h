#pragma once
// Messages of service mode: the words the local agent service carries out.

#include <string_view>

namespace kavo {

// An enqueue request answered with an empty body.
inline constexpr std::string_view kRsNoResultFromKavoservice = "ERROR: No result from kavoservice";
// An enqueue answer without "tasks" (the service's text, kept as it is).
inline constexpr std::string_view kRsNoTaskEnqueued = "Unexpected response: No task enqueud.";
// No notification of the service for the waiting time.
inline constexpr std::string_view kRsTimeoutWaitingForEvents = "Timeout waiting for events";
// printf style: a cancelled task's description, or why waiting stopped.
inline constexpr std::string_view kRsCanceledTask = "Cancelled %s";
inline constexpr std::string_view kRsNoRunningTask = "No running tasks";
// printf style: the task's run status (or description) and its percentage.
inline constexpr std::string_view kRsCompletionProgress = "%s : %.0f%% completed";
// An event that could not be handled: the error's message.
inline constexpr std::string_view kRsErrorListeningToEvents = "Error listening to events: %";
// ping: the attempt number and the number of attempts.
inline constexpr std::string_view kRsPingTrying = "Trying %/%";
// Followed by the service's version.
inline constexpr std::string_view kRsKavoServiceVersion = "KAVOService version: ";
inline constexpr std::string_view kRsPingError = "Ping Error: %";
// The rendered document could not be opened in the desktop: its path.
inline constexpr std::string_view kRsUnableToOpenInShell = "Unable to open % in shell";

inline constexpr std::string_view kLogUpgradeEnqueued = "Upgrade enqueued...";
inline constexpr std::string_view kLogTaskAddedToQueue = "Task % added to queue";
inline constexpr std::string_view kLogCallPing = "Call ping...";

}  // namespace kavo
