#pragma once
// Errors of the embedded interpreter as native exceptions.
//
// A Python exception that reaches native code becomes the class below that
// matches its Python class (the nearest built-in ancestor: a script's own
// subclass of ValueError arrives as EPyValueError). The classes are shared
// by the executable and the plugin kavo-python.so, so the front end catches
// what the plugin throws.

#include <memory>
#include <string>
#include <utility>

#include "platform/errors.h"

namespace kavo {

KAVO_EXCEPTION(EPythonError, Exception);
// The library file exists but cannot be opened, or lacks a C-API symbol.
KAVO_EXCEPTION(EDLLLoadError, EPythonError);
KAVO_EXCEPTION(EDLLImportError, EPythonError);
// Raised by Python code.
KAVO_EXCEPTION(EPyExecError, EPythonError);
// A Python exception. A KeyboardInterrupt, a SystemExit, a
// GeneratorExit (a BaseException that is no Exception: the program's end
// rather than an operation's failure) keeps its Python object, opaque
// here, so that it reaches Python again as itself when it gets there: a
// Ctrl-C in a callback stays a KeyboardInterrupt for the script that made
// the call (python_engine.h).
class EPyException : public EPyExecError {
 public:
  using EPyExecError::EPyExecError;
  const char* ClassName() const noexcept override { return "EPyException"; }
  const std::shared_ptr<void>& PythonError() const noexcept { return python_error_; }
  void SetPythonError(std::shared_ptr<void> error) noexcept { python_error_ = std::move(error); }

 private:
  std::shared_ptr<void> python_error_;
};
KAVO_EXCEPTION(EPyStopIteration, EPyException);
KAVO_EXCEPTION(EPyKeyboardInterrupt, EPyException);
KAVO_EXCEPTION(EPyGeneratorExit, EPyException);
KAVO_EXCEPTION(EPyArithmeticError, EPyException);
KAVO_EXCEPTION(EPyZeroDivisionError, EPyArithmeticError);
KAVO_EXCEPTION(EPyOverflowError, EPyArithmeticError);
KAVO_EXCEPTION(EPyFloatingPointError, EPyArithmeticError);
KAVO_EXCEPTION(EPyLookupError, EPyException);
KAVO_EXCEPTION(EPyIndexError, EPyLookupError);
KAVO_EXCEPTION(EPyKeyError, EPyLookupError);
KAVO_EXCEPTION(EPyAssertionError, EPyException);
KAVO_EXCEPTION(EPyAttributeError, EPyException);
KAVO_EXCEPTION(EPyBufferError, EPyException);
KAVO_EXCEPTION(EPyEOFError, EPyException);
KAVO_EXCEPTION(EPyImportError, EPyException);
KAVO_EXCEPTION(EPyModuleNotFoundError, EPyImportError);
KAVO_EXCEPTION(EPyMemoryError, EPyException);
KAVO_EXCEPTION(EPyNameError, EPyException);
KAVO_EXCEPTION(EPyUnboundLocalError, EPyNameError);
KAVO_EXCEPTION(EPyOSError, EPyException);
KAVO_EXCEPTION(EPyReferenceError, EPyException);
KAVO_EXCEPTION(EPyRuntimeError, EPyException);
KAVO_EXCEPTION(EPyNotImplementedError, EPyRuntimeError);
KAVO_EXCEPTION(EPyRecursionError, EPyRuntimeError);
KAVO_EXCEPTION(EPySyntaxError, EPyException);
KAVO_EXCEPTION(EPyIndentationError, EPySyntaxError);
KAVO_EXCEPTION(EPySystemError, EPyException);
KAVO_EXCEPTION(EPyTypeError, EPyException);
KAVO_EXCEPTION(EPyValueError, EPyException);
KAVO_EXCEPTION(EPyUnicodeError, EPyValueError);
KAVO_EXCEPTION(EPyWarning, EPyException);
// A binding received a Python value of the wrong kind.
KAVO_EXCEPTION(EInvalidArgument, EPyException);
// A value the conversions refuse whole because JSON cannot hold it: a
// container that holds itself, nesting deeper than a JSON document may go,
// a text that is not UTF-8, a float that is no number, an int too long to
// write, an object whose own code fails while it is converted. Unlike other
// native failures, which scripts see as Exception, it reaches Python as
// ValueError, the error json.dumps gives for the same values.
KAVO_EXCEPTION(EPyConversionLimit, EPyValueError);
// A value the conversions refuse by its kind: an object that answers to
// indexing without being a sequence. It reaches Python as TypeError, as
// from json.dumps.
KAVO_EXCEPTION(EPyNotConvertible, EPyTypeError);

// SystemExit left Python code. ValueText() is the str() text of the exit
// code ("None" for sys.exit()); ExitStatus() is the process status Python
// itself would end with: 0 for None, the integer for an integer that an int
// holds, 1 for a larger integer and for any other value (whose text has
// then already been written to sys.stderr, as Python does).
class EPySystemExit : public EPyException {
 public:
  EPySystemExit(std::string message, std::string value_text, int exit_status)
      : EPyException(std::move(message)),
        value_text_(std::move(value_text)),
        exit_status_(exit_status) {}
  const char* ClassName() const noexcept override { return "EPySystemExit"; }
  const std::string& ValueText() const noexcept { return value_text_; }
  int ExitStatus() const noexcept { return exit_status_; }

 private:
  std::string value_text_;
  int exit_status_;
};

}  // namespace kavo
