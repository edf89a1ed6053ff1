/*
 * Turns the directory's object, user and group records into Python types whose instances hold such
 * a record by value. The Build functions fill a type definition with properties, repr and
 * constructor hooks; the property bodies are templates over a record and one of its fields, so the
 * three types share them. Users and groups contain the object part as a base, which is copied out
 * and in as a whole and never shared with a script. The constructors convert into a local record
 * and move it into the instance last, so a refused argument leaves the instance unchanged. The
 * types have to be built before the New functions make instances of them.
 */
#include "python/pyldap/object_types.h"

#include <cstdint>
#include <iterator>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "base/conversions.h"
#include "directory/ad_values.h"
#include "python/module_function.h"
#include "python/py_binding.h"
#include "python/py_type.h"
#include "python/pyldap/pyldap_common.h"
#include "python/python_errors.h"
#include "resources/pyldap_messages.h"
#include "resources/python_messages.h"

namespace kavo {
namespace {

// The names the reprs print, by ordinal; "" for a flag that has none.
constexpr const char* kUserAccountControlNames[] = {
    "USER_ACCOUNT_CONTROL_SCRIPT",
    "USER_ACCOUNT_CONTROL_ACCOUNT_DISABLE",
    "USER_ACCOUNT_CONTROL_HOME_DIR_REQUIRED",
    "USER_ACCOUNT_CONTROL_LOCKED_OUT",
    "USER_ACCOUNT_CONTROL_PASSWORD_NOT_REQUIRED",
    "USER_ACCOUNT_CONTROL_PASSWORD_CANNOT_CHANGE",
    "USER_ACCOUNT_CONTROL_PASSWORD_UNENCRYPTED",
    "USER_ACCOUNT_CONTROL_TEMP_DUPLICATE_ACCOUNT",
    "USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT",
    "USER_ACCOUNT_CONTROL_INTER_DOMAIN_TRUSTED",
    "USER_ACCOUNT_CONTROL_WORK_STATION_TRUSTED",
    "USER_ACCOUNT_CONTROL_SERVER_TRUSTED",
    "USER_ACCOUNT_CONTROL_PASSWORD_DONOT_EXPIRE",
    "USER_ACCOUNT_CONTROL_LOGON_ACCOUNT",
    "USER_ACCOUNT_CONTROL_SMARTCARD_REQUIRED",
    "",
    "USER_ACCOUNT_CONTROL_KERBEROS_NOT_DELEGATED",
    "USER_ACCOUNT_CONTROL_KERBEROS_DES_ONLY",
    "USER_ACCOUNT_CONTROL_KERBEROS_REQUIRE_PRE_AUTH",
    "USER_ACCOUNT_CONTROL_PASSWORD_EXPIRED",
    "USER_ACCOUNT_CONTROL_KERBEROS_TRUSTED_TO_DELEGATE",
    "USER_ACCOUNT_CONTROL_KERBEROS_NO_PAC",
    "USER_ACCOUNT_CONTROL_PARTIAL_SECRETS_RODC",
    "",
};
// This checks the length alone; the order has to be kept by hand, since a row's position is the
// flag's ordinal. The empty rows at 15 and 23 hold their places: without the first, ordinal 16
// would print the name of 17.
static_assert(std::size(kUserAccountControlNames) == kUserAccountControlCount);

// Indexed by ordinal like the table above, but with no unnamed rows: 1 is GROUP_TYPE_GLOBAL and 6
// is GROUP_TYPE_SECURITY.
constexpr const char* kGroupTypeNames[] = {
    "GROUP_TYPE_BUILT_IN",  "GROUP_TYPE_GLOBAL",    "GROUP_TYPE_DOMAIN_LOCAL", "GROUP_TYPE_UNIVERSAL",
    "GROUP_TYPE_APP_BASIC", "GROUP_TYPE_APP_QUERY", "GROUP_TYPE_SECURITY",
};
// A group type added without a name stops the build here, rather than being left out of the reprs
// unnoticed.
static_assert(std::size(kGroupTypeNames) == kGroupTypeCount);

// N is deduced from the table passed in, so the loop ends with the table and needs no separate
// count. Names come out in ordinal order, whatever order the flags were added in.
template <class E, size_t N>
std::string FlagNamesText(EnumSet<E> flags, const char* const (&names)[N]) {
  StringArray shown;
  for (size_t ordinal = 0; ordinal < N; ++ordinal) {
    if (flags.Has(static_cast<E>(ordinal)) && names[ordinal][0] != '\0') shown.push_back(names[ordinal]);
  }
  // With nothing collected the brackets remain, which gives "[]".
  return Bracketed("[", JoinStringArray(shown), "]");
}

// --- values shared by the three types -------------------------------------------

// The flags a Python list names by ordinal. Only ints are flags: anything
// else refuses the whole list before a flag changes.
template <class E>
EnumSet<E> FlagsFromPyList(PyObject* list, int count) {
  // Starts empty, so the result replaces a record's flags instead of adding to them. Order and
  // duplicates are lost: [12, 8, 8] gives the flags 8 and 12. The list macros below do not check
  // their argument, so callers must have established that it is a list.
  EnumSet<E> flags;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    PyObject* item = PyList_GET_ITEM(list, i);
    int overflow = 0;
    // The -1 for an item that is no int merely keeps the conversion from being called; the test
    // below asks for the type again. A bool passes PyLong_Check, as bool derives from int, so True
    // counts as ordinal 1.
    const long long ordinal = PyLong_Check(item) ? PyLong_AsLongLongAndOverflow(item, &overflow) : -1;
    // -1 is both a valid number and the conversion's error value, so it is refused only when a
    // Python error is pending as well. A plain -1 in the list gets past this test and is ignored
    // by the range check.
    if (!PyLong_Check(item) || overflow != 0 || (ordinal == -1 && PyErr_Occurred() != nullptr)) {
      // The C++ exception reports the failure from here on; a Python error left pending would get
      // in the way of the one made from it.
      PyErr_Clear();
      throw EInvalidArgument(std::string(kRsInvalidLdapClientEntryArgument));
    }
    // The range is tested on the 64-bit value, before the cast: 4294967297 is ignored, whereas cut
    // to 32 bits it would set flag 1. With a count of 7, ordinals 0 to 6 are taken.
    if (ordinal >= 0 && ordinal < count) flags.Add(static_cast<E>(ordinal));
  }
  return flags;
}

// The inverse of FlagsFromPyList, always in ascending order: a list assigned as [12, 8] reads back
// as [8, 12].
template <class E>
PyRef FlagsToPyList(EnumSet<E> flags, int count) {
  std::vector<int64_t> ordinals;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    if (flags.Has(static_cast<E>(ordinal))) ordinals.push_back(ordinal);
  }
  return IntegerArrayToPyList(ordinals, false);
}

// The record holds the id unsigned, but it crosses to Python as a signed 32-bit number. 2147483647
// passes; 2147483648 raises a range error instead of showing up as a negative id.
PyRef PrimaryGroupIdToPy(uint32_t id) {
  if (id > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    throw ERangeError(std::string(kRsRangeCheckError));
  }
  return IntegerToPy(static_cast<int32_t>(id));
}

// The counterpart for writing: without the test, -1 would be stored as 4294967295, which
// PrimaryGroupIdToPy then refuses to read.
uint32_t PrimaryGroupIdFromInt(int32_t id) {
  if (id < 0) throw ERangeError(std::string(kRsRangeCheckError));
  return static_cast<uint32_t>(id);
}

// Supplies the dates a script leaves out when it constructs a PyLdapObject.
DateTime LocalNow() { return UtcToLocal(NowUtc()); }

// Dates as the tool shows them (DateTimeToText: the time left out at
// midnight). The zero date stands for a value the directory never set (a
// pwdLastSet or lastLogon of 0): "Never", as the readable forms of
// directory values write it, not the day the zero date falls on.
std::string DateText(DateTime value) { return value == 0 ? std::string(kNeverTimeText) : DateTimeToText(value); }

// The labels' spacing is what scripts that parse reprs expect.
std::string ObjectText(const LdapObject& o) {
  // The separators differ on purpose of format: the first three values end in "," and the next
  // ones in ", ", while every later label brings its own leading space. So one space stands before
  // "name" and two before "CN".
  std::string text = "{sAMAccountName : ";
  text.append(o.sam_account_name).append(",");
  text.append(" distinguishedName : ").append(o.distinguished_name).append(",");
  text.append(" canonicalName : ").append(o.canonical_name).append(",");
  text.append(" name : ").append(o.name).append(", ");
  text.append(" CN : ").append(o.cn).append(", ");
  text.append(" description : ").append(o.description).append(", ");
  text.append(" objectSid : ").append(o.object_sid).append(", ");
  text.append(" objectGUId : ").append(o.object_guid).append(", ");
  text.append(" whenCreated : ").append(DateText(o.when_created)).append(", ");
  text.append(" whenChanged : ").append(DateText(o.when_changed)).append(", ");
  // No comma follows the custom names; the space that starts the next label is all that parts them
  // from the custom values.
  text.append(" customNames : ").append(JoinStringArray(o.custom_names));
  text.append(" customValues : ").append(JoinStringArray(o.custom_values)).append("}");
  return text;
}

// Field accessors as property bodies, one entry point per field.
template <class R, std::string R::*kField>
PyRef GetText(R& record) {
  return StringToPy(record.*kField);
}
// In this and the other setters the conversion runs before the assignment, so a value that raises
// leaves the field as it was.
template <class R, std::string R::*kField>
void SetText(R& record, PyObject* value) {
  record.*kField = StringFromPy(value);
}
template <class R, DateTime R::*kField>
PyRef GetDate(R& record) {
  return DateTimeToPy(record.*kField);
}
template <class R, DateTime R::*kField>
void SetDate(R& record, PyObject* value) {
  record.*kField = DateTimeFromPy(value);
}
// Used for the user's two dates, where the zero date is a meaningful value that the repr shows as
// never set. The object's own dates go through DateTimeFromPy in SetDate instead.
template <class R, DateTime R::*kField>
void SetDateOrZero(R& record, PyObject* value) {
  record.*kField = PyDateTimeOrZero(value);
}
template <class R, StringArray R::*kField>
PyRef GetTexts(R& record) {
  return StringArrayToPyList(record.*kField, false);
}
// Replaces the whole list. The custom names and custom values are set separately, and nothing here
// keeps their lengths equal.
template <class R, StringArray R::*kField>
void SetTexts(R& record, PyObject* value) {
  record.*kField = RawUtf8ArrayFromPy(value);
}
// Reading can raise too: an id above 2147483647 that came from the directory is held by the record
// but refused here.
template <class R, uint32_t R::*kField>
PyRef GetPrimaryGroupId(R& record) {
  return PrimaryGroupIdToPy(record.*kField);
}
template <class R, uint32_t R::*kField>
void SetPrimaryGroupId(R& record, PyObject* value) {
  record.*kField = PrimaryGroupIdFromInt(IntegerFromPy(value));
}
// A value that is no list leaves the flags as they are.
template <class R, class E, EnumSet<E> R::*kField, int kCount>
PyRef GetFlags(R& record) {
  return FlagsToPyList(record.*kField, kCount);
}
// An empty list clears every flag here, unlike in the constructors, where an empty list keeps the
// flags there are.
template <class R, class E, EnumSet<E> R::*kField, int kCount>
void SetFlags(R& record, PyObject* value) {
  if (PyList_Check(value)) record.*kField = FlagsFromPyList<E>(value, kCount);
}

// The record is copied into a fresh instance, so the new object and its source share nothing
// afterwards.
PyRef NewPyLdapObject(const LdapObject& object) {
  PyRef instance = NewNativeInstance<LdapObject>();
  NativeOf<LdapObject>(instance.get()) = object;
  return instance;
}

// The object part of a user or group, as an independent PyLdapObject.
template <class R>
PyRef GetObjectPart(R& record) {
  // The cast selects the base fields, leaving the user's or group's own behind. Since a script
  // gets a copy, user.ldap_object.name = "x" changes that copy alone; the object has to be
  // assigned back to ldap_object to reach the user.
  return NewPyLdapObject(static_cast<const LdapObject&>(record));
}
// Copies a PyLdapObject's fields in; any other value changes nothing.
template <class R>
void SetObjectPart(R& record, PyObject* value) {
  // Assigning through the base reference overwrites the shared fields and leaves those that belong
  // to the user or group, such as mail or member, untouched.
  if (const LdapObject* object = NativeIfInstance<LdapObject>(value)) static_cast<LdapObject&>(record) = *object;
}

// The constructors' rule for an argument that must be a list when given.
bool GivenAndNotList(PyObject* argument) { return argument != nullptr && !PyList_Check(argument); }
// A null pointer means the script left the argument out, which is allowed. Because this check
// comes first, the constructors can later use NativeOf without testing the type again.
bool GivenAndNotObject(PyObject* argument) {
  return argument != nullptr && NativeIfInstance<LdapObject>(argument) == nullptr;
}

// Sets the Python error instead of throwing, for constructors that then return false.
// PyErr_SetObject takes its own reference, so the temporary string may go at the end of the
// statement.
void SetException(std::string_view message) { PyErr_SetObject(PyExc_Exception, NewPyStr(message).get()); }

// --- PyLdapObject -------------------------------------------------------------

std::string ObjectRepr(LdapObject& object) { return ObjectText(object); }

// False tells Python that the constructor failed and that an error is set. The new record starts
// out empty, so calling __init__ again on an existing object resets all twelve fields, unlike the
// user and group constructors, which start from the record they have.
bool ObjectInit(LdapObject& object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"sAMAccountName", "distinguished_name", "canonical_name", "name",
                                   "CN",             "description",        "object_sid",     "object_guid",
                                   "when_created",   "when_changed",       "custom_names",   "custom_values",
                                   nullptr};
  // The parser writes only to the arguments that were given, so an omitted text stays "". The
  // pointers it stores belong to the strings in args and kwargs and are copied into the record
  // below while those are alive.
  const char* texts[8] = {"", "", "", "", "", "", "", ""};
  PyObject* when_created = nullptr;
  PyObject* when_changed = nullptr;
  PyObject* custom_names = nullptr;
  PyObject* custom_values = nullptr;
  // Eight s for texts and four O for objects match the twelve keywords and the twelve pointers by
  // position; a new field has to be added at the same place in all three. The text after the colon
  // is what Python puts into its error messages as the function's name.
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|ssssssssOOOO:TPyLdapObject.__init__(self, sAMAccountName : str = \"\", distinguished_name : str = \"\", "
          "canonical_name : str = \"\", name : str = \"\", CN : str = \"\", description : str = \"\", object_sid : "
          "str = \"\", object_guid : str = \"\", when_created : DateTime = \"\", when_changed : DateTime = \"\", "
          "custom_names : List[str] = [], custom_values : List[str] = [])",
          KeywordList(keywords), &texts[0], &texts[1], &texts[2], &texts[3], &texts[4], &texts[5], &texts[6],
          &texts[7], &when_created, &when_changed, &custom_names, &custom_values)) {
    return false;
  }
  // Everything converted before anything is stored: a refused argument
  // leaves the object as it was.
  LdapObject made;
  made.sam_account_name = texts[0];
  made.distinguished_name = texts[1];
  made.canonical_name = texts[2];
  made.name = texts[3];
  made.cn = texts[4];
  made.description = texts[5];
  made.object_sid = texts[6];
  made.object_guid = texts[7];
  // The clock is read separately for the two dates, so an object constructed without them may show
  // a slightly later when_changed than when_created.
  made.when_created = when_created != nullptr ? DateTimeFromPy(when_created) : LocalNow();
  made.when_changed = when_changed != nullptr ? DateTimeFromPy(when_changed) : LocalNow();
  // Omitted lists reach the converter as null pointers here, while the user and group constructors
  // test for null first.
  made.custom_names = RawUtf8ArrayFromPy(custom_names);
  made.custom_values = RawUtf8ArrayFromPy(custom_values);
  // The single point at which the instance changes; anything that throws has to stay above it.
  object = std::move(made);
  return true;
}

// --- PyLdapUser ---------------------------------------------------------------

// "NormalAccount,PasswordDoNotExpire": the identifiers of the flags set
// without their lower-case prefix.
std::string UserAccountControlIdentifiers(UserAccountControls flags) {
  // Works from the flag table's identifiers and not from the repr names, so the two flags with an
  // empty repr name show up here: uacUserUseAesKeys becomes "UserUseAesKeys".
  std::string text;
  for (int ordinal = 0; ordinal < kUserAccountControlCount; ++ordinal) {
    if (!flags.Has(static_cast<UserAccountControl>(ordinal))) continue;
    // Stripping stops at the first character that is not a lower-case letter:
    // "uacKerberosTrustedForDelegation" loses u, a and c and stops at K. The view moves forward;
    // the table's text is not changed.
    std::string_view identifier = kUserAccountControlFlags[ordinal].identifier;
    while (!identifier.empty() && identifier.front() >= 'a' && identifier.front() <= 'z') identifier.remove_prefix(1);
    // Tests the text so far, not the ordinal, since the first flag set may have any ordinal.
    if (!text.empty()) text += ",";
    text += identifier;
  }
  return text;
}

// Implements user[key] with exact, case-sensitive names. Values match the properties except for
// user_account_control, which is a text of identifiers here and a list of ordinals there. The
// shared object fields are not reachable this way: user["name"] gives None.
PyRef UserItem(LdapUser& user, PyObject* key) {
  const std::string name = StringFromPy(key);
  if (name == "user_principal_name") return StringToPy(user.user_principal_name);
  if (name == "display_name") return StringToPy(user.display_name);
  if (name == "mail") return StringToPy(user.mail);
  if (name == "pwd_last_set") return DateTimeToPy(user.pwd_last_set);
  if (name == "last_logon") return DateTimeToPy(user.last_logon);
  if (name == "member_of") return StringArrayToPyList(user.member_of, false);
  if (name == "user_account_control") return StringToPy(UserAccountControlIdentifiers(user.user_account_control));
  if (name == "primary_group_id") return PrimaryGroupIdToPy(user.primary_group_id);
  // An unknown key raises no KeyError, so a misspelt one looks the same to a script as a missing
  // value.
  return PyRef::Borrow(Py_None);
}

// Has to list the same names as UserItem: a key added here alone would read as None, and one added
// there alone would not be found by listing. Having keys() next to the item read is what lets
// Python's dict(user) work.
PyRef UserKeys(LdapUser&) {
  return TextArrayToPyList({"user_principal_name", "display_name", "mail", "pwd_last_set", "last_logon",
                            "member_of", "user_account_control", "primary_group_id"});
}

// Prints the unsigned id directly, so a user whose primary_group_id property raises for being
// above 2147483647 can still be printed.
std::string UserRepr(LdapUser& user) {
  std::string text = "{Primary_group_id : ";
  text.append(std::to_string(user.primary_group_id)).append(", ");
  text.append("member_of : ").append(JoinStringArray(user.member_of)).append(", ");
  text.append("userPrincipalName : ").append(user.user_principal_name).append(", ");
  text.append("displayName : ").append(user.display_name).append(", ");
  text.append("mail : ").append(user.mail).append(", ");
  text.append("pwd_last_set : ").append(DateText(user.pwd_last_set)).append(", ");
  text.append("last_logon : ").append(DateText(user.last_logon)).append(", ");
  // Uses the bracketed long names, not the short identifiers that user["user_account_control"]
  // returns.
  text.append("userAccountControl : ").append(UserAccountControlToText(user.user_account_control)).append(", ");
  // The object's text brings its own braces, so the whole ends in "}}".
  text.append("ldap_object : ").append(ObjectText(user)).append("}");
  return text;
}

// Works in three stages: parse, check the kinds of the object arguments, then convert into a copy
// that replaces the record at the end. The first two report by setting a Python error and
// returning false, the conversions by throwing.
bool UserInit(LdapUser& user, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"user_principal_name", "display_name", "mail",
                                   "pwd_last_set",        "last_logon",   "member_of",
                                   "user_account_control", "primary_group_id", "a_ldap_object",
                                   nullptr};
  const char* user_principal_name = "";
  const char* display_name = "";
  const char* mail = "";
  PyObject* pwd_last_set = nullptr;
  PyObject* last_logon = nullptr;
  PyObject* member_of = nullptr;
  PyObject* user_account_control = nullptr;
  // The parser itself refuses a number that does not fit a C int. A negative one passes it and is
  // refused by PrimaryGroupIdFromInt below.
  int primary_group_id = 0;
  PyObject* a_ldap_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|sssOOOOiO:TPyLdapUser.__init__(self, user_principal_name : str = \"\", display_name : str = \"\", mail : "
          "str = \"\", pwd_last_set : DateTime = \"\", last_logon : DateTime = \"\", member_of : List[str] = [], "
          "user_account_control : List[int] = [], primary_group_id : int = 0, a_ldap_object : LdapObject = None)",
          KeywordList(keywords), &user_principal_name, &display_name, &mail, &pwd_last_set, &last_logon, &member_of,
          &user_account_control, &primary_group_id, &a_ldap_object)) {
    return false;
  }
  // Comes before any conversion because the code below relies on it: PyList_GET_SIZE and NativeOf
  // are used there without a check of their own.
  if (GivenAndNotList(member_of) || GivenAndNotList(user_account_control) || GivenAndNotObject(a_ldap_object)) {
    SetException(kRsUserListArguments);
    return false;
  }
  // Starting from the present record matters when __init__ is called again: member_of, the flags
  // and the object part keep their values when not given. The texts, the two dates and the group
  // id are assigned regardless, so leaving them out resets them.
  LdapUser made = user;
  made.user_principal_name = user_principal_name;
  made.display_name = display_name;
  made.mail = mail;
  made.pwd_last_set = PyDateTimeOrZero(pwd_last_set);
  made.last_logon = PyDateTimeOrZero(last_logon);
  // Unlike the flags below, a given list is stored even when it is empty, so [] removes the
  // memberships.
  if (member_of != nullptr) made.member_of = RawUtf8ArrayFromPy(member_of);
  // An empty list keeps the flags the record has.
  if (user_account_control != nullptr && PyList_GET_SIZE(user_account_control) > 0) {
    // May throw for an item that is no int; up to here only the local copy has been changed.
    made.user_account_control =
        FlagsFromPyList<UserAccountControl>(user_account_control, kUserAccountControlCount);
  }
  made.primary_group_id = PrimaryGroupIdFromInt(primary_group_id);
  // Copies the shared fields out of the given object, which stays independent of the user.
  if (a_ldap_object != nullptr) static_cast<LdapObject&>(made) = NativeOf<LdapObject>(a_ldap_object);
  user = std::move(made);
  return true;
}

// --- PyLdapGroup --------------------------------------------------------------

std::string GroupRepr(LdapGroup& group) {
  // Follows the user's form: the id is printed unsigned, and the nested object text makes the
  // whole end in "}}".
  std::string text = "{Primary_group_id : ";
  text.append(std::to_string(group.primary_group_id)).append(", ");
  text.append("member : ").append(JoinStringArray(group.member)).append(", ");
  text.append("group_type : ").append(GroupTypeToText(group.group_type)).append(", ");
  text.append("ldap_object : ").append(ObjectText(group)).append("}");
  return text;
}

// Takes the same stages as UserInit. For example, PyLdapGroup(5, [1, 6]) stores id 5 with the
// global and security flags, and leaves members and object part as the new record has them.
bool GroupInit(LdapGroup& group, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"primary_group_id", "group_type", "member", "a_ldap_object", nullptr};
  int primary_group_id = 0;
  PyObject* group_type = nullptr;
  PyObject* member = nullptr;
  PyObject* a_ldap_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs,
          "|iOOO:TPyLdapGroup.__init__(self, primary_group_id : int = 0, group_type : List[int] = [], member : "
          "List[str] = [], a_ldap_object : LdapObject = None)",
          KeywordList(keywords), &primary_group_id, &group_type, &member, &a_ldap_object)) {
    return false;
  }
  // Guards the unchecked list and object access below, as in UserInit.
  if (GivenAndNotList(group_type) || GivenAndNotList(member) || GivenAndNotObject(a_ldap_object)) {
    SetException(kRsGroupListArguments);
    return false;
  }
  // A copy of the present record, so a repeated __init__ keeps the type flags, members and object
  // part it is not given; the group id falls back to 0.
  LdapGroup made = group;
  made.primary_group_id = PrimaryGroupIdFromInt(primary_group_id);
  // An empty list counts as not given, so flags can be cleared through the group_type property but
  // not here.
  if (group_type != nullptr && PyList_GET_SIZE(group_type) > 0) {
    made.group_type = FlagsFromPyList<GroupType>(group_type, kGroupTypeCount);
  }
  if (member != nullptr) made.member = RawUtf8ArrayFromPy(member);
  if (a_ldap_object != nullptr) static_cast<LdapObject&>(made) = NativeOf<LdapObject>(a_ldap_object);
  group = std::move(made);
  return true;
}

}  // namespace

// With ordinals 8 and 15 set, the result is "[USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT]", because 15
// has an empty name.
std::string UserAccountControlToText(UserAccountControls flags) {
  return FlagNamesText(flags, kUserAccountControlNames);
}

std::string GroupTypeToText(GroupTypes flags) { return FlagNamesText(flags, kGroupTypeNames); }

// Assembles the type for the shared fields. The definition is moved into BuildNativeType at the
// end, so it must be complete by then.
PyTypeObject* BuildPyLdapObjectType() {
  using O = LdapObject;
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName("PyLdapObject");
  type_def.doc =
      "High-level information of a User or Group object in the LDAP database\n"
      "\n"
      "        Attributes:\n"
      "            sAMAccountName (str):\n"
      "            distinguished_name (str):\n"
      "            canonical_name (str):\n"
      "            name (str):\n"
      "            CN (str):\n"
      "            description (str):\n"
      "            object_sid (str):\n"
      "            object_guid (str):\n"
      "            when_created (str): DateTime\n"
      "            when_changed (str): DateTime\n"
      "            custom_names (List[str]):\n"
      "            custom_values (List[str]):\n"
      "    ";
  // A getter and its setter are tied together only by naming the same field, and a mismatch
  // between two fields of one type would still compile. The Python names sAMAccountName and CN
  // differ from the C++ fields and are what scripts use.
  type_def.properties = {
      Property<GetText<O, &O::sam_account_name>, SetText<O, &O::sam_account_name>>("sAMAccountName", ""),
      Property<GetText<O, &O::distinguished_name>, SetText<O, &O::distinguished_name>>("distinguished_name", ""),
      Property<GetText<O, &O::canonical_name>, SetText<O, &O::canonical_name>>("canonical_name", ""),
      Property<GetText<O, &O::name>, SetText<O, &O::name>>("name", ""),
      Property<GetText<O, &O::cn>, SetText<O, &O::cn>>("CN", ""),
      Property<GetText<O, &O::description>, SetText<O, &O::description>>("description", ""),
      Property<GetText<O, &O::object_sid>, SetText<O, &O::object_sid>>("object_sid", ""),
      Property<GetText<O, &O::object_guid>, SetText<O, &O::object_guid>>("object_guid", ""),
      Property<GetDate<O, &O::when_created>, SetDate<O, &O::when_created>>("when_created", " DateTime"),
      Property<GetDate<O, &O::when_changed>, SetDate<O, &O::when_changed>>("when_changed", " DateTime"),
      Property<GetTexts<O, &O::custom_names>, SetTexts<O, &O::custom_names>>("custom_names", ""),
      Property<GetTexts<O, &O::custom_values>, SetTexts<O, &O::custom_values>>("custom_values", ""),
  };
  type_def.repr = ReprHook<ObjectRepr>();
  type_def.init = InitHook<ObjectInit, PlainGuard>();
  return BuildNativeType<LdapObject>(std::move(type_def));
}

PyTypeObject* BuildPyLdapUserType() {
  using U = LdapUser;
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName("PyLdapUser");
  type_def.doc =
      " high-level information of a User in the LDAP database\n"
      "    - inherit from TLdapGroup to share some common fields\n"
      "    - some of the fields are only populated if the User matches the logged one\n"
      "    - note that \"memberof\" array won't include nested groups - use rather the rather the "
      "get_is_member_of() method or TLdapCheckMember class instead\n"
      "\n"
      "        Attributes:\n"
      "            user_principal_name (str):\n"
      "            display_name (str):\n"
      "            mail (str):\n"
      "            pwd_last_set (str): DateTime\n"
      "            last_logon (str): DateTime\n"
      "            member_of (List[str]):\n"
      "            user_account_control (int): enum USER_ACCOUNT_CONTROL_*\n"
      "            primary_group_id (int):\n"
      "            ldap_object (LdapObject):\n"
      "    ";
  // The two dates pair the plain getter with SetDateOrZero. The flag properties pass their count
  // along, which bounds both the ordinals read and those accepted.
  type_def.properties = {
      Property<GetText<U, &U::user_principal_name>, SetText<U, &U::user_principal_name>>("user_principal_name", ""),
      Property<GetText<U, &U::display_name>, SetText<U, &U::display_name>>("display_name", ""),
      Property<GetText<U, &U::mail>, SetText<U, &U::mail>>("mail", ""),
      Property<GetDate<U, &U::pwd_last_set>, SetDateOrZero<U, &U::pwd_last_set>>("pwd_last_set", " DateTime"),
      Property<GetDate<U, &U::last_logon>, SetDateOrZero<U, &U::last_logon>>("last_logon", " DateTime"),
      Property<GetTexts<U, &U::member_of>, SetTexts<U, &U::member_of>>("member_of", ""),
      Property<GetFlags<U, UserAccountControl, &U::user_account_control, kUserAccountControlCount>,
               SetFlags<U, UserAccountControl, &U::user_account_control, kUserAccountControlCount>>(
          "user_account_control", " enum USER_ACCOUNT_CONTROL_*"),
      Property<GetPrimaryGroupId<U, &U::primary_group_id>, SetPrimaryGroupId<U, &U::primary_group_id>>(
          "primary_group_id", ""),
      Property<GetObjectPart<U>, SetObjectPart<U>>("ldap_object", ""),
  };
  // keys() cannot fail but for memory: the bare message then, as the item
  // read reports its own.
  type_def.methods = {PositionalMethod<UserKeys, PlainGuard>("keys", "")};
  type_def.repr = ReprHook<UserRepr>();
  // Of the three types, this one alone gets an item read; objects and groups offer their fields as
  // properties.
  type_def.subscript = SubscriptHook<UserItem>();
  type_def.init = InitHook<UserInit, PlainGuard>();
  return BuildNativeType<LdapUser>(std::move(type_def));
}

PyTypeObject* BuildPyLdapGroupType() {
  using G = LdapGroup;
  NativeTypeDef type_def;
  type_def.name = PyLdapTypeName("PyLdapGroup");
  type_def.doc =
      "high-level information of a Group in the LDAP database\n"
      "    - note that \"member\" array won't include nested groups - use rather the get_is_member_of() method  "
      "class instead\n"
      "\n"
      "        Attributes:\n"
      "            primary_group_id (int):\n"
      "            group_type (int): enum GROUP_TYPE_*\n"
      "            member (List[str]):\n"
      "            ldap_object (LdapObject):\n"
      "    ";
  // ldap_object uses the same copying pair as the user type, so changing the object a script got
  // does not change the group.
  type_def.properties = {
      Property<GetPrimaryGroupId<G, &G::primary_group_id>, SetPrimaryGroupId<G, &G::primary_group_id>>(
          "primary_group_id", ""),
      Property<GetFlags<G, GroupType, &G::group_type, kGroupTypeCount>,
               SetFlags<G, GroupType, &G::group_type, kGroupTypeCount>>("group_type", " enum GROUP_TYPE_*"),
      Property<GetTexts<G, &G::member>, SetTexts<G, &G::member>>("member", ""),
      Property<GetObjectPart<G>, SetObjectPart<G>>("ldap_object", ""),
  };
  type_def.repr = ReprHook<GroupRepr>();
  type_def.init = InitHook<GroupInit, PlainGuard>();
  return BuildNativeType<LdapGroup>(std::move(type_def));
}

// Fills the instance by copying the record, without going through UserInit, so its argument rules
// and defaults do not apply. Later changes by a script do not reach the caller's record.
PyRef NewPyLdapUser(const LdapUser& user) {
  PyRef instance = NewNativeInstance<LdapUser>();
  NativeOf<LdapUser>(instance.get()) = user;
  return instance;
}

// As for users; should the copy throw, the reference held by instance frees the half-made object.
PyRef NewPyLdapGroup(const LdapGroup& group) {
  PyRef instance = NewNativeInstance<LdapGroup>();
  NativeOf<LdapGroup>(instance.get()) = group;
  return instance;
}

}  // namespace kavo
