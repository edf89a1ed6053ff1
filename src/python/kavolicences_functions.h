#pragma once
// The functions of the module kavolicences, grouped as they are
// implemented; kavolicences.cpp registers them in the module's order.

#include "python/py_ref.h"

namespace kavo::kavolicences {

// Text, JSON, template and expression utilities (kavolicences_text.cpp).
PyObject* KavoJsonLoads(PyObject* args);
PyObject* KavoJsonDumps(PyObject* args);
PyObject* SnakeCase(PyObject* args);
PyObject* MakeValidPackageName(PyObject* args);
PyObject* RemoveAccents(PyObject* args);
PyObject* GetTemplateFilenames(PyObject* args, PyObject* kwargs);
PyObject* RenderMustache(PyObject* args, PyObject* kwargs);
PyObject* Evaluate(PyObject* args, PyObject* kwargs);
PyObject* ReFind(PyObject* args, PyObject* kwargs);
PyObject* ReMatch(PyObject* args, PyObject* kwargs);

}  // namespace kavo::kavolicences
