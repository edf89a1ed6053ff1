/*
 * Exercises the native handle for Python objects and the call helpers against a running
 * interpreter. SetUp defines the Python names in __main__; the tests reach them by name through
 * NewPythonObject or EvalPython, then compare repr or JSON text, which shows the exact Python type
 * a value was converted to. Failures are checked as native exceptions, into which a pending Python
 * error is turned after its traceback is printed. Such checks therefore sit between CaptureStderr
 * and GetCapturedStderr, and one capture has to be ended before the next begins.
 */
#include "python/python_class.h"

#include <gtest/gtest.h>

#include "python/testing_interpreter.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

class PythonClassTest : public PythonTest {
 protected:
  void SetUp() override {
    // The values probe conversion limits: 2**32 + 7 fits 64 bits but not 32, and 2**70 fits
    // neither. Holder keeps args and kwargs untouched so that a test can read back what the native
    // side passed. MyStr is a str by inheritance but not by exact type.
    RunPython(
        "class Holder:\n"
        "    def __init__(self, *args, **kwargs):\n"
        "        self.args = args\n        self.kwargs = kwargs\n"
        "        self.five = 5\n        self.text = 'abc'\n        self.flag = True\n"
        "        self.big = 2**32 + 7\n        self.half = 1.5\n        self.three = 3\n"
        "        self.items = [1, 'x']\n        self.huge = 2**70\n"
        "    def echo(self, *args, **kwargs): return [args, kwargs]\n"
        "    def fail(self): raise ValueError('failed')\n"
        "class MyStr(str): pass\n"
        "holder_mystr = MyStr('s')\n");
  }
};

TEST_F(PythonClassTest, MemberReadsOfAnObject) {
  PythonClassPtr holder = NewPythonObject("Holder");
  EXPECT_EQ(holder->GetString("five"), "5");
  EXPECT_EQ(holder->GetString("text"), "abc");
  EXPECT_EQ(holder->GetString("items"), "[1, 'x']");
  EXPECT_EQ(holder->GetInteger("flag"), 1);
  // An integer beyond 32 bits is cut to its low half: 2**32 + 7 leaves 7.
  EXPECT_EQ(holder->GetInteger("big"), 7);
  // Numbers are not converted between kinds: the float 1.5 reads as integer 0, not 1, and below
  // the int 3 reads as float 0.0. A bool does count as an integer, since Python's bool derives
  // from int.
  EXPECT_EQ(holder->GetInteger("half"), 0);
  EXPECT_EQ(holder->GetFloat("three"), 0.0);
  EXPECT_EQ(holder->GetFloat("half"), 1.5);
  EXPECT_TRUE(holder->GetBoolean("flag"));
  EXPECT_EQ(JsonToText(holder->GetJson("items")), "[1,\"x\"]");
  EXPECT_EQ(JsonToText(holder->GetVariant("items")), "[1,\"x\"]");
  EXPECT_EQ(holder->GetObject("items")->Count(), 2);

  ::testing::internal::CaptureStderr();
  // Unlike 2**32 + 7, a value too big for 64 bits raises instead of being cut.
  EXPECT_THROW(holder->GetInteger("huge"), EPyOverflowError);
  EXPECT_THROW(holder->GetString("missing"), EPyAttributeError);
  EXPECT_THROW(PythonImportModule("json")->GetVariant("no_such_member"), EPyAttributeError);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("AttributeError"), std::string::npos);
}

TEST_F(PythonClassTest, MissingDictKeysReadAsDefaults) {
  // The flat list alternates keys and values, giving {'a': 1, 's': 'text'}.
  PythonClassPtr dict = PythonDict({"a", 1, "s", "text"});
  EXPECT_TRUE(dict->GetVariant("zz").is_null());
  EXPECT_TRUE(dict->GetJson("zz").is_null());
  // The answer is a handle on None, not a null pointer, so it can be used without a check. A
  // missing attribute of an object raises instead.
  EXPECT_TRUE(dict->GetObject("zz")->IsNone());
  EXPECT_EQ(dict->GetString("zz"), "");
  EXPECT_EQ(dict->GetInteger("zz"), 0);
  EXPECT_FALSE(dict->GetBoolean("zz"));
  EXPECT_TRUE(dict->HasKey("a"));
  EXPECT_FALSE(dict->HasKey("zz"));
  EXPECT_EQ(dict->GetString("s"), "text");
}

TEST_F(PythonClassTest, StringsOfValues) {
  // Only an exact str gives its bare text; an instance of a subclass comes out as its repr, quotes
  // included.
  EXPECT_EQ(WrapPyObject(EvalPython("holder_mystr").get(), true)->AsString(), "'s'");
  // The length is passed explicitly because a std::string built from the literal alone would end
  // at the NUL.
  EXPECT_EQ(PythonBytes(std::string("a\0b", 3))->AsString(), std::string("a\0b", 3));
  EXPECT_EQ(PythonNone()->AsString(), "");
  EXPECT_EQ(PythonStr("\xc3\xa9")->AsUnicodeString(), u"\u00e9");
  EXPECT_EQ(PythonTuple({1, "b"})->AsStringArray(), (StringArray{"1", "b"}));
  try {
    PythonDict({})->AsStringArray();
    ADD_FAILURE();
  } catch (const EPythonError& e) {
    EXPECT_EQ(e.Message(), "the python object is neither a list or a tuple");
  }
}

TEST_F(PythonClassTest, MemberWrites) {
  PythonClassPtr holder = NewPythonObject("Holder");
  // A plain string written as a variant arrives as None; SetString is the call that stores text.
  holder->SetVariant("v1", Json("plain text"));
  holder->SetVariant("v2", JsonParse("[1, \"a\"]"));
  holder->SetString("s", "t");
  holder->SetBoolean("b", true);
  holder->SetFloat("f", 0.25);
  holder->SetInteger("i", -3);
  // SetJson turns arrays into tuples at every depth, here (1, (2,)), where SetVariant made a list
  // of the array above.
  holder->SetJson("j", JsonParse("[1, [2]]"));
  holder->SetObject("o", PythonStr("x"));
  holder->SetObject("n", nullptr);
  RunPython("import builtins\n");
  // MainModule returns a borrowed reference, so the handle must not own it.
  PythonClassPtr main = WrapPyObject(ActivePythonEngine().MainModule(), false);
  main->SetObject("h", holder);
  EXPECT_EQ(PyReprOf(EvalPython("(h.v1, h.v2, h.s, h.b, h.f, h.i, h.j, h.o, h.n)").get()),
            "(None, [1, 'a'], 't', True, 0.25, -3, (1, (2,)), 'x', None)");

  // The key "u.2" becomes one attribute name, not a path, which is why it is read back with
  // getattr.
  holder->UpdateFromSuperObject(JsonParse(R"({"u1": 1, "u.2": {"k": [true]}})"));
  EXPECT_EQ(PyReprOf(EvalPython("(h.u1, getattr(h, 'u.2'))").get()), "(1, {'k': (True,)})");
  holder->UpdateFromSuperObject(Json());
  try {
    holder->UpdateFromSuperObject(JsonParse("[1]"));
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid SuperObject datatype for TPythonClass.UpdateFromSuperObject");
  }
}

TEST_F(PythonClassTest, ItemsAndIteration) {
  PythonClassPtr list = PythonList({1, 2});
  EXPECT_TRUE(list->IsList());
  EXPECT_TRUE(list->GetItem(5)->IsNone());
  // Negative indexes do not count from the end as in Python: -1 gives None, not 2.
  EXPECT_TRUE(list->GetItem(-1)->IsNone());
  EXPECT_EQ(list->GetItem(1)->AsInteger(), 2);
  std::vector<int32_t> seen;
  for (const PythonClassPtr& item : *list) seen.push_back(item->AsInteger());
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 2}));

  PythonClassEnumerator enumerator = list->GetEnumerator();
  EXPECT_TRUE(enumerator.MoveNext());
  EXPECT_TRUE(enumerator.MoveNext());
  EXPECT_FALSE(enumerator.MoveNext());
  // Once MoveNext has returned false the current item is a null pointer, not a handle on None.
  EXPECT_EQ(enumerator.GetCurrent(), nullptr);

  PythonClassPtr number = WrapPyObject(EvalPython("5").get(), true);
  try {
    number->GetEnumerator();
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Object <class 'int'> is not iterable");
  }
  // -1 marks an object without a length, which keeps it distinct from an empty container's 0.
  EXPECT_EQ(number->Count(), -1);
  EXPECT_TRUE(number->GetItem(0)->IsNone());
}

TEST_F(PythonClassTest, Predicates) {
  PythonClassPtr holder = NewPythonObject("Holder");
  PythonClassPtr holder_class = WrapPyObject(EvalPython("Holder").get(), true);
  EXPECT_TRUE(holder->IsInstance(*holder_class));
  EXPECT_FALSE(PythonStr("x")->IsInstance(*holder_class));
  // A second object that is no class answers no, not an error.
  EXPECT_FALSE(holder->IsInstance(*PythonStr("x")));
  EXPECT_TRUE(holder->HasAttr("echo"));
  EXPECT_FALSE(holder->HasAttr("nothing"));
  EXPECT_TRUE(PythonDict({})->IsDict());
  EXPECT_TRUE(PythonTuple({})->IsTuple());
  EXPECT_FALSE(PythonStr("")->AsBoolean());
  // PyLong_AsLongLong's error answer, the error itself cleared.
  EXPECT_EQ(PythonStr("abc")->AsInteger(), -1);
  EXPECT_EQ(PythonStr("abc")->Repr(), "'abc'");
}

TEST_F(PythonClassTest, Calls) {
  // The first braces are positional arguments, the second alternate keyword names and values.
  PythonClassPtr holder = NewPythonObject("Holder", {1, "a"}, {"k", true});
  EXPECT_EQ(PyReprOf(holder->GetObject("args")->GetPyObject()), "(1, 'a')");
  EXPECT_EQ(PyReprOf(holder->GetObject("kwargs")->GetPyObject()), "{'k': True}");
  EXPECT_EQ(holder->CallMethod("echo", {2}, {"x", 3.5})->Repr(), "[(2,), {'x': 3.5}]");
  EXPECT_EQ(JsonToText(holder->CallMethodAsVariant("echo", {"t"})), "[[\"t\"],{}]");
  EXPECT_EQ(holder->CallMethodNoArgs("echo")->Repr(), "[(), {}]");
  EXPECT_EQ(holder->CallMethodJson("echo", JsonParse("[1, [2]]"), JsonParse(R"({"a": null})"))->Repr(),
            "[(1, (2,)), {'a': None}]");
  // Null JSON for either part means no arguments of that kind.
  EXPECT_EQ(holder->CallMethodJson("echo", Json(), Json())->Repr(), "[(), {}]");
  PythonClassPtr with_json = PythonClass::CreateWithJson("Holder", JsonParse("[\"j\"]"), Json());
  EXPECT_EQ(with_json->GetString("args"), "('j',)");

  ::testing::internal::CaptureStderr();
  EXPECT_THROW(holder->CallMethodNoArgs("fail"), EPyValueError);
  EXPECT_THROW(holder->CallMethodNoArgs("nothing"), EPyAttributeError);
  ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(JsonToText(CallPyExpressionJson("Holder(4).echo", {1})), "[[1],{}]");
  EXPECT_EQ(CallPyExpressionObject("len", {"abc"})->AsInteger(), 3);
  PyRef len = EvalPython("len");
  // PyArg makes the whole JSON array one argument, so len sees two elements and returns 2.
  EXPECT_EQ(PyLong_AsLong(CallPyObject(len.get(), {PyArg(JsonParse("[1,2]"))}).get()), 2);
}

// Native functions as a module or type of the program registers them.
PyObject* EchoWithKeywords(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The "O" format takes its own references, so the borrowed arguments stay the caller's. A null
  // there would be an error, hence Py_None in its place.
  return Py_BuildValue("(OOO)", self != nullptr ? self : Py_None, args, kwargs != nullptr ? kwargs : Py_None);
}
PyObject* EchoArgs(PyObject* self, PyObject* args) {
  if (PyTuple_GET_SIZE(args) == 0) {
    // A native function reports failure by setting the Python error and returning null; both are
    // needed for the caller to raise it.
    PyErr_SetString(PyExc_ValueError, "no arguments");
    return nullptr;
  }
  return Py_BuildValue("(OO)", self != nullptr ? self : Py_None, args);
}

TEST_F(PythonClassTest, CallsIntoNativeFunctionsAndTypes) {
  PyRef self = EvalPython("'me'");
  EXPECT_EQ(PyReprOf(CallPyBindFunction(EchoWithKeywords, self.get(), {1}, {"k", "v"}).get()),
            "('me', (1,), {'k': 'v'})");
  // The {} shows that a call without keywords still hands over an empty dict, not null.
  EXPECT_EQ(PyReprOf(CallPyBindFunction(EchoWithKeywords, nullptr).get()), "(None, (), {})");
  EXPECT_EQ(PyReprOf(CallPyBindVarArgs(EchoArgs, self.get(), {2.5}).get()), "('me', (2.5,))");
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(CallPyBindVarArgs(EchoArgs, nullptr), EPyValueError);
  ::testing::internal::GetCapturedStderr();

  PyRef holder_type = EvalPython("Holder");
  PyRef holder = NewPyBindObject(reinterpret_cast<PyTypeObject*>(holder_type.get()), {1, "a"});
  EXPECT_EQ(PyReprOf(WrapPyObject(holder.get(), false)->GetObject("args")->GetPyObject()), "(1, 'a')");
  EXPECT_EQ(PyReprOf(CallPyBindMethod(holder.get(), "echo", {3}, {"x", true}).get()), "[(3,), {'x': True}]");

  ::testing::internal::CaptureStderr();
  EXPECT_THROW(CallPyBindMethod(holder.get(), "nothing"), EPyAttributeError);
  ::testing::internal::GetCapturedStderr();
  try {
    // A null object is refused with a native exception, and its text in the message is empty,
    // which leaves the two spaces.
    CallPyBindMethod(nullptr, "echo");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Pyobject  has no echo callable");
  }
}

TEST_F(PythonClassTest, HandlesAndReferences) {
  PyRef list = EvalPython("[]");
  // Counts are compared with this starting value: the owning handle adds one, the borrowing one
  // adds none, and leaving the scope must give back exactly that one.
  const Py_ssize_t before = Py_REFCNT(list.get());
  {
    PythonClassPtr owning = WrapPyObject(list.get(), true);
    PythonClassPtr borrowing = WrapPyObject(list.get(), false);
    EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
    borrowing->SetPyObject(list.get());  // the same object: nothing changes
    EXPECT_EQ(Py_REFCNT(list.get()), before + 1);
  }
  EXPECT_EQ(Py_REFCNT(list.get()), before);

  try {
    PythonClass::CreateFromPyObject(nullptr, true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Invalid PPyObject: not assigned");
  }
  EXPECT_THROW(PythonImportModule("no_such_module_for_import"), Exception);
  EXPECT_NE(PyErr_Occurred(), nullptr);  // the ImportError stays for the next check
  // Left pending, the ImportError would be picked up by the next CheckPythonError and blamed on an
  // unrelated call.
  PyErr_Clear();
  EXPECT_EQ(PythonImportModule("json")->GetString("__name__"), "json");
  // A JSON string becomes bytes here, while the same text passed as a call argument becomes a str.
  EXPECT_EQ(PythonClassFromVariant(Json("t"))->Repr(), "b't'");
  EXPECT_EQ(PythonClassFromJson(JsonParse("[1]"))->Repr(), "(1,)");
}

}  // namespace
}  // namespace kavo
