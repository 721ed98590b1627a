#pragma once
// A small map from text keys to values, kept as one array sorted by key in
// ascending byte order. Records hold a handful of tags, meta entries and
// fields: the first few entries live inside the map itself (no allocation
// at all for the usual record), more move to one heap array. Entries are
// walked in key order, which the text and line-protocol forms need.
//
// Set inserts in place (a shift of the entries after the key). To build a
// map from many entries in any order, Assign sorts them once: O(n log n),
// where n single sets in random order would cost O(n^2).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvcore {

template <class V>
class FlatMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  FlatMap() noexcept {}
  FlatMap(std::initializer_list<value_type> init) {
    reserve(init.size());
    for (const auto& e : init) set(e.first, e.second);
  }
  FlatMap(const FlatMap& o) { copyFrom(o); }
  FlatMap(FlatMap&& o) noexcept { moveFrom(std::move(o)); }
  FlatMap& operator=(const FlatMap& o) {
    if (this != &o) {
      clear();
      copyFrom(o);
    }
    return *this;
  }
  FlatMap& operator=(FlatMap&& o) noexcept {
    if (this != &o) {
      clear();
      release();
      moveFrom(std::move(o));
    }
    return *this;
  }
  // Writes nothing into the map: a record is often freed on another
  // processor than the one that filled it, and a write would have to take
  // the cache line over first.
  ~FlatMap() {
    for (size_t i = 0; i < size_; ++i) data_[i].~value_type();
    if (onHeap()) ::operator delete(data_);
  }

  iterator begin() noexcept { return data_; }
  iterator end() noexcept { return data_ + size_; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + size_; }
  size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  void clear() noexcept {
    for (size_t i = 0; i < size_; ++i) data_[i].~value_type();
    size_ = 0;
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }

  const V* find(std::string_view key) const {
    const_iterator it = lower(key);
    return (it != end() && it->first == key) ? &it->second : nullptr;
  }
  V* find(std::string_view key) {
    iterator it = lowerMut(key);
    return (it != end() && it->first == key) ? &it->second : nullptr;
  }
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets the entry, replacing an existing value.
  template <class T>
  V& set(std::string_view key, T&& value) {
    iterator it = lowerMut(key);
    if (it != end() && it->first == key) {
      it->second = std::forward<T>(value);
      return it->second;
    }
    return insertAt(static_cast<size_t>(it - data_), key, V(std::forward<T>(value)))->second;
  }

  V& operator[](std::string_view key) {
    iterator it = lowerMut(key);
    if (it != end() && it->first == key) return it->second;
    return insertAt(static_cast<size_t>(it - data_), key, V())->second;
  }

  bool erase(std::string_view key) {
    iterator it = lowerMut(key);
    if (it == end() || it->first != key) return false;
    std::move(it + 1, end(), it);
    data_[--size_].~value_type();
    return true;
  }

  // Replaces the content with the given entries, in any order; of entries
  // with the same key the last one counts.
  // Entries already in order (what most writers send) are not sorted again.
  void Assign(std::vector<value_type>&& entries) {
    auto less = [](const value_type& a, const value_type& b) { return a.first < b.first; };
    if (!std::is_sorted(entries.begin(), entries.end(), less)) std::stable_sort(entries.begin(), entries.end(),
                     [](const value_type& a, const value_type& b) { return a.first < b.first; });
    clear();
    reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
      new (data_ + size_) value_type(std::move(entries[i]));
      ++size_;
    }
  }

  bool operator==(const FlatMap& o) const { return size_ == o.size_ && std::equal(begin(), end(), o.begin()); }

 private:
  // Entries kept inside the map: four small ones, two larger ones.
  static constexpr size_t kInline = sizeof(value_type) <= 64 ? 4 : 2;

  value_type* inlineData() noexcept { return std::launder(reinterpret_cast<value_type*>(inline_)); }
  bool onHeap() const noexcept { return cap_ > kInline; }

  // Byte order. Keys of one record mostly differ in their first byte, which
  // decides without a call to memcmp (lookups run per rule and record).
  static bool keyLess(const value_type& e, std::string_view k) {
    const std::string& a = e.first;
    if (!a.empty() && !k.empty() && a[0] != k[0])
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(k[0]);
    return std::string_view(a) < k;
  }
  const_iterator lower(std::string_view key) const { return std::lower_bound(begin(), end(), key, keyLess); }
  iterator lowerMut(std::string_view key) { return std::lower_bound(begin(), end(), key, keyLess); }

  void grow(size_t n) {
    size_t cap = std::max<size_t>(n, cap_ * 2);
    auto* nd = static_cast<value_type*>(::operator new(cap * sizeof(value_type)));
    for (size_t i = 0; i < size_; ++i) {
      new (nd + i) value_type(std::move(data_[i]));
      data_[i].~value_type();
    }
    release();
    data_ = nd;
    cap_ = cap;
  }
  // Frees the heap array (the entries are already gone) and points back
  // at the inline room.
  void release() noexcept {
    if (onHeap()) ::operator delete(data_);
    data_ = inlineData();
    cap_ = kInline;
  }

  iterator insertAt(size_t pos, std::string_view key, V&& v) {
    // The key first: it may point into this map's own entries.
    std::string k(key);
    if (size_ == cap_) grow(size_ + 1);
    if (pos == size_) {
      new (data_ + size_) value_type(std::move(k), std::move(v));
    } else {
      new (data_ + size_) value_type(std::move(data_[size_ - 1]));
      std::move_backward(data_ + pos, data_ + size_ - 1, data_ + size_);
      data_[pos].first = std::move(k);
      data_[pos].second = std::move(v);
    }
    ++size_;
    return data_ + pos;
  }

  void copyFrom(const FlatMap& o) {
    reserve(o.size_);
    for (size_t i = 0; i < o.size_; ++i) new (data_ + i) value_type(o.data_[i]);
    size_ = o.size_;
  }
  // Expects this map empty and on its inline room.
  void moveFrom(FlatMap&& o) noexcept {
    if (o.onHeap()) {
      data_ = o.data_;
      cap_ = o.cap_;
      size_ = o.size_;
      o.data_ = o.inlineData();
      o.cap_ = kInline;
      o.size_ = 0;
      return;
    }
    for (size_t i = 0; i < o.size_; ++i) new (data_ + i) value_type(std::move(o.data_[i]));
    size_ = o.size_;
    o.clear();
  }

  alignas(value_type) unsigned char inline_[kInline * sizeof(value_type)];
  value_type* data_ = inlineData();
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

using StringMap = FlatMap<std::string>;

}  // namespace orvcore
