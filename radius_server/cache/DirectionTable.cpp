/*
 * Finds the direction of a called number by trying compiled patterns in list order, the first hit
 * winning, and then looks up the zone by the hit's id. patterns_ is what find searches and listed_
 * mirrors its (id, pattern) pairs, so add, update and remove change both under lock_. add appends
 * and update rewrites an entry in place, so longest-first order holds again only after sort has
 * run. Zones are kept apart by direction id, independent of whether a pattern exists.
 */
#include "radius_server/cache/DirectionTable.h"

#include <algorithm>

#include "foundation/Logger.h"

DirectionTable::DirectionTable(std::recursive_mutex& lock, const NameHolder* log_source)
    : lock_(lock), log_source_(log_source) {}

void DirectionTable::RegexFree::operator()(regex_t* re) const {
  regfree(re);
  delete re;
}

DirectionTable::Regex DirectionTable::compile(int direction_id, const std::string& pattern) const {
  // Held by a plain unique_ptr until regcomp succeeds: a failed compile must free the memory
  // without calling regfree, which RegexFree would do.
  auto re = std::make_unique<regex_t>();
  const int rc = regcomp(re.get(), pattern.c_str(), REG_EXTENDED | REG_NOSUB);
  if (rc != 0) {
    char why[128];
    regerror(rc, re.get(), why, sizeof why);
    log_message(log_source_, 3, "Direction %d: pattern <%s> skipped: %s", direction_id, pattern.c_str(), why);
    return nullptr;
  }
  return Regex(re.release());
}

bool DirectionTable::add(int direction_id, const std::string& pattern) {
  std::lock_guard guard(lock_);
  if (listed_.count({direction_id, pattern}) != 0) return true;
  auto re = compile(direction_id, pattern);
  if (!re) return false;
  listed_.insert({direction_id, pattern});
  try {
    patterns_.push_back(TelDir{direction_id, pattern, std::move(re)});
  } catch (...) {
    // Takes the key back if the append throws. Otherwise a later add of the same pair would report
    // success with nothing to search.
    listed_.erase({direction_id, pattern});
    throw;
  }
  return true;
}

bool DirectionTable::update(int direction_id, const std::string& pattern) {
  std::lock_guard guard(lock_);
  // The empty string sorts before any other, so this lands on the first pair of the id, if it has
  // one. An id without entries returns true without its pattern being compiled.
  auto first = listed_.lower_bound({direction_id, std::string()});
  if (first == listed_.end() || first->first != direction_id) return true;
  auto re = compile(direction_id, pattern);
  if (!re) return false;
  std::erase_if(listed_, [&](const auto& key) { return key.first == direction_id; });
  listed_.insert({direction_id, pattern});
  // Entries of the id that now read the same: the first stays.
  bool seen = false;
  std::erase_if(patterns_, [&](TelDir& d) {
    if (d.direction_id != direction_id) return false;
    if (seen) return true;
    seen = true;
    d.pattern = pattern;
    // The compiled pattern has one owner and can be moved once, into the first entry; further
    // entries of the id are dropped.
    d.regex = std::move(re);
    return false;
  });
  return true;
}

void DirectionTable::sort() {
  std::lock_guard guard(lock_);
  log_message(log_source_, 6, "Starting directions sort...");
  std::stable_sort(patterns_.begin(), patterns_.end(),
                   [](const TelDir& a, const TelDir& b) { return a.pattern.size() > b.pattern.size(); });
  log_message(log_source_, 6, "Finished directions sort...");
}

void DirectionTable::set_zone(int zone_id, int direction_id) {
  std::lock_guard guard(lock_);
  zones_[direction_id] = zone_id;
}

void DirectionTable::clear_zone(int direction_id) {
  std::lock_guard guard(lock_);
  zones_.erase(direction_id);
}

void DirectionTable::remove(int direction_id) {
  std::lock_guard guard(lock_);
  std::erase_if(patterns_, [&](const TelDir& d) { return d.direction_id == direction_id; });
  std::erase_if(listed_, [&](const auto& key) { return key.first == direction_id; });
}

bool DirectionTable::find(const std::string& number, int* direction_id, int* zone_id) const {
  std::lock_guard guard(lock_);
  *direction_id = 0;
  *zone_id = 0;
  for (const TelDir& d : patterns_) {
    if (regexec(d.regex.get(), number.c_str(), 0, nullptr, 0) != 0) continue;
    *direction_id = d.direction_id;
    auto zone = zones_.find(d.direction_id);
    if (zone != zones_.end()) *zone_id = zone->second;
    return true;
  }
  return false;
}

std::vector<int> DirectionTable::directions_of_zone(int zone_id) const {
  std::lock_guard guard(lock_);
  std::vector<int> ids;
  for (const auto& [direction, zone] : zones_) {
    if (zone == zone_id) ids.push_back(direction);
  }
  return ids;
}

size_t DirectionTable::size() const {
  std::lock_guard guard(lock_);
  return patterns_.size();
}
