#pragma once
// The cache's large tables (users, accounts, links): a std::map, for the id order that the
// walks, reports and fills rely on, with a hash index beside it for the lookups by id. A cold
// lookup in a tree of 10^5 nodes misses the CPU cache a dozen times; through the index, two or
// three, and the flow thread does several per flow.
// The interface is the part of std::map the code uses; every change goes through it, so the
// index always holds exactly the map's keys. Thread-safety: as std::map. Iterators are the
// map's and stay valid until their element is erased.
#include <cstddef>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

template <class V>
class IdMap {
 public:
  using map_type = std::map<int, V>;
  using key_type = int;
  using mapped_type = V;
  using value_type = typename map_type::value_type;
  using size_type = std::size_t;
  using iterator = typename map_type::iterator;
  using const_iterator = typename map_type::const_iterator;
  using reverse_iterator = typename map_type::reverse_iterator;
  using const_reverse_iterator = typename map_type::const_reverse_iterator;

  IdMap() = default;
  IdMap(const IdMap& o) : map_(o.map_) { reindex(); }
  IdMap& operator=(const IdMap& o) {
    if (this != &o) {
      map_ = o.map_;
      reindex();
    }
    return *this;
  }
  // A moved map keeps its nodes, so the moved index still points into it.
  IdMap(IdMap&&) noexcept = default;
  IdMap& operator=(IdMap&&) noexcept = default;

  iterator begin() { return map_.begin(); }
  iterator end() { return map_.end(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const_iterator cbegin() const { return map_.cbegin(); }
  const_iterator cend() const { return map_.cend(); }
  reverse_iterator rbegin() { return map_.rbegin(); }
  reverse_iterator rend() { return map_.rend(); }
  const_reverse_iterator rbegin() const { return map_.rbegin(); }
  const_reverse_iterator rend() const { return map_.rend(); }

  size_type size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }

  iterator find(int id) {
    const auto it = index_.find(id);
    return it == index_.end() ? map_.end() : it->second;
  }
  const_iterator find(int id) const {
    const auto it = index_.find(id);
    return it == index_.end() ? map_.cend() : const_iterator(it->second);
  }
  size_type count(int id) const { return index_.count(id); }
  bool contains(int id) const { return index_.count(id) != 0; }

  V& at(int id) {
    const auto it = index_.find(id);
    if (it == index_.end()) throw std::out_of_range("IdMap::at");
    return it->second->second;
  }
  const V& at(int id) const {
    const auto it = index_.find(id);
    if (it == index_.end()) throw std::out_of_range("IdMap::at");
    return it->second->second;
  }
  V& operator[](int id) { return try_emplace(id).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(int id, Args&&... args) {
    if (const auto it = index_.find(id); it != index_.end()) return {it->second, false};
    const auto r = map_.try_emplace(id, std::forward<Args>(args)...);
    index(r);
    return r;
  }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    const auto r = map_.emplace(std::forward<Args>(args)...);
    index(r);
    return r;
  }
  std::pair<iterator, bool> insert(const value_type& v) { return emplace(v); }
  std::pair<iterator, bool> insert(value_type&& v) { return emplace(std::move(v)); }
  template <class M>
  std::pair<iterator, bool> insert_or_assign(int id, M&& m) {
    const auto r = map_.insert_or_assign(id, std::forward<M>(m));
    index(r);
    return r;
  }

  // The hinted forms: a fill that reads rows by ascending id passes end().
  template <class M>
  iterator insert_or_assign(const_iterator hint, int id, M&& m) {
    if (const auto it = index_.find(id); it != index_.end()) {
      it->second->second = std::forward<M>(m);
      return it->second;
    }
    const iterator at = map_.insert_or_assign(hint, id, std::forward<M>(m));
    index_.emplace(id, at);
    return at;
  }
  template <class... Args>
  iterator try_emplace(const_iterator hint, int id, Args&&... args) {
    if (const auto it = index_.find(id); it != index_.end()) return it->second;
    const iterator at = map_.try_emplace(hint, id, std::forward<Args>(args)...);
    index_.emplace(id, at);
    return at;
  }

  size_type erase(int id) {
    const auto it = index_.find(id);
    if (it == index_.end()) return 0;
    map_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  iterator erase(const_iterator pos) {
    index_.erase(pos->first);
    return map_.erase(pos);
  }
  iterator erase(iterator pos) { return erase(const_iterator(pos)); }
  void clear() {
    map_.clear();
    index_.clear();
  }
  void swap(IdMap& o) noexcept {
    map_.swap(o.map_);
    index_.swap(o.index_);
  }
  // Sizes the index for n ids ahead of a fill.
  void reserve(size_type n) { index_.reserve(n); }

  iterator lower_bound(int id) { return map_.lower_bound(id); }
  const_iterator lower_bound(int id) const { return map_.lower_bound(id); }
  iterator upper_bound(int id) { return map_.upper_bound(id); }
  const_iterator upper_bound(int id) const { return map_.upper_bound(id); }

  bool operator==(const IdMap& o) const { return map_ == o.map_; }

 private:
  void index(const std::pair<iterator, bool>& r) {
    if (r.second) index_.emplace(r.first->first, r.first);
  }
  void reindex() {
    index_.clear();
    index_.reserve(map_.size());
    for (auto it = map_.begin(); it != map_.end(); ++it) index_.emplace(it->first, it);
  }

  map_type map_;
  std::unordered_map<int, iterator> index_;
};
