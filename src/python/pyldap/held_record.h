#pragma once
// What a pyldap wrapper shows: a directory record of its own, or one that
// belongs to another object.
//
// A borrowed record lives inside something a script may drop or refill
// while the wrapper lives on: the results of a PyLdapResultList, the
// settings, TLS context and search results of a PyLdapClient. The wrapper
// therefore keeps a reference to the Python object that owns the record,
// so the record cannot be freed under it, and may carry a check telling
// whether the owner still holds that very record (a list refilled, a
// client's results replaced by a later search). Once the check fails every
// access raises rather than read freed memory.
//
//   HeldRecord<LdapResult> result;
//   result.Own(std::make_unique<LdapResult>());
//   result.Borrow(&list[0], PyRef::Borrow(list_object), [=] { return owner->generation == seen; });
//   result.Get("PyLdapResult").object_name();   // raises when none or replaced

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/format.h"
#include "python/py_ref.h"
#include "python/py_type.h"
#include "resources/pyldap_messages.h"

namespace kavo {

template <class T>
class HeldRecord {
 public:
  using StillHeld = std::function<bool()>;

  // The record. ENativeObject naming `type_name` when there is none (an
  // instance made by the type without __init__) or when its owner no
  // longer holds it.
  T& Get(const char* type_name) const {
    if (record_ == nullptr) throw ENativeObject(FormatUtf8(kRsPyLdapNoRecord, type_name));
    if (still_held_ && !still_held_()) throw ENativeObject(FormatUtf8(kRsPyLdapRecordReplaced, type_name));
    return *record_;
  }
  bool empty() const { return record_ == nullptr; }
  // The object that owns a borrowed record; nullptr for one held as its
  // own.
  PyObject* owner() const { return owner_.get(); }
  bool owned() const { return owned_ != nullptr; }

  // Holds `record` as its own; a record held before is let go (freed when
  // it was owned).
  void Own(std::unique_ptr<T> record) {
    record_ = record.get();
    owned_ = std::move(record);
    owner_.reset();
    still_held_ = nullptr;
  }

  // Shows `record`, which `owner` keeps alive; `still_held`, when given,
  // tells whether the owner still holds it. A record owned before is
  // freed, unless it is `record` itself, which then stays owned.
  void Borrow(T* record, PyRef owner, StillHeld still_held = nullptr) {
    if (owned_ != nullptr && owned_.get() == record) return;
    owned_.reset();
    record_ = record;
    owner_ = std::move(owner);
    still_held_ = std::move(still_held);
  }

 private:
  std::unique_ptr<T> owned_;
  T* record_ = nullptr;
  PyRef owner_;
  StillHeld still_held_;
};

}  // namespace kavo
