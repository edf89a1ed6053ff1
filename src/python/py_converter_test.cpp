#include "python/py_converter.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "python/python_class.h"
#include "python/testing_interpreter.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

class PyConverterTest : public PythonTest {};

TEST_F(PyConverterTest, PythonToSuperObject) {
  RunPython(
      "import enum\n"
      "class Color(enum.IntEnum):\n    RED = 1\n"
      "class WithDict:\n    def as_dict(self): return {'a': 1}\n"
      "class NoDict:\n    def as_dict(self): return [1]\n");
  struct Case {
    const char* python;
    const char* json;
  };
  const Case cases[] = {
      {"True", "true"},
      {"2**70", "\"1180591620717411303424\""},
      {"-5", "-5"},
      {"1.5", "1.5"},
      {"b'abc'", "\"abc\""},
      {"'\\u00e9'", "\"\xc3\xa9\""},
      {"(1, 'a')", "[1,\"a\"]"},
      {"[1, [2, None]]", "[1,[2,null]]"},
      {"{1: 'x'}", "{\"1\":\"x\"}"},
      {"{1: 'x', '1': 'y'}", "{\"1\":\"y\"}"},
      {"{1, 2}", "\"{1, 2}\""},
      {"Color.RED", "\"1\""},
      {"WithDict()", "{\"a\":1}"},
      {"NoDict()", "{}"},
      {"None", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonToText(PyObjectToSuperObject(EvalPython(c.python).get())), c.json) << c.python;
  }
  EXPECT_TRUE(PyObjectToSuperObject(nullptr).is_null());
}

TEST_F(PyConverterTest, SuperObjectToPython) {
  struct Case {
    const char* json;
    const char* repr;
  };
  const Case cases[] = {
      {"[1, [2]]", "(1, (2,))"},
      {"{\"a\": [true, null, 2.5], \"b.c\": \"t\"}", "{'a': (True, None, 2.5), 'b.c': 't'}"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"\xc3\xa9\"", "'\xc3\xa9'"},
      {"null", "None"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PyReprOf(SuperObjectToPyObject(JsonParse(c.json)).get()), c.repr) << c.json;
  }
  // Text that is no UTF-8 still arrives, with the bad byte replaced.
  EXPECT_EQ(PyReprOf(SuperObjectToPyObject(Json(std::string("a\xff"))).get()), "'a\xef\xbf\xbd'");
}

TEST_F(PyConverterTest, PythonToVariant) {
  RunPython(
      "import collections, datetime\n"
      "class Broken:\n    def as_dict(self): raise RuntimeError('no')\n    def __str__(self): return 'broken'\n");
  struct Case {
    const char* python;
    const char* json;
  };
  const Case cases[] = {
      {"(1, 2)", "[1,2]"},
      {"[1.5, True, 'x', b'y']", "[1.5,true,\"x\",\"y\"]"},
      // The document model keeps both members of keys with the same text.
      {"{1: 'x', '1': 'y'}", "{\"1\":\"x\",\"1\":\"y\"}"},
      {"{None: 1, True: 2, False: 3, 1.5: 4}", "{\"None\":1,\"True\":2,\"False\":3,\"1.5\":4}"},
      {"None", "null"},
      {"{1, 2}", "null"},
      {"[frozenset()]", "[null]"},
      {"2**64 - 1", "18446744073709551615"},
      {"2**70", "\"1180591620717411303424\""},
      {"datetime.datetime(2024, 5, 17, 13, 45, 30)", "\"2024-05-17T13:45:30\""},
      {"datetime.datetime(2024, 5, 17, 13, 45, 30, 999)", "\"2024-05-17T13:45:30.000999\""},
      {"datetime.datetime(2024, 5, 17, 13, 45, 30, tzinfo=datetime.timezone(datetime.timedelta(hours=-5)))",
       "\"2024-05-17T13:45:30-05:00\""},
      {"datetime.date(2024, 5, 17)", "\"2024-05-17\""},
      {"range(3)", "[0,1,2]"},
      {"collections.deque([{'a': [1]}, collections.deque([{}])])", "[{\"a\":[1]},[{}]]"},
      // A failing as_dict(): the object's text (the error printed).
      {"{'b': [Broken()]}", "{\"b\":[\"broken\"]}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JsonToText(PyObjectToVariant(EvalPython(c.python).get())), c.json) << c.python;
  }
  EXPECT_TRUE(PyObjectToVariant(nullptr).is_null());
}

TEST_F(PyConverterTest, DocumentsToPython) {
  const Json document = JsonParse(R"({"a":"b","c":[{"d":"e"}],"n":null,"f":1.5,"i":7})");
  // Outer texts become bytes unless asked otherwise; nested ones are str.
  EXPECT_EQ(PyReprOf(DocVariantToPyObject(document, false).get()),
            "{'a': b'b', 'c': [{'d': 'e'}], 'n': None, 'f': 1.5, 'i': 7}");
  EXPECT_EQ(PyReprOf(DocVariantToPyObject(document, true).get()),
            "{'a': 'b', 'c': [{'d': 'e'}], 'n': None, 'f': 1.5, 'i': 7}");
  EXPECT_EQ(PyReprOf(DocVariantToPyObject(Json(), true).get()), "None");
  EXPECT_EQ(PyReprOf(VariantToPyObject(Json("t"), false).get()), "'t'");
  EXPECT_EQ(PyReprOf(VariantToPyObject(JsonParse("[\"t\"]"), false).get()), "[b't']");
  // The glue's own conversion: texts as bytes, documents as None.
  EXPECT_EQ(PyReprOf(EngineVariantToPyObject(Json("t")).get()), "b't'");
  EXPECT_EQ(PyReprOf(EngineVariantToPyObject(JsonParse("{\"a\":1}")).get()), "None");
}

// A value that would make the conversions recurse without end, or deeper
// than the stack allows, fails the conversion whole instead of crashing.
TEST_F(PyConverterTest, RefusesCyclesAndDeepNesting) {
  RunPython(
      "import collections\n"
      "cyclic_list = []\ncyclic_list.append(cyclic_list)\n"
      "cyclic_dict = {}\ncyclic_dict['me'] = [cyclic_dict]\n"
      "cyclic_deque = collections.deque()\ncyclic_deque.append(cyclic_deque)\n"
      "class Holder:\n    def as_dict(self): return {'again': self}\n"
      "def nested(levels):\n"
      "    v = 0\n"
      "    for _ in range(levels): v = [v]\n"
      "    return v\n"
      "shared = [1]\n");
  // The refusal of nesting names the member 512 levels down, where it
  // happened.
  const auto too_deep = [](const std::string& first_step) {
    std::string path = "Value nested deeper than 512 levels at " + first_step;
    for (int level = 2; level <= 512; ++level) path += "[0]";
    return path;
  };
  struct Case {
    const char* python;
    std::string error;  // empty: converts
  };
  const Case cases[] = {
      {"cyclic_list", "Circular reference detected at [0]"},
      {"cyclic_dict", "Circular reference detected at ['me'][0]"},
      {"[Holder()]", "Circular reference detected at [0]['again']"},
      {"nested(513)", too_deep("[0]")},
      {"nested(100000)", too_deep("[0]")},
      {"{'a': nested(600)}", too_deep("['a']")},
      {"nested(512)", ""},
      // The same object twice is no cycle.
      {"[shared, (shared, {'s': shared})]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    const PyRef value = EvalPython(c.python);
    for (auto convert : {PyObjectToSuperObject, PyObjectToVariant}) {
      if (c.error.empty()) {
        EXPECT_NO_THROW(convert(value.get()));
        continue;
      }
      try {
        convert(value.get());
        ADD_FAILURE() << "no error";
      } catch (const EPyConversionLimit& e) {
        EXPECT_EQ(e.what(), c.error);
      }
    }
  }
  // A sequence other than a list or tuple takes the glue's own way.
  EXPECT_THROW(PyObjectToVariant(EvalPython("[cyclic_deque]").get()), EPyConversionLimit);
  EXPECT_THROW(EnginePyObjectToVariant(EvalPython("collections.deque([nested(600)])").get()), EPyConversionLimit);

  // Back to Python: a document as deep as a parsed one may be converts, a
  // deeper one (made by native code) is refused the same way.
  auto nested_document = [](int levels) {
    Json value = 0;
    for (int i = 0; i < levels; ++i) value = Json::array({std::move(value)});
    return value;
  };
  EXPECT_NO_THROW(DocVariantToPyObject(nested_document(512), true));
  EXPECT_NO_THROW(SuperObjectToPyObject(nested_document(512)));
  EXPECT_THROW(DocVariantToPyObject(nested_document(513), true), EPyConversionLimit);
  EXPECT_THROW(VariantToPyObject(nested_document(5000), false), EPyConversionLimit);
  EXPECT_THROW(SuperObjectToPyObject(nested_document(5000)), EPyConversionLimit);
}

// What JSON cannot hold fails the conversion, naming where it sits, instead
// of arriving as "", null, U+FFFD or some text of the object.
TEST_F(PyConverterTest, RefusesWhatJsonCannotHold) {
  RunPython(
      "class BadText:\n    def __str__(self): raise RuntimeError('no text')\n"
      "class Broken(BadText):\n    def as_dict(self): raise RuntimeError('no')\n"
      "class Endless:\n    def __getitem__(self, i): return i\n"
      "class Shrinking:\n"
      "    def __init__(self, d): self.d = d\n"
      "    def as_dict(self): self.d.clear(); return {}\n"
      "def shrinking():\n    d = {}\n    d['a'] = Shrinking(d)\n    d['b'] = 1\n    return d\n");
  const char* const kSurrogate =
      "A str that cannot be written as UTF-8 (UnicodeEncodeError: 'utf-8' codec can't encode character "
      "'\\ud800' in position 1: surrogates not allowed)";
  const std::string too_long =
      "An int too long to be written (ValueError: Exceeds the limit (4300 digits) for integer string "
      "conversion; use sys.set_int_max_str_digits() to increase the limit)";
  struct Case {
    const char* python;
    std::string document_error;  // PyObjectToVariant, PyObjectToJsonStr ("": converts)
    std::string superobject_error;  // PyObjectToSuperObject ("": converts)
  };
  const Case cases[] = {
      {"['ok', 'a\\ud800']", std::string(kSurrogate) + " at [1]", std::string(kSurrogate) + " at [1]"},
      {"{'x\\udc80': 1}",
       "A str that cannot be written as UTF-8 (UnicodeEncodeError: 'utf-8' codec can't encode character "
       "'\\udc80' in position 1: surrogates not allowed) at ['x\\udc80']",
       "A str that cannot be written as UTF-8 (UnicodeEncodeError: 'utf-8' codec can't encode character "
       "'\\udc80' in position 1: surrogates not allowed) at ['x\\udc80']"},
      {"{'k': [1, 10**5000]}", too_long + " at ['k'][1]", too_long + " at ['k'][1]"},
      {"[float('nan')]", "Out of range float values are not JSON compliant: nan at [0]",
       "Out of range float values are not JSON compliant: nan at [0]"},
      {"{'x': (1, float('-inf'))}", "Out of range float values are not JSON compliant: -inf at ['x'][1]",
       "Out of range float values are not JSON compliant: -inf at ['x'][1]"},
      {"float('inf')", "Out of range float values are not JSON compliant: inf",
       "Out of range float values are not JSON compliant: inf"},
      {"{'b': b'\\xff'}", "Bytes that are not UTF-8 text at ['b']", "Bytes that are not UTF-8 text at ['b']"},
      // as_dict() fails, and so does the text that would stand for it.
      {"{'b': [Broken()]}", "str() raised RuntimeError: no text at ['b'][0]",
       "str() raised RuntimeError: no text at ['b'][0]"},
      {"{1: BadText()}", "Object of type BadText is not JSON serializable at [1]",
       "str() raised RuntimeError: no text at [1]"},
      {"shrinking()", "A dict changed size while it was converted at ['a']",
       "A dict changed size while it was converted at ['a']"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    struct Conversion {
      const char* name;
      std::function<void(PyObject*)> convert;
      const std::string& error;
    };
    const Conversion conversions[] = {
        {"variant", [](PyObject* o) { PyObjectToVariant(o); }, c.document_error},
        {"text", [](PyObject* o) { PyObjectToJsonStr(o); }, c.document_error},
        {"superobject", [](PyObject* o) { PyObjectToSuperObject(o); }, c.superobject_error},
    };
    for (const Conversion& conversion : conversions) {
      try {
        conversion.convert(EvalPython(c.python).get());
        EXPECT_EQ(conversion.error, "") << conversion.name;
      } catch (const EPyConversionLimit& e) {
        EXPECT_EQ(e.what(), conversion.error) << conversion.name;
      } catch (const EPyNotConvertible& e) {
        EXPECT_EQ(e.what(), conversion.error) << conversion.name;
      }
      EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
  }

  // The digit limit is the interpreter's: lifted, the long int converts.
  RunPython("import sys\nsys.set_int_max_str_digits(0)\n");
  EXPECT_EQ(JsonToText(PyObjectToVariant(EvalPython("[10**5000]").get())).size(), 5005u);
  RunPython("sys.set_int_max_str_digits(4300)\n");

  // Only real sequences are walked: an object that answers to indexing
  // without end is refused at once (TypeError), as json.dumps refuses it;
  // the superobject rules never walk it and give its text.
  const std::pair<Json (*)(PyObject*), const char*> refusals[] = {
      {PyObjectToVariant, "[1, {'a': Endless()}]"},
      {EnginePyObjectToVariant, "[1, Endless()]"},  // the glue's rules walk no dict
  };
  for (const auto& [convert, python] : refusals) {
    try {
      convert(EvalPython(python).get());
      ADD_FAILURE() << "no error for " << python;
    } catch (const EPyNotConvertible& e) {
      EXPECT_EQ(std::string(e.what()).find("Object of type Endless is not JSON serializable at [1]"), 0u);
    }
  }
  EXPECT_THROW(PyObjectToJsonStr(EvalPython("Endless()").get()), EPyNotConvertible);
  EXPECT_TRUE(PyObjectToSuperObject(EvalPython("Endless()").get()).is_string());
}

// What the document rules do not name is refused, naming its type and
// where it sits, as json.dumps refuses it; the superobject rules give its
// text.
TEST_F(PyConverterTest, RefusesKindsTheDocumentRulesDoNotName) {
  RunPython("import collections, datetime, decimal, uuid\nclass Plain:\n    pass\n");
  struct Case {
    const char* python;
    const char* error;
  };
  // The glue's own rules give any dict null: only the others reach its
  // refusals.
  const Case cases[] = {
      {"decimal.Decimal(1)", "Object of type Decimal is not JSON serializable"},
      {"[1, object()]", "Object of type object is not JSON serializable at [1]"},
      {"{'p': Plain()}", "Object of type Plain is not JSON serializable at ['p']"},
      {"{'t': [datetime.time(1)]}", "Object of type time is not JSON serializable at ['t'][0]"},
      {"[datetime.timedelta(1)]", "Object of type timedelta is not JSON serializable at [0]"},
      {"collections.deque([1j])", "Object of type complex is not JSON serializable at [0]"},
      {"[uuid.UUID(int=1)]", "Object of type UUID is not JSON serializable at [0]"},
      {"[{}.keys()]", "Object of type dict_keys is not JSON serializable at [0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.python);
    const std::pair<const char*, std::function<void(PyObject*)>> conversions[] = {
        {"variant", [](PyObject* o) { PyObjectToVariant(o); }},
        {"text", [](PyObject* o) { PyObjectToJsonStr(o); }},
        {"engine", [](PyObject* o) { EnginePyObjectToVariant(o); }},
    };
    for (const auto& [name, convert] : conversions) {
      if (std::string_view(name) == "engine" && c.python[0] == '{') continue;
      try {
        convert(EvalPython(c.python).get());
        ADD_FAILURE() << name << " converted it";
      } catch (const EPyNotConvertible& e) {
        EXPECT_STREQ(e.what(), c.error) << name;
      }
      EXPECT_EQ(PyErr_Occurred(), nullptr);
    }
    EXPECT_FALSE(PyObjectToSuperObject(EvalPython(c.python).get()).is_null());
  }
}

// A KeyboardInterrupt, SystemExit or GeneratorExit raised by an as_dict()
// is the program's end, not the conversion's failure: it leaves the
// conversion as itself, and goes back into Python as the same object.
TEST_F(PyConverterTest, ProgramEndsRaisedByObjectsGoOnAsThemselves) {
  RunPython(
      "class Ending:\n"
      "    def __init__(self, error): self.error = error\n"
      "    def as_dict(self): raise self.error\n"
      "errors = {'KeyboardInterrupt': KeyboardInterrupt(), 'SystemExit': SystemExit(0),\n"
      "          'GeneratorExit': GeneratorExit()}\n");
  const std::pair<const char*, std::function<void(PyObject*)>> conversions[] = {
      {"variant", [](PyObject* o) { PyObjectToVariant(o); }},
      {"text", [](PyObject* o) { PyObjectToJsonStr(o); }},
      {"superobject", [](PyObject* o) { PyObjectToSuperObject(o); }},
  };
  for (const char* kind : {"KeyboardInterrupt", "SystemExit", "GeneratorExit"}) {
    for (const auto& [name, convert] : conversions) {
      SCOPED_TRACE(std::string(kind) + " " + name);
      const PyRef error = EvalPython(std::string("errors['") + kind + "']");
      try {
        convert(EvalPython(std::string("[{'a': Ending(errors['") + kind + "'])}]").get());
        ADD_FAILURE() << "converted";
      } catch (const EPyException& e) {
        EXPECT_EQ(PyErr_Occurred(), nullptr);
        EXPECT_EQ(std::string(e.ClassName()), std::string("EPy") + kind);
        ASSERT_TRUE(RestorePythonError(e));
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        EXPECT_EQ(value, error.get());
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(traceback);
      }
    }
  }
}

// JSON text read straight into Python values: as the document would give
// them, with integers beyond 64 bits whole.
TEST_F(PyConverterTest, JsonTextToPython) {
  struct Case {
    const char* json;
    const char* repr;
  };
  const Case cases[] = {
      {"[18446744073709551616, -18446744073709551617, 18446744073709551615, -7, 1e2, 2.5, -0.0]",
       "[18446744073709551616, -18446744073709551617, 18446744073709551615, -7, 100.0, 2.5, -0.0]"},
      {R"({"a": {"b": [true, null, "\u00e9"]}, "c": 1, "a": 2})", "{'a': 2, 'c': 1}"},
      {R"([{"x": []}, {}])", "[{'x': []}, {}]"},
      {"\"text\"", "'text'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PyReprOf(JsonTextToPyObject(c.json, "t").get()), c.repr) << c.json;
  }
  // Within 64 bits, the value the document gives.
  const char* const within = R"({"a": [1, 2.5, "s", null, true, {"n": -1}], "b": "\u00e9"})";
  EXPECT_EQ(PyReprOf(JsonTextToPyObject(within, "t").get()),
            PyReprOf(DocVariantToPyObject(JsonParse(within), true).get()));
  // Its errors are the parser's.
  for (const std::string& bad : {std::string("[1,"), std::string("[1] x"), std::string(600, '[') + "]"}) {
    std::string expected;
    try {
      JsonParse(bad, "t");
    } catch (const EConvertError& e) {
      expected = e.what();
    }
    try {
      JsonTextToPyObject(bad, "t");
      ADD_FAILURE() << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.what(), expected);
    }
  }
  // Whole as long as the parser reads the number at all: up to the range
  // of a double (308 digits); beyond, its "number overflow".
  const std::string long_digits(300, '7');
  EXPECT_EQ(PyReprOf(JsonTextToPyObject("[" + long_digits + "]", "t").get()), "[" + long_digits + "]");
  EXPECT_THROW(JsonTextToPyObject("[" + std::string(400, '7') + "]", "t"), EConvertError);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// The text written as the value is walked is the text of the document.
TEST_F(PyConverterTest, TextIsTheDocumentsText) {
  RunPython(
      "import collections, datetime\n"
      "class WithDict:\n    def as_dict(self): return {'q': '\"', 'n': None}\n");
  const char* const values[] = {
      "None", "True", "-0.0", "0.1", "1e20", "1.0", "123456789.125", "-(2**63)", "2**64 - 1", "'caf\\u00e9'",
      "'tab\\tquote\"back\\\\slash\\x01\\x7f'", "b'bytes'",
      "{'a': [1, (2.5, 'x')], 1: 'one', '1': 'again', 'd': datetime.date(2024, 5, 17)}",
      "[WithDict(), collections.deque([{'k': 1}]), {1, 2}, range(3)]", "[]", "{}", "[[[]]]",
  };
  for (const char* python : values) {
    const PyRef value = EvalPython(python);
    std::string text;
    ASSERT_TRUE(PyStrText(PyObjectToJsonStr(value.get()).get(), text)) << python;
    EXPECT_EQ(text, JsonToText(PyObjectToVariant(value.get()))) << python;
  }
  // An int beyond 64 bits: a number in the text, its digits in the
  // document, which holds integers of 64 bits.
  for (const char* python : {"2**64", "-(2**63) - 1", "[10**30]"}) {
    const PyRef value = EvalPython(python);
    std::string text;
    ASSERT_TRUE(PyStrText(PyObjectToJsonStr(value.get()).get(), text)) << python;
    EXPECT_EQ(text, PyStrOf(PyRef::Steal(PyObject_Repr(value.get())).get())) << python;
  }
  EXPECT_EQ(JsonToText(PyObjectToVariant(EvalPython("[10**30]").get())), "[\"1000000000000000000000000000000\"]");
  // A text of many pieces, ASCII or not, reads as one.
  for (const char* python : {"list(range(300000))", "['\\u00e9t\\u00e9 %d' % i for i in range(100000)]"}) {
    const PyRef value = EvalPython(python);
    std::string text;
    ASSERT_TRUE(PyStrText(PyObjectToJsonStr(value.get()).get(), text)) << python;
    EXPECT_EQ(text, JsonToText(PyObjectToVariant(value.get()))) << python;
  }
}

TEST_F(PyConverterTest, ArgumentLists) {
  const PythonClassPtr handle = PythonStr("h");
  PyRef object = EvalPython("[9]");
  const PyArgs args = {true, 3, 2.5, "text", nullptr, object.get(), handle, PyArg(JsonParse("{\"k\":\"v\"}"))};
  EXPECT_EQ(PyReprOf(ArgsToPyTuple(args).get()), "(True, 3, 2.5, 'text', None, [9], 'h', {'k': 'v'})");
  EXPECT_EQ(PyReprOf(ArgsToPyList({false, PyArg(Json("s"))}).get()), "[False, b's']");
  // The generic element conversion: booleans are ints; handles not allowed.
  EXPECT_EQ(PyReprOf(ArrayToPyTuple({true, 1}).get()), "(1, 1)");
  EXPECT_EQ(PyReprOf(ArrayToPyList({"a"}).get()), "['a']");
  try {
    ArrayToPyTuple({handle});
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Argument type not allowed");
  }

  EXPECT_EQ(PyReprOf(ArgsToPyDict({"a", 1, PyArg(Json("b")), "x", "", true}).get()),
            "{'a': 1, 'b': 'x', '': True}");
  EXPECT_EQ(PyReprOf(ArrayToPyDict({"a", true}).get()), "{'a': 1}");
  struct BadDict {
    PyArgs args;
    const char* message;
  };
  const BadDict bad[] = {
      {{"a", 1, "b"}, "You must provide an even number of arguments"},
      {{1, "x"}, "Argument type not allowed"},
  };
  for (const BadDict& b : bad) {
    try {
      ArgsToPyDict(b.args);
      ADD_FAILURE() << b.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), b.message);
    }
  }
}

TEST_F(PyConverterTest, TextArrays) {
  EXPECT_EQ(PyReprOf(TextArrayToPyTuple({"a", "b"}).get()), "('a', 'b')");
  EXPECT_EQ(PyReprOf(TextArrayToPyList({}).get()), "[]");
  EXPECT_EQ(PyObjectReprText(nullptr), "");
}

}  // namespace
}  // namespace kavo
