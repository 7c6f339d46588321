// The open-addressing hash map of the scheduling records (sparsehash's dense_hash_map), with
// moves that hand the table over instead of rebuilding it, and a throwing lookup.
#pragma once

#include <functional>
#include <stdexcept>
#include <utility>

#include <sparsehash/dense_hash_map>

namespace nyra::compile::schedule {

// A google::dense_hash_map that also moves and has at(). sparsehash itself only copies: a copy
// rebuilds the table (at least 32 buckets for copy construction, at least 4 for copy assignment,
// always fewer than half of them in use), which changes the bucket order that the checkpoint file
// records. A move keeps the source's table as it is; the moved-from map is left like a
// default-constructed one, without entries and without an empty key, so it must be assigned (or
// given an empty key) before it is used again.
template <typename Key, typename T, typename Hash = std::hash<Key>>
class DenseHashMap : public google::dense_hash_map<Key, T, Hash> {
 public:
  using Base = google::dense_hash_map<Key, T, Hash>;
  using Base::Base;

  DenseHashMap() = default;
  // A copy of a plain sparsehash map, by sparsehash's copy construction.
  DenseHashMap(const Base& other) : Base(other) {}  // NOLINT: the records take plain maps
  DenseHashMap(const DenseHashMap&) = default;
  DenseHashMap& operator=(const DenseHashMap&) = default;
  DenseHashMap(DenseHashMap&& other) noexcept : Base() { this->swap(other); }
  // The source is left with this map's former table.
  DenseHashMap& operator=(DenseHashMap&& other) noexcept {
    this->swap(other);
    return *this;
  }
  ~DenseHashMap() = default;

  using typename Base::const_iterator;
  using typename Base::iterator;
  using typename Base::size_type;

  // Until it is given its empty key a map has no table, and sparsehash's own begin(), end(),
  // find() and count() then offset a null pointer. Such a map is empty: these serve an
  // empty map without the table, with null iterators (which compare equal to each other).
  iterator begin() { return this->empty() ? NoTable() : Base::begin(); }
  iterator end() { return this->empty() ? NoTable() : Base::end(); }
  const_iterator begin() const { return this->empty() ? NoTable() : Base::begin(); }
  const_iterator end() const { return this->empty() ? NoTable() : Base::end(); }
  iterator find(const Key& key) { return this->empty() ? NoTable() : Base::find(key); }
  const_iterator find(const Key& key) const { return this->empty() ? NoTable() : Base::find(key); }
  size_type count(const Key& key) const { return this->empty() ? 0 : Base::count(key); }

  // The value of a key that is present; any other key throws std::out_of_range
  // ("dense_hash_map::at"). Safe on a map that has no empty key yet.
  T& at(const Key& key) { return const_cast<T&>(std::as_const(*this).at(key)); }
  const T& at(const Key& key) const {
    if (!this->empty()) {
      const auto it = this->find(key);
      if (it != this->end()) return it->second;
    }
    throw std::out_of_range("dense_hash_map::at");
  }

 private:
  static iterator NoTable() { return iterator(nullptr, nullptr, nullptr, false); }
};

}  // namespace nyra::compile::schedule
