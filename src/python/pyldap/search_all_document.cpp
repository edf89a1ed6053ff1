/*
 * Builds the Python dict or list for a whole directory search straight from result pages. Append
 * takes each entry from the shaper and hands this object to ShapeLdapEntry, whose calls open
 * containers on a stack, name members and add values. Put moves each finished value into the
 * innermost open container, or into entry_ once none is open, and Append then files that entry in
 * the document. Names and short values share text objects across entries.
 */
#include "python/pyldap/search_all_document.h"

#include "python/python_engine.h"

namespace kavo {

// document_ is chosen by asking shaper_, so shaper_ must stay declared before it in the class.
PySearchAllDocument::PySearchAllDocument(LdapResultOptions options, std::string_view object_attribute_field)
    : shaper_(options, object_attribute_field),
      document_(Made(PyRef::Steal(shaper_.keyed() ? PyDict_New() : PyList_New(0)))) {}

// In the keyed layout an entry whose key is already in the dict replaces the earlier one.
void PySearchAllDocument::Append(const LdapResultList& page, size_t count) {
  shaper_.ForEach(page, count, [&](std::string&& key, const LdapResult& entry) {
    if (shaper_.keyed()) {
      key_ = Made(NewPyStr(key));
      key_text_ = key;
    }
    ShapeLdapEntry(entry, shaper_.options(), shaper_.object_attribute_field(), *this);
    // Both calls take a reference of their own, so the resets below drop only this object's.
    const int added = shaper_.keyed() ? PyDict_SetItem(document_.get(), key_.get(), entry_.get())
                                      : PyList_Append(document_.get(), entry_.get());
    key_.reset();
    // key_text_ views the callback's key and must not outlive it; the result is checked only after
    // this per-entry state is cleared.
    key_text_ = {};
    entry_.reset();
    if (added < 0) CheckPythonError();
  });
}

// The pointer is borrowed from the table, which drops no text while this object lives.
PyObject* PySearchAllDocument::Shared(std::string_view text) {
  auto found = shared_.find(text);
  if (found == shared_.end()) found = shared_.emplace(std::string(text), Made(NewPyStr(text))).first;
  return found->second.get();
}

// Returns null when the table is full and the text is not in it; texts stored earlier are still
// found.
PyObject* PySearchAllDocument::SharedValue(std::string_view text) {
  if (auto found = shared_values_.find(text); found != shared_values_.end()) return found->second.get();
  if (shared_values_.size() >= kSharedValuesMax) return nullptr;
  return shared_values_.emplace(std::string(text), Made(NewPyStr(text))).first->second.get();
}

void PySearchAllDocument::BeginObject(size_t) {
  // The container's own name is saved here because the names of its members overwrite name_; End
  // puts it back.
  open_.push_back({Made(PyRef::Steal(PyDict_New())), name_, 0});
  name_ = nullptr;
}

void PySearchAllDocument::BeginArray(size_t size) {
  // The list starts with `size` empty slots, so exactly that many items must follow before Python
  // code sees it.
  open_.push_back({Made(PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(size)))), name_, 0});
  name_ = nullptr;
}

void PySearchAllDocument::Name(std::string_view name) { name_ = Shared(name); }

void PySearchAllDocument::Text(std::string_view text) {
  Put(key_ && text == key_text_ ? key_ : Made(NewPyStr(text)));
}

void PySearchAllDocument::Value(Json&& value) {
  switch (value.type()) {
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.size() <= kSharedValueMaxBytes) {
        if (PyObject* shared = SharedValue(text)) return Put(PyRef::Borrow(shared));
      }
      return Put(Made(NewPyStr(text)));
    }
    case Json::value_t::boolean:
      return Put(PyBoolRef(value.get<bool>()));
    case Json::value_t::number_integer:
      return Put(Made(PyRef::Steal(PyLong_FromLongLong(value.get<int64_t>()))));
    case Json::value_t::number_unsigned:
      return Put(Made(PyRef::Steal(PyLong_FromUnsignedLongLong(value.get<uint64_t>()))));
    case Json::value_t::array: {
      // The names of flags: a few texts met again and again.
      PyRef list = Made(PyRef::Steal(PyList_New(static_cast<Py_ssize_t>(value.size()))));
      Py_ssize_t index = 0;
      for (const Json& item : value) {
        PyObject* text = Shared(item.is_string() ? item.get_ref<const std::string&>() : JsonToText(item));
        // PyList_SET_ITEM takes over a reference, while Shared only lends one.
        Py_INCREF(text);
        PyList_SET_ITEM(list.get(), index++, text);
      }
      return Put(std::move(list));
    }
    default:
      return Put(Made(NewPyStr(JsonToText(value))));
  }
}

void PySearchAllDocument::End() {
  // The container leaves the stack before Put runs, so that Put finds its parent on top.
  Open done = std::move(open_.back());
  open_.pop_back();
  name_ = done.name;
  Put(std::move(done.container));
}

void PySearchAllDocument::Put(PyRef value) {
  if (open_.empty()) {
    entry_ = std::move(value);
    return;
  }
  Open& parent = open_.back();
  if (PyList_CheckExact(parent.container.get())) {
    // The list takes over the reference, hence release(); PyDict_SetItem below takes its own and
    // leaves `value` to drop its reference.
    PyList_SET_ITEM(parent.container.get(), parent.items++, value.release());
  } else if (PyDict_SetItem(parent.container.get(), name_, value.get()) < 0) {
    CheckPythonError();
  }
}

}  // namespace kavo
