#pragma once
// Messages of the command-line front end: start-up, dispatch, the command
// handler, the outcome line and the commands of the front end itself.
// "%" placeholders are filled by FormatUtf8, "%s" ones by FormatStr.

#include <string_view>

namespace kavo {

// The build this front end belongs to, as reported by the command version
// and handed to the Python modules.
inline constexpr std::string_view kBuildVersion = "2.7.0.18709-e414e9a3";

// The application's title.
inline constexpr std::string_view kApplicationTitle = "kavo-get";

// --- dispatch and outcome -------------------------------------------------

// Console line (light red) for a word no tier takes: the word.
inline constexpr std::string_view kRsUnknownAction = "Unknown action %";
// Console line (light red) of a run without an action word that started a
// service (the service, the option twice).
inline constexpr std::string_view kRsServiceWithoutAction =
    "No action given: % (%) serves only while an action runs, and it stopped as this run ended: give the "
    "action it is for (kavo-get % <action>)";
inline constexpr std::string_view kRsMemcacheServiceName = "the key/value cache service";
inline constexpr std::string_view kRsPeercacheServiceName = "the peer download cache";
// In its place for a word of the local agent service refused without
// --service (the word, the installation's script it could run in).
inline constexpr std::string_view kRsServiceWordNeedsService =
    "% needs --service (-S), which sends it to the local agent service, or the installation's script %";
// Console line after it, and after the help of one word.
inline constexpr std::string_view kRsNoHelpForScriptWord =
    "% is no action of this program: the installation's script kavo-get.py runs it, and has its own help";
inline constexpr std::string_view kRsSeeHelp = "Run \"kavo-get help\" for the actions and options of this program.";
// Console line after the refusal of a word only the embedded Python could
// have run: the folder where its library was looked for.
inline constexpr std::string_view kRsNoPythonTier =
    "This installation has no embedded Python (no Python library in %): only the program's own actions run here.";
// A script word whose file cannot be run (the word, why): nothing runs.
inline constexpr std::string_view kRsScriptCannotRun = "Unable to run the script %: %";
inline constexpr std::string_view kRsScriptIsAFolder = "it is a folder";
// Line on standard error for an option the command never read: the option
// as written, then the action word.
inline constexpr std::string_view kRsOptionIgnored = "Warning: option % is not read by %: it was ignored";
// Last line on standard error when the run ends with an outcome code: the
// code and the outcome's name.
inline constexpr std::string_view kRsOutcomeLine = "% : %";
// Message line of the native command handler: the error's class name, then
// its message (the class first, so scripts matching it keep working).
inline constexpr std::string_view kRsCommandError = "Error: %: %";

// Report of an error that ends the run before the configuration is loaded:
// a header, then "<class>: <message>".
inline constexpr std::string_view kRsUnhandledException = "An unhandled exception occurred:";

// --- start-up ----------------------------------------------------------------

// Information-level log line: the folder given by the console
// configuration's kavo_base_dir.
inline constexpr std::string_view kLogKavoBaseDirForced = "kavo_base_dir forced to %";
// Message line when the peer download cache fails to start: the message.
inline constexpr std::string_view kRsUnableToStartPeercache = "Unable to start Peercache process: %";
// Message lines of --peercache: the interface name and the port.
inline constexpr std::string_view kRsPeercacheStarted = "OK: Peercache process started on port %:%";
inline constexpr std::string_view kRsPeercacheNotStarted = "ERROR: Unable to start Peercache process on port %:%";
// Information-level log line written when the process ends.
inline constexpr std::string_view kLogTerminate = "kavo-get terminate";
// Default name (and folder under ~/.config) of the console configuration.
inline constexpr std::string_view kConsoleConfigName = "kavoconsole";

// --- command line ------------------------------------------------------------

// EConvertError of the text-to-integer and text-to-boolean conversions:
// the text.
inline constexpr std::string_view kRsInvalidInteger = "\"%s\" is an invalid integer";
// An option whose value does not do: the option, then why.
inline constexpr std::string_view kRsBadOptionValue = "Option --%: %";
inline constexpr std::string_view kRsTemplateFileDoesNotExist = "Template file % does not exist (option --template)";
// A value option written with two dashes and without "=": the value after
// a blank would be read as the action word or an argument.
inline constexpr std::string_view kRsOptionNeedsValue =
    "Option --% needs a value: write --%=<value> (a value after a blank is not the option's)";
inline constexpr std::string_view kRsInvalidBoolean = "\"%s\" is not a valid boolean value";

// --- credentials and prompts ----------------------------------------------

// Raised when Ctrl+C or Escape is typed at a hidden prompt.
inline constexpr std::string_view kRsCtrlC = "Ctrl+C";
// Raised when standard input ends before a prompt that needs an answer got
// one (the prompt).
inline constexpr std::string_view kRsNoAnswerOnStandardInput = "No answer on standard input for: %";
// Raised when one answer on standard input runs past the limit (bytes).
inline constexpr std::string_view kRsConsoleAnswerTooLong = "Answer on standard input longer than % bytes";
// Prompt for the central-server user: the server URL, the login method's
// name, the user taken when the answer is empty.
inline constexpr std::string_view kRsKavoServerUserPrompt = "Kavoserver user for server % (method:%) (%): ";
// Prompts for the central-server password, with and without the user.
inline constexpr std::string_view kRsKavoServerPasswordForPrompt = "Kavoserver Password for %: ";
inline constexpr std::string_view kRsKavoServerPasswordPrompt = "Kavoserver Password: ";
// Prompt for the local agent service password.
inline constexpr std::string_view kRsKavoServicePasswordPrompt = "Password: ";
// Information-level log line: the local agent service user.
inline constexpr std::string_view kLogKavoserviceUser = "Kavoservice User: %";
// Prompts for a private key's password and a CA key's password (the key
// file).
inline constexpr std::string_view kRsPrivateKeyPasswordPrompt = "Private key Password for % : ";
inline constexpr std::string_view kRsPrivateKeyPasswordConfirmPrompt = "Private key Password for % again : ";
inline constexpr std::string_view kRsPrivateKeyPasswordsDiffer =
    "The two passwords typed for the private key % differ: nothing was written";
inline constexpr std::string_view kRsCAKeyPasswordPrompt = "CA key Password for % : ";
// After "No answer on standard input for: <prompt>" of these two prompts:
// what to give when no one can type the answer.
inline constexpr std::string_view kRsPrivateKeyPasswordWayOut =
    ": without a terminal give --private_key_password=<password> (or -w <file holding it>), or --not-interactive";
inline constexpr std::string_view kRsCAKeyPasswordWayOut =
    ": without a terminal give --ca_key_password=<password>, or --not-interactive";

// --- command version -------------------------------------------------------

inline constexpr std::string_view kRsVersionLine = "%: %";
// Only the OpenSSL version text is passed, so the line ends with " ()".
inline constexpr std::string_view kRsOpenSslVersionLine = "openssl: % (%)";

// --- command checkport -----------------------------------------------------

// Message line when the command is given no host.
inline constexpr std::string_view kRsCheckPortUsage = "Usage: checkport <host>[:<port>]";
// The host and port tested, then "1" (it answers) or "0".
inline constexpr std::string_view kRsCheckPortLine = "%: %";

// --- command check-file-hash ---------------------------------------------------

inline constexpr std::string_view kRsMissingFileFilenames = "Missing file filenames";
// Progress step over all the files, and the nested step of one digest.
inline constexpr std::string_view kRsHashingFiles = "Hashing files";
inline constexpr std::string_view kRsHashing = "Hashing...";
inline constexpr std::string_view kRsHashStepMd5 = "Md5";
inline constexpr std::string_view kRsHashStepSha1 = "Sha1";
inline constexpr std::string_view kRsHashStepSha256 = "Sha256";
// The computed text when the algorithm is unknown: the three digests,
// two blanks before "sha1" and before "sha256".
inline constexpr std::string_view kRsAllHashes = "md5: %  sha1: %  sha256: %";
// Light red: the file named carries no digest and no hash type was given.
inline constexpr std::string_view kRsHashNotFoundInFilename =
    "%: ERROR no hash in the file name: name the file <name>_<hash>.<ext>, the hash being the 32, 40 or 64 "
    "hexadecimal digits of its MD5, SHA-1 or SHA-256 (or give --hashtype=md5|sha1|sha256 to compute one)";
// With a hash type given: the file, the digest its name carries (maybe
// empty) and the computed text.
inline constexpr std::string_view kRsFileHashComputed = "%: %: %";
// Light green: the file and its digest.
inline constexpr std::string_view kRsFileHashOk = "%: OK Hash %";
// Light red: the file, the computed text and the digest its name carries.
inline constexpr std::string_view kRsFileHashMismatch = "%: ERROR Hash %, expected: %";

// --- wget, wgets ---------------------------------------------------------------

inline constexpr std::string_view kRsMissingUrl = "Missing URL";
inline constexpr std::string_view kRsBadUrlArg = "Bad URL: %";
// wget of a URL whose path ends with "/" and no --filename.
inline constexpr std::string_view kRsUrlNamesNoFile = "The URL % names no file: give the target with --filename";
inline constexpr std::string_view kRsFileLocalPath = "File local path: %";
inline constexpr std::string_view kRsErrorGettingFile = "Error getting file";
// wgets: a client-error answer, printed in light red with its body.
inline constexpr std::string_view kRsWgetsError = "Error: %";

}  // namespace kavo
