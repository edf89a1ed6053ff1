#pragma once
// Conversions between the tool's JSON values and Python objects.
//
// The tool has one JSON model (Json), which stands for both JSON models the
// bridge knows, and the two keep their own rules:
// - the "superobject" rules (PyObjectToSuperObject, SuperObjectToPyObject):
//   JSON arrays come back as tuples; an int beyond 64 bits, a set or any
//   unknown object goes as its str() text;
// - the "document" rules (PyObjectToVariant, VariantToPyObject,
//   DocVariantToPyObject): arrays come back as lists, a dict may give a
//   name twice ({1: 'x', '1': 'y'}), a set gives null, and texts of an
//   outer document may be handed to Python as bytes (stringsAsStr false).
//   What they do not name (a Decimal, a UUID, a time, any other object
//   without as_dict()) is refused with EPyNotConvertible (TypeError),
//   naming its type and where it sits, as json.dumps refuses it: null would
//   lose the value without a word.
// Python dates become ISO 8601 texts as isoformat() writes them
// ("2024-05-17T13:45:30.001234+02:00", a date alone "2024-05-17"): JSON
// has no date type. Keys are their str() text, None, True and False
// included ("None", "True", "False"; json.dumps writes "null", "true" and
// "false"). An int beyond
// 64 bits is written whole as a JSON number (PyObjectToJsonStr); a
// document holds integers of 64 bits, and such an int as its decimal text.
// An object whose as_dict() raises is its str() text, the error printed on
// sys.stderr.
//
// Every function returns a new reference (or a value); objects made inside
// and not returned are released. A conversion to JSON never loses a value
// without saying so: what JSON cannot hold fails the whole conversion with
// EPyConversionLimit (ValueError in Python), naming the member's path
// ("... at [0]['name']"): a container that holds itself, nesting deeper
// than kJsonMaxDepth (as the conversions back to Python refuse a deeper
// document: no value from a script can exhaust the stack), a str with a
// lone surrogate, bytes that are not UTF-8, a NaN or an infinity, an int
// longer than the interpreter writes (sys.get_int_max_str_digits()), and
// an object whose own code raises while it is walked (str() of its key or
// of itself, len(), iteration). Only lists, tuples, dicts, as_dict()
// results and collections.abc.Sequence objects are walked: an object that
// answers to indexing without being a sequence (a class with __getitem__
// alone, which may never end) is refused with EPyNotConvertible
// (TypeError), as json.dumps refuses it. A KeyboardInterrupt or a
// SystemExit raised by the object's own code goes on as itself
// (python_engine.h).
//
// Argument lists (PyArgs) are the native side's mixed value lists for
// positional and keyword arguments of Python calls.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "python/py_ref.h"

namespace kavo {

class PythonClass;

// Looks up what the conversions take from the interpreter. The program's
// modules call it as they are imported, under the interpreter lock and
// before any thread of a script converts anything: a lookup made on first
// use may let the lock go (an import) while another thread waits for it.
void PrepareConversions();

// One value of a native argument list.
class PyArg {
 public:
  enum class Kind { kNone, kBool, kInt, kFloat, kText, kObject, kHandle, kJson };

  PyArg(std::nullptr_t) : kind_(Kind::kNone) {}
  PyArg(bool value) : kind_(Kind::kBool), int_(value ? 1 : 0) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
  PyArg(T value) : kind_(Kind::kInt), int_(static_cast<int64_t>(value)) {}
  PyArg(double value) : kind_(Kind::kFloat), float_(value) {}
  PyArg(const char* text) : kind_(Kind::kText), text_(text != nullptr ? text : "") {}
  PyArg(std::string_view text) : kind_(Kind::kText), text_(text) {}
  PyArg(std::string text) : kind_(Kind::kText), text_(std::move(text)) {}
  // A Python object, borrowed from the caller (nullptr gives None).
  PyArg(PyObject* object) : kind_(Kind::kObject), object_(object) {}
  // The object of a handle (an empty handle gives None).
  PyArg(std::shared_ptr<PythonClass> handle);
  // A JSON value (a Variant of the native side).
  explicit PyArg(Json value);

  Kind kind() const { return kind_; }
  bool AsBool() const { return int_ != 0; }
  int64_t AsInt() const { return int_; }
  double AsFloat() const { return float_; }
  const std::string& Text() const { return text_; }
  PyObject* Object() const { return object_; }
  const std::shared_ptr<PythonClass>& Handle() const { return handle_; }
  const Json& JsonValue() const { return json_; }

 private:
  Kind kind_;
  int64_t int_ = 0;
  double float_ = 0;
  std::string text_;
  PyObject* object_ = nullptr;
  std::shared_ptr<PythonClass> handle_;
  Json json_;
};
using PyArgs = std::vector<PyArg>;

// --- superobject rules -----------------------------------------------------

// str/bytes -> string, exact int -> integer (beyond 64 bits: its decimal
// text), float -> number, bool -> true/false, list/tuple -> array,
// dict -> object (keys by their str() text), an object with as_dict() ->
// the object of its result, None/nullptr -> null, anything else -> its
// str() text.
Json PyObjectToSuperObject(PyObject* object);
// null -> None, booleans, numbers (a double as float), object -> dict,
// array -> tuple, string -> str.
PyRef SuperObjectToPyObject(const Json& value);

// --- document rules --------------------------------------------------------

// list/tuple -> array, dict (or as_dict()) -> object (every key by its
// text, repeated names kept), float -> number, bool, int -> integer
// (beyond 64 bits: its decimal text), str/bytes -> string, date/datetime ->
// ISO text, other sequences -> array of their items by these rules, None
// and sets -> null; anything else is refused (TypeError).
Json PyObjectToVariant(PyObject* object);
// The str of JsonToText(PyObjectToVariant(object)), written as the value is
// walked: the document is never built. An int beyond 64 bits is a number
// here.
PyRef PyObjectToJsonStr(PyObject* object);
// Arrays and objects as DocVariantToPyObject; a string -> str; other
// values as EngineVariantToPyObject.
PyRef VariantToPyObject(const Json& value, bool strings_as_str);
// The Python value of a JSON text as DocVariantToPyObject(JsonParse(text,
// what), true) gives it, read without building the document: an integer
// beyond 64 bits arrives whole, as an int. Fails as JsonParse fails (a
// number beyond the range of a double, an integer of more than 308 digits
// too, is its "number overflow"), or with the Python error of a value
// Python refuses.
PyRef JsonTextToPyObject(std::string_view text, std::string_view what);
// null -> None; array -> list, object -> dict, their values: a nested array
// or object converted with strings as str whatever was asked for the outer
// one; a string -> str when `strings_as_str`, else bytes; anything else as
// EngineVariantToPyObject.
PyRef DocVariantToPyObject(const Json& document, bool strings_as_str);
// The interpreter glue's plain value conversion: null -> None, booleans,
// numbers, a string -> bytes of its UTF-8 text, arrays and objects -> None.
PyRef EngineVariantToPyObject(const Json& value);
// The glue's reverse conversion: float -> number, bool, int -> integer,
// str/bytes -> string, date/datetime -> ISO text, other sequences -> array
// of their items converted the same way, None, sets and dicts -> null;
// anything else is refused (TypeError).
Json EnginePyObjectToVariant(PyObject* object);

// repr(object), "" for nullptr.
std::string PyObjectReprText(PyObject* object);
PyRef TextArrayToPyTuple(const std::vector<std::string>& texts);
PyRef TextArrayToPyList(const std::vector<std::string>& texts);

// --- argument lists --------------------------------------------------------

// One argument for a call: bool -> True/False, None, an object or a
// handle's object (reference added), a Json array or object ->
// VariantToPyObject with strings as str; the rest as the generic element
// conversion.
PyRef VarRecToPyObject(const PyArg& arg);
// The generic element conversion: integers and booleans -> int, texts ->
// str, floats -> float, a Json value -> EngineVariantToPyObject; objects and
// handles raise "Argument type not allowed".
PyRef GenericArgToPyObject(const PyArg& arg);
// A key: a text, or the text of a Json value; anything else raises
// "Argument type not allowed".
std::string VarRecToString(const PyArg& arg);

PyRef ArgsToPyTuple(const PyArgs& args);
PyRef ArgsToPyList(const PyArgs& args);
// Taken as key, value, key, value...: an odd count raises "You must provide
// an even number of arguments".
PyRef ArgsToPyDict(const PyArgs& args);
PyRef ArrayToPyTuple(const PyArgs& args);
PyRef ArrayToPyList(const PyArgs& args);
PyRef ArrayToPyDict(const PyArgs& args);

}  // namespace kavo
