#pragma once
// A small map from text keys to values, kept as one vector sorted by key in
// ascending byte order. Records hold a handful of tags, meta entries and
// fields; a flat vector costs one allocation instead of one per entry and
// walks its entries in key order, which the text and line-protocol forms need.

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orv {

template <class V>
class FlatMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  FlatMap() = default;
  FlatMap(std::initializer_list<value_type> init) {
    entries_.reserve(init.size());
    for (const auto& e : init) set(e.first, e.second);
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }

  const V* find(std::string_view key) const {
    auto it = lower(key);
    return (it != entries_.end() && it->first == key) ? &it->second : nullptr;
  }
  V* find(std::string_view key) {
    auto it = lowerMut(key);
    return (it != entries_.end() && it->first == key) ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets the entry, replacing an existing value.
  template <class T>
  V& set(std::string_view key, T&& value) {
    auto it = lowerMut(key);
    if (it != entries_.end() && it->first == key) {
      it->second = std::forward<T>(value);
      return it->second;
    }
    it = entries_.emplace(it, std::string(key), V(std::forward<T>(value)));
    return it->second;
  }

  V& operator[](std::string_view key) {
    auto it = lowerMut(key);
    if (it != entries_.end() && it->first == key) return it->second;
    it = entries_.emplace(it, std::string(key), V());
    return it->second;
  }

  bool erase(std::string_view key) {
    auto it = lowerMut(key);
    if (it != entries_.end() && it->first == key) {
      entries_.erase(it);
      return true;
    }
    return false;
  }

  bool operator==(const FlatMap& o) const { return entries_ == o.entries_; }

 private:
  // Byte order. Keys of one record mostly differ in their first byte, which
  // decides without a call to memcmp (lookups run per rule and record).
  static bool keyLess(const value_type& e, std::string_view k) {
    const std::string& a = e.first;
    if (!a.empty() && !k.empty() && a[0] != k[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(k[0]);
    return std::string_view(a) < k;
  }
  const_iterator lower(std::string_view key) const {
    return std::lower_bound(entries_.begin(), entries_.end(), key, keyLess);
  }
  iterator lowerMut(std::string_view key) { return std::lower_bound(entries_.begin(), entries_.end(), key, keyLess); }

  std::vector<value_type> entries_;
};

using StringMap = FlatMap<std::string>;

}  // namespace orv
