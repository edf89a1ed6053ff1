#include "python/py_converter.h"

#include <algorithm>
#include <vector>

#include "platform/format.h"
#include "platform/log_file.h"
#include "python/python_class.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// The (key, value) pairs of a dict, copied first: converting a value may
// run Python code (as_dict) that changes the dict.
PyRef DictItems(PyObject* dict) { return Made(PyRef::Steal(PyDict_Items(dict))); }

// The dict returned by object.as_dict(), or an empty handle when the result
// is no dict.
PyRef AsDictResult(PyObject* object) {
  PyRef result = PyRef::Steal(PyObject_CallMethod(object, "as_dict", nullptr));
  if (!result) CheckPythonError();
  if (!result || !PyDict_Check(result.get())) return PyRef();
  return result;
}

// An int as a JSON integer; beyond 64 bits its decimal text.
Json IntegerValue(PyObject* object) {
  const long long value = PyLong_AsLongLong(object);
  if (value == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return PyStrOf(object);
  }
  return static_cast<int64_t>(value);
}

std::string DateText(const PyDateFields& f) {
  if (!f.has_time) return FormatStr("%04d-%02d-%02d", f.year, f.month, f.day);
  return FormatStr("%04d-%02d-%02dT%02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
}

std::string BytesText(PyObject* bytes) {
  return std::string(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
}

// The containers a conversion to JSON is inside, outermost first. A
// container met again on its own path holds itself; and nesting stops
// where JSON documents stop (kJsonMaxDepth): this recursion, the JSON
// writer's and the way back to Python each take stack for every level.
using ContainerPath = std::vector<PyObject*>;

void CheckNesting(size_t depth) {
  if (depth > static_cast<size_t>(kJsonMaxDepth)) {
    throw EPyConversionLimit(FormatUtf8(kRsNestedTooDeeply, kJsonMaxDepth));
  }
}

// `container` on the path for the time of its conversion.
class EnteredContainer {
 public:
  EnteredContainer(ContainerPath& path, PyObject* container) : path_(path) {
    if (std::find(path.begin(), path.end(), container) != path.end()) {
      throw EPyConversionLimit(std::string(kRsCircularReference));
    }
    CheckNesting(path.size() + 1);
    path.push_back(container);
  }
  ~EnteredContainer() { path_.pop_back(); }
  EnteredContainer(const EnteredContainer&) = delete;
  EnteredContainer& operator=(const EnteredContainer&) = delete;

 private:
  ContainerPath& path_;
};

// Runs `convert` on one value; whatever cannot be converted is shown as its
// str() text rather than lost, but a value the conversions refuse fails the
// whole conversion.
template <typename Convert>
Json ConvertedOrText(PyObject* object, const char* what, Convert&& convert) {
  try {
    Json result = convert();
    CheckPythonError();
    return result;
  } catch (const EPyConversionLimit&) {
    throw;
  } catch (const std::exception& e) {
    KAVO_LOG(kDebug, "%: % (the value becomes its text)", what, e.what());
    return PyStrOf(object);
  }
}

Json SuperObjectIn(PyObject* object, ContainerPath& path);
Json VariantIn(PyObject* object, ContainerPath& path);
Json EngineVariantOf(PyObject* object, ContainerPath& path);

// The members of a dict, or of an object's as_dict() result, converted by
// `member`; appended, not assigned, when `keep_repeated_names`.
Json ObjectOf(PyObject* object, ContainerPath& path, Json (*member)(PyObject*, ContainerPath&),
              bool keep_repeated_names) {
  EnteredContainer entered(path, object);
  PyRef dict;
  if (PyDict_Check(object)) {
    dict = PyRef::Borrow(object);
  } else {
    dict = AsDictResult(object);
    if (!dict) return Json::object();
  }
  Json result = Json::object();
  auto& members = result.get_ref<Json::object_t&>();
  PyRef items = DictItems(dict.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    std::string name = PyStrOf(PyTuple_GET_ITEM(pair, 0));
    Json value = member(PyTuple_GET_ITEM(pair, 1), path);
    if (keep_repeated_names) {
      members.push_back({std::move(name), std::move(value)});
    } else {
      result[name] = std::move(value);
    }
  }
  return result;
}

// The items of a list or tuple, converted by `item_of`.
Json ArrayOf(PyObject* object, ContainerPath& path, Json (*item_of)(PyObject*, ContainerPath&)) {
  EnteredContainer entered(path, object);
  Json array = Json::array();
  for (Py_ssize_t i = 0; i < PySequence_Size(object); ++i) {
    PyRef item = PyRef::Steal(PySequence_GetItem(object, i));
    if (!item) CheckPythonError();
    array.push_back(item_of(item.get(), path));
    CheckPythonError();
  }
  return array;
}

bool IsObjectLike(PyObject* object) { return PyDict_Check(object) || PyObject_HasAttrString(object, "as_dict"); }

Json SuperObjectOf(PyObject* object, ContainerPath& path) {
  if (object == nullptr) return nullptr;
  if (PyUnicode_CheckExact(object)) {
    std::string text;
    if (!PyStrText(object, text)) throw EPyUnicodeError("UnicodeError: str is not valid UTF-8");
    return text;
  }
  if (PyBytes_CheckExact(object)) return BytesText(object);
  if (PyLong_CheckExact(object)) return IntegerValue(object);
  if (PyFloat_Check(object)) return PyFloat_AsDouble(object);
  if (PyBool_Check(object)) return PyObject_IsTrue(object) == 1;
  if (PyList_Check(object) || PyTuple_Check(object)) return ArrayOf(object, path, SuperObjectIn);
  if (IsObjectLike(object)) return ObjectOf(object, path, SuperObjectIn, false);
  if (object == Py_None) return nullptr;
  return PyStrOf(object);
}

Json SuperObjectIn(PyObject* object, ContainerPath& path) {
  return ConvertedOrText(object, "PyObjectToSuperObject", [&] { return SuperObjectOf(object, path); });
}

Json VariantOf(PyObject* object, ContainerPath& path) {
  if (object == nullptr) return nullptr;
  if (PyList_Check(object) || PyTuple_Check(object)) return ArrayOf(object, path, VariantIn);
  // Keys that give the same text (1 and "1") each keep their member, as
  // the document model does.
  if (IsObjectLike(object)) return ObjectOf(object, path, VariantIn, true);
  return EngineVariantOf(object, path);
}

Json VariantIn(PyObject* object, ContainerPath& path) {
  return ConvertedOrText(object, "PyObjectToVariant", [&] { return VariantOf(object, path); });
}

Json EngineVariantOf(PyObject* object, ContainerPath& path) {
  if (object == nullptr || object == Py_None) return nullptr;
  if (PyFloat_Check(object)) return PyFloat_AsDouble(object);
  if (PyBool_Check(object)) return object == Py_True;
  if (PyLong_Check(object)) return IntegerValue(object);
  if (PyUnicode_Check(object)) {
    std::string text;
    if (!PyStrText(object, text)) throw EPyUnicodeError("UnicodeError: str is not valid UTF-8");
    return text;
  }
  if (PyBytes_Check(object)) return BytesText(object);
  PyDateFields date;
  if (PyDateFieldsOf(object, date)) return DateText(date);
  if (!PyDict_Check(object) && PySequence_Check(object)) {
    EnteredContainer entered(path, object);
    PyRef items = PyRef::Steal(PySequence_Fast(object, "not a sequence"));
    if (!items) CheckPythonError();
    Json array = Json::array();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      array.push_back(EngineVariantOf(PySequence_Fast_GET_ITEM(items.get(), i), path));
    }
    return array;
  }
  return nullptr;
}

PyRef DocVariantAt(const Json& document, bool strings_as_str, size_t depth);

// A value inside a document, `depth` levels down.
PyRef DocumentMember(const Json& value, bool strings_as_str, size_t depth) {
  if (value.is_array() || value.is_object()) return DocVariantAt(value, true, depth);
  if (value.is_string() && strings_as_str) return Made(NewPyStr(value.get_ref<const std::string&>()));
  return EngineVariantToPyObject(value);
}

// DocVariantToPyObject of a document `depth` levels down (1 for the
// outermost array or object).
PyRef DocVariantAt(const Json& document, bool strings_as_str, size_t depth) {
  if (document.is_null()) return PyNoneRef();
  if (document.is_array()) {
    CheckNesting(depth);
    PyRef list = Made(PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(document.size()))));
    Py_ssize_t index = 0;
    for (const Json& item : document) {
      PyList_SET_ITEM(list.get(), index++, DocumentMember(item, strings_as_str, depth + 1).release());
    }
    return list;
  }
  if (document.is_object()) {
    CheckNesting(depth);
    PyRef dict = Made(PyRef::Steal(PyDict_New()));
    for (const auto& [name, member] : document.items()) {
      PyRef key = Made(NewPyStr(name));
      PyRef item = DocumentMember(member, strings_as_str, depth + 1);
      if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) CheckPythonError();
    }
    return dict;
  }
  return DocumentMember(document, strings_as_str, depth);
}

PyRef SuperObjectAt(const Json& value, size_t depth) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return PyBoolRef(value.get<bool>());
    case Json::value_t::number_integer:
      return Made(PyRef::Steal(PyLong_FromLongLong(value.get<int64_t>())));
    case Json::value_t::number_unsigned:
      return Made(PyRef::Steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>())));
    case Json::value_t::number_float:
      return Made(PyRef::Steal(PyFloat_FromDouble(value.get<double>())));
    case Json::value_t::string:
      return Made(NewPyStr(value.get_ref<const std::string&>()));
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return Made(NewPyBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    case Json::value_t::array: {
      CheckNesting(depth);
      PyRef tuple = Made(PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(value.size()))));
      Py_ssize_t index = 0;
      for (const Json& item : value) PyTuple_SET_ITEM(tuple.get(), index++, SuperObjectAt(item, depth + 1).release());
      return tuple;
    }
    case Json::value_t::object: {
      CheckNesting(depth);
      PyRef dict = Made(PyRef::Steal(PyDict_New()));
      for (const auto& [name, member] : value.items()) {
        PyRef key = Made(NewPyStr(name));
        PyRef item = SuperObjectAt(member, depth + 1);
        if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) CheckPythonError();
      }
      return dict;
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
      break;
  }
  return PyNoneRef();
}

}  // namespace

PyArg::PyArg(std::shared_ptr<PythonClass> handle) : kind_(Kind::kHandle), handle_(std::move(handle)) {}

PyArg::PyArg(Json value) : kind_(Kind::kJson), json_(std::move(value)) {}

Json PyObjectToSuperObject(PyObject* object) {
  ContainerPath path;
  return SuperObjectIn(object, path);
}

PyRef SuperObjectToPyObject(const Json& value) { return SuperObjectAt(value, 1); }

Json PyObjectToVariant(PyObject* object) {
  ContainerPath path;
  return VariantIn(object, path);
}

Json EnginePyObjectToVariant(PyObject* object) {
  ContainerPath path;
  return EngineVariantOf(object, path);
}

PyRef VariantToPyObject(const Json& value, bool strings_as_str) {
  if (value.is_array() || value.is_object()) return DocVariantToPyObject(value, strings_as_str);
  if (value.is_string()) return Made(NewPyStr(value.get_ref<const std::string&>()));
  return EngineVariantToPyObject(value);
}

PyRef DocVariantToPyObject(const Json& document, bool strings_as_str) {
  return DocVariantAt(document, strings_as_str, 1);
}

PyRef EngineVariantToPyObject(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return PyBoolRef(value.get<bool>());
    case Json::value_t::number_integer:
      return Made(PyRef::Steal(PyLong_FromLongLong(value.get<int64_t>())));
    case Json::value_t::number_unsigned:
      return Made(PyRef::Steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>())));
    case Json::value_t::number_float:
      return Made(PyRef::Steal(PyFloat_FromDouble(value.get<double>())));
    case Json::value_t::string:
      return Made(NewPyBytes(value.get_ref<const std::string&>()));
    case Json::value_t::binary: {
      const auto& bytes = value.get_binary();
      return Made(NewPyBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    }
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::array:
    case Json::value_t::object:
      break;
  }
  return PyNoneRef();
}

std::string PyObjectReprText(PyObject* object) { return PyReprOf(object); }

PyRef TextArrayToPyTuple(const std::vector<std::string>& texts) {
  PyRef tuple = PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(texts.size())));
  if (!tuple) throw EPythonError(std::string(kRsCouldNotCreateTuple));
  for (size_t i = 0; i < texts.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), Made(NewPyStr(texts[i])).release());
  }
  return tuple;
}

PyRef TextArrayToPyList(const std::vector<std::string>& texts) {
  PyRef list = PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) throw EPythonError(std::string(kRsCouldNotCreateList));
  for (size_t i = 0; i < texts.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), Made(NewPyStr(texts[i])).release());
  }
  return list;
}

PyRef GenericArgToPyObject(const PyArg& arg) {
  switch (arg.kind()) {
    case PyArg::Kind::kNone:
      return PyNoneRef();
    case PyArg::Kind::kBool:
    case PyArg::Kind::kInt:
      return Made(PyRef::Steal(PyLong_FromLongLong(arg.AsInt())));
    case PyArg::Kind::kFloat:
      return Made(PyRef::Steal(PyFloat_FromDouble(arg.AsFloat())));
    case PyArg::Kind::kText:
      return Made(NewPyStr(arg.Text()));
    case PyArg::Kind::kJson:
      return EngineVariantToPyObject(arg.JsonValue());
    case PyArg::Kind::kObject:
      return arg.Object() != nullptr ? PyRef::Borrow(arg.Object()) : PyNoneRef();
    case PyArg::Kind::kHandle:
      break;
  }
  throw Exception(std::string(kRsArgumentTypeNotAllowed));
}

PyRef VarRecToPyObject(const PyArg& arg) {
  switch (arg.kind()) {
    case PyArg::Kind::kBool:
      return PyBoolRef(arg.AsBool());
    case PyArg::Kind::kHandle: {
      PyObject* object = arg.Handle() ? arg.Handle()->GetPyObject() : nullptr;
      return object != nullptr ? PyRef::Borrow(object) : PyNoneRef();
    }
    case PyArg::Kind::kJson:
      if (arg.JsonValue().is_array() || arg.JsonValue().is_object()) {
        return VariantToPyObject(arg.JsonValue(), true);
      }
      break;
    default:
      break;
  }
  return GenericArgToPyObject(arg);
}

std::string VarRecToString(const PyArg& arg) {
  if (arg.kind() == PyArg::Kind::kText) return arg.Text();
  if (arg.kind() == PyArg::Kind::kJson) return JsonValueToText(arg.JsonValue());
  throw Exception(std::string(kRsArgumentTypeNotAllowed));
}

namespace {

using ElementConversion = PyRef (*)(const PyArg&);

PyRef BuildTuple(const PyArgs& args, ElementConversion convert) {
  PyRef tuple = PyRef::Steal(PyTuple_New(static_cast<Py_ssize_t>(args.size())));
  if (!tuple) throw EPythonError(std::string(kRsCouldNotCreateTuple));
  for (size_t i = 0; i < args.size(); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), convert(args[i]).release());
  }
  return tuple;
}

PyRef BuildList(const PyArgs& args, ElementConversion convert) {
  PyRef list = PyRef::Steal(PyList_New(0));
  if (!list) throw EPythonError(std::string(kRsCouldNotCreateList));
  for (const PyArg& arg : args) {
    PyRef item = convert(arg);
    if (PyList_Append(list.get(), item.get()) < 0) CheckPythonError();
  }
  return list;
}

PyRef BuildDict(const PyArgs& args, ElementConversion convert) {
  if (args.size() % 2 != 0) throw Exception(std::string(kRsEvenNumberOfArguments));
  PyRef dict = PyRef::Steal(PyDict_New());
  if (!dict) throw EPythonError(std::string(kRsCouldNotCreateDict));
  for (size_t i = 0; i < args.size(); i += 2) {
    PyRef key = Made(NewPyStr(VarRecToString(args[i])));
    PyRef value = convert(args[i + 1]);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) CheckPythonError();
  }
  return dict;
}

}  // namespace

PyRef ArgsToPyTuple(const PyArgs& args) { return BuildTuple(args, VarRecToPyObject); }
PyRef ArgsToPyList(const PyArgs& args) { return BuildList(args, VarRecToPyObject); }
PyRef ArgsToPyDict(const PyArgs& args) { return BuildDict(args, VarRecToPyObject); }
PyRef ArrayToPyTuple(const PyArgs& args) { return BuildTuple(args, GenericArgToPyObject); }
PyRef ArrayToPyList(const PyArgs& args) { return BuildList(args, GenericArgToPyObject); }
PyRef ArrayToPyDict(const PyArgs& args) { return BuildDict(args, GenericArgToPyObject); }

}  // namespace kavo
