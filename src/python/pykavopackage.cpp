/*
 * Exposes a KavoPackage to Python as the type PackageEntry, the single type of its module. Each
 * Python object holds a package of its own, and the properties, methods and text hooks all work on
 * that package. Most properties come from a table that pairs a Python name with a control
 * attribute, and one getter and setter pair serves them all by receiving the attribute name as an
 * extra argument. The module is built on the first request and the same pointer is returned
 * afterwards; a failed build is logged, raised as ImportError and tried again on the next request.
 */
#include "python/pykavopackage.h"

#include <string>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "packaging/package.h"
#include "platform/format.h"
#include "platform/log_file.h"
#include "python/kavolicences.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_type.h"
#include "python/python_engine.h"
#include "python/python_errors.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// The record behind a PackageEntry: a package of its own, never shared.
struct PackageEntry {
  // Created with the record, so an object made by __new__ alone already has a package. The getters
  // and methods rely on this and use the pointer without a check.
  KavoPackagePtr package = KavoPackage::Create("", "0", "base");
};

// A property over a control attribute: its Python name, the attribute, the
// doc's summary line and the example line (none when empty).
struct AttributeProperty {
  const char* name;
  // Handed to the shared getter and setter on each access, so the pointer must stay valid as long
  // as the type does. String literals meet that.
  const char* attribute;
  // Null makes the property name the whole doc, and the example is then not read.
  const char* summary;
  // Must not be null when there is a summary, because PropertyDoc looks at its first character.
  const char* example;
};

// In registration order. The last four have the name itself as doc.
constexpr AttributeProperty kAttributeProperties[] = {
    {"package", "package",
     "Defines the package name, without any accent, nor space, nor any special or uppercase character.",
     "zuv-geogebra"},
    {"version", "version",
     "Defines the package version (note: the version MUST not contain more than 5 delimiters, the last number "
     "being the version number of the packaging).",
     "5.0.309.0-1"},
    {"architecture", "architecture", "Defines the processor architecture onto which the KAVO package will install.",
     "x64"},
    {"section", "section",
     "Defines the KAVO package type (host, base, group, profile, selfservice, unit, wsus, config).", "base"},
    {"name", "name", "Defines the readable name of the package.", "Firefox"},
    {"categories", "categories", "Defines the categories of the package. Mostly used for software packages.",
     "Utilities,Media"},
    {"maintainer", "maintainer", "Defines the author of the KAVO package.", "Jane Doe <jane.doe@example.org>"},
    {"description", "description",
     "Defines the KAVO package description that will appear in the KAVO Console and on the web interface.",
     "The free and open-source web browser of the Zuvera Project."},
    {"depends", "depends", "Defines the packages that MUST be installed before.", "zuv-java,zuv-graph"},
    {"conflicts", "conflicts", "Defines KAVO packages that MUST be removed before installing the package.",
     "zuv-graph,zuv-libreoffice"},
    {"maturity", "maturity", "Defines the maturity level of the KAVO package (DEV, PREPROD, PROD, etc).", "PROD"},
    {"locale", "locale", "Defines the language environment for the KAVO package.", "fr,en,es"},
    {"target_os", "target_os", "Defines the accepted Operating System for the KAVO package.", "windows,linux"},
    {"min_kavo_version", "min_kavo_version",
     "Defines the minimal version of the KAVO Agent for the KAVO package to work properly.", "1.8.2"},
    {"sources", "sources",
     "Defines the path to the SVN/Git location of the KAVO package (kavo-get source command).",
     "https://git.example.org/kavo-packages/zuv-firefox.git"},
    {"installed_size", "installed_size",
     "Defines the minimum required free disk space to install the KAVO package.", "254251008"},
    {"impacted_process", "impacted_process", "Indicates a list of impacted processes when installing a KAVO package.",
     "firefox.exe"},
    {"description_fr", "description_fr", "French description.", ""},
    {"description_pl", "description_pl", "Polish description.", ""},
    {"description_de", "description_de", "German description.", ""},
    {"description_es", "description_es", "Spanish description.", ""},
    {"description_pt", "description_pt", "Portugese description.", ""},
    {"description_it", "description_it", "Italian description.", ""},
    {"description_nl", "description_nl", "Dutch description.", ""},
    {"description_ru", "description_ru", "Russian description.", ""},
    {"audit_schedule", "audit_schedule",
     "Defines the periodicity of execution of the audit function in the KAVO package.", "60"},
    {"editor", "editor", "Defines the editor of the software title embedded in the KAVO package.", "Mozilla"},
    {"keywords", "keywords", "Defines a set of keywords describing the KAVO package.",
     "Productivity, Text Processor"},
    {"licence", "licence", "Defines the licence of the software title embedded in the KAVO package.", "GPLV3"},
    {"homepage", "homepage", "Defines the official homepage of the software title embedded in the KAVO package.",
     "https://browser.example.org"},
    {"package_uuid", "package_uuid",
     "Unique identifier of the package. It is automatically generated when building the package.",
     "0c3f5f66-6b53-4f2f-9a37-2b0f2e6cf4a1"},
    {"valid_from", "valid_from", "Date/time after which the package may be installed.", "2023-02-23T00:00:00"},
    {"valid_until", "valid_until", "Date/time after which the package may not be installed.",
     "2023-02-23T00:00:00"},
    {"forced_install_on", "forced_install_on",
     "Date/time after which the kavoagent will trigger a force install of the package.", "2023-02-23T00:00:00"},
    {"changelog", "changelog", "Defines the changes of the KAVO package from the last versions.", ""},
    {"min_os_version", "min_os_version",
     "Defines the minimum version of Windows for the package to be seen by the KAVO Agent.", "6.0"},
    {"max_os_version", "max_os_version",
     "Defines the maximum version of Windows for the package to be seen by the KAVO Agent.", "10.0"},
    {"icon_sha256sum", "icon_sha256sum",
     "Computed hash of the package icon if existing.\n    The package icon is visible in the Self-Service", ""},
    {"signer", "signer", "Defines the CN (Common Name) of the KAVO package\xE2\x80\x99s signer.", "Jane Doe"},
    {"signer_fingerprint", "signer_fingerprint",
     "Provides the fingerprint of the certificate holder\xE2\x80\x99s signature.", "34ab8e91c0d2f47a5b6c9e1d08f3a7b2"},
    {"signature", "signature", "Provides the SHA256 hash of the KAVO package.", "OpDtk8hx4QbJ...UGBx4Q=="},
    {"signature_date", "signature_date", "Provides the date when the package was signed.", "2023-02-23T00:00:00"},
    {"signed_attributes", "signed_attributes",
     "Lists of attributes of the control file of the KAVO package that are signed.",
     "package, version, architecture, section, priority, maintainer, description, depends, conflicts, maturity, "
     "locale, min_kavo_version, sources, installed_size, signer, signer_fingerprint, signature_date, "
     "signed_attributes"},
    {"filename", "filename", nullptr, nullptr},
    {"size", "size", nullptr, nullptr},
    {"md5sum", "md5sum", nullptr, nullptr},
};

// For "locale" this gives the summary, a blank line and then "    Ex: fr,en,es". "changelog" has
// an empty example and gives the summary alone.
std::string PropertyDoc(const AttributeProperty& property) {
  // This has to come first, since rows without a summary have a null example too.
  if (property.summary == nullptr) return property.name;
  std::string doc = property.summary;
  if (*property.example != '\0') doc += std::string("\n\n    Ex: ") + property.example;
  return doc;
}

// Attribute values are str: anything else, a deletion included, is refused.
std::string TextFromPy(PyObject* value) {
  std::string text;
  // The null test guards the conversion, and the search for NUL runs only on text that was
  // converted. A str such as 'a\0b' is therefore refused, not cut short.
  if (value == nullptr || !PyStrText(value, text) || text.find('\0') != std::string::npos) {
    throw EInvalidArgument(std::string(kRsPackageEntryInvalidArgument));
  }
  return text;
}

// The package object's own texts take any str.
std::string UnicodeFromPy(PyObject* value) {
  std::string text;
  if (value == nullptr || !PyStrText(value, text)) {
    throw EConvertError(FormatStr(kRsConversionError, "PyUnicodeAsUTF8String", "Unicode"));
  }
  return text;
}

// Values come back as str whatever they describe, so installed_size is text and not a Python int.
PyRef GetAttributeText(PackageEntry& entry, const char* attribute) {
  return StringToPy(entry.package->GetAttributeStr(attribute));
}
void SetAttributeText(PackageEntry& entry, PyObject* value, const char* attribute) {
  // The conversion runs before the package is touched, so a refused value leaves the attribute as
  // it was.
  entry.package->SetAttributeStr(attribute, TextFromPy(value));
}

// This property and the two after it use the package's own accessors instead of a named control
// attribute, and their setters convert with UnicodeFromPy.
PyRef GetSourcesPath(PackageEntry& entry) { return StringToPy(entry.package->GetSourcesPath()); }
void SetSourcesPath(PackageEntry& entry, PyObject* value) { entry.package->SetSourcesPath(UnicodeFromPy(value)); }
PyRef GetLocalPath(PackageEntry& entry) { return StringToPy(entry.package->GetLocalPath()); }
void SetLocalPath(PackageEntry& entry, PyObject* value) { entry.package->SetLocalPath(UnicodeFromPy(value)); }
PyRef GetRepoUrl(PackageEntry& entry) { return StringToPy(entry.package->GetRepo()); }
void SetRepoUrl(PackageEntry& entry, PyObject* value) { entry.package->SetRepo(UnicodeFromPy(value)); }

// Every property, in registration order.
std::vector<PyGetSetDef> Properties() {
  // Sends deletions to the setters as a null value, so the converters refuse them with the same
  // error as a value of the wrong type.
  constexpr auto kDeletion = Deletion::kToBody;
  using Guard = ExceptionOccuredGuard;
  std::vector<PyGetSetDef> rows;
  for (const AttributeProperty& property : kAttributeProperties) {
    // A PyGetSetDef holds only a bare pointer to its doc, while PropertyDoc returns a temporary
    // that dies with this statement. KeepText is what makes the built text last; the table's name
    // and attribute are literals and need no such help.
    rows.push_back(Property<GetAttributeText, SetAttributeText, Guard, kDeletion>(
        property.name, KeepText(PropertyDoc(property)), property.attribute));
  }
  rows.push_back(Property<GetSourcesPath, SetSourcesPath, Guard, kDeletion>("sourcespath", "sourcespath"));
  // Reads and writes the attribute "_repo" under the stricter TextFromPy rules. This is a separate
  // path from "repo_url" below, which goes through GetRepo and SetRepo.
  rows.push_back(Property<GetAttributeText, SetAttributeText, Guard, kDeletion>("repo", "repo", "_repo"));
  rows.push_back(Property<GetLocalPath, SetLocalPath, Guard, kDeletion>("localpath", "localpath"));
  rows.push_back(Property<GetRepoUrl, SetRepoUrl, Guard, kDeletion>("repo_url", "repo_url"));
  return rows;
}

// The version is left out, so two versions of a package that agree in the other values give equal
// tuples. Python code may use the result as a key, so changing the order or number of parts breaks
// comparison with stored tuples.
PyRef PackageIdent(PackageEntry& entry) {
  const KavoPackage& package = *entry.package;
  const std::string locale = package.GetAttributeStr("locale");
  // Several architectures are joined into one element, so "x64" and "x86" become "x64,x86". An
  // empty locale is written as "all", which makes it equal to a locale set to "all" explicitly.
  return TextArrayToPyTuple({package.GetPackage(), package.GetTargetOs(), StrJoin(",", package.GetArchitecture()),
                             locale.empty() ? std::string("all") : locale, package.GetMaturity()});
}

PyRef LoadControlFromKavo(PackageEntry& entry, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fname", "calc_md5", "keep_control_lines", nullptr};
  const char* file_name = nullptr;
  int calc_md5 = 0;
  int keep_control_lines = 0;
  // The z format accepts None and turns it into a null pointer, and p accepts any object and
  // stores its truth value as an int. The text after the colon is the function name shown in
  // Python's argument errors.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|zpp:load_control_from_kavo(fname=None, calc_md5=False, keep_control_lines=False)->PackageEntry",
          KeywordList(keywords), &file_name, &calc_md5, &keep_control_lines)) {
    // The error is already set by the parser; the empty result only signals it.
    return {};
  }
  // The control parser keeps no lines of its own: the flag changes nothing.
  return BooleanToPy(entry.package->ReadControl(file_name != nullptr ? file_name : "", calc_md5 != 0));
}

std::string Repr(PackageEntry& entry) {
  const KavoPackage& package = *entry.package;
  // The bracket stays open until the last line. A package "demo" at version "1-2" with
  // architecture "x64" and maturity "PROD" gives "PackageEntry(demo,1-2
  // architecture=x64,maturity=PROD)".
  std::string text = FormatStr("PackageEntry(%s,%s", package.GetPackage(), package.GetVersion());
  StringArray pairs;
  for (const char* name : {"architecture", "maturity", "locale", "target_os"}) {
    const std::string value = package.GetAttributeStr(name);
    // Empty values and "all" are not shown. If that leaves no pairs, the space before them is
    // dropped as well.
    if (!value.empty() && value != "all") pairs.push_back(FormatStr("%s=%s", name, value));
  }
  if (!pairs.empty()) {
    text += ' ';
    text += StrJoin(",", pairs);
  }
  return text + ")";
}

// str() gives the control text, while Repr gives the short form; without a str hook, str() would
// fall back to Repr.
std::string Str(PackageEntry& entry) { return entry.package->ControlAsText(true, false); }

bool Init(PackageEntry& entry, PyObject* args, PyObject* kwargs) {
  // Python code may call __init__ again on a live object. Starting from a new package drops the
  // earlier values, and this happens even when the arguments then fail to parse.
  entry.package = KavoPackage::Create("", "0", "base");
  static const char* keywords[] = {"package", "version", "kavofile", "section", nullptr};
  const char* name = nullptr;
  const char* version = "0";
  const char* kavofile = nullptr;
  const char* section = "base";
  // An omitted argument keeps the default above, while None makes its pointer null and skips the
  // setter below. Both ways the version ends as "0" and the section as "base", the values given to
  // Create.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|zzzz:TPackageEntry.Init()", KeywordList(keywords), &name,
                                   &version, &kavofile, &section)) {
    return false;
  }
  KavoPackage& package = *entry.package;
  if (name != nullptr) package.SetPackage(name);
  if (version != nullptr) package.SetVersion(version);
  if (section != nullptr) package.SetSection(section);
  // Comes after the setters, so that control data read from the path can replace the name, version
  // and section passed as arguments.
  if (kavofile != nullptr) {
    if (!IsExistingNonFolder(kavofile) && !IsExistingFolder(kavofile)) {
      // Set directly and not thrown, because the init hook puts "Exception occured: " in front of
      // a thrown message. PyErr_SetObject takes its own reference, so the temporary string can go.
      PyErr_SetObject(PyExc_Exception, NewPyStr(FormatStr(kRsPackageFileOrDirNotFound, kavofile)).get());
      return false;
    }
    // A file or folder without control data leaves the names set above.
    package.ReadControl(kavofile, false);
  }
  return true;
}

PyTypeObject* BuildPackageEntryType() {
  NativeTypeDef type_def;
  // Python splits this dotted name into the type's __module__ and __name__.
  type_def.name = std::string(kPyKavoPackageModuleName) + ".PackageEntry";
  type_def.doc = "Kavo Package representation\nnewline";
  type_def.properties = Properties();
  type_def.methods = {
      PositionalMethod<PackageIdent>("package_ident",
                                     "Version independent package key\n\n        Returns:\n            tuple"),
      KeywordsMethod<LoadControlFromKavo>(
          "load_control_from_kavo",
          "load_control_from_kavo(fname=None, calc_md5=False, keep_control_lines=False)->PackageEntry\r\n"
          "Load package attributes from the control file (utf8 encoded) included in KAVO zipfile fname)"),
  };
  type_def.repr = ReprHook<Repr>();
  type_def.str = ReprHook<Str>();
  // Assigning to a misspelt property name raises AttributeError instead of passing unnoticed.
  type_def.setattro = &SetKnownAttributesOnly;
  type_def.init = InitHook<Init>();
  return BuildNativeType<PackageEntry>(std::move(type_def));
}

// Null until a build succeeds and not reset afterwards, so callers share one module object.
PyObject* g_module = nullptr;

}  // namespace

// The initialise flag matters only on the call that builds the module; later calls return the
// stored pointer without looking at it. A null result means failure, with an ImportError pending
// when the build threw.
PyObject* GetPyKavoPackageModule(bool initialise) {
  if (g_module != nullptr) return g_module;
  try {
    // The result is not used. The call stands inside the try so that a std::exception from it is
    // reported like any other build failure.
    ActivePythonEngine();
    // The type is built before the module, as one of its arguments. The pointer is assigned only
    // once both calls have returned, so an exception in either leaves it null.
    g_module = NewSingleTypeModule(kPyKavoPackageModuleName, "Module to represent kavo package as a python class",
                                   "PackageEntry", BuildPackageEntryType(), initialise);
  } catch (const std::exception& error) {
    KAVO_LOG(kError, "Cannot build the module pykavopackage: %", error.what());
    // The C++ exception ends here and becomes a pending Python error, which together with the null
    // return is how an import reports failure.
    PyErr_SetObject(PyExc_ImportError, NewPyStr(error.what()).get());
  }
  return g_module;
}

}  // namespace kavo
