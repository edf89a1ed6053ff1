/*
 * Checks the argument and result converters against live Python values, and the name conversions
 * on plain strings. Python expressions are evaluated into objects and passed to a converter;
 * results going the other way are compared through their repr. Refusals are compared as text made
 * of the exception's class and message, so a changed class or wording fails here as well. The
 * converter tests share the interpreter and its pending error, so a test that provokes an error
 * must clear it before going on.
 */
#include "python/py_binding.h"

#include <gtest/gtest.h>

#include "python/testing_interpreter.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

class PyBindingTest : public PythonTest {};

// Runs a callable and gives "Class: message" for a native exception, or "no failure", so that a
// refusal and an unexpected success both show up in one string comparison. An exception not
// derived from Exception passes through to the test framework.
template <typename F>
std::string FailureOf(F&& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "no failure";
}

TEST_F(PyBindingTest, TextArguments) {
  EXPECT_EQ(StringFromPy(EvalPython("None").get()), "");
  EXPECT_EQ(StringFromPy(EvalPython("'\\u00e9'").get()), "\xc3\xa9");
  // Three ways to be refused: a wrong type close to str, an unrelated type, and a real str that
  // holds a NUL.
  for (const char* bad : {"b'x'", "1", "'a\\x00b'"}) {
    EXPECT_EQ(FailureOf([&] { StringFromPy(EvalPython(bad).get()); }),
              "EInvalidArgument: Invalid value for str argument")
        << bad;
  }
  EXPECT_EQ(StringArrayFromPy(EvalPython("('a', 'b')").get()), (StringArray{"a", "b"}));
  EXPECT_EQ(RawUtf8ArrayFromPy(EvalPython("None").get()), StringArray{});
  EXPECT_EQ(StringArrayFromPy(nullptr), StringArray{});
  // The list itself is accepted here, so the message is the one for a str, raised by the element
  // 1.
  EXPECT_EQ(FailureOf([&] { StringArrayFromPy(EvalPython("['a', 1]").get()); }),
            "EInvalidArgument: Invalid value for str argument");
  EXPECT_EQ(FailureOf([&] { StringArrayFromPy(EvalPython("'ab'").get()); }),
            "EInvalidArgument: Invalid value for list argument");
}

TEST_F(PyBindingTest, IntegerArguments) {
  EXPECT_EQ(IntegerArrayFromPy(EvalPython("[1, 2]").get()), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(FailureOf([&] { IntegerArrayFromPy(EvalPython("(1, 2)").get()); }),
            "EInvalidArgument: Invalid value for LdapClientEntry argument");
  // 2**31 is 2147483648, one past the largest signed 32-bit value; the next check takes the
  // smallest, which must pass.
  EXPECT_EQ(FailureOf([&] { IntegerArrayFromPy(EvalPython("[2**31]").get()); }), "ERangeError: Range check error");
  EXPECT_EQ(IntegerFromPy(EvalPython("-2**31").get()), INT32_MIN);
  // Just the first 23 characters are compared, the class and the Python type name, because the
  // rest is CPython's own wording.
  EXPECT_EQ(FailureOf([&] { IntegerFromPy(EvalPython("'1'").get()); }).substr(0, 23), "EPyTypeError: TypeError");
  EXPECT_EQ(FailureOf([&] { IntegerFromPy(EvalPython("2**70").get()); }).substr(0, 31),
            "EPyOverflowError: OverflowError");
  // The two Python errors above were thrown as native exceptions and must not stay pending as
  // well.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_EQ(PyReprOf(IntegerArrayToPyList({}, true).get()), "None");
  EXPECT_EQ(PyReprOf(IntegerArrayToPyList({}, false).get()), "[]");
  EXPECT_EQ(PyReprOf(IntegerArrayToPyList({3, -4}, true).get()), "[3, -4]");
  EXPECT_EQ(FailureOf([] { IntegerArrayToPyList({int64_t{1} << 31}, false); }), "ERangeError: Range check error");
}

TEST_F(PyBindingTest, BytesBooleansAndTexts) {
  EXPECT_EQ(BytesFromPy(EvalPython("b'abc'").get()), "abc");
  EXPECT_EQ(BytesFromPy(EvalPython("'abc'").get()), "");
  EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_TypeError));  // left for the caller's check
  PyErr_Clear();
  // A list with one element is true for Python even though that element is 0.
  EXPECT_TRUE(BooleanFromPy(EvalPython("[0]").get()));
  EXPECT_FALSE(BooleanFromPy(EvalPython("''").get()));
  EXPECT_EQ(PyReprOf(StringArrayToPyList({}, true).get()), "None");
  EXPECT_EQ(PyReprOf(StringArrayToPyList({"a"}, true).get()), "['a']");
  // The length is given because a plain C string would end at the zero byte.
  EXPECT_EQ(PyReprOf(BytesToPy(std::string("a\0", 2)).get()), "b'a\\x00'");
  EXPECT_EQ(PyReprOf(VariantToPy(JsonParse("{\"a\":\"b\"}")).get()), "{'a': 'b'}");
  EXPECT_EQ(PyReprOf(DocVariantToPy(JsonParse("[\"b\"]")).get()), "['b']");
}

TEST_F(PyBindingTest, Dates) {
  // The subclass shows that the datetime check is for the exact type.
  RunPython("import datetime\nclass SubDateTime(datetime.datetime): pass\n");
  // 999999 microseconds are cut off, not rounded up to second 31.
  const DateTime value = DateTimeFromPy(EvalPython("datetime.datetime(2024, 5, 17, 13, 45, 30, 999999)").get());
  EXPECT_EQ(FormatIsoDateTime(value), "2024-05-17T13:45:30");
  for (const char* bad : {"datetime.date(2024, 5, 17)", "SubDateTime(2024, 5, 17)", "'2024-05-17'"}) {
    EXPECT_EQ(FailureOf([&] { DateTimeFromPy(EvalPython(bad).get()); }), "Exception: Value is not a datetime")
        << bad;
  }
  // A Friday, so weekday 4 counted from Monday, and day 31 + 29 + 31 + 30 + 17 = 138 of a leap
  // year.
  EXPECT_EQ(PyReprOf(DateTimeToPy(EncodeDateTime(2024, 5, 17, 13, 45, 30, 999)).get()),
            "(2024, 5, 17, 13, 45, 30, 4, 138, -1)");
  // The day before day 0 has number -1, where % gives a negative remainder: (-1 + 7 + 5) % 7 = 4,
  // again a Friday.
  EXPECT_EQ(PyReprOf(DateTimeToPy(EncodeDateTime(1899, 12, 29)).get()), "(1899, 12, 29, 0, 0, 0, 4, 363, -1)");
  EXPECT_EQ(JsonToText(VariantFromPy(EvalPython("datetime.datetime(2024, 1, 2, 3, 4, 5)").get())),
            "\"2024-01-02T03:04:05\"");
  // A dict has no counterpart in this conversion and becomes null without a failure, while a tuple
  // becomes an array.
  EXPECT_EQ(JsonToText(VariantFromPy(EvalPython("{'a': 1}").get())), "null");
  EXPECT_EQ(JsonToText(VariantFromPy(EvalPython("(1, 'a')").get())), "[1,\"a\"]");
}

// A run of capitals splits before its last letter when a small one follows, so sAMAccountName
// gives s_am_account_name. Digits are set apart, repeated underscores shrink to one, and the
// non-ASCII letter is dropped.
TEST(PyNames, CamelCaseToSnakeCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"CamelCase", "camel_case"},       {"camelCase", "camel_case"},
      {"XMLParser", "xml_parser"},       {"getXMLResponse", "get_xml_response"},
      {"Version2", "version_2"},         {"x509Cert", "x_509_cert"},
      {"sAMAccountName", "s_am_account_name"}, {"objectGUID", "object_guid"},
      {"user-name", "user_name"},        {"Foo Bar", "foo_bar"},
      {"ABC", "abc"},                    {"already_snake", "already_snake"},
      {"__init__", "_init_"},            {"caf\xc3\xa9Name", "caf_name"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CamelCaseToSnakeCase(in), out) << in;
}

TEST(PyNames, SnakeCaseToCamelCase) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  // A letter after a digit starts a new word, as in user2Name. Leading underscores vanish but
  // still make the next letter a capital, so __init__ gives Init in both forms.
  const Case cases[] = {
      {"user_name", "userName", "UserName"},
      {"allow_unsafe_password_bind", "allowUnsafePasswordBind", "AllowUnsafePasswordBind"},
      {"XML_parser", "xmlParser", "XmlParser"},
      {"user2name", "user2Name", "User2Name"},
      {"x509_cert", "x509Cert", "X509Cert"},
      {"tls", "tls", "Tls"},
      {"ABC", "abc", "Abc"},
      {"__init__", "Init", "Init"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SnakeCaseToCamelCase(c.in, false), c.lower) << c.in;
    EXPECT_EQ(SnakeCaseToCamelCase(c.in, true), c.upper) << c.in;
  }
  EXPECT_TRUE(StringInArray("b", {"a", "b"}));
  EXPECT_FALSE(StringInArray("B", {"a", "b"}));
}

}  // namespace
}  // namespace kavo
