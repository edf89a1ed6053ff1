/*
 * Python types for a directory attribute, a result and a list of results, each a thin record
 * around the native object. Getters and setters reach that object through Attribute, Result or
 * List, which throw when there is nothing to show. Attributes read from a result are copies, while
 * results read from a list borrow the list's own entries and become stale when its contents are
 * replaced. ReplaceResults is the place where that happens, and its generation counter is what the
 * borrowed results check. Wrong arguments end either in a Python error set directly or in a C++
 * exception left to the binding layer.
 */
#include "python/pyldap/result_types.h"

#include <limits>
#include <string>
#include <utility>

#include "platform/format.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_type.h"
#include "python/pyldap/pyldap_common.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"
#include "resources/pyldap_messages.h"

namespace kavo {
namespace {

constexpr const char* kAttributeTypeName = "PyLdapAttribute";
constexpr const char* kResultTypeName = "PyLdapResult";
constexpr const char* kResultListTypeName = "PyLdapResultList";

// Only sets the interpreter's error and does not leave the caller, which has to return at once,
// with false from an init. PyErr_SetObject takes its own reference, so the temporary string may
// go.
void SetException(std::string_view message) { PyErr_SetObject(PyExc_Exception, NewPyStr(message).get()); }

LdapAttributeType AttributeTypeFromOrdinal(int32_t ordinal) {
  // The check has to come before the cast, since the number is a script's and may be anything. The
  // message names the highest valid number, one less than the count.
  if (ordinal < 0 || ordinal >= kLdapAttributeTypeCount) {
    throw EInvalidArgument(FormatUtf8(kRsUnknownAttributeType, ordinal, kLdapAttributeTypeCount - 1));
  }
  return static_cast<LdapAttributeType>(ordinal);
}

// "{name : value, value}", as an attribute shows itself alone and inside
// a result.
std::string AttributeText(const LdapAttribute& attribute) {
  std::string text = "{";
  text.append(attribute.name()).append(" : ").append(JoinStringArray(attribute.GetAllReadable())).append("}");
  return text;
}

// Each attribute is rendered by AttributeText and the blocks are joined by ", ", for example
// "{object_name : CN=x, attributes : {cn : x, y}, {mail : z}}".
std::string ResultText(const LdapResult& result) {
  StringArray blocks;
  for (const LdapAttribute& attribute : result.attributes()) blocks.push_back(AttributeText(attribute));
  std::string text = "{object_name : ";
  text.append(result.object_name()).append(", attributes : ").append(JoinStringArray(blocks)).append("}");
  return text;
}

// --- PyLdapAttribute ----------------------------------------------------------

LdapAttribute& Attribute(PyLdapAttributeRecord& record) { return record.attribute.Get(kAttributeTypeName); }

PyRef GetName(PyLdapAttributeRecord& record) { return StringToPy(Attribute(record).name()); }

// The name is fixed once made. Scripts have always been told so on their
// standard output, and assigning went on; written through sys.stdout, the
// line keeps its place among the script's own output and follows a
// redirection.
void SetName(PyLdapAttributeRecord&, PyObject*) {
  PySys_WriteStdout("%s\n", std::string(kRsSetterDoesNotExist).c_str());
}

PyRef GetValues(PyLdapAttributeRecord& record) {
  return StringArrayToPyList(Attribute(record).GetAllReadable(), false);
}

void SetValues(PyLdapAttributeRecord& record, PyObject* value) {
  // Resolved before the value is looked at, so an attribute made without __init__ is reported as
  // such whatever is being assigned.
  LdapAttribute& attribute = Attribute(record);
  if (!PyList_Check(value)) {
    SetException(kRsValuesMustBeAList);
    return;
  }
  // Every text is checked before the first is added: a refused list
  // leaves the values as they were.
  for (std::string& text : StringArrayFromPy(value)) attribute.Add(std::move(text), LdapAddOption::aoAlways);
}

PyRef GetType(PyLdapAttributeRecord& record) { return IntegerToPy(static_cast<int32_t>(Attribute(record).type())); }

void SetType(PyLdapAttributeRecord& record, PyObject* value) {
  LdapAttribute& attribute = Attribute(record);
  // The conversion and the range check finish before SetType is entered, so a refused number
  // leaves the type as it was.
  attribute.SetType(AttributeTypeFromOrdinal(IntegerFromPy(value)));
}

std::string AttributeRepr(PyLdapAttributeRecord& record) {
  // An attribute made without __init__ still has a repr, "{}". The getters throw in that state, so
  // the test for empty has to come before Attribute() is called.
  return record.attribute.empty() ? "{}" : AttributeText(Attribute(record));
}

bool AttributeInit(PyLdapAttributeRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"name", "values", "attribute_type", nullptr};
  const char* name = nullptr;
  PyObject* values = nullptr;
  int attribute_type = 0;
  // On a mismatch the parser has already set the interpreter's error, and returning false passes
  // it on. `name` points into the argument's own string and `values` is a borrowed reference, so
  // neither is released here. Without a third argument the type stays 0.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "sO|i:TPyLdapAttribute.__init__(self, name: str, values: List[str], attribute_type: int=atUndefined)",
          KeywordList(keywords), &name, &values, &attribute_type)) {
    return false;
  }
  if (!PyList_Check(values)) {
    SetException(kRsValuesMustBeAList);
    return false;
  }
  // Filled separately and handed over only when complete: if the type number or one of the values
  // is refused, the exception frees this object and the record keeps what it held before.
  auto attribute = std::make_unique<LdapAttribute>(name, AttributeTypeFromOrdinal(attribute_type));
  for (std::string& text : StringArrayFromPy(values)) attribute->Add(std::move(text), LdapAddOption::aoAlways);
  record.attribute.Own(std::move(attribute));
  return true;
}

// --- PyLdapResult -------------------------------------------------------------

LdapResult& Result(PyLdapResultRecord& record) { return record.result.Get(kResultTypeName); }

PyRef GetObjectName(PyLdapResultRecord& record) { return StringToPy(Result(record).object_name()); }

void SetObjectName(PyLdapResultRecord& record, PyObject* value) {
  LdapResult& result = Result(record);
  const std::string name = StringFromPy(value);
  // Assigning the name a result already has stops here, so writing back what was just read does
  // not touch the result.
  if (name != result.object_name()) result.SetObjectName(name);
}

// Copies: changing one leaves the result as it is.
PyRef GetObjectAttributes(PyLdapResultRecord& record) {
  const LdapAttributeList& attributes = Result(record).attributes();
  PyRef list = Made(PyRef::Steal(PyList_New(0)));
  for (const LdapAttribute& attribute : attributes) {
    PyRef item = NewNativeInstance<PyLdapAttributeRecord>();
    NativeOf<PyLdapAttributeRecord>(item.get()).attribute.Own(std::make_unique<LdapAttribute>(attribute));
    // PyList_Append takes its own reference and `item` gives up the first one at the end of the
    // pass. If it fails, the throw releases the list together with the copies made so far.
    if (PyList_Append(list.get(), item.get()) < 0) ThrowPythonErrorQuietly();
  }
  return list;
}

std::string ResultRepr(PyLdapResultRecord& record) { return ResultText(Result(record)); }

bool ResultInit(PyLdapResultRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"object_name", "object_attributes", nullptr};
  const char* object_name = nullptr;
  PyObject* object_attributes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "sO:TPyLdapResult.__init__(self, object_name : str, object_attributes : List[LdapAttribute])",
          KeywordList(keywords), &object_name, &object_attributes)) {
    return false;
  }
  if (!PyList_Check(object_attributes)) {
    SetException(kRsObjectAttributesMustBeAList);
    return false;
  }
  // Only an empty record gets a new LdapResult. Calling __init__ again renames the one already
  // held and adds to its attributes.
  if (record.result.empty()) record.result.Own(std::make_unique<LdapResult>());
  LdapResult& result = Result(record);
  result.SetObjectName(object_name);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(object_attributes); ++i) {
    // PyList_GET_ITEM neither checks the type nor gives a reference of its own, so the
    // PyList_Check above must come first and the item must not be released here.
    PyLdapAttributeRecord* item = NativeIfInstance<PyLdapAttributeRecord>(PyList_GET_ITEM(object_attributes, i));
    // A foreign item ends the call, unlike in CopiedResults, which passes over it.
    if (item == nullptr) throw EInvalidArgument(std::string(kRsResultItemNotAnAttribute));
    const LdapAttribute& source = Attribute(*item);
    const StringArray values = source.GetAllReadable();
    // An attribute without values adds nothing, not even its name.
    if (values.empty()) continue;
    // The target is looked up by name for each item, so two attributes both called cn, one with a
    // and one with b, feed the same target. What is copied is the readable text of each value; the
    // source's type number is not carried over.
    LdapAttribute& target = result.attributes().FindOrAdd(source.name());
    for (const std::string& value : values) target.Add(value, LdapAddOption::aoAlways);
  }
  return true;
}

// --- PyLdapResultList ---------------------------------------------------------

LdapResultList& List(PyLdapResultListRecord& record) {
  // The list stays null until __init__ or the native side supplies one. Getters and setters that
  // need it come through here, so they raise an error instead of following a null pointer.
  if (record.list == nullptr) throw ENativeObject(FormatUtf8(kRsPyLdapNoRecord, kResultListTypeName));
  return *record.list;
}

// Copies of the PyLdapResult items of `items`, in order; other items are
// skipped.
std::unique_ptr<LdapResultList> CopiedResults(PyObject* items) {
  // The copies go into a list of their own because an item may be borrowed from the very list
  // about to be replaced. Result() also throws for a stale or empty item, and then the old list
  // has not been touched.
  auto copies = std::make_unique<LdapResultList>();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyLdapResultRecord* item = NativeIfInstance<PyLdapResultRecord>(PyList_GET_ITEM(items, i));
    if (item != nullptr) CopyLdapResult(copies->Add(), Result(*item));
  }
  return copies;
}

// The search time is taken over before the old list goes, since the move assignment destroys it.
// Raising the generation then marks results borrowed from that list as stale: one read at
// generation 4 compares 4 with 5 at its next use and is refused, so its pointer to freed memory is
// not followed. Code that replaces the list must do both.
void ReplaceResults(PyLdapResultListRecord& record, std::unique_ptr<LdapResultList> results) {
  if (record.list != nullptr) results->search_time_us = record.list->search_time_us;
  record.list = std::move(results);
  ++record.generation;
}

PyRef GetSearchTime(PyLdapResultListRecord& record) {
  const int64_t microseconds = List(record).search_time_us;
  // The time is kept in 64 bits but handed out through a 32-bit conversion. Above 2147483647
  // microseconds, about 35 minutes 47 seconds, it raises an error instead of wrapping to a wrong
  // number.
  if (microseconds < std::numeric_limits<int32_t>::min() || microseconds > std::numeric_limits<int32_t>::max()) {
    throw ERangeError(std::string(kRsRangeCheckError));
  }
  return IntegerToPy(static_cast<int32_t>(microseconds));
}

// The time is what the search took: a script has nothing to set there.
void SetSearchTime(PyLdapResultListRecord&, PyObject*) {}

// Results that show the list's own, for as long as the list holds them.
PyRef GetItems(PyObject* self, PyLdapResultListRecord& record) {
  // Each read builds a new Python list of new objects, yet these point at the native results.
  // Setting object_name on items[0] therefore changes this list, while appending to the Python
  // list does not.
  LdapResultList& results = List(record);
  PyRef list = Made(PyRef::Steal(PyList_New(0)));
  for (size_t i = 0; i < results.count(); ++i) {
    PyRef item = NewNativeInstance<PyLdapResultRecord>();
    // Copied by value into the check below, so it stays at the number valid now while the record's
    // own counter moves on. The check also keeps a bare pointer to the record, which is sound
    // because the borrowed result holds a reference to `self`.
    const uint64_t generation = record.generation;
    NativeOf<PyLdapResultRecord>(item.get())
        .result.Borrow(&results[i], PyRef::Borrow(self),
                       [owner = &record, generation] { return owner->generation == generation; });
    if (PyList_Append(list.get(), item.get()) < 0) ThrowPythonErrorQuietly();
  }
  return list;
}

void SetItems(PyLdapResultListRecord& record, PyObject* value) {
  // Called only for its exception: a list that was never initialised is reported before the value
  // is examined.
  List(record);
  if (!PyList_Check(value)) return;
  // Copied before the results go: the items may show them.
  ReplaceResults(record, CopiedResults(value));
}

std::string ResultListRepr(PyLdapResultListRecord& record) {
  StringArray texts;
  for (const LdapResult& result : List(record)) texts.push_back(ResultText(result));
  return Bracketed("[", JoinStringArray(texts), "]");
}

bool ResultListInit(PyLdapResultListRecord& record, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"items", nullptr};
  PyObject* items = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:TPyLdapResultList.__init__(self, items : List[LdapResult])",
                                   KeywordList(keywords), &items)) {
    return false;
  }
  if (!PyList_Check(items)) {
    SetException(kRsItemsMustBeAList);
    return false;
  }
  // Shares the setter's path, so calling __init__ again on a list in use keeps its search time and
  // makes results read earlier stale.
  ReplaceResults(record, CopiedResults(items));
  return true;
}

}  // namespace

PyTypeObject* BuildPyLdapAttributeType() {
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName(kAttributeTypeName);
  type_def.doc =
      "Represent an Ldap Attribute\n"
      "\n"
      "        Attributes:\n"
      "            name (str): The attribute name\n"
      "\n"
      "            values (List[str]): The attribute values";
  // All three properties have a setter, so assigning to `name` is accepted by the type and ends in
  // SetName's printed line, not in an AttributeError.
  type_def.properties = {
      Property<GetName, SetName>("name", " The attribute name\n"),
      Property<GetValues, SetValues>("values", " The attribute values"),
      Property<GetType, SetType>("type", " The attribute values"),
  };
  type_def.repr = ReprHook<AttributeRepr>();
  type_def.init = InitHook<AttributeInit, PlainGuard>();
  return BuildNativeType<PyLdapAttributeRecord>(std::move(type_def));
}

PyTypeObject* BuildPyLdapResultType() {
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName(kResultTypeName);
  type_def.doc =
      "Store one LDAP result, i.e. one object name and associated attributes\n"
      "\n"
      "        Attributes:\n"
      "            object_name (str): Name of this LDAP object\n"
      "\n"
      "            object_attributes (List[LdapAttribute]): Here is list of object attributes\n"
      "    ";
  // object_attributes is registered with a getter alone: attributes enter a result through
  // __init__, and the list a script reads holds copies.
  type_def.properties = {
      Property<GetObjectName, SetObjectName>("object_name", " Name of this LDAP object\n"),
      Property<GetObjectAttributes>("object_attributes", " Here is list of object attributes"),
  };
  type_def.repr = ReprHook<ResultRepr>();
  type_def.init = InitHook<ResultInit, PlainGuard>();
  return BuildNativeType<PyLdapResultRecord>(std::move(type_def));
}

PyTypeObject* BuildPyLdapResultListType() {
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName(kResultListTypeName);
  type_def.doc =
      "Maintain a list of LDAP result objects\n"
      "\n"
      "        Attributes:\n"
      "            search_time (int): the time elapsed in microseconds on client side including command sending, "
      "receiving and result parsing\n"
      "            items (List[LdapResult]): access to the TLdapResult objects\n"
      "    ";
  // search_time has a setter although it does nothing, so a script that assigns to it runs on and
  // the measured value stays.
  type_def.properties = {
      Property<GetSearchTime, SetSearchTime>(
          "search_time",
          " the time elapsed in microseconds on client side including command sending, receiving and result "
          "parsing"),
      Property<GetItems, SetItems>("items", " access to the TLdapResult objects"),
  };
  type_def.repr = ReprHook<ResultListRepr>();
  type_def.init = InitHook<ResultListInit, PlainGuard>();
  return BuildNativeType<PyLdapResultListRecord>(std::move(type_def));
}

}  // namespace kavo
