#pragma once
// The tool's two logging paths.
//
// The operational log (platform/log_file.h, KAVO_LOG) is configured here
// from one level word, the option `loglevel`: which levels a family
// records, the folder and name of its file, rotation and flush rhythm.
//
// The console logger `Logger` prints user-facing warnings and errors with a
// time stamp on standard output, or hands them to a callback.

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log_file.h"

namespace kavo {

// ---------------------------------------------------------------------------
// Operational log set-up

// The level set a `loglevel` word selects; nullopt for the empty word,
// which leaves a family's levels as they are. Words are matched exactly
// ("Debug" is not "debug"); an unknown word selects errors and exceptions.
std::optional<LogFileLevels> LogLevelsFromWord(std::string_view word);

// Configures `family` from a level word: levels (unless the word is
// empty), rotation at 4096 KB keeping 5 zip archives beside the log,
// append mode, flushing every second for "debug" and every 60 seconds
// otherwise. The file goes to `folder`, else to the folder part of
// `file_name`, else to `base_dir`/log; a folder that cannot be written is
// replaced by SystemLogFolder(). The file is named after `file_name`
// without folder and extension, else after the executable. Returns `word`.
std::string SetupLogging(LogFamily& family, const std::string& word, const std::string& file_name,
                         const std::string& folder, const std::string& base_dir);

// Reads the option `loglevel` (short `l`) from `args` (the process's
// arguments without the executable) and configures the main log with it,
// its file named after the executable in `base_dir`/log. Returns the word,
// empty when the option is absent.
std::string SetupLoggingFromCmdLine(const std::vector<std::string>& args, const std::string& base_dir);

// The folder for log files when the chosen one cannot be written:
// "/var/log/" when writable, else the user's cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache), else the temporary folder. Ends
// with "/".
std::string SystemLogFolder();

// True when `folder` is a writable folder, or could be created because its
// nearest existing ancestor is one. Creates nothing.
bool IsFolderWritable(const std::string& folder);

// The executable's file name without folder and extension.
std::string ExecutableName();

// ---------------------------------------------------------------------------
// Console logger

enum class LogLevel { kDebug, kInfo, kWarning, kError, kCritical };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
std::string_view LogLevelName(LogLevel level);

using LoggerCallback = std::function<void(const std::string& message)>;

// Below the threshold: nothing. With a callback: the callback gets the
// message. Otherwise one line "<YYYY-mm-dd hh:nn:ss> [<LEVEL>] <message>"
// on the logger's stream (standard output), flushed. Throws EInOutError
// when the line cannot be written.
void Logger(std::string_view message, LogLevel level);

// True when Logger would do something with `level`; lets callers skip
// building a message nobody will see.
bool LoggerEnabled(LogLevel level);

LogLevel LoggerThreshold();
void SetLoggerThreshold(LogLevel level);
// An empty callback goes back to printing.
void SetLoggerCallback(LoggerCallback callback);
// Where printed lines go; standard output by default. The front end turns
// it elsewhere when standard output must carry only a JSON document.
void SetLoggerStream(std::FILE* stream);
// The stream printed lines go to now (standard output unless changed).
std::FILE* LoggerStream();
// `message` and a line end on LoggerStream(), whatever the threshold: the
// message lines of library code, which must stay off standard output when
// that carries a JSON document. Throws EInOutError when it cannot write.
// Outside text in `message` is the caller's to pass through ConsoleSafeText.
void PrintConsoleLine(std::string_view message);

// Back to the start state: threshold WARNING, no callback, standard output.
void ResetLoggerForTesting();

}  // namespace kavo
