#pragma once
// The telephony directions and their zones (codes 15, 17, 18, 19, 22): which direction, and so
// which zone, a called number belongs to. Patterns are POSIX extended regular expressions,
// unanchored (the core sends "^" and the prefix), compiled once when they arrive; one that
// does not compile is logged and not stored. Every operation holds the cache's data_lock.
#include <regex.h>

#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "foundation/NameHolder.h"

class DirectionTable {
 public:
  // lock: the cache's data_lock; log_source: whose name heads the table's log lines.
  DirectionTable(std::recursive_mutex& lock, const NameHolder* log_source);
  DirectionTable(const DirectionTable&) = delete;
  DirectionTable& operator=(const DirectionTable&) = delete;

  // Appends the direction (code 15); false when the pattern does not compile. The same id
  // and pattern already listed is not listed again (a repeated push would grow the list).
  bool add(int direction_id, const std::string& pattern);
  // Every entry of the id takes the pattern (code 22); false, nothing changed, when it does
  // not compile.
  bool update(int direction_id, const std::string& pattern);
  // Longest pattern first, so ^7495 is tried before ^7 (code 17); equal lengths keep their order.
  void sort();
  void set_zone(int zone_id, int direction_id);  // code 18
  void clear_zone(int direction_id);             // code 19, zone not 0
  void remove(int direction_id);                 // code 19, zone 0: every entry; the zone stays

  // The first entry matching the number: its id and zone (0 without one). Both 0 and false
  // when none matches.
  bool find(const std::string& number, int* direction_id, int* zone_id) const;
  // The directions put into the zone, by id.
  std::vector<int> directions_of_zone(int zone_id) const;
  size_t size() const;

 private:
  struct RegexFree {
    void operator()(regex_t* re) const;
  };
  using Regex = std::unique_ptr<regex_t, RegexFree>;
  struct TelDir {
    int direction_id = 0;
    std::string pattern;
    Regex regex;
  };

  Regex compile(int direction_id, const std::string& pattern) const;

  std::recursive_mutex& lock_;
  const NameHolder* log_source_;
  std::vector<TelDir> patterns_;                 // searched from the front
  std::set<std::pair<int, std::string>> listed_;  // (id, pattern) of patterns_
  std::map<int, int> zones_;                     // direction id -> zone id
};
