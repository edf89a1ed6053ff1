/*
 * Checks that UpdateLocalRepoIndex creates the repository object with the folder, asks it for the
 * update, and lets Python failures reach the caller. The order of the steps matters: the import
 * has to fail before the stub module is written and put on sys.path, and once imported the stub
 * stays cached for the failing update at the end.
 */
#include "python/local_repo_index.h"

#include <gtest/gtest.h>

#include "platform/errors.h"
#include "python/py_ref.h"
#include "python/testing_interpreter.h"
#include "support/test_support.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

class LocalRepoIndexTest : public PythonTest {
 protected:
  void TearDown() override {
    // The stub is dropped from the module cache and from the globals, so that a later import
    // cannot pick it up.
    RunPython(
        "import sys\n"
        "sys.modules.pop('kavopackage', None)\n"
        "globals().pop('kavopackage', None)\n"
        "if " + Quoted(dir_.str()) + " in sys.path: sys.path.remove(" + Quoted(dir_.str()) + ")\n");
    PythonTest::TearDown();
  }
  // A raw literal keeps backslashes as they are, but a single quote in the text would end it
  // early.
  static std::string Quoted(const std::string& text) { return "r'" + text + "'"; }
  std::string Eval(const std::string& expression) {
    PyRef value = EvalPython(expression);
    PyRef text = PyRef::Steal(PyObject_Str(value.get()));
    return PyUnicode_AsUTF8(text.get());
  }

  testing::TempDir dir_;
};

// A stub of the installation's library that records what it is asked.
constexpr const char* kStubModule =
    "calls = []\n"
    "class KavoLocalRepo:\n"
    "    def __init__(self, *args, **kwargs):\n"
    "        calls.append(('init', args, kwargs))\n"
    "        self.folder = args[0]\n"
    "    def update_packages_index(self, *args, **kwargs):\n"
    "        if self.folder == 'broken':\n"
    "            raise RuntimeError('index of broken not written')\n"
    "        calls.append(('update', args, kwargs))\n";

TEST_F(LocalRepoIndexTest, TheRepositoryOfTheFolderUpdatesItsIndex) {
  // No library: the import error reaches the caller.
  EXPECT_NE(testing::ThrownMessage([] { UpdateLocalRepoIndex("/srv/repo"); }).find("kavopackage"),
            std::string::npos);
  PyErr_Clear();

  testing::WriteFile(dir_ / "kavopackage.py", kStubModule);
  RunPython("import sys\nsys.path.insert(0, " + Quoted(dir_.str()) + ")\n");
  UpdateLocalRepoIndex("/srv/kavo repo/kavo");
  EXPECT_EQ(Eval("kavopackage.calls"),
            "[('init', ('/srv/kavo repo/kavo',), {}), ('update', (), {})]");

  // The cached stub is used again here; the folder 'broken' makes its update raise before it
  // records the call.
  EXPECT_NE(testing::ThrownMessage([] { UpdateLocalRepoIndex("broken"); }).find("index of broken not written"),
            std::string::npos);
  PyErr_Clear();
}

}  // namespace
}  // namespace kavo
