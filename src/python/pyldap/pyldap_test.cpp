/*
 * Exercises the module from both sides: C++ builds objects and puts them into the interpreter's
 * main dictionary, then short Python scripts assert what a script would see. The module tests call
 * Expose first, which binds the module as `m` and defines the `failure` helper that turns a raised
 * exception into comparable text. Other tests cover the constant tables, the text helper and the
 * ownership rules of HeldRecord directly in C++. A failed Python assertion carries the actual
 * value after the comma where one is given.
 */
#include "python/pyldap/pyldap.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "directory/ad_values.h"
#include "platform/gssapi_loader.h"
#include "python/py_binding.h"
#include "python/python_errors.h"
#include "python/pyldap/held_record.h"
#include "python/pyldap/object_types.h"
#include "python/pyldap/pyldap_common.h"
#include "python/pyldap/pyldap_constants.h"
#include "python/pyldap/search_all_document.h"
#include "python/testing_interpreter.h"

namespace kavo {
namespace {

using kavo::testing::EvalPython;
using kavo::testing::PythonTest;
using kavo::testing::RunPython;

// Every test runs in a process of its own, so each builds the module
// afresh.
class PyLdapModuleTest : public PythonTest {
 protected:
  // Has to run before a script that uses `m` or `failure`. PyDict_SetItemString takes a reference
  // of its own, so the caller's pointer stays a borrowed one.
  void Expose(PyObject* module) {
    ASSERT_EQ(PyDict_SetItemString(ActivePythonEngine().MainDict(), "m", module), 0);
    kavo::testing::DefineFailureHelper();
  }
};

TEST_F(PyLdapModuleTest, BuiltOnceWithConstantsOnlyWhenInitialised) {
  PyObject* module = CreatePyLdapModule(false);
  ASSERT_NE(module, nullptr);
  // A later call returns the module as it is, constants still missing.
  EXPECT_EQ(CreatePyLdapModule(true), module);
  Expose(module);
  // A module's dictionary keeps insertion order, so comparing lists checks the order in which
  // functions and types were added as well as their names. The filter drops the double-underscore
  // entries every module has.
  RunPython(
      "import sys\n"
      "assert 'pyldap' not in sys.modules\n"
      "names = [n for n in vars(m) if not n.startswith('__')]\n"
      "assert names == ['libpython_path', 'sys_argv', 'sys_path', 'cldap_get_best_ldap_controller',\n"
      "    'cldap_get_ldap_controller', 'cldap_get_domain_info', 'set_gsslib', 'PyLdapAttribute', 'PyLdapResult',\n"
      "    'PyLdapResultList', 'PyLdapObject', 'PyLdapUser', 'PyLdapGroup', 'PyNetTlsContext',\n"
      "    'PyLdapClientSettings', 'PyLdapClient', 'parse_dn'], names\n"
      "assert not any(type(v) is int for v in vars(m).values())\n"
      "assert m.PyLdapResult.__module__ == 'pyldap'\n");
}

TEST_F(PyLdapModuleTest, InitialisedModule) {
  PyObject* module = CreatePyLdapModule(true);
  Expose(module);
  // `type(v) is int` leaves out bools, which isinstance would count. The spot checks take values
  // from the ends and the middle of the groups, so a table that is shifted by one entry shows up
  // even when the total of 269 still fits.
  RunPython(
      "import pyldap\n"
      "assert pyldap is m\n"
      "ints = {n: v for n, v in vars(m).items() if type(v) is int}\n"
      "assert len(ints) == 269, len(ints)\n"
      "assert (m.lssWholeSubtree, m.leSuccess, m.atUnicodePwd, m.roAllValuesAsArray, m.lccTlsFirst) == (2, 1, 54, 10, 3)\n"
      "assert (m.lkoComputers, m.lkoManagedServiceAccounts, m.uacUserUseAesKeys, m.gtSecurity) == (0, 11, 23, 6)\n"
      "assert (m.leNoOperation, m.atTokenGroups, m.satAppQueryGroup, m.sfConfigDisallowDelete) == (74, 56, 9, 11)\n"
      "assert (m.aoNoDuplicateValue, m.ofExpirableUsers, m.roRawEncryptionTypes, m.lsfSaclSecurityInformation) == (4, 13, 20, 3)\n"
      "assert not hasattr(m, 'DIGEST_ALGO_MD5_SESS')\n"
      "assert m.__doc__ == 'Module to represent ldap client from mormot2 as a python class'\n"
      "assert m.parse_dn.__doc__ == 'parse_dn(dn: str)->list([str,str])'\n"
      "assert m.sys_path.__doc__ == 'sys.path in module'\n");
}

// Every identifier is a constant of its own: no two groups share a name,
// which would let the later overwrite the earlier.
TEST(PyLdapConstantsTest, GroupsAreDisjoint) {
  std::set<std::string> names;
  int count = 0;
  for (const PyLdapConstantGroup& group : PyLdapConstantGroups()) {
    for (int ordinal = 0; ordinal < group.count; ++ordinal) {
      // insert() reports false in `second` for a name already present. The counter is kept apart
      // from the set, so a duplicate fails here by name without disturbing the total checked
      // below.
      EXPECT_TRUE(names.insert(group.identifier(ordinal)).second) << group.identifier(ordinal);
      ++count;
    }
  }
  EXPECT_EQ(count, 269);
  EXPECT_EQ(PyLdapConstantGroups().size(), 16u);
}

TEST_F(PyLdapModuleTest, RuntimeFunctions) {
  Expose(CreatePyLdapModule(true));
  // `is` demands the interpreter's very list, not an equal copy, so a script that appends to
  // m.sys_path() changes the real search path. libpython_path takes stray positional arguments
  // without complaint, while sys_path refuses a keyword.
  RunPython(
      "import os\n"
      "path = m.libpython_path()\n"
      "assert os.path.basename(path).startswith('libpython3.11') and os.path.isabs(path), path\n"
      "assert m.libpython_path(1, 2) == path\n"
      "assert m.sys_path() is __import__('sys').path\n"
      "assert failure(m.sys_path, x=1).startswith('TypeError: ')\n");
}

TEST_F(PyLdapModuleTest, SysArgvWhereSysWasNeverImported) {
  Expose(CreatePyLdapModule(true));
  // Removes only the name from the main namespace, not the module from the interpreter; the
  // default of None keeps the call from failing when the name is not there. The later import
  // therefore binds the same sys again.
  RunPython("globals().pop('sys', None)\n");
  RunPython(
      "f = failure(m.sys_argv)\n"
      "assert f == \"Exception: NameError: name 'sys' is not defined\", f\n"
      "import sys\n"
      "assert m.sys_argv() is sys.argv\n");
}

// The path reaches the Kerberos loader only when it names a file; it is
// opened at the next first use (the loader's own tests cover that).
TEST_F(PyLdapModuleTest, SetGssLib) {
  Expose(CreatePyLdapModule(true));
  // An ordinary text file is accepted, which shows that the call looks for a file and does not try
  // to load it. A directory gets the same message as a missing path, and each mismatch of the
  // arguments gives one common text instead of a TypeError.
  RunPython(
      "assert m.set_gsslib('/etc/hostname') is None\n"
      "f = failure(m.set_gsslib, '/nonexistent/libgssapi.so')\n"
      "assert f == 'Exception: No lib file found at gsslib_path', f\n"
      "f = failure(m.set_gsslib, '/etc')\n"
      "assert f == 'Exception: No lib file found at gsslib_path', f\n"
      "for args, kwargs in [((1,), {}), ((), {}), (('a', 'b'), {}), ((), {'path': 'x'})]:\n"
      "    f = failure(m.set_gsslib, *args, **kwargs)\n"
      "    assert f == 'Exception: Bad arguments', (args, f)\n");
  // The refused calls ran after the accepted one, so finding its path still in place shows that a
  // failure does not touch the setting.
  EXPECT_EQ(GssapiLibraryPath(), "/etc/hostname");
  RunPython("m.set_gsslib(gsslib_path='')\n");
  EXPECT_EQ(GssapiLibraryPath(), "");
}

// The directory client hands out copies of its records through these.
TEST_F(PyLdapModuleTest, UsersAndGroupsFromRecords) {
  Expose(CreatePyLdapModule(true));
  LdapUser user;
  user.sam_account_name = "jdoe";
  user.mail = "jdoe@kavo.test";
  user.member_of = {"CN=Staff,DC=kavo,DC=test"};
  // 0x10200 is 0x10000 + 0x200, bits 16 and 9 of the directory's number. The script below sees [8,
  // 12] instead: positions in the flag table, matching the module's constants.
  user.user_account_control = UserAccountControlsFromInteger(0x10200);
  user.primary_group_id = 513;
  LdapGroup group;
  group.name = "Staff";
  // 0x80000002 has bits 31 and 1 set and arrives in Python as [1, 6], where 6 is the constant
  // gtSecurity.
  group.group_type = GroupTypesFromInteger(0x80000002);
  group.member = {"CN=jdoe,DC=kavo,DC=test"};
  PyObject* main = ActivePythonEngine().MainDict();
  ASSERT_EQ(PyDict_SetItemString(main, "u", NewPyLdapUser(user).get()), 0);
  ASSERT_EQ(PyDict_SetItemString(main, "g", NewPyLdapGroup(group).get()), 0);
  // Changed after the Python object was made: the script must still read the old address, which
  // proves that the object holds a copy.
  user.mail = "changed";
  RunPython(
      "assert type(u) is m.PyLdapUser and type(g) is m.PyLdapGroup\n"
      "assert (u.ldap_object.sAMAccountName, u.mail, u.member_of) == ('jdoe', 'jdoe@kavo.test', "
      "['CN=Staff,DC=kavo,DC=test'])\n"
      "assert (u.user_account_control, u.primary_group_id) == ([8, 12], 513), u.user_account_control\n"
      "assert (g.ldap_object.name, g.group_type, g.member) == ('Staff', [1, 6], ['CN=jdoe,DC=kavo,DC=test'])\n");
  EXPECT_EQ(UserAccountControlToText(user.user_account_control),
            "[USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT, USER_ACCOUNT_CONTROL_PASSWORD_DONOT_EXPIRE]");
  EXPECT_EQ(GroupTypeToText(group.group_type), "[GROUP_TYPE_GLOBAL, GROUP_TYPE_SECURITY]");
  EXPECT_EQ(GroupTypeToText({}), "[]");
}

// search_all's objects are the export's document, shaped by the same rules
// for every option set; member names, short values met again (and the DN,
// as key and objectName) are one object each, however many entries hold
// them.
TEST_F(PyLdapModuleTest, SearchAllDocumentIsTheExportsDocument) {
  // The two entries are on separate pages but share a cn, attribute names and one account flag, so
  // sharing has to work across Append calls. The first also has an attribute called objectName,
  // which collides with the member of that name, and the second has a value that is not valid
  // UTF-8.
  std::vector<LdapResultList> pages(2);
  LdapResult& user = pages[0].Add();
  user.SetObjectNameRaw("CN=John Doe,CN=Users,DC=kavo,DC=test");
  user.attributes().Add("objectClass", "top");
  user.attributes().Add("objectClass", "user");
  user.attributes().Add("cn", "John Doe");
  user.attributes().Add("userAccountControl", "66048");
  user.attributes().Add("objectSid", *SidFromText("S-1-5-21-1-2-3-1104"));
  user.attributes().Add("isCriticalSystemObject", "TRUE");
  user.attributes().Add("logonCount", "7");
  user.attributes().Add("objectName", "a server's own objectName");
  LdapResult& twin = pages[1].Add();
  twin.SetObjectNameRaw("CN=John Doe,OU=Other,DC=kavo,DC=test");
  twin.attributes().Add("cn", "John Doe");
  twin.attributes().Add("description", "not \xFF UTF-8");
  twin.attributes().Add("userAccountControl", "512");
  using O = LdapResultOption;
  const LdapResultOptions option_sets[] = {
      {},
      {O::roCommonNameAtRoot},
      {O::roAutoRange, O::roObjectNameAtRoot, O::roAllValuesAsArray},
      {O::roCanonicalNameAtRoot, O::roWithCanonicalName, O::roKnownValuesAsArray},
      {O::roSortByName, O::roNoObjectName, O::roRawValues},
  };
  for (const LdapResultOptions options : option_sets) {
    for (const char* field : {"*", "attributes"}) {
      SCOPED_TRACE(::testing::Message() << "options " << options.bits() << ", field " << field);
      // Both builders are new for each combination and get the same pages in the same order.
      // Comparing reprs makes the order of members and the kind of each value count, not just
      // their contents.
      PySearchAllDocument objects(options, field);
      LdapJsonExport whole(options, field);
      for (const LdapResultList& page : pages) {
        objects.Append(page, page.count());
        whole.Append(page);
      }
      EXPECT_EQ(PyReprOf(objects.Take().get()), PyReprOf(DocVariantToPy(whole.TakeDocument(), true).get()));
    }
  }
  PySearchAllDocument objects({O::roObjectNameAtRoot, O::roAllValuesAsArray}, "*");
  for (const LdapResultList& page : pages) objects.Append(page, page.count());
  ASSERT_EQ(PyDict_SetItemString(ActivePythonEngine().MainDict(), "found", objects.Take().get()), 0);
  // Equal reprs cannot tell one shared object from two equal ones, so identity is tested here. The
  // accounts hold 66048 (65536 + 512) and 512, so the flag for 512 is the first text of both lists
  // and must be the same object.
  RunPython(
      "first, second = found.values()\n"
      "assert all(a is b for a in first for b in second if a == b)\n"
      "assert first['userAccountControl'][0][0] is second['userAccountControl'][0][0]\n"
      "assert first['cn'][0] is second['cn'][0]\n"
      "key = next(iter(found))\n"
      "assert found[key]['objectName'] is key\n");
}

TEST(PyLdapCommonTest, JoinStringArray) {
  const StringArray texts = {"a", "b", "c"};
  EXPECT_EQ(JoinStringArray(texts), "a, b, c");
  EXPECT_EQ(JoinStringArray(texts, 2), "a, b");
  EXPECT_EQ(JoinStringArray(texts, 0), "");
  EXPECT_EQ(JoinStringArray({}), "");
  // One empty text and no text at all give the same result, because a separator is written only
  // before the second and later texts.
  EXPECT_EQ(JoinStringArray({""}), "");
  EXPECT_THROW(JoinStringArray(texts, 4), ERangeError);
}

// No C++ exception crosses into the interpreter, whatever its type.
struct Thrower {};
// An int does not derive from std::exception, so only a catch-all handler can stop it before it
// reaches the interpreter's C frames.
PyRef ThrowsNoStandardException(Thrower&) { throw 42; }

TEST_F(PyLdapModuleTest, GuardCatchesEveryException) {
  NativeTypeDef type_def;
  type_def.name = "test.Thrower";
  type_def.properties = {Property<ThrowsNoStandardException>("value", "")};
  PyTypeObject* type = BuildNativeType<Thrower>(std::move(type_def));
  ASSERT_EQ(PyDict_SetItemString(ActivePythonEngine().MainDict(), "Thrower", reinterpret_cast<PyObject*>(type)), 0);
  kavo::testing::DefineFailureHelper();
  RunPython(
      "f = failure(lambda: Thrower().value)\n"
      "assert f == 'Exception: Exception occured: Unknown native error', f\n");
}

class HeldRecordTest : public PythonTest {};

TEST_F(HeldRecordTest, OwnsBorrowsAndNoticesReplacement) {
  HeldRecord<std::string> held;
  EXPECT_TRUE(held.empty());
  // The type name passed to Get is put into the message, so the text depends on the caller and not
  // on the record. ADD_FAILURE runs only if Get returns.
  try {
    held.Get("Thing");
    ADD_FAILURE() << "no exception";
  } catch (const ENativeObject& error) {
    EXPECT_STREQ(error.what(), "This Thing holds no data: it was made without __init__");
  }
  held.Own(std::make_unique<std::string>("own"));
  EXPECT_TRUE(held.owned());
  EXPECT_EQ(held.Get("Thing"), "own");

  // The owner is kept alive as long as the record is shown.
  std::string other = "other";
  PyRef owner = EvalPython("object()");
  const Py_ssize_t before = Py_REFCNT(owner.get());
  int generation = 1;
  // The lambda captures `generation` by reference and plays the part of an owner's counter: true
  // while it is 1, false once it is 2. Get has to ask it on each call, not just when the record is
  // borrowed.
  held.Borrow(&other, owner, [&generation] { return generation == 1; });
  EXPECT_FALSE(held.owned());
  EXPECT_EQ(Py_REFCNT(owner.get()), before + 1);
  EXPECT_EQ(held.Get("Thing"), "other");
  generation = 2;
  try {
    held.Get("Thing");
    ADD_FAILURE() << "no exception";
  } catch (const ENativeObject& error) {
    EXPECT_STREQ(error.what(),
                 "This Thing showed data that its owner has replaced since: read it again from the owner");
  }
  // Taking a record of its own must also let go of the borrowed one's owner, hence the reference
  // count back at its starting value.
  held.Own(std::make_unique<std::string>("again"));
  EXPECT_EQ(Py_REFCNT(owner.get()), before);
  EXPECT_EQ(held.Get("Thing"), "again");

  // Borrowing the record it owns changes nothing.
  std::string* own = &held.Get("Thing");
  // Had the holder dropped its own string before storing the pointer, the pointer would refer to
  // freed memory; ownership must therefore survive this call.
  held.Borrow(own, owner);
  EXPECT_TRUE(held.owned());
  EXPECT_EQ(held.Get("Thing"), "again");
}

}  // namespace
}  // namespace kavo
