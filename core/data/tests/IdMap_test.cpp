#include "core/data/IdMap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Small and large, negative and positive ids, so that the index's slots collide and its
// erases move entries back over wrapping runs.
std::vector<int> ids() {
  std::vector<int> out;
  for (int i = -2; i < 40; ++i) out.push_back(i);
  for (int i = 0; i < 24; ++i) out.push_back(1000000 + i * 4096);
  out.push_back(INT32_MAX);
  out.push_back(INT32_MIN);
  return out;
}
const std::vector<int> kIds = ids();

// The index must hold exactly the map's keys after any mix of changes: a stale entry would
// hand out an erased node, a missing one would hide a record the walk still shows.
void expect_same(const IdMap<std::string>& m, const std::map<int, std::string>& model) {
  ASSERT_EQ(m.size(), model.size());
  auto it = m.begin();
  for (const auto& [id, value] : model) {
    ASSERT_EQ(it->first, id);
    ASSERT_EQ(it->second, value);
    ++it;
  }
  for (int id : kIds) {
    ASSERT_EQ(m.count(id), model.count(id)) << id;
    const auto found = m.find(id);
    if (model.count(id)) {
      ASSERT_NE(found, m.end()) << id;
      ASSERT_EQ(found->second, model.at(id)) << id;
      ASSERT_EQ(m.at(id), model.at(id)) << id;
    } else {
      ASSERT_EQ(found, m.end()) << id;
      ASSERT_THROW(m.at(id), std::out_of_range) << id;
    }
  }
}

TEST(IdMapTest, EveryKindOfChangeKeepsTheIndexEqualToTheMap) {
  std::mt19937 rng(11);
  IdMap<std::string> m;
  std::map<int, std::string> model;
  for (int step = 0; step < 4000; ++step) {
    const int id = kIds[rng() % kIds.size()];
    const std::string v = std::to_string(step);
    switch (rng() % 10) {
      case 0: m[id] = v; model[id] = v; break;
      case 1: m.try_emplace(id, v); model.try_emplace(id, v); break;
      case 2: m.emplace(id, v); model.emplace(id, v); break;
      case 3: m.insert_or_assign(id, v); model.insert_or_assign(id, v); break;
      case 4: m.insert_or_assign(m.end(), id, v); model.insert_or_assign(model.end(), id, v); break;
      case 5: m.erase(id); model.erase(id); break;
      case 6:
        if (auto it = m.find(id); it != m.end()) {
          m.erase(it);
          model.erase(id);
        }
        break;
      case 7: {  // a copy, then the copy taken back by move
        IdMap<std::string> copy = m;
        m.clear();
        m = std::move(copy);
        break;
      }
      case 8: {
        IdMap<std::string> other;
        other.swap(m);
        m = other;  // copy assignment reindexes
        break;
      }
      default:
        if (step % 997 == 0) {
          m.clear();
          model.clear();
        }
    }
    expect_same(m, model);
    if (HasFatalFailure()) return;
  }
}

}  // namespace

// The index alone, kept at 16 and 32 slots, where runs of colliding ids often wrap past the
// last slot: after every insert and erase each id is found exactly when the model has it.
TEST(IdIndexTest, ErasesKeepEveryRunFindableAcrossTheWrap) {
  std::mt19937 rng(5);
  for (int round = 0; round < 200; ++round) {
    std::vector<int> pool;
    for (int i = 0; i < 12; ++i) pool.push_back(static_cast<int>(rng()));
    IdIndex<int> index;
    std::map<int, int> model;
    for (int step = 0; step < 200; ++step) {
      const int id = pool[rng() % pool.size()];
      if (rng() % 2) {
        EXPECT_EQ(index.emplace(id, step), model.emplace(id, step).second);
      } else {
        EXPECT_EQ(index.erase(id), model.erase(id) == 1);
      }
      ASSERT_EQ(index.size(), model.size());
      for (int p : pool) {
        const int* found = index.find(p);
        const auto want = model.find(p);
        ASSERT_EQ(found != nullptr, want != model.end()) << "round " << round << " step " << step;
        if (found) {
          ASSERT_EQ(*found, want->second);
        }
      }
    }
  }
}
