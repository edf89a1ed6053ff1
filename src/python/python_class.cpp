/*
 * Wraps single Python objects in shared handles and funnels native calls into Python through a few
 * common steps. Arguments are turned into a tuple and dict, the call runs, CheckPythonError turns
 * a pending Python error into a C++ exception, and Owning hands the result's one reference to a
 * new handle. Typed member getters and setters all pass through ReadMember and WriteMember, which
 * choose between dict items and attributes. The iteration classes fetch one item ahead, so that an
 * exhausted iterator compares equal to end(). Everything here touches reference counts or Python's
 * pending error, so the interpreter lock must be held throughout.
 */
#include "python/python_class.h"

#include "platform/format.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// Low 32 bits of a 64-bit value.
int32_t Low32(long long value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// "" for nullptr and None; a str's UTF-8 text; a bytes' bytes; else repr().
std::string TextOf(PyObject* object) {
  // Object tests need a real pointer, so the empty case is settled before the exact type checks
  // below read the object's type.
  if (object == nullptr || object == Py_None) return {};
  std::string text;
  // Exact types only: an instance of a str subclass falls through to repr(), so one holding the
  // text a reads as 'a' with its quotes unless the subclass defines its own __repr__.
  if (PyUnicode_CheckExact(object)) {
    if (PyStrText(object, text)) return text;
    // Reached when PyStrText cannot deliver the text; the repr stands in, so the caller still gets
    // something printable.
    return PyReprOf(object);
  }
  if (PyBytes_CheckExact(object)) {
    // The explicit length keeps zero bytes inside the data; building the string from the pointer
    // alone would stop at the first one.
    return std::string(PyBytes_AS_STRING(object), static_cast<size_t>(PyBytes_GET_SIZE(object)));
  }
  return PyReprOf(object);
}

// Takes over a new reference. An empty one is reported as Python's own error if one is pending,
// and with the general message otherwise, so callers can pass results on without testing them.
PythonClassPtr Owning(PyRef object) {
  if (!object) {
    CheckPythonError();
    throw Exception(std::string(kRsInvalidPPyObject));
  }
  // release() gives up the reference without dropping it and the handle becomes its owner, so the
  // count stays unchanged.
  return PythonClass::CreateFromPyObject(object.release(), true);
}

// The Python C API wants zero-terminated names, which a string_view does not promise; the copy
// adds the terminator. The temporary lives until the end of the full expression, long enough for
// the call it is passed to.
std::string NameText(std::string_view name) { return std::string(name); }

// The method `name` of `object`: EPyAttributeError when Python reports it
// missing, "Pyobject <class> has no <name> callable" otherwise.
PyRef LookUpMethod(PyObject* object, std::string_view name, const std::string& class_text) {
  PyRef method;
  // Only the attribute is fetched; whether it can be called is found out by PyObject_Call later.
  // With no object the lookup is skipped and the code goes on to the "no callable" message.
  if (object != nullptr) method = PyRef::Steal(PyObject_GetAttrString(object, NameText(name).c_str()));
  if (!method) {
    CheckPythonError();
    throw Exception(FormatUtf8(kRsPyobjectHasNoCallable, class_text, name));
  }
  return method;
}

// args must be a tuple, even an empty one, while kwargs may be nullptr for no keywords. The result
// is already held when the check runs, so an exception thrown there does not leak it.
PyRef CallChecked(PyObject* callable, PyObject* args, PyObject* kwargs) {
  PyRef result = PyRef::Steal(PyObject_Call(callable, args, kwargs));
  CheckPythonError();
  return result;
}

}  // namespace

// --- construction -----------------------------------------------------------

PythonClassPtr PythonClass::Create(std::string_view expression, const PyArgs& args, const PyArgs& kwargs) {
  // The callable is resolved before any argument is converted, so an error in the expression is
  // reported ahead of one in the arguments.
  PyRef callable = ActivePythonEngine().EvalString(expression);
  PyRef tuple = ArgsToPyTuple(args);
  PyRef dict = ArgsToPyDict(kwargs);
  return Owning(CallChecked(callable.get(), tuple.get(), dict.get()));
}

PythonClassPtr PythonClass::CreateWithJson(std::string_view expression, const Json& args, const Json& kwargs) {
  PyRef callable = ActivePythonEngine().EvalString(expression);
  PyRef tuple = args.is_null() ? PyRef::Steal(PyTuple_New(0)) : SuperObjectToPyObject(args);
  PyRef dict = kwargs.is_null() ? PyRef::Steal(PyDict_New()) : SuperObjectToPyObject(kwargs);
  // PyObject_Call requires exactly these two container kinds, and the JSON decides what the
  // conversion yields. Passing an object for args, for example, is refused here instead of
  // reaching the C API.
  if (!PyTuple_Check(tuple.get()) || !PyDict_Check(dict.get())) {
    throw EPyTypeError("TypeError: the arguments must be a JSON array and the keyword arguments a JSON object");
  }
  return Owning(CallChecked(callable.get(), tuple.get(), dict.get()));
}

PythonClassPtr PythonClass::CreateFromPyObject(PyObject* object, bool owns) {
  if (object == nullptr) throw Exception(std::string(kRsInvalidPPyObject));
  // The constructor is private, so std::make_shared could not reach it. With owns set, the
  // caller's reference now belongs to the handle; otherwise the count is left alone.
  return PythonClassPtr(new PythonClass(object, owns));
}

PythonClassPtr PythonClass::CreateFromVariant(const Json& value) {
  ActivePythonEngine();
  return Owning(EngineVariantToPyObject(value));
}

// Dropping the last reference can run Python code such as a __del__ method, so the last handle on
// an object must also go while the interpreter lock is held.
PythonClass::~PythonClass() {
  // Handles outliving the interpreter, or the thread's hold on it, have
  // nothing left to release.
  if (owns_ && object_ != nullptr && Py_IsInitialized() != 0 && !InterpreterLeftThisThread()) Py_DECREF(object_);
  object_ = nullptr;
}

// --- the object itself ------------------------------------------------------

void PythonClass::SetPyObject(PyObject* object) {
  if (object == object_) return;
  if (owns_ && object_ != nullptr) Py_DECREF(object_);
  Py_XINCREF(object);
  object_ = object;
  owns_ = true;
}

bool PythonClass::IsInstance(const PythonClass& python_class) const {
  if (object_ == nullptr || python_class.object_ == nullptr) return false;
  const int answer = PyObject_IsInstance(object_, python_class.object_);
  if (answer < 0) {
    // The second object is no class: that is no instance, not a yes.
    PyErr_Clear();
    return false;
  }
  return answer != 0;
}

bool PythonClass::IsNone() const { return object_ == Py_None; }
bool PythonClass::IsDict() const { return object_ != nullptr && PyDict_Check(object_); }
bool PythonClass::IsList() const { return object_ != nullptr && PyList_Check(object_); }
bool PythonClass::IsTuple() const { return object_ != nullptr && PyTuple_Check(object_); }

bool PythonClass::AsBoolean() const {
  if (object_ == nullptr) return false;
  // PyObject_IsTrue answers 1, 0 or -1 for an error raised by the object's own __bool__ or
  // __len__. Comparing with 1 makes the error count as false, and it is cleared so that it does
  // not surface at a later, unrelated check.
  const int answer = PyObject_IsTrue(object_);
  if (answer < 0) PyErr_Clear();
  return answer == 1;
}

double PythonClass::AsFloat() const {
  if (object_ == nullptr) return 0.0;
  // Unlike GetFloat, this converts numbers of other kinds: an int 3 gives 3.0. When conversion
  // fails, PyFloat_AsDouble returns -1.0, and that value is passed on once the error is cleared.
  const double value = PyFloat_AsDouble(object_);
  if (PyErr_Occurred()) PyErr_Clear();
  return value;
}

int32_t PythonClass::AsInteger() const {
  if (object_ == nullptr) return 0;
  // An int too large for 64 bits, or an object that is no integer, yields -1 with an error that is
  // cleared below. Larger 32-bit values wrap: 4294967301, which is 2^32 + 5, comes back as 5.
  const long long value = PyLong_AsLongLong(object_);
  if (PyErr_Occurred()) PyErr_Clear();
  return Low32(value);
}

std::string PythonClass::AsString() const { return TextOf(object_); }

std::string PythonClass::AsUtf8String() const { return TextOf(object_); }

std::u16string PythonClass::AsUnicodeString() const {
  // An exact str is encoded directly, because a detour through UTF-8 could not carry lone
  // surrogates. Other objects first become text by the rules of AsString.
  PyRef str = object_ != nullptr && PyUnicode_CheckExact(object_) ? PyRef::Borrow(object_) : NewPyStr(AsString());
  PyRef encoded;
  // Naming the byte order keeps Python from putting a byte order mark in front, and surrogatepass
  // lets unpaired surrogates through instead of failing.
  if (str) encoded = PyRef::Steal(PyUnicode_AsEncodedString(str.get(), "utf-16-le", "surrogatepass"));
  if (!encoded) {
    PyErr_Clear();
    return {};
  }
  const char* data = PyBytes_AS_STRING(encoded.get());
  const size_t units = static_cast<size_t>(PyBytes_GET_SIZE(encoded.get())) / 2;
  std::u16string text(units, u'\0');
  // Units are assembled byte by byte, so the result does not depend on the machine's byte order.
  // U+1F600 is encoded as 3D D8 00 DE: four bytes make two units, 0xD83D and 0xDE00. The uint8_t
  // casts prevent sign extension of bytes from 0x80 up.
  for (size_t i = 0; i < units; ++i) {
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(data[2 * i]) |
                                    (static_cast<uint8_t>(data[2 * i + 1]) << 8));
  }
  return text;
}

StringArray PythonClass::AsStringArray() const {
  if (object_ == nullptr || !(PyList_Check(object_) || PyTuple_Check(object_))) {
    throw EPythonError(std::string(kRsNotListOrTuple));
  }
  StringArray items;
  // The size is read again on each pass because TextOf may run an item's __repr__, which could
  // change the list.
  for (Py_ssize_t i = 0; i < PySequence_Size(object_); ++i) {
    PyRef item = PyRef::Steal(PySequence_GetItem(object_, i));
    items.push_back(TextOf(item.get()));
  }
  return items;
}

Json PythonClass::AsVariant() const { return object_ == nullptr ? Json() : PyObjectToVariant(object_); }

Json PythonClass::AsJson() const { return object_ == nullptr ? Json() : PyObjectToSuperObject(object_); }

int32_t PythonClass::Count() const {
  if (object_ == nullptr) return -1;
  // Objects without a length give -1 and a pending error; the -1 is the answer and the error is
  // cleared. None is such an object, while an empty list gives 0.
  const Py_ssize_t length = PyObject_Length(object_);
  if (length < 0) PyErr_Clear();
  return static_cast<int32_t>(length);
}

PythonClassPtr PythonClass::GetItem(int32_t index) const {
  // The bounds are tested here because PySequence_GetItem would take -1 as the last item. For a
  // list of three, 0 to 2 are read, and -1 and 3 both give None. The null test must stay in front
  // of the type checks.
  if (object_ == nullptr || object_ == Py_None || !(PyList_Check(object_) || PyTuple_Check(object_)) ||
      index < 0 || index >= PySequence_Size(object_)) {
    return PythonNone();
  }
  PyRef item = PyRef::Steal(PySequence_GetItem(object_, index));
  if (!item) {
    PyErr_Clear();
    return PythonNone();
  }
  return PythonClass::CreateFromPyObject(item.release(), true);
}

std::string PythonClass::Repr() const { return PyReprOf(object_); }

bool PythonClass::HasKey(std::string_view key) const {
  // A key whose value is None counts as present, since the lookup then returns None's address and
  // not nullptr. Only dicts can answer true.
  return object_ != nullptr && PyDict_Check(object_) &&
         PyDict_GetItemString(object_, NameText(key).c_str()) != nullptr;
}

bool PythonClass::HasAttr(std::string_view name) const {
  // This asks for attributes even on a dict: HasAttr("keys") is true there, although the member
  // getters would look for an item named keys.
  return object_ != nullptr && PyObject_HasAttrString(object_, NameText(name).c_str()) == 1;
}

std::string PythonClass::ClassText() const {
  if (object_ == nullptr) return {};
  // The class is usually no str, so TextOf gives its repr, such as <class 'int'>. That is the form
  // that appears in the missing-method message.
  PyRef type = PyRef::Steal(PyObject_GetAttrString(object_, "__class__"));
  if (!type) PyErr_Clear();
  return TextOf(type.get());
}

// --- members ----------------------------------------------------------------

PyRef PythonClass::ReadMember(std::string_view name) const {
  // Reading from an empty handle gives an empty member, so the getters fall back to their
  // defaults, whereas WriteMember raises in the same situation.
  if (object_ == nullptr) return PyRef();
  PyRef member;
  if (PyDict_Check(object_)) {
    // The dict lookup returns a borrowed reference and sets no error for a missing key, so absence
    // shows only as an empty result. Dict subclasses take this branch too, and their __getitem__
    // and __missing__ are bypassed.
    member = PyRef::Borrow(PyDict_GetItemString(object_, NameText(name).c_str()));
  } else {
    member = PyRef::Steal(PyObject_GetAttrString(object_, NameText(name).c_str()));
  }
  CheckPythonError();
  return member;
}

void PythonClass::WriteMember(std::string_view name, const PyRef& value) {
  if (object_ == nullptr) throw Exception(std::string(kRsInvalidPPyObject));
  // The same test as in ReadMember, so a value written under a name is read back from the same
  // place. For dict subclasses an overridden __setitem__ is not called.
  if (PyDict_Check(object_)) {
    PyDict_SetItemString(object_, NameText(name).c_str(), value.get());
  } else {
    PyObject_SetAttrString(object_, NameText(name).c_str(), value.get());
  }
  CheckPythonError();
}

Json PythonClass::GetVariant(std::string_view name) const {
  PyRef member = ReadMember(name);
  return member ? PyObjectToVariant(member.get()) : Json();
}

PythonClassPtr PythonClass::GetObject(std::string_view name) const {
  PyRef member = ReadMember(name);
  return member ? CreateFromPyObject(member.release(), true) : PythonNone();
}

bool PythonClass::GetBoolean(std::string_view name) const {
  PyRef member = ReadMember(name);
  if (!member) return false;
  const int answer = PyObject_IsTrue(member.get());
  if (answer < 0) PyErr_Clear();
  return answer == 1;
}

double PythonClass::GetFloat(std::string_view name) const {
  PyRef member = ReadMember(name);
  // The type check comes first, so a missing or unsuitable member gives 0.0 without raising a
  // Python error.
  return member && PyFloat_Check(member.get()) ? PyFloat_AsDouble(member.get()) : 0.0;
}

int32_t PythonClass::GetInteger(std::string_view name) const {
  PyRef member = ReadMember(name);
  // Python's bool derives from int, so a member holding True passes and reads as 1.
  if (!member || !PyLong_Check(member.get())) return 0;
  const long long value = PyLong_AsLongLong(member.get());
  // An int beyond 64 bits raises here, unlike in AsInteger, which clears the error.
  CheckPythonError();
  return Low32(value);
}

Json PythonClass::GetJson(std::string_view name) const {
  PyRef member = ReadMember(name);
  return member ? PyObjectToSuperObject(member.get()) : Json();
}

std::string PythonClass::GetString(std::string_view name) const {
  PyRef member = ReadMember(name);
  return TextOf(member.get());
}

void PythonClass::SetVariant(std::string_view name, const Json& value) {
  WriteMember(name, value.is_array() || value.is_object() ? DocVariantToPyObject(value, true) : PyNoneRef());
}

void PythonClass::SetObject(std::string_view name, const PythonClassPtr& value) {
  PyObject* object = value ? value->object_ : nullptr;
  // A null pointer must not reach WriteMember: PyObject_SetAttrString treats a null value as a
  // request to delete the attribute. Both a null handle and a handle without an object are
  // therefore written as None.
  WriteMember(name, object != nullptr ? PyRef::Borrow(object) : PyNoneRef());
}

void PythonClass::SetString(std::string_view name, std::string_view value) { WriteMember(name, NewPyStr(value)); }

void PythonClass::SetBoolean(std::string_view name, bool value) { WriteMember(name, PyBoolRef(value)); }

void PythonClass::SetFloat(std::string_view name, double value) {
  WriteMember(name, PyRef::Steal(PyFloat_FromDouble(value)));
}

void PythonClass::SetInteger(std::string_view name, int32_t value) {
  WriteMember(name, PyRef::Steal(PyLong_FromLong(value)));
}

void PythonClass::SetJson(std::string_view name, const Json& value) {
  WriteMember(name, SuperObjectToPyObject(value));
}

void PythonClass::UpdateFromSuperObject(const Json& values) {
  if (values.is_null()) return;
  if (!values.is_object()) throw Exception(std::string(kRsInvalidSuperObjectForUpdate));
  // Members are written one at a time and nothing is rolled back: if the third write raises, the
  // first two stay in place.
  for (const auto& [name, value] : values.items()) WriteMember(name, SuperObjectToPyObject(value));
}

// --- calls ------------------------------------------------------------------

PyRef PythonClass::CallMethodRaw(std::string_view name, const PyArgs& args, const PyArgs& kwargs) {
  // The lookup precedes the argument conversion, so a missing method is what gets reported even
  // when the arguments are bad too.
  PyRef method = LookUpMethod(object_, name, ClassText());
  PyRef tuple = ArgsToPyTuple(args);
  PyRef dict = ArgsToPyDict(kwargs);
  return CallChecked(method.get(), tuple.get(), dict.get());
}

Json PythonClass::CallMethodAsVariant(std::string_view name, const PyArgs& args, const PyArgs& kwargs) {
  PyRef result = CallMethodRaw(name, args, kwargs);
  return PyObjectToVariant(result.get());
}

PythonClassPtr PythonClass::CallMethod(std::string_view name, const PyArgs& args, const PyArgs& kwargs) {
  return Owning(CallMethodRaw(name, args, kwargs));
}

PythonClassPtr PythonClass::CallMethodArgs(std::string_view name, const PyArgs& args) {
  return CallMethod(name, args, {});
}

PythonClassPtr PythonClass::CallMethodNoArgs(std::string_view name) { return CallMethod(name, {}, {}); }

PythonClassPtr PythonClass::CallMethodJson(std::string_view name, const Json& args, const Json& kwargs) {
  PyRef method = LookUpMethod(object_, name, ClassText());
  PyRef tuple = args.is_null() ? PyRef::Steal(PyTuple_New(0)) : SuperObjectToPyObject(args);
  PyRef dict = kwargs.is_null() ? PyRef::Steal(PyDict_New()) : SuperObjectToPyObject(kwargs);
  if (!PyTuple_Check(tuple.get()) || !PyDict_Check(dict.get())) {
    throw EPyTypeError("TypeError: the arguments must be a JSON array and the keyword arguments a JSON object");
  }
  return Owning(CallChecked(method.get(), tuple.get(), dict.get()));
}

// --- iteration --------------------------------------------------------------

PythonClassEnumerator PythonClass::GetEnumerator() const {
  // A handle without an object is iterated as None, so a range-for over it raises the "not
  // iterable" exception instead of running zero times.
  return PythonClassEnumerator(CreateFromPyObject(object_ != nullptr ? object_ : Py_None, false));
}

PythonClass::Iterator PythonClass::begin() const {
  auto enumerator = std::make_shared<PythonClassEnumerator>(GetEnumerator());
  // The first item is fetched right away. An empty iterable thus returns the same empty iterator
  // as end(), and the loop body does not run.
  if (!enumerator->MoveNext()) return Iterator();
  return Iterator(std::move(enumerator));
}

PythonClass::Iterator PythonClass::end() const { return Iterator(); }

PythonClass::Iterator::Iterator(std::shared_ptr<PythonClassEnumerator> enumerator)
    : enumerator_(std::move(enumerator)) {}

PythonClass::Iterator& PythonClass::Iterator::operator++() {
  // Equality compares only whether an enumerator is present, so dropping it at the last item is
  // what ends the loop. Copies of an iterator share one enumerator, and advancing one moves the
  // others: this is single-pass iteration.
  if (enumerator_ && !enumerator_->MoveNext()) enumerator_.reset();
  return *this;
}

PythonClassEnumerator::PythonClassEnumerator(PythonClassPtr handle) : handle_(std::move(handle)) {
  PyRef iterator = PyRef::Steal(PyObject_GetIter(handle_->GetPyObject()));
  if (!iterator) {
    // Python's TypeError is cleared first, both because a message of this program's own replaces
    // it and because GetString below checks for pending errors and would raise the old one.
    PyErr_Clear();
    throw Exception(FormatUtf8(kRsObjectNotIterable, handle_->GetString("__class__")));
  }
  iterator_ = PythonClass::CreateFromPyObject(iterator.release(), true);
}

bool PythonClassEnumerator::MoveNext() {
  PyRef item = PyRef::Steal(PyIter_Next(iterator_->GetPyObject()));
  if (!item) {
    current_.reset();
    // PyIter_Next returns nullptr both at the end and on failure; only a pending error tells them
    // apart. An exception thrown inside a generator is therefore raised to the caller, not
    // mistaken for the end of the items.
    if (PyErr_Occurred() != nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_StopIteration)) CheckPythonError();
      PyErr_Clear();
    }
    return false;
  }
  current_ = PythonClass::CreateFromPyObject(item.release(), true);
  return true;
}

// --- free functions ---------------------------------------------------------

PythonClassPtr NewPythonObject(std::string_view expression, const PyArgs& args, const PyArgs& kwargs) {
  return PythonClass::Create(expression, args, kwargs);
}

PythonClassPtr PythonImportModule(std::string_view name) {
  ActivePythonEngine();
  PyObject* module = PyImport_ImportModule(NameText(name).c_str());
  return PythonClass::CreateFromPyObject(module, true);
}

PythonClassPtr WrapPyObject(PyObject* object, bool add_reference) {
  // One flag decides both the added reference and the ownership, so the caller's own reference is
  // untouched either way. Py_XINCREF accepts nullptr, which CreateFromPyObject then refuses.
  if (add_reference) Py_XINCREF(object);
  return PythonClass::CreateFromPyObject(object, add_reference);
}

PythonClassPtr PythonClassFromVariant(const Json& value) { return PythonClass::CreateFromVariant(value); }

PythonClassPtr PythonClassFromJson(const Json& value) { return Owning(SuperObjectToPyObject(value)); }

PythonClassPtr PythonStr(std::string_view text) { return Owning(NewPyStr(text)); }

PythonClassPtr PythonBytes(std::string_view data) { return Owning(NewPyBytes(data)); }

PythonClassPtr PythonTuple(const PyArgs& args) { return Owning(ArgsToPyTuple(args)); }

PythonClassPtr PythonList(const PyArgs& args) { return Owning(ArgsToPyList(args)); }

PythonClassPtr PythonDict(const PyArgs& args) { return Owning(ArgsToPyDict(args)); }

PythonClassPtr PythonNone() { return PythonClass::CreateFromPyObject(PyNoneRef().release(), true); }

PyRef CallPyObject(PyObject* callable, const PyArgs& args, const PyArgs& kwargs) {
  PyRef tuple = args.empty() ? PyRef::Steal(PyTuple_New(0)) : ArgsToPyTuple(args);
  // An empty PyRef passes nullptr, which PyObject_Call takes as no keywords. The positional tuple
  // has no such shortcut and must exist even when empty.
  PyRef dict = kwargs.empty() ? PyRef() : ArgsToPyDict(kwargs);
  PyRef result = PyRef::Steal(PyObject_Call(callable, tuple.get(), dict.get()));
  CheckPythonError(true);
  return result;
}

PyRef CallPyExpression(std::string_view expression, const PyArgs& args, const PyArgs& kwargs) {
  PyRef callable = ActivePythonEngine().EvalString(expression);
  return CallPyObject(callable.get(), args, kwargs);
}

Json CallPyObjectJson(PyObject* callable, const PyArgs& args, const PyArgs& kwargs) {
  PyRef result = CallPyObject(callable, args, kwargs);
  return result ? PyObjectToSuperObject(result.get()) : Json();
}

Json CallPyExpressionJson(std::string_view expression, const PyArgs& args, const PyArgs& kwargs) {
  PyRef result = CallPyExpression(expression, args, kwargs);
  return result ? PyObjectToSuperObject(result.get()) : Json();
}

PythonClassPtr CallPyExpressionObject(std::string_view expression, const PyArgs& args, const PyArgs& kwargs) {
  PyRef result = CallPyExpression(expression, args, kwargs);
  // An empty result becomes a handle on None, so callers can use the returned pointer without a
  // null test.
  return result ? PythonClass::CreateFromPyObject(result.release(), true) : PythonNone();
}

// --- calls into the program's own Python types and functions ---------------

PyRef NewPyBindObject(PyTypeObject* type, const PyArgs& args) {
  ActivePythonEngine();
  PyRef tuple = ArgsToPyTuple(args);
  // Calling the type object runs its normal __new__ and __init__ steps, so the instance arrives
  // initialised.
  return CallChecked(reinterpret_cast<PyObject*>(type), tuple.get(), nullptr);
}

PyRef CallPyBindFunction(PyCFunctionWithKeywords function, PyObject* self, const PyArgs& args,
                         const PyArgs& kwargs) {
  ActivePythonEngine();
  PyRef tuple = ArgsToPyTuple(args);
  PyRef dict = ArgsToPyDict(kwargs);
  // The function only borrows the tuple and dict, which stay alive in their PyRefs until this
  // function returns. Its result is taken as a new reference, as the C API's calling convention
  // has it.
  PyRef result = PyRef::Steal(function(self, tuple.get(), dict.get()));
  CheckPythonError();
  return result;
}

PyRef CallPyBindVarArgs(PyCFunction function, PyObject* self, const PyArgs& args) {
  ActivePythonEngine();
  PyRef tuple = ArgsToPyTuple(args);
  PyRef result = PyRef::Steal(function(self, tuple.get()));
  CheckPythonError();
  return result;
}

PyRef CallPyBindMethod(PyObject* object, std::string_view name, const PyArgs& args, const PyArgs& kwargs) {
  ActivePythonEngine();
  // Here the class is named by tp_name, read straight from the type, so the message shows int
  // where CallMethodRaw would show <class 'int'>. The null test guards Py_TYPE, which reads
  // through the pointer.
  PyRef method = LookUpMethod(object, name, object != nullptr ? Py_TYPE(object)->tp_name : "");
  PyRef tuple = ArgsToPyTuple(args);
  PyRef dict = ArgsToPyDict(kwargs);
  return CallChecked(method.get(), tuple.get(), dict.get());
}

}  // namespace kavo
