/*
 * Turns Python objects into native values for the native entry points and builds Python objects
 * from native results. Values coming in are checked by type and range, and most mismatches are
 * thrown as native exceptions; the array converters apply the scalar ones to their elements, so an
 * element fails with the scalar's message. Going out, the functions return owning references. The
 * code keeps no state of its own, but it works on the interpreter's pending error, which some
 * converters throw, one clears and one leaves set.
 */
#include "python/py_binding.h"

#include <cmath>
#include <limits>

#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// The explicit type test matters because a str is a sequence too: without it 'ab' would come back
// as the two texts "a" and "b".
StringArray TextsFromSequence(PyObject* object) {
  if (object == nullptr || object == Py_None) return {};
  if (!PyList_Check(object) && !PyTuple_Check(object)) {
    throw EInvalidArgument(std::string(kRsInvalidListArgument));
  }
  StringArray texts;
  for (Py_ssize_t i = 0; i < PySequence_Size(object); ++i) {
    PyRef item = PyRef::Steal(PySequence_GetItem(object, i));
    if (!item) CheckPythonError();
    texts.push_back(StringFromPy(item.get()));
  }
  return texts;
}

// Guards both directions, the ints read from Python and the array elements written to it:
// -2147483648 passes, 2147483648 throws.
int32_t CheckedInt32(int64_t value) {
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
    throw ERangeError(std::string(kRsRangeCheckError));
  }
  return static_cast<int32_t>(value);
}

}  // namespace

std::string StringFromPy(PyObject* object) {
  if (object == Py_None) return {};
  std::string text;
  // The argument parser's "z": a str or None, no NUL inside.
  if (!PyStrText(object, text) || text.find('\0') != std::string::npos) {
    throw EInvalidArgument(std::string(kRsInvalidStrArgument));
  }
  return text;
}

StringArray StringArrayFromPy(PyObject* object) { return TextsFromSequence(object); }

StringArray RawUtf8ArrayFromPy(PyObject* object) { return TextsFromSequence(object); }

std::vector<int64_t> IntegerArrayFromPy(PyObject* object) {
  if (object == nullptr || object == Py_None) return {};
  if (!PyList_Check(object)) throw EInvalidArgument(std::string(kRsInvalidLdapClientEntryArgument));
  std::vector<int64_t> values;
  // The size is read again on each pass and the items are borrowed, so the list must stay alive in
  // the caller's hands for the whole loop.
  for (Py_ssize_t i = 0; i < PyList_Size(object); ++i) {
    values.push_back(IntegerFromPy(PyList_GetItem(object, i)));
  }
  return values;
}

int32_t IntegerFromPy(PyObject* object) {
  // -1 is both a valid int and CPython's failure mark, so the pending error decides which it is. A
  // null object takes the same path: an error already pending is thrown first, and the fixed
  // message serves when there is none.
  const long long value = object != nullptr ? PyLong_AsLongLong(object) : -1;
  if (value == -1 && PyErr_Occurred() != nullptr) ThrowPythonErrorQuietly();
  if (object == nullptr) throw EInvalidArgument("TypeError: an integer is required");
  return CheckedInt32(value);
}

bool BooleanFromPy(PyObject* object) {
  if (object == nullptr) return false;
  const int answer = PyObject_IsTrue(object);
  // A __bool__ or __len__ that raises counts as false, and its error is dropped here so that it
  // cannot surface in a later call.
  if (answer < 0) PyErr_Clear();
  return answer == 1;
}

// An empty bytes object and a refused one both give "", so a caller tells them apart by the
// pending error. The size comes with the data, which keeps zero bytes inside it.
std::string BytesFromPy(PyObject* object) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (object == nullptr || PyBytes_AsStringAndSize(object, &data, &size) < 0) return {};
  return std::string(data, static_cast<size_t>(size));
}

std::string BytesFromPyBuffer(const Py_buffer& buffer) {
  if (buffer.buf == nullptr || buffer.len <= 0) return {};
  return std::string(static_cast<const char*>(buffer.buf), static_cast<size_t>(buffer.len));
}

DateTime DateTimeFromPy(PyObject* object) {
  PyDateFields fields;
  if (!PyIsExactDateTime(object) || !PyDateFieldsOf(object, fields)) {
    throw Exception(std::string(kRsValueIsNotADatetime));
  }
  return EncodeDateTime(fields.year, fields.month, fields.day, fields.hour, fields.minute, fields.second);
}

Json VariantFromPy(PyObject* object) {
  if (PyIsExactDateTime(object)) return FormatIsoDateTime(DateTimeFromPy(object));
  return EnginePyObjectToVariant(object);
}

PyRef StringToPy(std::string_view text) { return Made(NewPyStr(text)); }

PyRef BytesToPy(std::string_view data) { return Made(NewPyBytes(data)); }

PyRef IntegerToPy(int32_t value) { return Made(PyRef::Steal(PyLong_FromLong(value))); }

PyRef BooleanToPy(bool value) { return PyBoolRef(value); }

PyRef StringArrayToPyList(const StringArray& texts, bool none_for_nil) {
  if (texts.empty() && none_for_nil) return PyNoneRef();
  return TextArrayToPyList(texts);
}

PyRef IntegerArrayToPyList(const std::vector<int64_t>& values, bool none_for_nil) {
  if (values.empty() && none_for_nil) return PyNoneRef();
  PyRef list = Made(PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(values.size()))));
  for (size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), IntegerToPy(CheckedInt32(values[i])).release());
  }
  return list;
}

PyRef VariantToPy(const Json& value) { return VariantToPyObject(value, true); }

PyRef DocVariantToPy(const Json& document, bool strings_as_str) {
  return DocVariantToPyObject(document, strings_as_str);
}

PyRef DateTimeToPy(DateTime value) {
  const DateTimeParts parts = DecodeDateTime(value);
  // Whole days since day 0; the time of day is in the fraction, which floor removes.
  const auto days = static_cast<int64_t>(std::floor(value));
  // 1899-12-30, day 0, was a Saturday: weekday 5 counted from Monday.
  const int64_t weekday = ((days % 7) + 7 + 5) % 7;
  // Day of the year by subtraction, plus one as 1 January is day 1: for 2024-05-17, 45429 - 45292
  // + 1 = 138.
  const auto year_start = static_cast<int64_t>(std::floor(EncodeDateTime(parts.year, 1, 1)));
  const int64_t day_of_year = days - year_start + 1;
  return Made(PyRef::Steal(Py_BuildValue("(iiiiiiLLi)", parts.year, parts.month, parts.day, parts.hour,
                                         parts.minute, parts.second, static_cast<long long>(weekday),
                                         static_cast<long long>(day_of_year), -1)));
}

}  // namespace kavo
