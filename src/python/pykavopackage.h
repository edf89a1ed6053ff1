#pragma once
// The Python module pykavopackage: the type PackageEntry, a Python object
// over one package object (packaging/package.h).
//
// PackageEntry(package=None, version="0", kavofile=None, section="base")
// starts from a blank package, sets the names given and, with kavofile (a
// package file or a sources folder), loads its control data. Its fifty
// properties read and write the control attributes as str (an absent one
// reads ""), "repo" being the attribute "_repo", and sourcespath,
// localpath and repo_url the package object's own folder, file and
// repository. package_ident() gives the version-independent key;
// load_control_from_kavo(fname=None, calc_md5=False,
// keep_control_lines=False) reloads the control data and answers whether
// it found any. repr() is PackageEntry(<package>,<version> <non-default
// architecture, maturity, locale, target_os>); str() the control text with
// filename, size and md5sum. Failures reach Python as Exception
// "Exception occured: <message>"; assigning any other name raises
// AttributeError "Unknown attribute "<name>"".

#include "python/py_ref.h"

namespace kavo {

inline constexpr const char* kPyKavoPackageModuleName = "pykavopackage";

// The module, built with its type on the first call and kept for the
// process; later calls return it unchanged. With `initialise` the first
// call also makes it importable and sets __version__. A failure while
// building sets ImportError and returns what was built (nullptr when the
// module itself was not). The reference is the module variable's own.
PyObject* GetPyKavoPackageModule(bool initialise);

}  // namespace kavo
