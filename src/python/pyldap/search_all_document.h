#pragma once
// The result of search_all as Python objects, built page by page as the
// entries arrive: the layout of the directory export (directory/
// ldap_export.h), written by the same rules (ShapeLdapEntry) straight into
// dicts and lists, without a JSON document in between.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "directory/ldap_export.h"
#include "python/py_ref.h"

namespace kavo {

class PySearchAllDocument {
 public:
  PySearchAllDocument(LdapResultOptions options, std::string_view object_attribute_field);
  // Adds the first `count` entries of `page`.
  void Append(const LdapResultList& page, size_t count);
  // The dict (or list) of the entries added.
  PyRef Take() { return std::move(document_); }

  // What ShapeLdapEntry writes an entry with.
  void BeginObject(size_t size);
  void BeginArray(size_t size);
  void Name(std::string_view name);
  void Text(std::string_view text);
  void Value(Json&& value);
  void Value(const LdapAttribute& attribute, std::string_view raw, LdapResultOptions options) {
    Value(LdapValueToJson(attribute, raw, options));
  }
  void End();

 private:
  // One text object per distinct text, for the names of the members (and
  // the flag names in their values): a dozen texts serve every entry.
  PyObject* Shared(std::string_view text);
  // The same for short values, the first kSharedValuesMax distinct ones:
  // values such as objectClass's repeat from entry to entry and show up
  // early, while the bound keeps a directory of unique values (mails,
  // account names) from growing the table without end.
  static constexpr size_t kSharedValueMaxBytes = 24;
  static constexpr size_t kSharedValuesMax = 4096;
  PyObject* SharedValue(std::string_view text);
  void Put(PyRef value);

  LdapJsonShaper shaper_;
  PyRef document_;
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  std::unordered_map<std::string, PyRef, TextHash, std::equal_to<>> shared_;
  std::unordered_map<std::string, PyRef, TextHash, std::equal_to<>> shared_values_;
  // The containers of the entry being written, outermost first, each with
  // the name it goes under in the one that holds it (null in an array) and
  // the number of items set so far.
  struct Open {
    PyRef container;
    PyObject* name;
    Py_ssize_t items;
  };
  std::vector<Open> open_;
  PyObject* name_ = nullptr;  // the name of the next member (shared)
  PyRef entry_;               // the entry written last
  // The entry's key, which is its DN with the default options: the same
  // object then serves as its "objectName".
  std::string_view key_text_;
  PyRef key_;
};

}  // namespace kavo
