#pragma once
// A loader's reload of one cache map that keeps the nodes: an id read again gets a fresh record
// in its old node, so a re-fill frees and allocates no node for it. Freeing 10^5 link nodes
// right before their rows stream in left glibc's heap serving each new small node slowly: the
// re-fill spent more time in malloc than in all its statements.
// When the reload ends, by an exception too, the ids that no row named are erased, so the map
// holds what a clear() before the rows would have left. Not thread-safe: the filling thread
// holds the cache mask.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

template <class Map>
class ReloadInPlace {
 public:
  explicit ReloadInPlace(Map& map) : map_(map), size_before_(map.size()) { taken_.reserve(size_before_); }
  ~ReloadInPlace() { finish(); }
  ReloadInPlace(const ReloadInPlace&) = delete;
  ReloadInPlace& operator=(const ReloadInPlace&) = delete;

  // The id's entry, holding a default record (whatever it held before).
  typename Map::mapped_type& take(int id) {
    taken_.push_back(id);
    const size_t size = map_.size();
    // Rows come by ascending id as a rule, so the end is the right hint for a new id.
    typename Map::mapped_type& record = map_.try_emplace(map_.end(), id)->second;
    added_ += map_.size() - size;
    record = typename Map::mapped_type();
    return record;
  }

  // Erases the ids no row named now; the map is then what the reload leaves.
  void finish() {
    if (finished_) return;
    finished_ = true;
    if (!std::is_sorted(taken_.begin(), taken_.end())) std::sort(taken_.begin(), taken_.end());
    const size_t distinct = static_cast<size_t>(std::unique(taken_.begin(), taken_.end()) - taken_.begin());
    taken_.resize(distinct);
    // Nothing erased since the start and every entry taken: no walk through the tree.
    if (map_.size() == size_before_ + added_ && map_.size() == distinct) return;
    auto taken = taken_.begin();
    for (auto it = map_.begin(); it != map_.end();) {
      while (taken != taken_.end() && *taken < it->first) ++taken;
      if (taken != taken_.end() && *taken == it->first)
        ++it;
      else
        it = map_.erase(it);
    }
  }

 private:
  Map& map_;
  const size_t size_before_;
  size_t added_ = 0;        // ids that were not in the map
  std::vector<int> taken_;  // in row order until finish()
  bool finished_ = false;
};

// The same for a std::map of id lists that the rows append to (a user's accounts): a list a row
// names again keeps its node and its buffer, emptied at its first row; the lists no row named
// go with this object, so the map holds what a clear() before the rows would have left.
template <class Map>
class ReloadListsInPlace {
 public:
  explicit ReloadListsInPlace(Map& map) : map_(map) { old_.swap(map_); }
  ReloadListsInPlace(const ReloadListsInPlace&) = delete;
  ReloadListsInPlace& operator=(const ReloadListsInPlace&) = delete;

  typename Map::mapped_type& list(int id) {
    // Rows of one id come together as a rule.
    if (!map_.empty() && std::prev(map_.end())->first == id) return std::prev(map_.end())->second;
    if (auto node = old_.extract(id)) {
      node.mapped().clear();
      return map_.insert(map_.end(), std::move(node))->second;
    }
    return map_.try_emplace(map_.end(), id)->second;
  }

 private:
  Map& map_;
  Map old_;  // the lists no row has named yet
};
