#pragma once
// Python types over native C++ objects, built at run time from tables.
//
// A native type is a heap type whose every instance holds one native record:
// an object of a C++ class T, made with T's default constructor when Python
// makes the instance (the type's object creation, before any __init__) and
// destroyed with it. An instance made by the type without __init__ (from
// native code with NewNativeInstance, or from Python with T.__new__(T)) is a
// complete object: whatever T holds that only __init__ fills (a client, a
// borrowed settings object) T reaches through Required(), which raises rather
// than touch what is missing.
//
//   struct Counter { int value = 0; };
//   PyRef CounterValue(Counter& c) { return IntegerToPy(c.value); }
//   void SetCounterValue(Counter& c, PyObject* v) { c.value = IntegerFromPy(v); }
//   PyRef Add(Counter& c, PyObject* args, PyObject* kwargs) { ... }
//   std::string CounterRepr(Counter& c) { return "Counter(" + ... + ")"; }
//
//   NativeTypeDef type_def;
//   type_def.name = "mymodule.Counter";  // __module__ and __name__
//   type_def.doc = "A counter";
//   type_def.properties = {Property<CounterValue, SetCounterValue>("value", "the value")};
//   type_def.methods = {KeywordsMethod<Add>("add", "add(n: int)")};
//   type_def.repr = ReprHook<CounterRepr>();  // str() gives repr() unless type_def.str is set
//   PyTypeObject* type = BuildNativeType<Counter>(std::move(type_def));
//
// Entry points. CPython calls the table's entry points, never the bodies: an
// entry point finds T behind the Python object (NativeOf), calls the body and
// turns every native failure into a Python exception, so no C++ exception
// crosses into the interpreter. Which exception is the Guard's choice:
//   - ExceptionOccuredGuard: Exception("Exception occured: " + message), the
//     guard of the property and method entry points of the program's types;
//   - PlainGuard: Exception(message), as module functions report failures.
// A failure to find T (an object of another type) is reported the same way.
// A body may also report failure by setting a Python exception itself (the
// argument parser does) and returning an empty PyRef / false; that exception
// then reaches the caller unchanged.
//
// Body forms, by kind. Each may take `PyObject* self` before `T&`.
//   getter         PyRef (T&) or PyRef (T&, const char* closure)
//   setter         void  (T&, PyObject* value) or (T&, PyObject* value, const char* closure)
//   method         PyRef (T&, PyObject* args, PyObject* kwargs)    KeywordsMethod
//                  PyRef (T&, PyObject* args) or PyRef (T&)        PositionalMethod (args ignored)
//   repr / str     std::string (T&) or PyRef (T&)                  ReprHook
//   __init__       bool (T&, PyObject* args, PyObject* kwargs)     InitHook (false: Python error set)
//   attribute read PyRef (PyObject* self, T&, PyObject* name)      GetAttrHook
//   attribute set  void  (PyObject* self, T&, PyObject* name, PyObject* value)  SetAttrHook
//   item read      PyRef (T&, PyObject* key)                       SubscriptHook
//   item write     void  (T&, PyObject* key, PyObject* value)      AssSubscriptHook
// A setter or write body that sets a Python exception and returns makes the
// entry point answer -1 with that exception; otherwise success is 0.
//
// Deletion (`del obj.attr`, `del obj[key]`) hands a setter or write body a
// null value. Property() refuses it before the body runs unless asked with
// Deletion::kToBody, whose bodies must refuse a null value themselves.
// Attribute and item write hooks always receive the null value.
//
// Name-based attribute access: without hooks, attributes are the generic
// lookup and assignment over the type's properties and methods (instances
// have no attribute dictionary). SetKnownAttributesOnly refuses assignment
// to any name that is no property with AttributeError "Unknown attribute
// "<name>"" (instances of a Python subclass keep their own dictionary). A hook body can run the generic behaviour itself
// (PyObject_GenericGetAttr / PyObject_GenericSetAttr on self and name).
//
// repr without a hook is the text "<Type at ADDRESS>" (upper-case
// hexadecimal).
//
// Types live until the process ends; BuildNativeType keeps every table and
// text it is given. One type per class T: a second BuildNativeType<T> returns
// the first type. Records hold no Python references that could form cycles
// (the types do not take part in garbage collection); a record that holds
// Python objects releases them in its destructor. Everything runs with the
// interpreter lock held, but for the waits on a peer of calls that let it
// go meanwhile (platform/peer_wait.h): the records those calls use say so
// with a RecordUse.

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors.h"
#include "python/module_function.h"
#include "python/peer_waits.h"
#include "python/py_ref.h"
#include "python/python_engine.h"

namespace kavo {

// The object behind a Python object is not of the expected native type, or
// a part of it that __init__ makes is missing.
KAVO_EXCEPTION(ENativeObject, Exception);

// The layout of every instance of a native type.
struct PyNativeInstance {
  PyObject_HEAD void* record;
};

// --- guards -------------------------------------------------------------------

// Sets Exception(prefix + message) for a native failure (ValueError or
// TypeError for a value the conversions refuse, EPyConversionLimit and
// EPyNotConvertible).
void SetGuardedFailure(std::string_view prefix, const std::exception& error);
void SetGuardedUnknownFailure(std::string_view prefix);

struct ExceptionOccuredGuard {
  static std::string_view Prefix();
};
struct PlainGuard {
  static std::string_view Prefix() { return {}; }
};

enum class Deletion { kRefuse, kToBody };

// What serialises the calls on one record whose calls wait on a peer (a
// client): the interpreter lock, let go for the wait, no longer does. A
// call from another thread waits for the one under way, without holding
// the interpreter lock meanwhile (and a signal, Ctrl-C, ends that wait); a
// call of the same thread made from code the first one called back goes
// through, as it always has, but not one made by a signal handler that a
// wait of the first one ran, in the middle of its work: that one is
// refused (ENativeObject). A fork
// child never waits for a call of the process it was forked from: the
// thread making it is not in the child. A record offers it as Hold(),
// which every entry point of its type takes for the time of the call:
//
//   struct Client { RecordUse use; RecordUse::Held Hold() { return use.Hold(); } ... };
class RecordUse {
 public:
  // Lets go when destroyed; an empty one holds nothing.
  class Held {
   public:
    Held() = default;
    explicit Held(RecordUse* use) : use_(use) {}
    Held(Held&& other) noexcept : use_(std::exchange(other.use_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    RecordUse* use_ = nullptr;
  };

  Held Hold();

 private:
  bool TryTake(uint64_t me);

  // The holder: its process id in the high half, its thread id in the low
  // one; 0 when free.
  std::atomic<uint64_t> holder_{0};
  // The holder's alone: its calls under way, and SignalHandlersUnderWay()
  // when it took the record.
  int depth_ = 0;
  int handlers_ = 0;
};

// --- finding the native record ------------------------------------------------

namespace py_type_internal {

template <class T>
struct TypeSlot {
  static inline PyTypeObject* type = nullptr;
};

[[noreturn]] void ThrowNotNative(PyTypeObject* expected, PyObject* object);

template <class F>
struct BodyTraits;
template <class R, class T, class... A>
struct BodyTraits<R (*)(T&, A...)> {
  using Native = T;
  using Result = R;
  static constexpr bool kWithSelf = false;
  static constexpr size_t kArity = sizeof...(A);
};
template <class R, class T, class... A>
struct BodyTraits<R (*)(PyObject*, T&, A...)> {
  using Native = T;
  using Result = R;
  static constexpr bool kWithSelf = true;
  static constexpr size_t kArity = sizeof...(A);
};

template <auto Body>
using NativeOfBody = typename BodyTraits<decltype(Body)>::Native;

template <auto Body, class... A>
decltype(auto) Call(PyObject* self, NativeOfBody<Body>& native, A&&... args) {
  if constexpr (BodyTraits<decltype(Body)>::kWithSelf) {
    return Body(self, native, std::forward<A>(args)...);
  } else {
    return Body(native, std::forward<A>(args)...);
  }
}

// Runs `work` under the guard, as one call from Python (peer_waits.h);
// `failure` is what the entry point answers after a native failure.
template <class Guard, class Work, class Failure>
auto Guarded(Work&& work, Failure failure) -> decltype(work()) {
  const PythonCallScope scope;
  decltype(work()) result = failure;
  try {
    result = work();
  } catch (const std::exception& error) {
    SetGuardedFailure(Guard::Prefix(), error);
  } catch (const abi::__forced_unwind&) {
    // The interpreter ends the thread (InterpreterLeftThisThread).
    throw;
  } catch (...) {
    SetGuardedUnknownFailure(Guard::Prefix());
  }
  if constexpr (std::is_pointer_v<decltype(result)>) {
    return EndOfCall(result);
  } else {
    return RaiseWaitInterruption() ? failure : result;
  }
}

// The hold a record offers on itself for the time of one call (Hold(),
// when it has one, see RecordUse).
template <class T>
auto HoldDuringCall(T& native) {
  if constexpr (requires { native.Hold(); }) {
    return native.Hold();
  } else {
    return 0;
  }
}

PyObject* ResultOrError(PyRef result);
PyRef TextResult(std::string text);
int StatusAfterWrite();
void RefuseDeletion();

}  // namespace py_type_internal

// The record behind `object`, or nullptr when it is no instance of T's type
// (or a subtype).
template <class T>
T* NativeIfInstance(PyObject* object) {
  PyTypeObject* type = py_type_internal::TypeSlot<T>::type;
  if (type == nullptr || object == nullptr || PyObject_TypeCheck(object, type) == 0) return nullptr;
  return static_cast<T*>(reinterpret_cast<PyNativeInstance*>(object)->record);
}

// The record behind `object`; ENativeObject when it is no instance of T's
// type.
template <class T>
T& NativeOf(PyObject* object) {
  T* record = NativeIfInstance<T>(object);
  if (record == nullptr) py_type_internal::ThrowNotNative(py_type_internal::TypeSlot<T>::type, object);
  return *record;
}

// The type built for T (nullptr before BuildNativeType<T>).
template <class T>
PyTypeObject* NativeTypeOf() {
  return py_type_internal::TypeSlot<T>::type;
}

// `part` when it is set; otherwise ENativeObject with `missing` (the text a
// script sees, e.g. "the object holds no client: it was made without
// __init__").
template <class P>
P& Required(P* part, std::string_view missing) {
  if (part == nullptr) throw ENativeObject(std::string(missing));
  return *part;
}

// --- entry points -------------------------------------------------------------

template <auto Body, class Guard = ExceptionOccuredGuard>
PyObject* GetterEntry(PyObject* self, void* closure) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> PyObject* {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        if constexpr (BodyTraits<decltype(Body)>::kArity == 1) {
          return ResultOrError(Call<Body>(self, native, static_cast<const char*>(closure)));
        } else {
          return ResultOrError(Call<Body>(self, native));
        }
      },
      static_cast<PyObject*>(nullptr));
}

template <auto Body, class Guard = ExceptionOccuredGuard, Deletion kDeletion = Deletion::kRefuse>
int SetterEntry(PyObject* self, PyObject* value, void* closure) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> int {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        if (value == nullptr && kDeletion == Deletion::kRefuse) RefuseDeletion();
        if constexpr (BodyTraits<decltype(Body)>::kArity == 2) {
          Call<Body>(self, native, value, static_cast<const char*>(closure));
        } else {
          Call<Body>(self, native, value);
        }
        return StatusAfterWrite();
      },
      -1);
}

template <auto Body, class Guard = ExceptionOccuredGuard>
PyObject* KeywordsMethodEntry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> PyObject* {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        return ResultOrError(Call<Body>(self, native, args, kwargs));
      },
      static_cast<PyObject*>(nullptr));
}

template <auto Body, class Guard = ExceptionOccuredGuard>
PyObject* PositionalMethodEntry(PyObject* self, PyObject* args) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> PyObject* {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        if constexpr (BodyTraits<decltype(Body)>::kArity == 1) {
          return ResultOrError(Call<Body>(self, native, args));
        } else {
          return ResultOrError(Call<Body>(self, native));
        }
      },
      static_cast<PyObject*>(nullptr));
}

template <auto Body, class Guard = ExceptionOccuredGuard>
PyObject* ReprEntry(PyObject* self) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> PyObject* {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        auto result = Call<Body>(self, native);
        if constexpr (std::is_same_v<decltype(result), std::string>) {
          return ResultOrError(TextResult(std::move(result)));
        } else {
          return ResultOrError(std::move(result));
        }
      },
      static_cast<PyObject*>(nullptr));
}

template <auto Body, class Guard = ExceptionOccuredGuard>
int InitEntry(PyObject* self, PyObject* args, PyObject* kwargs) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> int {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        const bool done = Call<Body>(self, native, args, kwargs);
        if (!done && PyErr_Occurred() == nullptr) PyErr_SetString(PyExc_SystemError, "__init__ failed without error");
        return done ? 0 : -1;
      },
      -1);
}

template <auto Body, class Guard = PlainGuard>
PyObject* GetAttrEntry(PyObject* self, PyObject* name) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> PyObject* {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        return ResultOrError(Body(self, native, name));
      },
      static_cast<PyObject*>(nullptr));
}

template <auto Body, class Guard = PlainGuard>
int SetAttrEntry(PyObject* self, PyObject* name, PyObject* value) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> int {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        Body(self, native, name, value);
        return StatusAfterWrite();
      },
      -1);
}

template <auto Body, class Guard = PlainGuard>
PyObject* SubscriptEntry(PyObject* self, PyObject* key) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> PyObject* {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        return ResultOrError(Call<Body>(self, native, key));
      },
      static_cast<PyObject*>(nullptr));
}

template <auto Body, class Guard = PlainGuard>
int AssSubscriptEntry(PyObject* self, PyObject* key, PyObject* value) {
  using namespace py_type_internal;
  return Guarded<Guard>(
      [&]() -> int {
        auto& native = NativeOf<NativeOfBody<Body>>(self);
        [[maybe_unused]] const auto hold = HoldDuringCall(native);
        Call<Body>(self, native, key, value);
        return StatusAfterWrite();
      },
      -1);
}

// --- table rows and hooks -----------------------------------------------------

// A property: the getter's entry point, the setter's (none: read-only) and
// the closure text handed to bodies that take one.
template <auto Getter, auto Setter = nullptr, class Guard = ExceptionOccuredGuard,
          Deletion kDeletion = Deletion::kRefuse>
PyGetSetDef Property(const char* name, const char* doc, const char* closure = nullptr) {
  setter set = nullptr;
  if constexpr (!std::is_same_v<decltype(Setter), std::nullptr_t>) set = &SetterEntry<Setter, Guard, kDeletion>;
  return {name, &GetterEntry<Getter, Guard>, set, doc, const_cast<char*>(closure)};
}

// A method taking positional and keyword arguments.
template <auto Body, class Guard = ExceptionOccuredGuard>
PyMethodDef KeywordsMethod(const char* name, const char* doc) {
  return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&KeywordsMethodEntry<Body, Guard>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// A method taking positional arguments only (keywords are refused by the
// interpreter).
template <auto Body, class Guard = ExceptionOccuredGuard>
PyMethodDef PositionalMethod(const char* name, const char* doc) {
  return {name, &PositionalMethodEntry<Body, Guard>, METH_VARARGS, doc};
}

template <auto Body, class Guard = ExceptionOccuredGuard>
reprfunc ReprHook() {
  return &ReprEntry<Body, Guard>;
}
template <auto Body, class Guard = ExceptionOccuredGuard>
initproc InitHook() {
  return &InitEntry<Body, Guard>;
}
template <auto Body, class Guard = PlainGuard>
getattrofunc GetAttrHook() {
  return &GetAttrEntry<Body, Guard>;
}
template <auto Body, class Guard = PlainGuard>
setattrofunc SetAttrHook() {
  return &SetAttrEntry<Body, Guard>;
}
template <auto Body, class Guard = PlainGuard>
binaryfunc SubscriptHook() {
  return &SubscriptEntry<Body, Guard>;
}
template <auto Body, class Guard = PlainGuard>
objobjargproc AssSubscriptHook() {
  return &AssSubscriptEntry<Body, Guard>;
}

// Assignment reaches properties only: any other name raises AttributeError
// "Unknown attribute "<name>"".
int SetKnownAttributesOnly(PyObject* self, PyObject* name, PyObject* value);

// A text kept for the rest of the process (doc strings built at run time).
const char* KeepText(std::string text);

// --- the type -----------------------------------------------------------------

struct NativeTypeDef {
  // "module.Type": the type's __module__ and __name__.
  std::string name;
  std::string doc;
  std::vector<PyGetSetDef> properties;
  std::vector<PyMethodDef> methods;
  reprfunc repr = nullptr;
  reprfunc str = nullptr;
  getattrofunc getattro = nullptr;
  setattrofunc setattro = nullptr;
  binaryfunc subscript = nullptr;
  objobjargproc ass_subscript = nullptr;
  initproc init = nullptr;
  bool subclassable = true;
};

namespace py_type_internal {

using NewRecord = void* (*)();
using DeleteRecord = void (*)(void*);
PyTypeObject* BuildType(NativeTypeDef type_def, newfunc make, destructor dealloc);
PyObject* NewInstance(PyTypeObject* subtype, NewRecord make);
void DeleteInstance(PyObject* self, DeleteRecord destroy);

template <class T>
void* MakeRecord() {
  return new T();
}
template <class T>
void DestroyRecord(void* record) {
  delete static_cast<T*>(record);
}
template <class T>
PyObject* NewEntry(PyTypeObject* subtype, PyObject* /*args*/, PyObject* /*kwargs*/) {
  return NewInstance(subtype, &MakeRecord<T>);
}
template <class T>
void DeallocEntry(PyObject* self) {
  DeleteInstance(self, &DestroyRecord<T>);
}

}  // namespace py_type_internal

// Builds T's type (once; later calls return it). The type is a borrowed
// reference kept for the process. Raises the pending Python error when the
// interpreter refuses the type.
template <class T>
PyTypeObject* BuildNativeType(NativeTypeDef type_def) {
  static_assert(std::is_nothrow_destructible_v<T>, "a record is destroyed inside the interpreter");
  using namespace py_type_internal;
  if (TypeSlot<T>::type == nullptr) {
    TypeSlot<T>::type = BuildType(std::move(type_def), &NewEntry<T>, &DeallocEntry<T>);
  }
  return TypeSlot<T>::type;
}

// A new instance of T's type made by the type without __init__ (T's
// default record), for native code that hands objects to Python.
template <class T>
PyRef NewNativeInstance() {
  PyTypeObject* type = py_type_internal::TypeSlot<T>::type;
  if (type == nullptr) throw ENativeObject("the Python type of this object was not built");
  return Made(PyRef::Steal(py_type_internal::NewInstance(type, &py_type_internal::MakeRecord<T>)));
}

}  // namespace kavo
