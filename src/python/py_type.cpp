#include "python/py_type.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <thread>

#include "platform/format.h"
#include "platform/log_file.h"
#include "platform/monotonic_clock.h"
#include "platform/peer_wait.h"
#include "python/module_function.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

std::string ShortTypeName(const PyTypeObject* type) {
  if (type == nullptr) return "?";
  const std::string_view name = type->tp_name;
  const size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// The Python-bindings default: "<Type at ADDRESS>".
PyObject* DefaultRepr(PyObject* self) {
  char address[2 * sizeof(void*) + 1];
  std::snprintf(address, sizeof address, "%llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(self)));
  std::string text = "<";
  text += ShortTypeName(Py_TYPE(self));
  text.append(" at ").append(address).append(">");
  return NewPyStr(text).release();
}

// What CPython keeps pointers into for as long as the type lives.
struct TypeStorage {
  std::string name;
  std::string doc;
  std::vector<PyGetSetDef> properties;
  std::vector<PyMethodDef> methods;
  std::vector<PyType_Slot> slots;
  PyType_Spec definition{};
};

}  // namespace

void SetGuardedFailure(std::string_view prefix, const std::exception& error) {
  KAVO_LOG(kDebug, "Python call failed: %", error.what());
  // Python's own end of the program, raised by code called back: as itself.
  if (RestorePythonError(error)) return;
  PyRef message = NewPyStr(std::string(prefix) + error.what());
  if (message) {
    PyObject* type = PyExc_Exception;
    if (dynamic_cast<const EPyConversionLimit*>(&error) != nullptr) type = PyExc_ValueError;
    if (dynamic_cast<const EPyNotConvertible*>(&error) != nullptr) type = PyExc_TypeError;
    PyErr_SetObject(type, message.get());
  } else {
    PyErr_SetString(PyExc_Exception, "native error with an unreadable message");
  }
}

void SetGuardedUnknownFailure(std::string_view prefix) {
  PyErr_SetObject(PyExc_Exception, NewPyStr(std::string(prefix) + "Unknown native error").get());
}

std::string_view ExceptionOccuredGuard::Prefix() { return kRsExceptionOccured; }

bool RecordUse::TryTake(uint64_t me) {
  uint64_t holder = holder_.load(std::memory_order_acquire);
  if (holder == me) {
    // A signal handler that a wait of the holding call ran: that call is
    // in the middle of its work on the record (a connection waiting for
    // its answer), which the handler's call would change or free under it.
    if (SignalHandlersUnderWay() != handlers_) throw ENativeObject(std::string(kRsObjectInUseByInterruptedCall));
    ++depth_;
    return true;
  }
  // Free, or taken in the process this one was forked from.
  if (holder != 0 && holder >> 32 == me >> 32) return false;
  if (!holder_.compare_exchange_strong(holder, me, std::memory_order_acquire)) return false;
  depth_ = 1;
  handlers_ = SignalHandlersUnderWay();
  return true;
}

RecordUse::Held RecordUse::Hold() {
  const uint64_t me = static_cast<uint64_t>(::getpid()) << 32 | static_cast<uint32_t>(::gettid());
  if (!TryTake(me)) {
    // A call of another thread is under way: seldom, and for as long as
    // its peer takes; Ctrl-C ends the wait as it ends a wait on a peer.
    const PeerWaitEnd waited = WaitInSlices(PeerDeadline(), [&](int ms) {
      for (const int64_t until = MonotonicMs() + ms; MonotonicMs() < until;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (TryTake(me)) return true;
      }
      return false;
    });
    if (waited != PeerWaitEnd::kReady) throw ENativeObject(std::string(kRsObjectWaitInterrupted));
  }
  return Held(this);
}

RecordUse::Held::~Held() {
  if (use_ != nullptr && --use_->depth_ == 0) use_->holder_.store(0, std::memory_order_release);
}

namespace py_type_internal {

void ThrowNotNative(PyTypeObject* expected, PyObject* object) {
  throw ENativeObject(FormatUtf8(kRsNotANativeObject, ShortTypeName(expected),
                                 object != nullptr ? ShortTypeName(Py_TYPE(object)) : std::string("nothing")));
}

PyObject* ResultOrError(PyRef result) { return EnsureErrorForNull(result.release()); }

PyRef TextResult(std::string text) { return NewPyStr(text); }

int StatusAfterWrite() { return PyErr_Occurred() != nullptr ? -1 : 0; }

void RefuseDeletion() { throw ENativeObject(std::string(kRsCannotDeleteAttribute)); }

PyTypeObject* BuildType(NativeTypeDef type_def, newfunc make, destructor dealloc) {
  // Never freed: the type lives until the process ends.
  auto* storage = new TypeStorage();
  storage->name = std::move(type_def.name);
  storage->doc = std::move(type_def.doc);
  storage->properties = std::move(type_def.properties);
  storage->properties.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  storage->methods = std::move(type_def.methods);
  storage->methods.push_back({nullptr, nullptr, 0, nullptr});

  auto add = [&](int slot, auto* function) {
    if (function != nullptr) storage->slots.push_back({slot, reinterpret_cast<void*>(function)});
  };
  add(Py_tp_new, make);
  add(Py_tp_dealloc, dealloc);
  add(Py_tp_repr, type_def.repr != nullptr ? type_def.repr : &DefaultRepr);
  add(Py_tp_str, type_def.str);
  add(Py_tp_getattro, type_def.getattro);
  add(Py_tp_setattro, type_def.setattro);
  add(Py_mp_subscript, type_def.subscript);
  add(Py_mp_ass_subscript, type_def.ass_subscript);
  add(Py_tp_init, type_def.init);
  if (!storage->doc.empty()) storage->slots.push_back({Py_tp_doc, storage->doc.data()});
  storage->slots.push_back({Py_tp_getset, storage->properties.data()});
  storage->slots.push_back({Py_tp_methods, storage->methods.data()});
  storage->slots.push_back({0, nullptr});

  storage->definition = {storage->name.c_str(), static_cast<int>(sizeof(PyNativeInstance)), 0,
                   static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | (type_def.subclassable ? Py_TPFLAGS_BASETYPE : 0)),
                   storage->slots.data()};
  PyObject* type = PyType_FromSpec(&storage->definition);
  if (type == nullptr) {
    if (PyErr_Occurred() != nullptr) ThrowPythonErrorQuietly();
    throw EPythonError("Cannot create the Python type " + storage->name);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* NewInstance(PyTypeObject* subtype, NewRecord make) {
  PyObject* self = subtype->tp_alloc(subtype, 0);
  if (self == nullptr) return nullptr;
  auto* instance = reinterpret_cast<PyNativeInstance*>(self);
  instance->record = nullptr;
  try {
    instance->record = make();
  } catch (const std::exception& error) {
    SetGuardedFailure({}, error);
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

void DeleteInstance(PyObject* self, DeleteRecord destroy) {
  PyTypeObject* type = Py_TYPE(self);
  auto* instance = reinterpret_cast<PyNativeInstance*>(self);
  void* record = std::exchange(instance->record, nullptr);
  if (record != nullptr) destroy(record);
  type->tp_free(self);
  // Instances of heap types hold a reference to their type.
  Py_DECREF(type);
}

}  // namespace py_type_internal

int SetKnownAttributesOnly(PyObject* self, PyObject* name, PyObject* value) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject* descriptor = _PyType_Lookup(type, name);
  // A Python subclass may give its instances a dictionary of their own.
  const bool has_dict = type->tp_dictoffset != 0 || (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) != 0;
  if (has_dict || (descriptor != nullptr && Py_TYPE(descriptor)->tp_descr_set != nullptr)) {
    return PyObject_GenericSetAttr(self, name, value);
  }
  std::string text;
  if (!PyStrText(name, text)) text = PyStrOf(name);
  PyErr_SetObject(PyExc_AttributeError, NewPyStr(FormatStr(kRsUnknownAttribute, text)).get());
  return -1;
}

const char* KeepText(std::string text) {
  static auto* texts = new std::deque<std::string>();
  texts->push_back(std::move(text));
  return texts->back().c_str();
}

}  // namespace kavo
