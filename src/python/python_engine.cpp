#include "python/python_engine.h"

#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

PythonEngine* g_engine = nullptr;

// ---------------------------------------------------------------------------
// Python exception classes -> native classes

// A Python exception kept by a native one (EPyException::PythonError):
// the exception as PyErr_Fetch gives it, one reference each.
struct CarriedError {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};

void ReleaseCarriedNow(CarriedError* error) {
  Py_XDECREF(error->type);
  Py_XDECREF(error->value);
  Py_XDECREF(error->traceback);
  delete error;
}

int ReleaseCarriedLater(void* error) {
  ReleaseCarriedNow(static_cast<CarriedError*>(error));
  return 0;
}

// The native exception may end on a thread without the interpreter lock
// (a transfer keeps its error for later): the objects are then released
// by the main thread at its next chance, and left to a process that ends
// when the interpreter does.
void ReleaseCarried(CarriedError* error) {
  if (Py_IsInitialized() == 0) {
    delete error;
  } else if (PyGILState_Check() != 0) {
    ReleaseCarriedNow(error);
  } else if (_Py_IsFinalizing() != 0 || Py_AddPendingCall(ReleaseCarriedLater, error) != 0) {
    delete error;
  }
}

std::shared_ptr<void> Carry(PyRef type, PyRef value, PyRef traceback) {
  auto* error = new CarriedError{type.release(), value.release(), traceback.release()};
  return std::shared_ptr<void>(error, [](void* kept) { ReleaseCarried(static_cast<CarriedError*>(kept)); });
}

template <typename E>
[[noreturn]] void ThrowAs(std::string message, std::shared_ptr<void> carried) {
  E error(std::move(message));
  if (carried) error.SetPythonError(std::move(carried));
  throw error;
}

struct ErrorClass {
  PyObject** python_class;
  void (*thrower)(std::string, std::shared_ptr<void>);
};

// Searched along the exception's MRO: the first class of the MRO found
// here decides, so subclasses land on their nearest built-in ancestor.
const ErrorClass kErrorClasses[] = {
    {&PyExc_StopIteration, ThrowAs<EPyStopIteration>},
    {&PyExc_KeyboardInterrupt, ThrowAs<EPyKeyboardInterrupt>},
    {&PyExc_GeneratorExit, ThrowAs<EPyGeneratorExit>},
    {&PyExc_ZeroDivisionError, ThrowAs<EPyZeroDivisionError>},
    {&PyExc_OverflowError, ThrowAs<EPyOverflowError>},
    {&PyExc_FloatingPointError, ThrowAs<EPyFloatingPointError>},
    {&PyExc_ArithmeticError, ThrowAs<EPyArithmeticError>},
    {&PyExc_IndexError, ThrowAs<EPyIndexError>},
    {&PyExc_KeyError, ThrowAs<EPyKeyError>},
    {&PyExc_LookupError, ThrowAs<EPyLookupError>},
    {&PyExc_AssertionError, ThrowAs<EPyAssertionError>},
    {&PyExc_AttributeError, ThrowAs<EPyAttributeError>},
    {&PyExc_BufferError, ThrowAs<EPyBufferError>},
    {&PyExc_EOFError, ThrowAs<EPyEOFError>},
    {&PyExc_ModuleNotFoundError, ThrowAs<EPyModuleNotFoundError>},
    {&PyExc_ImportError, ThrowAs<EPyImportError>},
    {&PyExc_MemoryError, ThrowAs<EPyMemoryError>},
    {&PyExc_UnboundLocalError, ThrowAs<EPyUnboundLocalError>},
    {&PyExc_NameError, ThrowAs<EPyNameError>},
    {&PyExc_OSError, ThrowAs<EPyOSError>},
    {&PyExc_ReferenceError, ThrowAs<EPyReferenceError>},
    {&PyExc_NotImplementedError, ThrowAs<EPyNotImplementedError>},
    {&PyExc_RecursionError, ThrowAs<EPyRecursionError>},
    {&PyExc_RuntimeError, ThrowAs<EPyRuntimeError>},
    {&PyExc_IndentationError, ThrowAs<EPyIndentationError>},
    {&PyExc_SyntaxError, ThrowAs<EPySyntaxError>},
    {&PyExc_SystemError, ThrowAs<EPySystemError>},
    {&PyExc_TypeError, ThrowAs<EPyTypeError>},
    {&PyExc_UnicodeError, ThrowAs<EPyUnicodeError>},
    {&PyExc_ValueError, ThrowAs<EPyValueError>},
    {&PyExc_Warning, ThrowAs<EPyWarning>},
    {&PyExc_Exception, ThrowAs<EPyException>},
    {&PyExc_BaseException, ThrowAs<EPyException>},
};

[[noreturn]] void ThrowMatching(PyObject* type, std::string message, std::shared_ptr<void> carried = {}) {
  PyObject* mro = PyType_Check(type) ? reinterpret_cast<PyTypeObject*>(type)->tp_mro : nullptr;
  if (mro != nullptr && PyTuple_Check(mro)) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
      PyObject* base = PyTuple_GET_ITEM(mro, i);
      for (const ErrorClass& entry : kErrorClasses) {
        if (base == *entry.python_class) entry.thrower(std::move(message), std::move(carried));
      }
    }
  }
  throw EPythonError(std::move(message));
}

std::string AttributeText(PyObject* object, const char* name) {
  PyRef value = PyRef::Steal(PyObject_GetAttrString(object, name));
  if (!value) {
    PyErr_Clear();
    return {};
  }
  return value.get() == Py_None ? std::string() : PyStrOf(value.get());
}

long AttributeLong(PyObject* object, const char* name) {
  PyRef value = PyRef::Steal(PyObject_GetAttrString(object, name));
  if (!value || !PyLong_Check(value.get())) {
    PyErr_Clear();
    return 0;
  }
  const long result = PyLong_AsLong(value.get());
  if (PyErr_Occurred()) PyErr_Clear();
  return result;
}

std::string ErrorMessage(PyObject* type, PyObject* value) {
  const std::string class_name = AttributeText(type, "__name__");
  if (value != nullptr && PyErr_GivenExceptionMatches(type, PyExc_SyntaxError)) {
    std::string source = AttributeText(value, "text");
    while (!source.empty() && (source.back() == '\n' || source.back() == '\r')) source.pop_back();
    return FormatStr("%s: %s (line %d, offset %d): '%s'", class_name, AttributeText(value, "msg"),
                     AttributeLong(value, "lineno"), AttributeLong(value, "offset"), source);
  }
  return FormatStr("%s: %s", class_name, PyStrOf(value));
}

// Writes a SystemExit code that is no status to sys.stderr, as the
// interpreter does when SystemExit reaches its top level.
void WriteExitMessage(PyObject* code) {
  PyObject* err = PySys_GetObject("stderr");
  if (err != nullptr && err != Py_None && PyFile_WriteObject(code, err, Py_PRINT_RAW) == 0 &&
      PyFile_WriteString("\n", err) == 0) {
    PyRef flushed = PyRef::Steal(PyObject_CallMethod(err, "flush", nullptr));
    if (!flushed) PyErr_Clear();
    return;
  }
  PyErr_Clear();
  std::fprintf(stderr, "%s\n", PyStrOf(code).c_str());
}

struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;
};

FetchedError FetchNormalized() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  return {PyRef::Steal(type), PyRef::Steal(value), PyRef::Steal(traceback)};
}

// SystemExit: EPySystemExit; nothing for the code "0" when the program
// itself ends with it (`carry` off).
void HandleSystemExit(FetchedError error, bool write_message, bool carry) {
  PyRef code;
  if (error.value) {
    code = PyRef::Steal(PyObject_GetAttrString(error.value.get(), "code"));
    if (!code) PyErr_Clear();
  }
  if (!code) code = PyNoneRef();
  const std::string text = PyStrOf(code.get());
  if (text == "0" && !carry) return;
  int status = 1;
  if (code.get() == Py_None) {
    status = 0;
  } else if (PyLong_Check(code.get())) {
    // A value the run's exit code cannot hold gives 1, as a non-zero value
    // whose low 8 bits are 0 does (ProcessExitStatus): cut to 32 bits,
    // 2**40 would read as success and 2**32+1018 as an outcome code.
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(code.get(), &overflow);
    if (PyErr_Occurred()) PyErr_Clear();
    if (overflow == 0 && value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max()) {
      status = static_cast<int>(value);
    }
  } else if (write_message && !carry) {
    WriteExitMessage(code.get());
  }
  EPySystemExit exit(FormatStr(kRsUnhandledSystemExit, text), text, status);
  if (carry) exit.SetPythonError(Carry(std::move(error.type), std::move(error.value), std::move(error.traceback)));
  throw exit;
}

// Where a Python error turns native: where the program's own code ran
// (ExecString, EvalString), or inside a native function that called
// Python code back (an as_dict(), a callback), from where it goes on.
enum class ErrorSite { kProgram, kCallback };

void ConvertPendingError(bool catch_stop_iteration, bool print, ErrorSite site = ErrorSite::kCallback) {
  if (PyErr_Occurred() == nullptr) return;
  if (catch_stop_iteration && PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    throw EPyStopIteration("StopIteration");
  }
  // What ends the program rather than the operation (Ctrl-C, sys.exit(),
  // a generator closed) is neither printed nor taken for the operation's
  // failure inside a native function: it goes on, to reach Python again
  // as itself.
  const bool carry = site == ErrorSite::kCallback && PyErr_ExceptionMatches(PyExc_Exception) == 0;
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    HandleSystemExit(FetchNormalized(), print, carry);
    return;
  }
  FetchedError error = FetchNormalized();
  if (carry) {
    std::string message = ErrorMessage(error.type.get(), error.value.get());
    PyObject* type = error.type.get();
    PyRef keep_type = error.type;
    ThrowMatching(type, std::move(message),
                  Carry(std::move(error.type), std::move(error.value), std::move(error.traceback)));
  }
  std::string message = ErrorMessage(error.type.get(), error.value.get());
  PyObject* type = error.type.get();
  PyRef keep_type = error.type;
  if (print) {
    PyErr_Restore(error.type.release(), error.value.release(), error.traceback.release());
    PyErr_Print();
  }
  KAVO_LOG(kDebug, "Python error: %", message);
  ThrowMatching(type, std::move(message));
}

// Releases a PyConfig however the start ends.
class ConfigHolder {
 public:
  ConfigHolder() { PyConfig_InitPythonConfig(&config_); }
  ~ConfigHolder() { PyConfig_Clear(&config_); }
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;
  PyConfig* get() { return &config_; }

 private:
  PyConfig config_;
};

// The program's isolation, whatever a command line says: no PYTHON*
// variables, no user site folder, no .pyc written.
void Isolate(PyConfig* config) {
  config->use_environment = 0;
  config->user_site_directory = 0;
  config->write_bytecode = 0;
}

PyStatus SetArgv(PyConfig* config, const StringArray& arguments) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  return PyConfig_SetBytesArgv(config, static_cast<Py_ssize_t>(argv.size()), argv.data());
}

// What CPython's own main does with the status of a start: an end it asked
// for (-h, -V, an unknown option) is the run's status; an error ends the
// process with its "Fatal Python error" report and status 1.
int EndOfStart(const PyStatus& status) {
  if (PyStatus_IsExit(status)) return status.exitcode;
  Py_ExitStatusException(status);
}

void CheckStatus(const PyStatus& status, std::string_view step) {
  if (PyStatus_Exception(status)) {
    throw EPythonError(FormatUtf8("Cannot initialise the Python interpreter (%): %", step,
                                  status.err_msg != nullptr ? status.err_msg : "exit requested"));
  }
}

void CleanSysPath(PyObject* path, const std::string& home) {
  Py_ssize_t index = 0;
  while (index < PyList_Size(path)) {
    std::string entry = PyStrOf(PyList_GetItem(path, index));
    if (entry.empty() || entry.back() != '/') entry += '/';
    if (StrIPos(home, entry) == 1) {
      ++index;
    } else if (PySequence_DelItem(path, index) < 0) {
      CheckPythonError();
    }
  }
}

void AddExtraPaths(PyObject* path, const StringArray& folders) {
  for (std::string folder : folders) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    bool present = false;
    for (Py_ssize_t i = 0; i < PyList_Size(path) && !present; ++i) {
      present = PyStrOf(PyList_GetItem(path, i)) == folder;
    }
    if (present) continue;
    PyRef item = NewPyStr(folder);
    if (!item || PyList_Append(path, item.get()) < 0) CheckPythonError();
  }
}

}  // namespace

PythonEngine& PythonEngineInstance() {
  if (g_engine == nullptr) g_engine = new PythonEngine();
  return *g_engine;
}

PythonEngine& ActivePythonEngine() {
  if (g_engine == nullptr) throw Exception(std::string(kRsNoPythonEngine));
  if (!g_engine->IsInitialized()) throw Exception(std::string(kRsPythonEngineNotInitialized));
  return *g_engine;
}

void PythonEngine::MarkStarted() {
  if (started_ || Py_IsInitialized()) throw EPythonError("The Python interpreter is already started");
  started_ = true;
}

void PythonEngine::Start(const PythonStartOptions& options) {
  KAVO_LOG_SCOPE("PythonEngine.Start %", options.home);
  MarkStarted();
  {
    ConfigHolder holder;
    PyConfig* config = holder.get();
    config->isolated = 1;
    Isolate(config);
    config->parse_argv = 0;
    if (!options.program_name.empty()) {
      CheckStatus(PyConfig_SetBytesString(config, &config->program_name, options.program_name.c_str()),
                  "program name");
    }
    CheckStatus(SetArgv(config, options.argv), "sys.argv");
    CheckStatus(Py_InitializeFromConfig(config), "start");
  }
  PyObject* path = PySys_GetObject("path");
  if (path == nullptr || !PyList_Check(path)) throw EPythonError("sys.path is not a list");
  CleanSysPath(path, options.home);
  AddExtraPaths(path, options.extra_paths);
  if (!options.startup_script.empty()) ExecString(options.startup_script, "<string>");
}

int PythonEngine::RunMain(const PythonInterpreterOptions& options) {
  MarkStarted();
  {
    ConfigHolder holder;
    PyConfig* config = holder.get();
    config->parse_argv = 1;
    // CPython's isolated mode would also keep the program's own folder off
    // sys.path (-P), where python3.11 puts it first and where scripts
    // import their siblings from: the isolation is its other halves.
    Isolate(config);
    // The command line first: the first of these calls pre-initialises
    // CPython, and only with the command line does that read its options
    // (-X dev, -X utf8, -E, -I).
    PyStatus status = SetArgv(config, options.argv);
    if (PyStatus_Exception(status)) return EndOfStart(status);
    status = PyConfig_SetBytesString(config, &config->home, options.home.c_str());
    if (PyStatus_Exception(status)) return EndOfStart(status);
    status = Py_InitializeFromConfig(config);
    if (PyStatus_Exception(status)) return EndOfStart(status);
  }
  PyObject* path = PySys_GetObject("path");
  if (path == nullptr || !PyList_Check(path)) throw EPythonError("sys.path is not a list");
  AddExtraPaths(path, options.extra_paths);
  return Py_RunMain();
}

bool PythonEngine::IsInitialized() const {
  return started_ && (Py_IsInitialized() != 0 || _Py_IsFinalizing() != 0);
}

PyObject* PythonEngine::MainModule() const {
  PyObject* main = PyImport_AddModule("__main__");
  if (main == nullptr) CheckPythonError();
  return main;
}

PyObject* PythonEngine::MainDict() const { return PyModule_GetDict(MainModule()); }

void PythonEngine::ExecString(std::string_view code, std::string_view file_name) {
  std::string source(code);
  // Lines joined with CR LF arrive from the front end's set-up texts.
  for (size_t at = source.find("\r\n"); at != std::string::npos; at = source.find("\r\n", at)) {
    source.erase(at, 1);
  }
  if (source.find('\0') != std::string::npos) {
    throw EPyValueError("ValueError: source code string cannot contain null bytes");
  }
  const std::string name(file_name);
  PyRef compiled = PyRef::Steal(Py_CompileStringExFlags(source.c_str(), name.c_str(), Py_file_input, nullptr, -1));
  if (!compiled) ConvertPendingError(false, true, ErrorSite::kProgram);
  PyObject* globals = MainDict();
  PyRef result = PyRef::Steal(PyEval_EvalCode(compiled.get(), globals, globals));
  ConvertPendingError(false, true, ErrorSite::kProgram);
}

PyRef PythonEngine::EvalString(std::string_view expression) {
  const std::string text(expression);
  PyObject* globals = MainDict();
  PyRef result = PyRef::Steal(PyRun_String(text.c_str(), Py_eval_input, globals, globals));
  ConvertPendingError(true, true, ErrorSite::kProgram);
  return result;
}

void CheckPythonError(bool catch_stop_iteration) { ConvertPendingError(catch_stop_iteration, true); }

bool CarriesPythonError(const std::exception& error) {
  const auto* python = dynamic_cast<const EPyException*>(&error);
  return python != nullptr && python->PythonError() != nullptr;
}

bool RestorePythonError(const std::exception& error) {
  if (!CarriesPythonError(error)) return false;
  const auto* carried = static_cast<const CarriedError*>(dynamic_cast<const EPyException&>(error).PythonError().get());
  Py_XINCREF(carried->type);
  Py_XINCREF(carried->value);
  Py_XINCREF(carried->traceback);
  PyErr_Restore(carried->type, carried->value, carried->traceback);
  return true;
}

PyRef Made(PyRef object) {
  if (!object) {
    CheckPythonError();
    throw EPythonError("Python could not create an object");
  }
  return object;
}

void ThrowPythonErrorQuietly() {
  ConvertPendingError(false, false);
  throw EPythonError("No Python error is pending");
}

}  // namespace kavo
