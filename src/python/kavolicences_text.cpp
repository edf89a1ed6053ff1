// kavolicences: text, JSON, template and expression utilities. Each
// function hands its arguments to the tool's own routine, so scripts
// format, name and evaluate exactly as the native commands do.

#include <string>

#include "base/conversions.h"
#include "base/templates.h"
#include "platform/expression.h"
#include "platform/json.h"
#include "platform/regex.h"
#include "python/kavolicences_functions.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_converter.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo::kavolicences {
namespace {

// Runs `work`; a native failure is raised again with `prefix` before its
// message (a value the conversions refuse keeps its own class; the
// program's end raised by code called back goes on as itself).
template <typename Work>
auto WithErrorPrefix(std::string_view prefix, Work&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::exception& error) {
    // Comes first, before a new message is built: wrapping a KeyboardInterrupt or SystemExit would
    // turn the program's end into an ordinary failure that a script could catch and ignore.
    if (CarriesPythonError(error)) throw;
    const std::string message = std::string(prefix) + error.what();
    // A new object of the same class is thrown, because a bare `throw;` would keep the message
    // without the prefix.
    if (dynamic_cast<const EPyConversionLimit*>(&error) != nullptr) throw EPyConversionLimit(message);
    if (dynamic_cast<const EPyNotConvertible*>(&error) != nullptr) throw EPyNotConvertible(message);
    // Other native classes, such as EConvertError and EExpressionError below, lose their type here
    // and reach the caller as a plain Exception.
    throw Exception(message);
  }
}

// The identifiers an expression names, in order: the names its variables
// may take from `vars`. Mirrors the evaluator's tokens: text literals in
// single quotes ('' inside one) and numbers (2e3 included) are skipped.
std::vector<std::string> ExpressionIdentifiers(std::string_view text) {
  // Plain ranges keep the test independent of the locale and limited to ASCII: the bytes of an
  // accented letter are neither letters nor digits here.
  auto is_ident_start = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  // A name used twice is listed twice; Evaluate then just sets the same variable to the same value
  // again.
  std::vector<std::string> names;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      for (++i; i < text.size(); ++i) {
        if (text[i] == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            // This step and the loop's own ++i pass both quotes of a pair, so 'it''s' is read as
            // one literal. A literal that is never closed runs to the end of the text.
            ++i;
            continue;
          }
          // `break` skips the loop's ++i, so the closing quote is passed here; otherwise the outer
          // loop would take it for the start of another literal.
          ++i;
          break;
        }
      }
    } else if (is_digit(c)) {
      while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) ++i;
      if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // Looks ahead with a separate index and moves `i` only if a digit follows. In 2e3 the scan
        // resumes after the 3; in 2em it stays at the e, and `em` is read as a name.
        size_t exp = i + 1;
        if (exp < text.size() && (text[exp] == '+' || text[exp] == '-')) ++exp;
        if (exp < text.size() && is_digit(text[exp])) {
          i = exp;
          while (i < text.size() && is_digit(text[i])) ++i;
        }
      }
    } else if (is_ident_start(c)) {
      const size_t start = i;
      while (i < text.size() && (is_ident_start(text[i]) || is_digit(text[i]))) ++i;
      names.emplace_back(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
  return names;
}

// The variable a vars entry defines, typed by its Python value.
ExprValue ExpressionValueOf(PyObject* value, const std::string& name) {
  if (PyFloat_Check(value)) return PyFloat_AsDouble(value);
  // Must stay before the integer test: Python's bool is a subclass of int, so PyLong_Check accepts
  // True and would make it the number 1.
  if (PyBool_Check(value)) return value == Py_True;
  if (PyLong_Check(value)) {
    const long long number = PyLong_AsLongLong(value);
    // -1 is both a valid value and the error return, so only a pending Python error tells them
    // apart.
    if (number == -1 && PyErr_Occurred() != nullptr) {
      // The C++ exception replaces Python's OverflowError, which would otherwise stay pending and
      // surface in some later, unrelated call.
      PyErr_Clear();
      throw EExpressionError("the integer of variable \"" + name + "\" does not fit in 64 bits");
    }
    // The cast names the variant's integer type exactly; where int64_t is `long`, a long long is a
    // different type and would not select it by itself.
    return static_cast<int64_t>(number);
  }
  if (PyUnicode_Check(value)) {
    std::string text;
    if (!PyStrText(value, text)) throw EExpressionError("the text of variable \"" + name + "\" is not UTF-8");
    return text;
  }
  // Built from a C pointer, so the text ends at the first zero byte: b'by\x00te' gives "by".
  if (PyBytes_Check(value)) return std::string(PyBytes_AS_STRING(value));
  // Any other type, None and lists included, does not fail but becomes this text, which then takes
  // part in the expression.
  return std::string("<error>");
}

// Returns a reference the caller owns. The last line has no test of its own: std::get throws if
// the value holds none of the types handled here, so a type added to ExprValue needs a branch too.
PyRef ExpressionResultToPy(const ExprValue& value) {
  if (const auto* integer = std::get_if<int64_t>(&value)) return PyRef::Steal(PyLong_FromLongLong(*integer));
  if (const auto* number = std::get_if<double>(&value)) return PyRef::Steal(PyFloat_FromDouble(*number));
  if (const auto* flag = std::get_if<bool>(&value)) return BooleanToPy(*flag);
  return StringToPy(std::get<std::string>(value));
}

// The run-time's regular-expression defaults: "." also matches line ends.
Regex CompileScriptPattern(const char* pattern) { return Regex(pattern, kRegexDotAll | kRegexUtf); }

}  // namespace

PyObject* KavoJsonLoads(PyObject* args) {
  PyBufferHolder json;
  // `s*` takes a str or a bytes-like object. Parsing stays outside WithErrorPrefix, so a wrong
  // argument keeps Python's own TypeError.
  if (!PyArg_ParseTuple(args, "s*:kavojsonloads(json:str) -> [dict,list]", json.get())) return nullptr;
  return WithErrorPrefix(kRsErrorLoadingJsonData, [&] {
    std::string text = BytesFromPyBuffer(json.buffer());
    const size_t zero = text.find('\0');
    // Only the part before the first zero byte is parsed: `[1]`, a zero byte and then garbage
    // loads as [1].
    if (zero != std::string::npos) text.resize(zero);
    PyRef value = JsonTextToPyObject(text, "json argument");
    if (!PyDict_Check(value.get()) && !PyList_Check(value.get())) {
      // Thrown inside the wrapped work, so it gets the same prefix as a syntax error; `value`
      // drops its reference on the way out.
      throw EConvertError("the text is not a JSON object or array");
    }
    // Hands the reference to the interpreter; a plain get() would leave it a pointer whose
    // reference `value` gives up on return.
    return value.release();
  });
}

PyObject* KavoJsonDumps(PyObject* args) {
  PyObject* data = nullptr;
  // "O" gives a borrowed reference and checks no type, so the dict or list in the signature is not
  // enforced.
  if (!PyArg_ParseTuple(args, "O:kavojsondumps(data:[dict,list])->str", &data)) return nullptr;
  return WithErrorPrefix(kRsErrorDumpingJsonData,
                         [&] { return PyObjectToJsonStr(data).release(); });
}

PyObject* SnakeCase(PyObject* args) {
  const char* text = nullptr;
  // "s" refuses a str with a zero character in it. The pointer belongs to the str object, which
  // `args` keeps alive during the call.
  if (!PyArg_ParseTuple(args, "s:snakecase(s:str)->str", &text)) return nullptr;
  return StringToPy(CamelCaseToSnakeCase(text)).release();
}

PyObject* MakeValidPackageName(PyObject* args) {
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "s:make_valid_package_name(s:str)->str", &text)) return nullptr;
  // The `kavo::` is needed: inside this namespace the bare name finds the binding itself, which
  // hides the native function.
  return StringToPy(kavo::MakeValidPackageName(text)).release();
}

PyObject* RemoveAccents(PyObject* args) {
  const char* text = nullptr;
  if (!PyArg_ParseTuple(args, "s:remove_accents(s:str)->str", &text)) return nullptr;
  return StringToPy(kavo::RemoveAccents(text, false)).release();
}

PyObject* GetTemplateFilenames(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"base_template_names", "application_name", "subdir", "only_existing", nullptr};
  PyObject* base_names = nullptr;
  const char* application_name = nullptr;
  const char* subdir = nullptr;
  // An int and not a bool, because "p" writes a whole int through the pointer.
  int only_existing = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "O|zzp:get_template_filenames(base_template_names:List[str], "
                                   "application_name:str=None, subdir: str=None, only_existing:bool=False) -> "
                                   "List[str]",
                                   KeywordList(keywords), &base_names, &application_name, &subdir, &only_existing)) {
    return nullptr;
  }
  // A list gives its names; anything else (a str, a tuple) is one name.
  const StringArray names =
      PyList_Check(base_names) ? RawUtf8ArrayFromPy(base_names) : StringArray{PyStrOf(base_names)};
  StringArray candidates;
  // Omitted or None options arrive as null pointers and are turned into empty texts here, since
  // building a std::string from null is undefined.
  FindFirstTemplateFile(names, application_name != nullptr ? application_name : "", subdir != nullptr ? subdir : "",
                        &candidates, only_existing != 0);
  return StringArrayToPyList(candidates, false).release();
}

PyObject* RenderMustache(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"template", "data", "escape_for_html", "application_name", nullptr};
  const char* template_text = nullptr;
  PyObject* data = nullptr;
  // "b" writes exactly one byte, so the type must stay unsigned char. It reads an integer and not
  // a truth value: 0 turns escaping off and 1 to 255 leave it on.
  unsigned char escape_for_html = 1;
  const char* application_name = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs,
                                   "sO|bz:render_mustache(template:str, data:dict, escape_for_html:bool=True, "
                                   "application_name:str=None)->str",
                                   KeywordList(keywords), &template_text, &data, &escape_for_html,
                                   &application_name)) {
    return nullptr;
  }
  return WithErrorPrefix(kRsErrorRenderingMustache, [&] {
    // Converted inside the wrapped work, so data that cannot be converted is also reported as a
    // mustache error.
    const Json context = PyObjectToVariant(data);
    return StringToPy(kavo::RenderMustache(template_text, context, escape_for_html != 0,
                                           application_name != nullptr ? application_name : ""))
        .release();
  });
}

PyObject* Evaluate(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"expression", "vars", nullptr};
  const char* expression = nullptr;
  PyObject* vars = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "s|O:evaluate(expression:str, vars:dict=None)->Any[None,int,str,bool,float]",
                                   KeywordList(keywords), &expression, &vars)) {
    return nullptr;
  }
  return WithErrorPrefix(kRsErrorEvaluatingExpression, [&] {
    ExpressionVariables variables;
    // None or any other object that is not a dict is passed over without an error; the expression
    // is then evaluated with no variables.
    if (vars != nullptr && PyDict_Check(vars)) {
      // Goes through the expression's names and not the dict, so unused entries are never
      // converted: 'a+1' with {'a': 1, 'big': 2**70} gives 2, although `big` would not fit.
      for (const std::string& name : ExpressionIdentifiers(expression)) {
        PyRef key = StringToPy(name);
        // The reference is borrowed and must not be released. A name absent from the dict gives
        // null and is left unset for the evaluator to judge.
        PyObject* value = PyDict_GetItem(vars, key.get());
        if (value != nullptr) variables.Set(name, ExpressionValueOf(value, name));
      }
    }
    return ExpressionResultToPy(EvaluateExpression(expression, variables)).release();
  });
}

PyObject* ReFind(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pattern", "astring", nullptr};
  const char* pattern = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss:re_find(pattern:str, astring:str)->List[str]",
                                   KeywordList(keywords), &pattern, &text)) {
    return nullptr;
  }
  return WithErrorPrefix(kRsErrorEvaluatingExpression, [&]() -> PyObject* {
    const std::optional<RegexMatch> match = CompileScriptPattern(pattern).Match(text);
    // No match gives None, never an empty list, so a script can test the result directly.
    if (!match) return PyNoneRef().release();
    size_t last = 0;
    // Finds the last group that took part, because trailing unmatched groups are cut while earlier
    // ones stay as empty text. For (a)|(b) on 'b', last is 2 and the list is ['b', '', 'b']; on
    // 'a', last is 1 and the list is ['a', 'a'].
    for (size_t group = 1; group <= match->GroupCount(); ++group) {
      if (match->Matched(group)) last = group;
    }
    StringArray groups;
    // Starts at group 0, the whole match, so a pattern without groups still gives a list of one
    // element.
    for (size_t group = 0; group <= last; ++group) groups.emplace_back(match->Group(group));
    return StringArrayToPyList(groups, false).release();
  });
}

PyObject* ReMatch(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"pattern", "astring", nullptr};
  const char* pattern = nullptr;
  const char* text = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "ss:re_match(pattern:str, astring:str)->bool",
                                   KeywordList(keywords), &pattern, &text)) {
    return nullptr;
  }
  return WithErrorPrefix(kRsErrorEvaluatingExpression, [&] {
    // Searches the whole text, unlike Python's own re.match, which tries only the start.
    return BooleanToPy(CompileScriptPattern(pattern).Matches(text)).release();
  });
}

}  // namespace kavo::kavolicences
