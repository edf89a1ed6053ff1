#pragma once
// Messages of the embedded Python bridge, its modules and the Python tier.

#include <string_view>

namespace kavo {

// Engine start.
inline constexpr std::string_view kRsUnableToFindPythonDll = "Unable to find Python DLL %s";
inline constexpr std::string_view kRsCouldNotOpenDll = "Error: Could not open Dll ";
inline constexpr std::string_view kRsPythonNotInitializedQuit =
    "Python could not be properly initialized. We must quit.";
inline constexpr std::string_view kRsCouldNotFindSymbol = "Error: could not find symbol ";
inline constexpr std::string_view kRsNoPythonEngine = "No Python engine was created";
inline constexpr std::string_view kRsPythonEngineNotInitialized =
    "The Python engine is not properly initialized";
inline constexpr std::string_view kRsUnhandledSystemExit = "Unhandled SystemExit exception. Code: %s";
// A program module imported in a subinterpreter.
inline constexpr std::string_view kRsModuleRefusesSubinterpreter =
    "the module % of kavo-get cannot be used in a subinterpreter: it keeps one state for the process";

// Object handles.
inline constexpr std::string_view kRsNotListOrTuple = "the python object is neither a list or a tuple";
inline constexpr std::string_view kRsInvalidSuperObjectForUpdate =
    "Invalid SuperObject datatype for TPythonClass.UpdateFromSuperObject";
inline constexpr std::string_view kRsInvalidPPyObject = "Invalid PPyObject: not assigned";
inline constexpr std::string_view kRsObjectNotIterable = "Object % is not iterable";
inline constexpr std::string_view kRsPyobjectHasNoCallable = "Pyobject % has no % callable";

// Value conversions.
inline constexpr std::string_view kRsCouldNotCreateTuple = "Could not create a new tuple object";
inline constexpr std::string_view kRsCouldNotCreateList = "Could not create a new list object";
inline constexpr std::string_view kRsCouldNotCreateDict = "Could not create a new dict object";
inline constexpr std::string_view kRsEvenNumberOfArguments = "You must provide an even number of arguments";
inline constexpr std::string_view kRsArgumentTypeNotAllowed = "Argument type not allowed";
inline constexpr std::string_view kRsCircularReference = "Circular reference detected";
inline constexpr std::string_view kRsNestedTooDeeply = "Value nested deeper than % levels";
// What JSON cannot hold, refused: the reason, then " at " and the member's
// path in Python's subscript form ([0]['name']) unless it is the value
// itself.
inline constexpr std::string_view kRsRefusedAt = "% at %";
inline constexpr std::string_view kRsStrNotUtf8 = "A str that cannot be written as UTF-8 (%)";
inline constexpr std::string_view kRsBytesNotUtf8 = "Bytes that are not UTF-8 text";
inline constexpr std::string_view kRsIntTooLong = "An int too long to be written (%)";
inline constexpr std::string_view kRsFloatNotANumber = "Out of range float values are not JSON compliant: %";
inline constexpr std::string_view kRsValueCodeRaised = "% raised %";
inline constexpr std::string_view kRsDictChangedSize = "A dict changed size while it was converted";
inline constexpr std::string_view kRsNotJsonSerializable = "Object of type % is not JSON serializable";

// Binding arguments.
inline constexpr std::string_view kRsInvalidStrArgument = "Invalid value for str argument";
inline constexpr std::string_view kRsInvalidListArgument = "Invalid value for list argument";
inline constexpr std::string_view kRsInvalidLdapClientEntryArgument =
    "Invalid value for LdapClientEntry argument";
inline constexpr std::string_view kRsRangeCheckError = "Range check error";
inline constexpr std::string_view kRsValueIsNotADatetime = "Value is not a datetime";

// Native types (python/py_type.h).
inline constexpr std::string_view kRsExceptionOccured = "Exception occured: ";
inline constexpr std::string_view kRsUnknownAttribute = "Unknown attribute \"%s\"";
inline constexpr std::string_view kRsNotANativeObject = "% object expected, got %";
inline constexpr std::string_view kRsCannotDeleteAttribute = "This attribute cannot be deleted";
inline constexpr std::string_view kRsConversionError = "Conversion Error: %s expects a %s Python object";
// A call on an object that a call of this thread holds, made by a signal
// handler that call's wait ran (python/py_type.h, RecordUse).
inline constexpr std::string_view kRsObjectInUseByInterruptedCall =
    "This object is in use by the call that the signal handler interrupted";
// The wait for an object in use by another thread's call, ended by a signal.
inline constexpr std::string_view kRsObjectWaitInterrupted = "The wait for this object was interrupted";

// kavolicences text, JSON, template and expression utilities.
inline constexpr std::string_view kRsErrorLoadingJsonData = "Error loading json data: ";
inline constexpr std::string_view kRsErrorDumpingJsonData = "Error dumping to json data:";
inline constexpr std::string_view kRsErrorRenderingMustache = "Error rendering mustache:";
inline constexpr std::string_view kRsErrorEvaluatingExpression = "Error evaluating expression: ";

// kavolicences cryptographic and identifier functions.
inline constexpr std::string_view kRsRsaSignBadArguments =
    "Bad arguments. Must be rsakeyPEM, password, data: bytes -> bytes";
inline constexpr std::string_view kRsRsaVerifyBadArguments =
    "Bad arguments. Must be data, signature,certPEM: bytes -> bool";
inline constexpr std::string_view kRsRsaDecryptBadArguments =
    "Bad arguments. Must be data, rsakeyPEM, pass: bytes -> bytes";
inline constexpr std::string_view kRsRsaEncryptBadArguments = "Bad arguments. Must be data, x509certPEM: bytes -> bytes";
inline constexpr std::string_view kRsUnableToSignData = "Unable to sign data. Check key and password";
inline constexpr std::string_view kRsBadPasswordType = "Bad type for password. Must be bytes or str";
inline constexpr std::string_view kRsBadAlgo = "Bad algo:";

// kavolicences signing and JSON-configuration functions.
inline constexpr std::string_view kRsBadJsonData = "Bad JSON data";
inline constexpr std::string_view kRsErrorInVerifyJsonData = "Error in verify_json_data: ";
// A signed JSON text that names one member twice in one object (the name).
inline constexpr std::string_view kRsRepeatedMemberName =
    "the member name \"%\" is given twice in one object: the signature is not checked";
// A signed JSON text that writes a number otherwise than its value is
// written (the number as it is written there).
inline constexpr std::string_view kRsNumberNotAsWritten =
    "the number % is written otherwise than its value reads: the signature is not checked";
// sign_json_data of a text holding a number whose value signing would
// change (the member's path, the number as written, as it would be signed).
inline constexpr std::string_view kRsJsonDataNumberNotKept =
    "Unable to sign the data: the member % holds the number %, which signing would write as %";
inline constexpr std::string_view kRsEmptyJsonConfigData = "Empty json_config_data";
inline constexpr std::string_view kRsNoConfigName = "No config_name";
inline constexpr std::string_view kRsBadJsonConfigList = "Bad json data. Must be valid json array of dict";
inline constexpr std::string_view kRsConfigNameNotFound = "Config name % not found in supplied json data.";
inline constexpr std::string_view kRsBadConfigurationHash =
    "Bad json data. Expected configuration hash: %, actual hash: %";
inline constexpr std::string_view kRsBadJsonConfugData = "Bad json confug data. Must be valid json dict";
inline constexpr std::string_view kRsBadJsonDict = "Bad json data. Must be valid json dict";
inline constexpr std::string_view kRsBadJsonConfigData = "Bad json config data. Must be valid json dict";
inline constexpr std::string_view kRsNotImplementedOnThisOs = "Not implemented on this OS";
inline constexpr std::string_view kRsNoVersionInformation = "No PE version information in %";
// Data stuffed into executables: the prefixes of their failures.
inline constexpr std::string_view kRsErrorStuffingExe = "Error stuffing exe: ";
inline constexpr std::string_view kRsErrorGettingStuffFromExe = "Error getting stuff from exe: ";
inline constexpr std::string_view kRsStuffedTargetEmpty =
    "Target file is empty. Something went wrong. Perhaps the source file is not signed.";
// A file name given as bytes with a zero byte inside (the name).
inline constexpr std::string_view kRsFileNameWithZeroByte = "File name with a zero byte: %";

// pykavopackage.
inline constexpr std::string_view kRsPackageEntryInvalidArgument = "Invalid value for PackageEntry argument";
inline constexpr std::string_view kRsPackageFileOrDirNotFound = "Package filename or directory %s does not exist";

// kavomemcache.
inline constexpr std::string_view kRsKavoMemCacheClientRepr = "KavoMemCacheClient";
inline constexpr std::string_view kRsNoMemcacheClient =
    "This KavoMemcacheClient holds no client: it was made without __init__";

// openidconnect.
inline constexpr std::string_view kRsKavoOpenIdConnectClientRepr = "KavoOpenIdConnectClient";
inline constexpr std::string_view kRsNoOpenIdConnectClient =
    "This OpenIdConnectClient holds no client: it was made without __init__";
inline constexpr std::string_view kRsConfigMustBeNonEmptyDict = "config must be a non-empty dict";

}  // namespace kavo
