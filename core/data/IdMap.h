#pragma once
// The cache's large tables (users, accounts, links): a std::map, for the id order that the
// walks, reports and fills rely on, with a hash index beside it for the lookups by id. A cold
// lookup in a tree of 10^5 nodes misses the CPU cache a dozen times; through the index, once
// for its slot and once for the record, and the flow threads do several per flow.
// The interface is the part of std::map the code uses; every change goes through it, so the
// index always holds exactly the map's keys. Thread-safety: as std::map. Iterators are the
// map's and stay valid until their element is erased.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <utility>
#include <vector>

// The index of an IdMap: ids to the map's iterators in one array of slots, open addressing
// with linear probing, at most half full, so a lookup reads one slot (a node-based hash table
// reads its bucket, then a node elsewhere). Erasing shifts the slots behind back, so no
// tombstones pile up.
template <class It>
class IdIndex {
 public:
  const It* find(int id) const {
    if (slots_.empty()) return nullptr;
    for (size_t i = home(id);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.id == id) return &s.it;
    }
  }
  It* find(int id) { return const_cast<It*>(static_cast<const IdIndex*>(this)->find(id)); }
  // Starts fetching the slot where a lookup of id begins, for a find that comes later.
  void prefetch(int id) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(id)]);
  }
  // False when id is already there (its iterator is kept).
  bool emplace(int id, It it) {
    if ((size_ + 1) * 2 > slots_.size()) grow(std::max<size_t>(16, slots_.size() * 2));
    size_t i = home(id);
    for (; slots_[i].used; i = (i + 1) & mask())
      if (slots_[i].id == id) return false;
    slots_[i] = {it, id, true};
    ++size_;
    return true;
  }
  bool erase(int id) {
    if (slots_.empty()) return false;
    size_t i = home(id);
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i].used) return false;
      if (slots_[i].id == id) break;
    }
    // Each later slot of the run moves into the hole unless its own home lies after the hole.
    for (size_t j = (i + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      const size_t h = home(slots_[j].id);
      const bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (stays) continue;
      slots_[i] = slots_[j];
      i = j;
    }
    slots_[i].used = false;
    --size_;
    return true;
  }
  void clear() {
    slots_.clear();
    size_ = 0;
  }
  void reserve(size_t n) {
    size_t want = 16;
    while (want < n * 2) want *= 2;
    if (want > slots_.size()) grow(want);
  }
  size_t size() const { return size_; }
  void swap(IdIndex& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(size_, o.size_);
  }

 private:
  struct Slot {
    It it{};
    int id = 0;
    bool used = false;
  };
  size_t mask() const { return slots_.size() - 1; }
  // Consecutive ids (rows of one sequence) take consecutive slots, so a fill or a walk by id
  // reads the slots in order; the high half folded in spreads ids that differ only above it.
  size_t home(int id) const {
    const uint32_t x = static_cast<uint32_t>(id);
    return static_cast<size_t>(x ^ (x >> 16)) & mask();
  }
  void grow(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(capacity);
    size_ = 0;
    for (const Slot& s : old)
      if (s.used) emplace(s.id, s.it);
  }

  std::vector<Slot> slots_;  // a power of two of them, or none
  size_t size_ = 0;
};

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
    iterator* it = index_.find(id);
    return it ? *it : map_.end();
  }
  const_iterator find(int id) const {
    const iterator* it = index_.find(id);
    return it ? const_iterator(*it) : map_.cend();
  }
  // Starts fetching what a find of id reads first (see IdIndex::prefetch).
  void prefetch(int id) const { index_.prefetch(id); }
  size_type count(int id) const { return index_.find(id) ? 1 : 0; }
  bool contains(int id) const { return index_.find(id) != nullptr; }

  V& at(int id) {
    iterator* it = index_.find(id);
    if (!it) throw std::out_of_range("IdMap::at");
    return (*it)->second;
  }
  const V& at(int id) const {
    const iterator* it = index_.find(id);
    if (!it) throw std::out_of_range("IdMap::at");
    return (*it)->second;
  }
  V& operator[](int id) { return try_emplace(id).first->second; }

  template <class... Args>
  std::pair<iterator, bool> try_emplace(int id, Args&&... args) {
    if (iterator* it = index_.find(id)) return {*it, false};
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
    if (iterator* it = index_.find(id)) {
      (*it)->second = std::forward<M>(m);
      return *it;
    }
    const iterator at = map_.insert_or_assign(hint, id, std::forward<M>(m));
    index_.emplace(id, at);
    return at;
  }
  template <class... Args>
  iterator try_emplace(const_iterator hint, int id, Args&&... args) {
    if (iterator* it = index_.find(id)) return *it;
    const iterator at = map_.try_emplace(hint, id, std::forward<Args>(args)...);
    index_.emplace(id, at);
    return at;
  }

  size_type erase(int id) {
    iterator* it = index_.find(id);
    if (!it) return 0;
    map_.erase(*it);
    index_.erase(id);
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
  IdIndex<iterator> index_;
};
