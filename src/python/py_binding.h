#pragma once
// Argument and result converters of the native functions, methods and
// properties offered to Python. An argument converter accepts the Python
// value or raises (EInvalidArgument and the like) with a fixed message,
// which the calling entry point turns into a Python exception.

#include <cstdint>
#include <string>
#include <vector>

#include "base/conversions.h"
#include "base/string_array.h"
#include "platform/json.h"
#include "python/py_converter.h"
#include "python/py_names.h"
#include "python/py_ref.h"

namespace kavo {

// --- Python -> native -------------------------------------------------------

// A C text given by the argument parser ("z" formats give nullptr for
// None): the text, or "" for nullptr.
inline std::string TextOf(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

// A str (its UTF-8 text) or None (""); anything else, a str holding a NUL
// included, raises EInvalidArgument "Invalid value for str argument".
std::string StringFromPy(PyObject* object);
// nullptr or None: empty; a list or tuple of str (each as StringFromPy);
// anything else raises EInvalidArgument "Invalid value for list argument".
StringArray StringArrayFromPy(PyObject* object);
StringArray RawUtf8ArrayFromPy(PyObject* object);
// nullptr or None: empty; a list (not a tuple) of ints each in the signed
// 32-bit range; anything else raises EInvalidArgument "Invalid value for
// LdapClientEntry argument".
std::vector<int64_t> IntegerArrayFromPy(PyObject* object);
// An int in the signed 32-bit range; outside it ERangeError "Range check
// error"; no int (or beyond 64 bits) raises the Python error at once
// (EPyTypeError, EPyOverflowError) without printing it.
int32_t IntegerFromPy(PyObject* object);
// True when the object is true for Python. Never fails.
bool BooleanFromPy(PyObject* object);
// The bytes of a bytes object; anything else gives "" and leaves CPython's
// TypeError pending.
std::string BytesFromPy(PyObject* object);
// A copy of a buffer obtained by an "s*" or "z*" argument.
std::string BytesFromPyBuffer(const Py_buffer& buffer);
// A datetime.datetime of exactly that type, microseconds and zone dropped;
// anything else raises "Value is not a datetime".
DateTime DateTimeFromPy(PyObject* object);
// A datetime as its ISO text (DateTimeFromPy); anything else by the
// interpreter glue's conversion (EnginePyObjectToVariant).
Json VariantFromPy(PyObject* object);

// --- native -> Python (new references) ---------------------------------------

PyRef StringToPy(std::string_view text);
PyRef BytesToPy(std::string_view data);
PyRef IntegerToPy(int32_t value);
PyRef BooleanToPy(bool value);
// None for an empty array with `none_for_nil`, else a list of str.
PyRef StringArrayToPyList(const StringArray& texts, bool none_for_nil);
// None for an empty array with `none_for_nil`, else a list of int; an
// element outside the signed 32-bit range raises "Range check error".
PyRef IntegerArrayToPyList(const std::vector<int64_t>& values, bool none_for_nil);
PyRef VariantToPy(const Json& value);
PyRef DocVariantToPy(const Json& document, bool strings_as_str = true);
// (year, month, day, hour, minute, second, weekday with Monday = 0, day of
// the year from 1, -1); milliseconds dropped.
PyRef DateTimeToPy(DateTime value);

}  // namespace kavo
