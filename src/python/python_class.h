#pragma once
// A handle on one Python object for native code: members (a dict's items,
// any other object's attributes), conversions to texts, numbers and JSON,
// items of tuples and lists, iteration and method calls.
//
// A handle that owns its object holds exactly one reference and releases it
// when the handle goes; every handle made on a new reference (a call
// result, a member read, an imported module, a built value) owns it. A
// handle that does not own its object borrows it from a caller that keeps
// it alive for longer (an argument of the running Python call).
//
// Errors: member reads and writes, method calls and JSON updates run
// CheckPythonError after the Python call (a missing attribute prints its
// traceback and raises EPyAttributeError; a missing dict key is no error
// and reads as the operation's default). The As..., Is..., Count and
// GetItem operations never raise: a Python error they meet is cleared and
// the operation's default answered.
//
// Handles are used on the thread that holds the interpreter lock, and must
// go before the interpreter does (it never goes in this program).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/string_array.h"
#include "platform/json.h"
#include "python/py_converter.h"
#include "python/py_ref.h"

namespace kavo {

class PythonClass;
using PythonClassPtr = std::shared_ptr<PythonClass>;
class PythonClassEnumerator;

class PythonClass {
 public:
  // Evaluates `expression` (a dotted name such as "module.Class") in the
  // namespace of __main__ and calls the result with the arguments; holds
  // the call's result.
  static PythonClassPtr Create(std::string_view expression, const PyArgs& args = {},
                               const PyArgs& kwargs = {});
  // The same with the arguments as JSON (an array, an object; null for
  // none), converted by SuperObjectToPyObject.
  static PythonClassPtr CreateWithJson(std::string_view expression, const Json& args, const Json& kwargs);
  // Raises "Invalid PPyObject: not assigned" for nullptr.
  static PythonClassPtr CreateFromPyObject(PyObject* object, bool owns);
  // Holds EngineVariantToPyObject of the value.
  static PythonClassPtr CreateFromVariant(const Json& value);

  ~PythonClass();
  PythonClass(const PythonClass&) = delete;
  PythonClass& operator=(const PythonClass&) = delete;

  // --- the object itself
  PyObject* GetPyObject() const { return object_; }
  // Replaces the object; the handle owns its new reference.
  void SetPyObject(PyObject* object);
  bool IsInstance(const PythonClass& python_class) const;
  bool IsNone() const;
  bool IsDict() const;
  bool IsList() const;
  bool IsTuple() const;
  bool AsBoolean() const;
  double AsFloat() const;
  int32_t AsInteger() const;
  // "" for no object or None; a str's UTF-8 text; a bytes' bytes; else the
  // repr() text.
  std::string AsString() const;
  std::string AsUtf8String() const;
  std::u16string AsUnicodeString() const;
  // The items of a list or tuple by AsString; EPythonError otherwise.
  StringArray AsStringArray() const;
  Json AsVariant() const;
  Json AsJson() const;
  // len(); -1 when the object has none.
  int32_t Count() const;
  // The item of a list or tuple; a handle on None out of range or for any
  // other object.
  PythonClassPtr GetItem(int32_t index) const;
  std::string Repr() const;
  // Whether a dict holds the key / the object has the attribute.
  bool HasKey(std::string_view key) const;
  bool HasAttr(std::string_view name) const;

  // --- members
  Json GetVariant(std::string_view name) const;
  PythonClassPtr GetObject(std::string_view name) const;
  bool GetBoolean(std::string_view name) const;
  // A float member's value; 0.0 for anything else (an int included).
  double GetFloat(std::string_view name) const;
  // An int member's low 32 bits; 0 for anything else.
  int32_t GetInteger(std::string_view name) const;
  Json GetJson(std::string_view name) const;
  // As AsString of the member; "" when missing.
  std::string GetString(std::string_view name) const;
  // A JSON array or object as a list or dict (texts as str); None for any
  // other value.
  void SetVariant(std::string_view name, const Json& value);
  void SetObject(std::string_view name, const PythonClassPtr& value);
  void SetString(std::string_view name, std::string_view value);
  void SetBoolean(std::string_view name, bool value);
  void SetFloat(std::string_view name, double value);
  void SetInteger(std::string_view name, int32_t value);
  void SetJson(std::string_view name, const Json& value);
  // Sets every member of a JSON object; nothing for null; raises for any
  // other value.
  void UpdateFromSuperObject(const Json& values);

  // --- calls
  // The result of the method as a new reference. A missing method raises
  // EPyAttributeError (traceback printed), or "Pyobject <class> has no
  // <name> callable" when Python reported nothing.
  PyRef CallMethodRaw(std::string_view name, const PyArgs& args = {}, const PyArgs& kwargs = {});
  Json CallMethodAsVariant(std::string_view name, const PyArgs& args = {}, const PyArgs& kwargs = {});
  PythonClassPtr CallMethod(std::string_view name, const PyArgs& args = {}, const PyArgs& kwargs = {});
  PythonClassPtr CallMethodArgs(std::string_view name, const PyArgs& args);
  PythonClassPtr CallMethodNoArgs(std::string_view name);
  // Arguments as JSON: an array (null: none) and an object (null: none).
  PythonClassPtr CallMethodJson(std::string_view name, const Json& args, const Json& kwargs);

  // --- iteration: for (const PythonClassPtr& item : *handle)
  PythonClassEnumerator GetEnumerator() const;
  class Iterator;
  Iterator begin() const;
  Iterator end() const;

 private:
  PythonClass(PyObject* object, bool owns) : object_(object), owns_(owns) {}
  // The member's new reference, or empty when a dict lacks it.
  PyRef ReadMember(std::string_view name) const;
  void WriteMember(std::string_view name, const PyRef& value);
  std::string ClassText() const;

  PyObject* object_;
  bool owns_;
};

class PythonClassEnumerator {
 public:
  // Raises "Object <class> is not iterable".
  explicit PythonClassEnumerator(PythonClassPtr handle);
  // Fetches the next item; false (the current item empty) at the end.
  bool MoveNext();
  const PythonClassPtr& GetCurrent() const { return current_; }

 private:
  PythonClassPtr handle_;
  PythonClassPtr current_;
  PythonClassPtr iterator_;
};

class PythonClass::Iterator {
 public:
  using value_type = PythonClassPtr;
  using difference_type = std::ptrdiff_t;
  Iterator() = default;
  explicit Iterator(std::shared_ptr<PythonClassEnumerator> enumerator);
  const PythonClassPtr& operator*() const { return enumerator_->GetCurrent(); }
  Iterator& operator++();
  bool operator==(const Iterator& other) const { return !enumerator_ == !other.enumerator_; }

 private:
  std::shared_ptr<PythonClassEnumerator> enumerator_;
};

// --- handles on new objects and calls -------------------------------------

PythonClassPtr NewPythonObject(std::string_view expression, const PyArgs& args = {},
                               const PyArgs& kwargs = {});
// Raises "Invalid PPyObject: not assigned" when the import fails (the
// ImportError stays pending for the next error check).
PythonClassPtr PythonImportModule(std::string_view name);
PythonClassPtr WrapPyObject(PyObject* object, bool add_reference);
PythonClassPtr PythonClassFromVariant(const Json& value);
PythonClassPtr PythonClassFromJson(const Json& value);
PythonClassPtr PythonStr(std::string_view text);
PythonClassPtr PythonBytes(std::string_view data);
PythonClassPtr PythonTuple(const PyArgs& args);
PythonClassPtr PythonList(const PyArgs& args);
PythonClassPtr PythonDict(const PyArgs& args);
PythonClassPtr PythonNone();
// Calls `callable`; the tuple and dict are built only for non-empty lists.
PyRef CallPyObject(PyObject* callable, const PyArgs& args = {}, const PyArgs& kwargs = {});
PyRef CallPyExpression(std::string_view expression, const PyArgs& args = {}, const PyArgs& kwargs = {});
// The result by PyObjectToSuperObject; null when the call gave nothing.
Json CallPyObjectJson(PyObject* callable, const PyArgs& args = {}, const PyArgs& kwargs = {});
Json CallPyExpressionJson(std::string_view expression, const PyArgs& args = {}, const PyArgs& kwargs = {});
PythonClassPtr CallPyExpressionObject(std::string_view expression, const PyArgs& args = {},
                                      const PyArgs& kwargs = {});

// --- calls into the program's own Python types and functions ---------------

// An instance of `type` initialised with the positional arguments (no
// keywords), as `type(*args)` makes it.
PyRef NewPyBindObject(PyTypeObject* type, const PyArgs& args = {});
// Calls a native function of a module or type directly, bypassing the
// interpreter's lookup: with `self`, the tuple and (with keywords) the dict.
PyRef CallPyBindFunction(PyCFunctionWithKeywords function, PyObject* self, const PyArgs& args = {},
                         const PyArgs& kwargs = {});
PyRef CallPyBindVarArgs(PyCFunction function, PyObject* self, const PyArgs& args = {});
// Calls the method `name` of a native object; a missing one raises the
// pending AttributeError, or "Pyobject <type name> has no <name> callable".
PyRef CallPyBindMethod(PyObject* object, std::string_view name, const PyArgs& args = {},
                       const PyArgs& kwargs = {});

}  // namespace kavo
