#include "python/py_converter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "platform/format.h"
#include "platform/json_text.h"
#include "platform/unicode.h"
#include "python/python_class.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// collections.abc.Sequence, kept for the process (PrepareConversions).
PyObject* g_sequence_abc = nullptr;

// The value of decimal digits that fit in 64 unsigned bits.
bool ParseUnsigned(std::string_view digits, uint64_t& value) {
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return error == std::errc() && end == digits.data() + digits.size();
}

// --- Python -> JSON ------------------------------------------------------------
//
// One walk of the Python value serves every conversion to JSON; it hands
// what it finds to a sink, which either builds the value (JsonBuilder) or
// writes its text at once (JsonTextSink: kavojsondumps never needs the
// document). The three sets of rules differ only in what they walk and in
// what they do with the rest.
enum class Rules {
  kSuperObject,  // PyObjectToSuperObject
  kDocument,     // PyObjectToVariant
  kEngine,       // the interpreter glue's conversion, and items of other sequences
};

// Where the walk stands: each container entered, and the member of it being
// converted (its index, or its key, borrowed from the walk that holds it).
// A container met again on its own path holds itself; nesting stops where
// JSON documents stop (kJsonMaxDepth): this walk, the JSON writer's and the
// way back to Python each take stack for every level.
class ConversionPath {
 public:
  void Enter(PyObject* container) {
    for (const Step& step : steps_) {
      if (step.container == container) Refuse(kRsCircularReference);
    }
    if (steps_.size() >= static_cast<size_t>(kJsonMaxDepth)) Refuse(FormatUtf8(kRsNestedTooDeeply, kJsonMaxDepth));
    steps_.push_back({container, nullptr, -1});
  }
  void Leave() { steps_.pop_back(); }
  void AtIndex(Py_ssize_t index) { steps_.back().index = index; }
  void AtKey(PyObject* key) { steps_.back().key = key; }

  // Refuses the value being converted: ValueError, or TypeError for a
  // value of a kind that is not converted.
  [[noreturn]] void Refuse(std::string_view reason) const { throw EPyConversionLimit(AtPath(reason)); }
  [[noreturn]] void RefuseKind(std::string_view reason) const { throw EPyNotConvertible(AtPath(reason)); }

 private:
  struct Step {
    PyObject* container;
    PyObject* key;
    Py_ssize_t index;
  };

  std::string AtPath(std::string_view reason) const {
    std::string path;
    for (const Step& step : steps_) {
      if (step.key != nullptr) {
        path += '[' + PyReprOf(step.key) + ']';
      } else if (step.index >= 0) {
        path += '[' + std::to_string(step.index) + ']';
      }
    }
    return path.empty() ? std::string(reason) : FormatUtf8(kRsRefusedAt, reason, path);
  }

  std::vector<Step> steps_;
};

// The pending Python error as "<class>: <text>", cleared. An error that
// ends the program rather than the conversion (KeyboardInterrupt,
// SystemExit) goes on as itself.
std::string TakePendingError() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) ThrowPythonErrorQuietly();
  try {
    ThrowPythonErrorQuietly();
  } catch (const Exception& error) {
    return error.Message();
  }
}

// Builds the Json value of a walk.
class JsonBuilder {
 public:
  // `keep_repeated_names`: keys with the same text each keep their member,
  // as documents do; otherwise the last one wins.
  explicit JsonBuilder(bool keep_repeated_names) : keep_repeated_names_(keep_repeated_names) {}

  void Null() { Put(Json()); }
  void Bool(bool value) { Put(Json(value)); }
  void Integer(int64_t value) { Put(Json(value)); }
  // An int beyond 64 signed bits, by its decimal digits: the document
  // holds integers of 64 bits, so one beyond an unsigned 64-bit value is
  // held as its text.
  void BigInteger(std::string_view digits) {
    uint64_t value = 0;
    if (ParseUnsigned(digits, value)) return Put(Json(value));
    Put(Json(digits));
  }
  void Double(double value) { Put(Json(value)); }
  void String(std::string_view text) { Put(Json(text)); }
  void BeginArray(Py_ssize_t size) {
    open_.emplace_back(Json::array());
    open_.back().get_ref<Json::array_t&>().reserve(static_cast<size_t>(size));
  }
  void BeginObject(Py_ssize_t size) {
    open_.emplace_back(Json::object());
    open_.back().get_ref<Json::object_t&>().reserve(static_cast<size_t>(size));
    names_.emplace_back();
  }
  void Name(std::string_view name) { names_.back().assign(name); }
  void End() {
    Json done = std::move(open_.back());
    open_.pop_back();
    if (done.is_object()) names_.pop_back();
    Put(std::move(done));
  }
  Json Take() { return std::move(result_); }

 private:
  void Put(Json&& value) {
    if (open_.empty()) {
      result_ = std::move(value);
    } else if (Json& parent = open_.back(); parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
    } else if (keep_repeated_names_) {
      parent.get_ref<Json::object_t&>().Container::emplace_back(std::move(names_.back()), std::move(value));
    } else {
      parent[names_.back()] = std::move(value);
    }
  }

  bool keep_repeated_names_;
  std::vector<Json> open_;          // the containers being filled, outermost first
  std::vector<std::string> names_;  // the name of the next member of each open object
  Json result_;
};

// Writes the text of a walk as JsonToText would write the value it builds,
// into pieces of about a megabyte that make the str at the end: one text
// grown whole would copy itself at each growth and leave fresh pages to
// fault in each time, which is most of the cost of a large text.
class JsonTextSink {
 public:
  void Null() {
    Separate();
    piece_ += "null";
  }
  void Bool(bool value) {
    Separate();
    piece_ += value ? "true" : "false";
  }
  void Integer(int64_t value) {
    Separate();
    JsonAppendInteger(value, piece_);
  }
  // An int beyond 64 bits, written whole: JSON numbers have no size.
  void BigInteger(std::string_view digits) {
    Separate();
    piece_ += digits;
  }
  void Double(double value) {
    Separate();
    JsonAppendDouble(value, piece_);
  }
  void String(std::string_view text) {
    Separate();
    JsonAppendString(text, piece_);
  }
  void BeginArray(Py_ssize_t) { Open('['); }
  void BeginObject(Py_ssize_t) { Open('{'); }
  void Name(std::string_view name) {
    Separate();
    JsonAppendString(name, piece_);
    piece_ += ':';
    after_name_ = true;
  }
  void End() {
    piece_ += closers_.back();
    closers_.pop_back();
    first_ = false;
  }

  // The text written, as a str.
  PyRef TakeStr() {
    pieces_.push_back(std::move(piece_));
    size_t size = 0;
    bool ascii = true;
    for (const std::string& piece : pieces_) {
      size += piece.size();
      ascii = ascii && std::all_of(piece.begin(), piece.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    if (!ascii) {
      std::string whole;
      whole.reserve(size);
      for (const std::string& piece : pieces_) whole += piece;
      pieces_.clear();
      return Made(NewPyStr(whole));
    }
    PyRef text = Made(PyRef::Steal(PyUnicode_New(static_cast<Py_ssize_t>(size), 127)));
    char* to = static_cast<char*>(PyUnicode_DATA(text.get()));
    for (const std::string& piece : pieces_) to = std::copy(piece.begin(), piece.end(), to);
    pieces_.clear();
    return text;
  }

 private:
  static constexpr size_t kPieceBytes = 1 << 20;

  void Separate() {
    if (piece_.size() >= kPieceBytes) {
      pieces_.push_back(std::move(piece_));
      piece_ = std::string();
      piece_.reserve(kPieceBytes + kPieceBytes / 16);
    }
    if (after_name_) {
      after_name_ = false;
    } else if (!first_) {
      piece_ += ',';
    }
    first_ = false;
  }
  void Open(char opener) {
    Separate();
    piece_ += opener;
    closers_.push_back(opener == '[' ? ']' : '}');
    first_ = true;
  }

  std::vector<std::string> pieces_;
  std::string piece_;
  std::string closers_;
  bool first_ = true;  // nothing written yet in the open container (or at all)
  bool after_name_ = false;
};

// Whether an object that answers to indexing is a sequence that is one: a
// list, a tuple, or what declares itself a collections.abc.Sequence
// (range, deque, array...). Others may answer without an end (a class with
// __getitem__ alone), so they are not walked. 1, 0, or -1 with a Python
// error pending (isinstance() runs the class's own code).
int IsRealSequence(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object)) return 1;
  if (g_sequence_abc == nullptr) PrepareConversions();
  return PyObject_IsInstance(object, g_sequence_abc);
}

template <typename Sink>
class PyJsonWalker {
 public:
  explicit PyJsonWalker(Sink& sink) : sink_(sink) {}

  void Value(PyObject* object, Rules rules) {
    switch (rules) {
      case Rules::kSuperObject:
        return SuperObject(object);
      case Rules::kDocument:
        return Document(object);
      case Rules::kEngine:
        return Engine(object);
    }
  }

 private:
  void SuperObject(PyObject* object) {
    if (object == nullptr) return sink_.Null();
    if (PyUnicode_CheckExact(object)) return String(object);
    if (PyBytes_CheckExact(object)) return Bytes(object);
    if (PyLong_CheckExact(object)) return Integer(object, Rules::kSuperObject);
    if (PyFloat_Check(object)) return Double(object);
    if (PyBool_Check(object)) return sink_.Bool(object == Py_True);
    if (PyList_Check(object) || PyTuple_Check(object)) return Items(object, Rules::kSuperObject);
    if (PyDict_Check(object)) return Members(object, object, Rules::kSuperObject);
    if (HasAsDict(object)) return AsDictMembers(object, Rules::kSuperObject);
    if (object == Py_None) return sink_.Null();
    PyRef text = PyRef::Steal(PyObject_Str(object));
    if (!text) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "str()", TakePendingError()));
    String(text.get());
  }

  void Document(PyObject* object) {
    if (object == nullptr) return sink_.Null();
    // The kinds met most, first: none of them has an as_dict.
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyUnicode_Type) return String(object);
    if (type == &PyLong_Type) return Integer(object, Rules::kDocument);
    if (type == &PyFloat_Type) return Double(object);
    if (type == &PyBool_Type) return sink_.Bool(object == Py_True);
    if (object == Py_None) return sink_.Null();
    if (PyList_Check(object) || PyTuple_Check(object)) return Items(object, Rules::kDocument);
    if (PyDict_Check(object)) return Members(object, object, Rules::kDocument);
    if (HasAsDict(object)) return AsDictMembers(object, Rules::kDocument);
    Engine(object, Rules::kDocument);
  }

  // The interpreter glue's conversion: the values of the document rules
  // that have none of their own, and the whole of the glue's rules. The
  // items of a sequence follow `rules`, the rules of the walk. A kind
  // neither names is refused, as json.dumps refuses it, rather than
  // written as null: the value would be lost without a word.
  void Engine(PyObject* object, Rules rules = Rules::kEngine) {
    if (object == nullptr || object == Py_None) return sink_.Null();
    if (PyFloat_Check(object)) return Double(object);
    if (PyBool_Check(object)) return sink_.Bool(object == Py_True);
    if (PyLong_Check(object)) return Integer(object, rules);
    if (PyUnicode_Check(object)) return String(object);
    if (PyBytes_Check(object)) return Bytes(object);
    if (PyRef date = PyDateIsoText(object)) return String(date.get());
    if (PyErr_Occurred() != nullptr) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "isoformat()", TakePendingError()));
    // A set has no order for an array to keep: null, as the glue has
    // always given it; so does a dict for the glue's own rules (the
    // document rules never bring one here).
    if (PyAnySet_Check(object) || PyDict_Check(object)) return sink_.Null();
    if (PySequence_Check(object)) {
      const int real = IsRealSequence(object);
      if (real < 0) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "isinstance()", TakePendingError()));
      if (real > 0) {
        if (PyList_Check(object) || PyTuple_Check(object)) return Items(object, rules);
        return OtherItems(object, rules);
      }
    }
    path_.RefuseKind(FormatUtf8(kRsNotJsonSerializable, _PyType_Name(Py_TYPE(object))));
  }

  void String(PyObject* str) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(str, &size);
    if (text == nullptr) path_.Refuse(FormatUtf8(kRsStrNotUtf8, TakePendingError()));
    sink_.String(std::string_view(text, static_cast<size_t>(size)));
  }

  void Bytes(PyObject* bytes) {
    const std::string_view text(PyBytes_AS_STRING(bytes), static_cast<size_t>(PyBytes_GET_SIZE(bytes)));
    if (!IsValidUtf8(text)) path_.Refuse(kRsBytesNotUtf8);
    sink_.String(text);
  }

  // An int as a JSON integer, whole beyond 64 bits too, as long as the
  // interpreter agrees to write it (sys.get_int_max_str_digits()); the
  // superobject rules give such an int as the string of its digits.
  void Integer(PyObject* number, Rules rules) {
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (overflow == 0) {
      if (value == -1 && PyErr_Occurred() != nullptr) path_.Refuse(FormatUtf8(kRsIntTooLong, TakePendingError()));
      return sink_.Integer(static_cast<int64_t>(value));
    }
    // int's own digits: str() of a subclass (an IntEnum) is a name.
    PyRef text = PyRef::Steal(PyNumber_ToBase(number, 10));
    if (!text) path_.Refuse(FormatUtf8(kRsIntTooLong, TakePendingError()));
    if (rules == Rules::kSuperObject) return String(text.get());
    Py_ssize_t size = 0;
    const char* digits = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (digits == nullptr) path_.Refuse(FormatUtf8(kRsIntTooLong, TakePendingError()));
    sink_.BigInteger(std::string_view(digits, static_cast<size_t>(size)));
  }

  void Double(PyObject* number) {
    const double value = PyFloat_AS_DOUBLE(number);
    if (!std::isfinite(value)) path_.Refuse(FormatUtf8(kRsFloatNotANumber, PyReprOf(number)));
    sink_.Double(value);
  }

  // The items of a list or tuple. A list may change while its items are
  // converted (an as_dict can do anything): its size is read at each step
  // and the item is held for its conversion.
  void Items(PyObject* sequence, Rules rules) {
    path_.Enter(sequence);
    const bool is_list = PyList_Check(sequence);
    sink_.BeginArray(Py_SIZE(sequence));
    for (Py_ssize_t i = 0; i < Py_SIZE(sequence); ++i) {
      PyRef item = PyRef::Borrow(is_list ? PyList_GET_ITEM(sequence, i) : PyTuple_GET_ITEM(sequence, i));
      path_.AtIndex(i);
      Value(item.get(), rules);
    }
    sink_.End();
    path_.Leave();
  }

  // The items of another real sequence, in the order its iterator gives
  // them and no more than its length says (an iterator that never ends
  // would never return).
  void OtherItems(PyObject* sequence, Rules rules) {
    path_.Enter(sequence);
    const Py_ssize_t size = PyObject_Size(sequence);
    if (size < 0) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "len()", TakePendingError()));
    PyRef iterator = PyRef::Steal(PyObject_GetIter(sequence));
    if (!iterator) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "iter()", TakePendingError()));
    sink_.BeginArray(size);
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyRef item = PyRef::Steal(PyIter_Next(iterator.get()));
      if (!item) {
        if (PyErr_Occurred() != nullptr) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "next()", TakePendingError()));
        break;
      }
      path_.AtIndex(i);
      Value(item.get(), rules);
    }
    sink_.End();
    path_.Leave();
  }

  static bool HasAsDict(PyObject* object) { return PyObject_HasAttrString(object, "as_dict") == 1; }

  // The members of object.as_dict(); a result that is no dict gives an
  // empty object. When as_dict() fails, its error is printed (on
  // sys.stderr, with its traceback) and the object is its str() text; what
  // ends the program (a KeyboardInterrupt, a SystemExit) goes on.
  void AsDictMembers(PyObject* object, Rules rules) {
    PyRef result = PyRef::Steal(PyObject_CallMethod(object, "as_dict", nullptr));
    if (!result) {
      if (PyErr_ExceptionMatches(PyExc_Exception) == 0) ThrowPythonErrorQuietly();
      PyErr_Print();
      PyRef text = PyRef::Steal(PyObject_Str(object));
      if (!text) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "str()", TakePendingError()));
      return String(text.get());
    }
    if (!PyDict_Check(result.get())) {
      sink_.BeginObject(0);
      return sink_.End();
    }
    Members(object, result.get(), rules);
  }

  // The members of `dict` (`container` itself, or its as_dict() result),
  // each under the str() text of its key, in the dict's order.
  void Members(PyObject* container, PyObject* dict, Rules rules) {
    path_.Enter(container);
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    sink_.BeginObject(size);
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(dict, &position, &borrowed_key, &borrowed_value)) {
      // Held: converting the value may run code that changes the dict.
      const PyRef key = PyRef::Borrow(borrowed_key);
      const PyRef value = PyRef::Borrow(borrowed_value);
      path_.AtKey(key.get());
      Name(key.get());
      Value(value.get(), rules);
      if (PyDict_GET_SIZE(dict) != size) path_.Refuse(kRsDictChangedSize);
    }
    sink_.End();
    path_.Leave();
  }

  // A key by its str() text, None, True and False included ("None",
  // "True", "False", where json.dumps writes "null", "true", "false").
  void Name(PyObject* key) {
    if (!PyUnicode_Check(key)) {
      PyRef text = PyRef::Steal(PyObject_Str(key));
      if (!text) path_.Refuse(FormatUtf8(kRsValueCodeRaised, "str() of the key", TakePendingError()));
      return Name(text.get());
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (text == nullptr) path_.Refuse(FormatUtf8(kRsStrNotUtf8, TakePendingError()));
    sink_.Name(std::string_view(text, static_cast<size_t>(size)));
  }

  Sink& sink_;
  ConversionPath path_;
};

// `object` converted by `rules` into a Json value.
Json ConvertToJson(PyObject* object, Rules rules) {
  JsonBuilder builder(rules != Rules::kSuperObject);
  PyJsonWalker<JsonBuilder>(builder).Value(object, rules);
  return builder.Take();
}

// The way back to Python stops where JSON documents stop, as the way there
// does: a document native code made deeper than a parsed one may be is
// refused rather than exhausting the stack.
void CheckNesting(size_t depth) {
  if (depth > static_cast<size_t>(kJsonMaxDepth)) {
    throw EPyConversionLimit(FormatUtf8(kRsNestedTooDeeply, kJsonMaxDepth));
  }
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

// Builds the Python value of a JSON text from its parser's events.
class PyValueEvents : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return Put(PyNoneRef()); }
  bool boolean(bool value) override { return Put(PyBoolRef(value)); }
  bool number_integer(number_integer_t value) override { return Put(PyRef::Steal(PyLong_FromLongLong(value))); }
  bool number_unsigned(number_unsigned_t value) override {
    return Put(PyRef::Steal(PyLong_FromUnsignedLongLong(value)));
  }
  bool number_float(number_float_t value, const string_t& text) override {
    // Digits alone: an integer too large for the parser's 64 bits.
    if (text.find_first_of(".eE") == string_t::npos) {
      return Put(PyRef::Steal(PyLong_FromString(text.c_str(), nullptr, 10)));
    }
    return Put(PyRef::Steal(PyFloat_FromDouble(value)));
  }
  bool string(string_t& value) override { return Put(NewPyStr(value)); }
  bool binary(binary_t& value) override {
    return Put(NewPyBytes(std::string_view(reinterpret_cast<const char*>(value.data()), value.size())));
  }
  bool start_object(std::size_t) override { return Open(PyRef::Steal(PyDict_New())); }
  bool key(string_t& name) override {
    keys_.back() = NewPyStr(name);
    return static_cast<bool>(keys_.back());
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(PyRef::Steal(PyList_New(0))); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  PyRef Take() { return std::move(result_); }

 private:
  // False when Python refused the value (its error is pending).
  bool Put(PyRef value) {
    if (!value) return false;
    if (open_.empty()) {
      result_ = std::move(value);
      return true;
    }
    PyObject* container = open_.back().get();
    if (PyList_CheckExact(container)) return PyList_Append(container, value.get()) == 0;
    return PyDict_SetItem(container, keys_.back().get(), value.get()) == 0;
  }
  bool Open(PyRef container) {
    if (!container) return false;
    open_.push_back(std::move(container));
    keys_.emplace_back();
    return true;
  }
  // A container joins its parent once whole: the parent's key is the one
  // read before it opened.
  bool Close() {
    PyRef done = std::move(open_.back());
    open_.pop_back();
    keys_.pop_back();
    return Put(std::move(done));
  }

  std::vector<PyRef> open_;  // the containers being filled, outermost first
  std::vector<PyRef> keys_;  // the key of the next member of each open container
  PyRef result_;
};

}  // namespace

void PrepareConversions() {
  if (g_sequence_abc != nullptr) return;
  // collections.abc's own module, which the interpreter's start imports
  // already (collections, which collections.abc would import, it does not).
  PyRef module = Made(PyRef::Steal(PyImport_ImportModule("_collections_abc")));
  PyRef sequence = Made(PyRef::Steal(PyObject_GetAttrString(module.get(), "Sequence")));
  if (g_sequence_abc == nullptr) g_sequence_abc = sequence.release();
}

PyRef JsonTextToPyObject(std::string_view text, std::string_view what) {
  PyValueEvents events;
  if (!JsonParseEvents(text, events, what)) ThrowPythonErrorQuietly();
  return events.Take();
}

PyArg::PyArg(std::shared_ptr<PythonClass> handle) : kind_(Kind::kHandle), handle_(std::move(handle)) {}

PyArg::PyArg(Json value) : kind_(Kind::kJson), json_(std::move(value)) {}

Json PyObjectToSuperObject(PyObject* object) { return ConvertToJson(object, Rules::kSuperObject); }

PyRef SuperObjectToPyObject(const Json& value) { return SuperObjectAt(value, 1); }

Json PyObjectToVariant(PyObject* object) { return ConvertToJson(object, Rules::kDocument); }

PyRef PyObjectToJsonStr(PyObject* object) {
  JsonTextSink sink;
  PyJsonWalker<JsonTextSink>(sink).Value(object, Rules::kDocument);
  return sink.TakeStr();
}

Json EnginePyObjectToVariant(PyObject* object) { return ConvertToJson(object, Rules::kEngine); }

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
