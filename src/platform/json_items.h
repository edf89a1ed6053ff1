#pragma once
// An array whose items are made one at a time, when they are read: a long
// result is written out without being held whole as documents.

#include <cstddef>
#include <string>

#include "platform/json.h"

namespace kavo {

class JsonItemSource {
 public:
  virtual ~JsonItemSource() = default;
  virtual size_t size() const = 0;
  virtual Json Item(size_t i) const = 0;
  // Appends the JSON text of item `i`, what JsonAppendText writes for
  // Item(i). A source that keeps its items in a form of its own writes
  // them from it, without making each a document first.
  virtual void AppendItemText(size_t i, std::string& out) const { JsonAppendText(Item(i), out); }

  // Every item in one array.
  Json ToArray() const {
    Json result = Json::array();
    auto& items = result.get_ref<Json::array_t&>();
    items.reserve(size());
    for (size_t i = 0; i < size(); ++i) items.push_back(Item(i));
    return result;
  }
};

}  // namespace kavo
