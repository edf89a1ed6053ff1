/*
 * Drives the native type builder end to end. Two small C++ records are wrapped by getter, setter,
 * hook and method functions, and the suite setup registers them as Python types and puts both in
 * the main dictionary. The tests then run Python snippets against those names. The snippets use a
 * helper called failure, defined last in the setup, which turns a raised error into "Type:
 * message" text. A counter kept by one record's constructor and destructor shows whether records
 * die with their Python objects.
 */
#include "python/py_type.h"

#include <gtest/gtest.h>

#include <map>

#include "python/py_binding.h"
#include "python/testing_interpreter.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

// Compared with a reading taken at the start of a test, so records left alive by earlier tests do
// not matter.
int g_live_records = 0;

// A record with a part only __init__ makes.
struct Gadget {
  // The unique_ptr member and the declared destructor rule out copies and moves, so no Gadget can
  // come to life without being counted here.
  Gadget() { ++g_live_records; }
  ~Gadget() { --g_live_records; }
  // Init puts "made" here by default, so "start" tells that __init__ did not run.
  std::string text = "start";
  std::map<std::string, std::string> items;
  // Null until Init fills it, so a reader has to check it first.
  std::unique_ptr<int> engine;
};

PyRef GetText(Gadget& g) { return StringToPy(g.text); }
// A value that is not a str throws before the assignment, which leaves the old text in place.
void SetText(Gadget& g, PyObject* value) { g.text = StringFromPy(value); }
PyRef GetNamed(Gadget& g, const char* closure) { return StringToPy(std::string(closure) + ":" + g.text); }
void SetNamed(Gadget& g, PyObject* value, const char* closure) {
  // A null value means deletion. It gets this far because "named" is registered with
  // Deletion::kToBody, and it must be caught before StringFromPy reads the value.
  if (value == nullptr) throw Exception(std::string("no value for ") + closure);
  g.text = std::string(closure) + "=" + StringFromPy(value);
}
PyRef GetFailing(Gadget&) { throw Exception("cannot read"); }
// Reports failure through Python itself.
void SetChecked(Gadget& g, PyObject* value) {
  // The setter returns nothing, so the pending Python error is the only sign of failure. It
  // reaches the script unchanged, without the "Exception occured: " prefix that thrown errors get.
  if (!PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "a str please");
    return;
  }
  g.text = StringFromPy(value);
}
PyRef GetEngine(Gadget& g) { return IntegerToPy(Required(g.engine.get(), "the gadget has no engine: no __init__ ran")); }

PyRef Join(Gadget& g, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"a", "b", nullptr};
  const char* a = nullptr;
  const char* b = "-";
  // On a parse failure the empty result goes with the error Python has already set. With text "t",
  // join('a') keeps the default b and gives "t-a".
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|s:join", const_cast<char**>(keywords), &a, &b)) return {};
  return StringToPy(g.text + b + a);
}
PyRef Ignore(Gadget& g) { return StringToPy("ignored " + g.text); }
PyRef SelfIsKept(PyObject* self, Gadget&, PyObject* args) {
  // The size test comes first because PyTuple_GetItem sets an IndexError when out of range. The
  // item is a borrowed reference, so nothing is released.
  return PyBoolRef(PyTuple_Size(args) == 1 && PyTuple_GetItem(args, 0) == self);
}

std::string Repr(Gadget& g) { return "Gadget(" + g.text + ")"; }
bool Init(Gadget& g, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"text", nullptr};
  const char* text = "made";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|s:Gadget.__init__", const_cast<char**>(keywords), &text)) {
    return false;
  }
  // The refusal comes before any member is changed, and string_view makes this a comparison of
  // characters, not of pointers.
  if (std::string_view(text) == "boom") throw Exception("refused");
  g.text = text;
  g.engine = std::make_unique<int>(42);
  return true;
}
PyRef Item(Gadget& g, PyObject* key) {
  const auto found = g.items.find(StringFromPy(key));
  // A missing key gives None, where a dict would raise KeyError.
  return found == g.items.end() ? PyNoneRef() : StringToPy(found->second);
}
void SetItem(Gadget& g, PyObject* key, PyObject* value) {
  // Python sends del g[key] through the same slot as assignment, with a null value.
  if (value == nullptr) throw Exception("items cannot be deleted");
  g.items[StringFromPy(key)] = StringFromPy(value);
}

struct Plain {
  int value = 7;
};
PyRef PlainValue(Plain& p) { return IntegerToPy(p.value); }
// Attribute names starting with "x_" are items of a fixed table; the rest
// is the generic lookup.
PyRef PlainGetAttr(PyObject* self, Plain& p, PyObject* name) {
  const std::string text = StringFromPy(name);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // With value 7, "x_a" gives "x_a7"; even "x_value" reads as text here, though it is set as a
  // number.
  if (text.rfind("x_", 0) == 0) return StringToPy(text + std::to_string(p.value));
  return PyRef::Steal(PyObject_GenericGetAttr(self, name));
}
void PlainSetAttr(PyObject* self, Plain& p, PyObject* name, PyObject* value) {
  if (StringFromPy(name) == "x_value") {
    p.value = IntegerFromPy(value);
    return;
  }
  // The status is dropped, but a failure stays pending as a Python error, which is how setting p.y
  // raises AttributeError.
  PyObject_GenericSetAttr(self, name, value);
}

class PyTypeTest : public PythonTest {
 protected:
  static void SetUpTestSuite() {
    // Must come first: building types and filling the main dictionary need a running interpreter.
    PythonTest::SetUpTestSuite();
    NativeTypeDef type_def;
    type_def.name = "testmodule.Gadget";
    type_def.doc = "A gadget\nfor tests";
    // "failing" and "engine" have no setter, so assigning to them raises AttributeError. "named"
    // spells out the guard only to reach the deletion argument behind it.
    type_def.properties = {
        Property<GetText, SetText>("text", "the text"),
        Property<GetNamed, SetNamed, ExceptionOccuredGuard, Deletion::kToBody>("named", "a closure", "n1"),
        Property<GetFailing>("failing", "raises"),
        Property<GetText, SetChecked>("checked", "checks itself"),
        Property<GetEngine>("engine", "made by __init__"),
    };
    type_def.methods = {
        KeywordsMethod<Join>("join", "join(a, b='-')"),
        PositionalMethod<Ignore>("ignore", "ignores its arguments"),
        PositionalMethod<SelfIsKept, PlainGuard>("is_self", "self"),
    };
    type_def.repr = ReprHook<Repr>();
    type_def.init = InitHook<Init>();
    // Only properties count as known: assigning to the method name "join" is refused like any
    // unknown name.
    type_def.setattro = &SetKnownAttributesOnly;
    type_def.subscript = SubscriptHook<Item>();
    type_def.ass_subscript = AssSubscriptHook<SetItem>();
    PyTypeObject* type = BuildNativeType<Gadget>(std::move(type_def));
    // A second build for the same record returns the existing type, so the empty definition is not
    // used.
    EXPECT_EQ(BuildNativeType<Gadget>({}), type);

    NativeTypeDef plain;
    plain.name = "testmodule.Plain";
    plain.properties = {Property<PlainValue>("value", "read-only")};
    plain.getattro = GetAttrHook<PlainGetAttr>();
    plain.setattro = SetAttrHook<PlainSetAttr>();
    plain.subclassable = false;
    BuildNativeType<Plain>(std::move(plain));

    PyObject* main = ActivePythonEngine().MainDict();
    PyDict_SetItemString(main, "Gadget", reinterpret_cast<PyObject*>(NativeTypeOf<Gadget>()));
    PyDict_SetItemString(main, "Plain", reinterpret_cast<PyObject*>(NativeTypeOf<Plain>()));
    kavo::testing::DefineFailureHelper();
  }
};

// The steps share one g and depend on their order: after g.named = 'y' the text is "n1=y", and the
// refused deletion must leave it so.
TEST_F(PyTypeTest, TypeAndProperties) {
  RunPython(
      "assert Gadget.__name__ == 'Gadget' and Gadget.__module__ == 'testmodule'\n"
      "assert Gadget.__doc__ == 'A gadget\\nfor tests'\n"
      "assert Gadget.text.__doc__ == 'the text'\n"
      "g = Gadget()\n"
      "assert g.text == 'made' and repr(g) == 'Gadget(made)' and str(g) == 'Gadget(made)'\n"
      "g.text = 'x'\n"
      "assert g.text == 'x'\n"
      "assert g.named == 'n1:x'\n"
      "g.named = 'y'\n"
      "assert g.text == 'n1=y'\n"
      "assert failure(g.__delattr__, 'named') == 'Exception: Exception occured: no value for n1'\n"
      "assert failure(g.__delattr__, 'text') == 'Exception: Exception occured: This attribute cannot be deleted'\n"
      "assert g.text == 'n1=y'\n"
      "assert failure(lambda: g.failing) == 'Exception: Exception occured: cannot read'\n"
      "assert failure(setattr, g, 'text', 3) == 'Exception: Exception occured: Invalid value for str argument'\n"
      "assert failure(setattr, g, 'checked', 3) == 'TypeError: a str please'\n"
      "assert failure(setattr, g, 'failing', 'v').startswith('AttributeError: ')\n"
      "assert failure(setattr, g, 'other', 1) == 'AttributeError: Unknown attribute \"other\"'\n"
      "assert failure(setattr, g, 'join', 1) == 'AttributeError: Unknown attribute \"join\"'\n"
      "assert failure(lambda: g.other).startswith('AttributeError: ')\n"
      "assert not hasattr(g, '__dict__')\n");
}

TEST_F(PyTypeTest, Methods) {
  RunPython(
      "g = Gadget('t')\n"
      "assert g.join('a') == 't-a' and g.join(b='+', a='z') == 't+z'\n"
      "assert failure(g.join) == 'TypeError: join() missing required argument \\'a\\' (pos 1)'\n"
      "assert g.ignore(1, 2) == 'ignored t'\n"
      "assert failure(g.ignore, x=1).startswith('TypeError: ')\n"
      "assert g.is_self(g) is True\n");
}

TEST_F(PyTypeTest, InitAndObjectsMadeWithoutIt) {
  RunPython(
      "g = Gadget(text='with')\n"
      "assert g.engine == 42\n"
      "assert failure(Gadget, 'boom') == 'Exception: Exception occured: refused'\n"
      "assert failure(Gadget, 1).startswith('TypeError: Gadget.__init__() argument 1 must be str')\n"
      "bare = Gadget.__new__(Gadget)\n"
      "assert bare.text == 'start'\n"
      "f = failure(lambda: bare.engine)\n"
      "assert f == 'Exception: Exception occured: the gadget has no engine: no __init__ ran', f\n");
  // Creates the object from C++ without running Init, hence "start".
  PyRef made = NewNativeInstance<Gadget>();
  EXPECT_EQ(NativeOf<Gadget>(made.get()).text, "start");
  EXPECT_EQ(NativeIfInstance<Plain>(made.get()), nullptr);
  try {
    NativeOf<Plain>(made.get());
    ADD_FAILURE() << "no exception";
  } catch (const ENativeObject& error) {
    EXPECT_STREQ(error.what(), "Plain object expected, got Gadget");
  }
}

TEST_F(PyTypeTest, RecordsGoWithTheirObjects) {
  const int before = g_live_records;
  RunPython("objects = [Gadget() for _ in range(5)]\nclass Sub(Gadget): pass\ns = Sub('sub')\n");
  // Five plain objects plus one of the subclass, which also holds exactly one record.
  EXPECT_EQ(g_live_records, before + 6);
  RunPython(
      "assert s.text == 'sub' and isinstance(s, Gadget)\n"
      "s.extra = 1\n"  // a subclass has an attribute dictionary of its own
      "del objects, s\n");
  // Dropping the last references frees the records at once, with no garbage collection run.
  EXPECT_EQ(g_live_records, before);
}

// Errors thrown by the mapping hooks arrive without the "Exception occured: " prefix that property
// errors carry.
TEST_F(PyTypeTest, MappingAndAttributeHooks) {
  RunPython(
      "g = Gadget()\n"
      "g['k'] = 'v'\n"
      "assert g['k'] == 'v' and g['missing'] is None\n"
      "assert failure(g.__delitem__, 'k') == 'Exception: items cannot be deleted'\n"
      "assert failure(g.__setitem__, 'k', 1) == 'Exception: Invalid value for str argument'\n"
      "p = Plain()\n"
      "assert p.value == 7 and p.x_a == 'x_a7'\n"
      "p.x_value = 9\n"
      "assert p.x_b == 'x_b9' and p.value == 9\n"
      "assert repr(p).startswith('<Plain at ') and str(p) == repr(p)\n"
      "assert failure(lambda: p.y).startswith('AttributeError: ')\n"
      "assert failure(setattr, p, 'y', 1).startswith('AttributeError: ')\n"
      "assert failure(type, 'Sub', (Plain,), {}).startswith('TypeError: ')\n");
}

}  // namespace
}  // namespace kavo
