// The IP-group index against the private database: the address-range map, the loader,
// binding and deletion with the real rehash manager, the IP-group check, and its locks.
#include "core/data/DBA_IPgroups.h"

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <thread>

#include "DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/RehashManager.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

uint32_t addr(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) throw std::runtime_error("bad address " + text);
  return ntohl(a.s_addr);
}

// "a.b.c.d/len" as (ip, mask).
std::pair<uint32_t, uint32_t> block(const std::string& text) {
  // The text must contain a slash. A length of 24 gives ~0u << 8, which is 255.255.255.0. Length 0
  // is handled apart because shifting a 32-bit value by 32 is undefined.
  const size_t slash = text.find('/');
  const int len = atoi(text.c_str() + slash + 1);
  return {addr(text.substr(0, slash)), len == 0 ? 0u : ~0u << (32 - len)};
}

// Whether another thread finds the global mutex taken.
bool global_mutex_busy() {
  // The attempt runs on a thread of its own because try_lock on a std::mutex that the calling
  // thread already owns is undefined. Joining before the return makes the read of locked
  // race-free.
  bool locked = false;
  std::thread t([&] {
    locked = DBA_IPgroups::global_mutex().try_lock();
    if (locked) DBA_IPgroups::global_mutex().unlock();
  });
  t.join();
  return !locked;
}

// What a listener saw of each message, read while it ran.
struct Seen {
  // Values are copied out of the group because the sender may change or erase it once the callback
  // returns. The pointer is kept only to compare identities.
  int target, action;
  void* ptr;
  int slink_id;
  size_t entries;
  bool global_held;
};

class Listener : public RehashListener {
 public:
  // The tests register listeners that live on the stack, so one has to unregister before its
  // storage ends.
  ~Listener() override { unregister(); }
  int on_rehash(int target, int action, void* ptr) override {
    // The cast is done without looking at target, so this listener fits only tests whose messages
    // carry an ip_group_info.
    const auto* g = static_cast<const ip_group_info*>(ptr);
    // The mutex probe has to run inside the callback, since it tells whether the sender holds the
    // global mutex at that very moment.
    seen.push_back({target, action, ptr, g->slink_id, g->entries.size(), global_mutex_busy()});
    return 0;
  }
  std::vector<Seen> seen;
};

class IPGroupsTest : public DataTest {
 protected:
  // The repair file goes into the test's own directory, where the tests read it back. Starting
  // also loads the index once, so rows added before this call are already in it.
  void start() { start_data("log_file_verificator = " + dir_.path + "/verificator.sql\n"); }

  void add_entry(int gid, const std::string& blk, const std::string& uname = "") {
    const auto [ip, mask] = block(blk);
    db_.exec_root(format_string("INSERT INTO ip_groups(ip_group_id,ip,mask,uname) VALUES (%i,%u,%u,'", gid, ip, mask) +
                  uname + "')");
  }
  void add_link(int link, int gid) {
    db_.exec_root(format_string("INSERT INTO iptraffic_service_links(id,ip_group_id) VALUES (%i,%i)", link, gid));
  }
  // Reloads the index in place from the tables.
  DBA_IPgroups* reload() {
    DBA_IPgroups::create_instance(dba_);
    return DBA_IPgroups::instance();
  }
  // Takes the global mutex itself, so a caller must not hold it already. A result of 0 means that
  // no link owns the address. When the map is dirty, the lookup rebuilds it first, which also
  // clears the flag.
  int find(const std::string& a) {
    std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
    return DBA_IPgroups::instance()->find_slink_by_ip(addr(a));
  }
};

TEST_F(IPGroupsTest, LookupTable) {
  // A link of 0 means that no link row is inserted, which leaves the group unbound.
  struct Group {
    int gid, link;
    std::vector<std::string> blocks;
  };
  struct Probe {
    const char* addr;
    int link;
  };
  struct Case {
    const char* name;
    std::vector<Group> groups;
    std::vector<Probe> probes;
  };
  const Case cases[] = {
      {"one block", {{1, 5, {"10.0.0.0/24"}}},
       {{"10.0.0.0", 5}, {"10.0.0.17", 5}, {"10.0.0.255", 5}, {"10.0.1.0", 0}, {"9.255.255.255", 0}}},
      {"two blocks: the gap between them is closed", {{1, 5, {"10.0.0.0/24", "10.0.2.0/24"}}},
       {{"10.0.1.0", 0}, {"10.0.1.7", 0}, {"10.0.1.255", 0}, {"10.0.2.0", 5}, {"10.0.2.9", 5}, {"10.0.0.200", 5}}},
      {"single address", {{1, 5, {"10.0.0.7/32"}}}, {{"10.0.0.7", 5}, {"10.0.0.6", 0}, {"10.0.0.8", 0}}},
      {"adjacent blocks stay one range", {{1, 5, {"10.0.0.0/25", "10.0.0.128/25"}}},
       {{"10.0.0.127", 5}, {"10.0.0.128", 5}, {"10.0.0.64", 5}, {"10.0.0.200", 5}}},
      // Entries of one group that intersect are merged: no marker cuts the outer block.
      {"nested entry inside its group's block", {{1, 5, {"10.0.0.0/24", "10.0.0.5/32"}}},
       {{"10.0.0.1", 5}, {"10.0.0.4", 5}, {"10.0.0.5", 5}, {"10.0.0.6", 5}, {"10.0.0.254", 5}, {"10.0.1.0", 0}}},
      {"overlap, then a gap, then a block", {{1, 5, {"10.0.0.128/25", "10.0.0.0/24", "10.0.4.0/24", "10.0.0.64/26"}}},
       {{"10.0.0.100", 5}, {"10.0.0.130", 5}, {"10.0.0.255", 5}, {"10.0.1.0", 0}, {"10.0.3.255", 0}, {"10.0.4.1", 5}}},
      {"higher group id owns a shared boundary", {{1, 5, {"10.0.0.0/24"}}, {2, 6, {"10.0.0.0/25"}}},
       {{"10.0.0.0", 6}, {"10.0.0.255", 5}}},
      // Nesting across groups is kept: the inner block splits the outer one.
      {"a block of another group nested inside", {{1, 5, {"10.0.0.0/24"}}, {2, 6, {"10.0.0.128/32"}}},
       {{"10.0.0.128", 6}, {"10.0.0.127", 0}, {"10.0.0.129", 0}, {"10.0.0.1", 0}, {"10.0.0.0", 5}, {"10.0.0.255", 5}}},
      {"group without a link", {{1, 0, {"10.0.0.0/24"}}}, {{"10.0.0.0", 0}, {"10.0.0.9", 0}}},
      {"addresses above 2^31", {{1, 5, {"192.168.1.0/24", "255.255.255.0/24"}}},
       {{"192.168.1.1", 5}, {"192.168.1.255", 5}, {"192.168.2.0", 0}, {"255.255.255.255", 5}, {"127.0.0.1", 0}}},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both tables are emptied for each case, because the server is started only once and leftover
    // rows would mix into the next map.
    db_.exec_root("DELETE FROM ip_groups");
    db_.exec_root("DELETE FROM iptraffic_service_links");
    for (const Group& g : c.groups) {
      for (const std::string& b : g.blocks) add_entry(g.gid, b);
      if (g.link) add_link(g.link, g.gid);
    }
    // The rows were written directly to the tables, so the index does not know them until it is
    // reloaded.
    reload();
    for (const Probe& p : c.probes) EXPECT_EQ(find(p.addr), p.link) << p.addr;
  }
}

TEST_F(IPGroupsTest, LoaderReadsEntriesLoginsAndRepairsBrokenLinks) {
  add_entry(1, "10.0.0.0/24", "Alice");
  // The update has no WHERE clause and must stay between the two inserts: at this point the table
  // holds only Alice's row, so the second entry keeps its defaults.
  db_.exec_root("UPDATE ip_groups SET upass='Pw', mac='aa:bb', allowed_cid='cid', ip_type=2");
  add_entry(1, "10.0.2.0/24", "");
  // This row differs from a normal one by is_deleted=1 and is the only row of group 3, so the
  // group must not appear in the index at all.
  db_.exec_root("INSERT INTO ip_groups(ip_group_id,ip,mask,is_deleted) VALUES (3,1,4294967295,1)");
  add_link(4, 1);
  add_link(5, 1);  // a later link of the group wins
  // No entry has group 77, which makes link 9 the broken one.
  add_link(9, 77);
  start();
  DBA_IPgroups* index = reload();
  ASSERT_NE(index, nullptr);

  const ip_group_info g = index->__get_ip_group(1);
  EXPECT_EQ(g.slink_id, 5);
  ASSERT_EQ(g.entries.size(), 2u);
  EXPECT_EQ(g.entries[0].ip, addr("10.0.0.0"));
  EXPECT_EQ(g.entries[0].mask, addr("255.255.255.0"));
  // The login is folded to lower case while the password below keeps its capital letter.
  EXPECT_EQ(g.entries[0].uname, "alice");
  EXPECT_EQ(g.entries[0].upass, "Pw");
  EXPECT_EQ(g.entries[0].mac, "aa:bb");
  EXPECT_EQ(g.entries[0].allowed_cid, "cid");
  EXPECT_EQ(g.entries[0].ip_type, 2);
  // The link is recorded on the group; the entry's own field stays 0.
  EXPECT_EQ(g.entries[0].slink_id, 0);
  EXPECT_GT(g.entries[0].id, 0);
  EXPECT_EQ(index->group_of_login("alice"), 1);
  // The empty login of the second entry is indexed like any other name.
  EXPECT_EQ(index->group_of_login(""), 1);
  EXPECT_THROW(index->__get_ip_group(3), OBX::DBAExistingError);  // deleted rows are not read
  EXPECT_EQ(log_.count(7, "DBA_IPgroups", "---- ip_group_id = 1, slink_id = 5"), 2);  // fill and reload

  // The link naming a missing group: reported, and its cached record points at group 0.
  EXPECT_EQ(dba_->cache()->iptraffic_slinks.at(9).ip_group_id, 0);
  const std::string repair = read_file(dir_.path + "/verificator.sql");
  EXPECT_NE(repair.find("-- ERROR broken ip traffic link 9, ip group 77 not exist\n-- SQL DESC delete slink (NOT "
                        "RECOMMENDED)\n"),
            std::string::npos)
      << repair;
  EXPECT_NE(repair.find("iptraffic_service_links"), std::string::npos);
}

TEST_F(IPGroupsTest, ErrorsForMissingGroups) {
  start();
  DBA_IPgroups* index = DBA_IPgroups::instance();
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* text;
    std::function<void()> run;
  };
  // Group 8 does not exist for any of the calls. In link_ip_group the link comes first and the
  // group second, so the error names 8 and not 3.
  const Case cases[] = {
      {"No such ip group 8", [&] { index->get_ip_group(8); }},
      {"__get_ip_group: no such ip group 8", [&] { index->__get_ip_group(8); }},
      {"No such ip group 8", [&] { index->link_ip_group(3, 8); }},
      {"del_from_ip_group: no such ip group 8", [&] { index->del_from_ip_group(8); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      c.run();
      // Reached only if the call did not throw. ADD_FAILURE records the failure without throwing,
      // so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const OBX::DBAExistingError& e) {
      EXPECT_EQ(e.message(), c.text);
    }
    // A mutex left locked by the throwing call would block every later lookup.
    EXPECT_FALSE(global_mutex_busy());
  }
}

TEST_F(IPGroupsTest, BindingSendsRehashOnlyForAnUnboundGroup) {
  add_entry(1, "10.0.0.0/24");
  add_entry(2, "10.0.1.0/24");
  add_link(6, 2);
  start();
  DBA_IPgroups* index = reload();
  Listener listener;
  // Registered after the load, so seen holds only what the calls below send.
  registry()->rehash()->add_listener(&listener);

  EXPECT_EQ(find("10.0.0.1"), 0);
  index->link_ip_group(5, 1);
  ASSERT_EQ(listener.seen.size(), 1u);
  // The reference points into the listener's vector and would dangle if another message made it
  // grow, so s is read only before the next binding.
  const Seen& s = listener.seen[0];
  EXPECT_EQ(s.target, kRehashIPGroup);
  EXPECT_EQ(s.action, kRehashAdded);
  // Equal addresses show that the listener gets the stored record and not a copy.
  EXPECT_EQ(s.ptr, &index->get_ip_group(1));
  EXPECT_EQ(s.slink_id, 5);
  // The message goes out with the global mutex held, so a listener that locks it on the same
  // thread would deadlock.
  EXPECT_TRUE(s.global_held);
  EXPECT_TRUE(index->dirty());
  EXPECT_EQ(find("10.0.0.1"), 5);  // the first lookup after the change rebuilds
  EXPECT_FALSE(index->dirty());

  // Already bound: the link changes, the map is dirty, no message.
  index->link_ip_group(7, 2);
  EXPECT_EQ(listener.seen.size(), 1u);
  EXPECT_TRUE(index->dirty());
  EXPECT_EQ(find("10.0.1.1"), 7);

  // ensure_ip_group leaves an existing group alone and creates a missing one, empty.
  index->ensure_ip_group(9, 2);
  index->ensure_ip_group(9, 3);
  EXPECT_EQ(index->__get_ip_group(2).slink_id, 7);
  EXPECT_EQ(index->__get_ip_group(3).slink_id, 9);
  EXPECT_TRUE(index->__get_ip_group(3).entries.empty());
  EXPECT_TRUE(index->dirty());
  EXPECT_EQ(listener.seen.size(), 1u);
}

TEST_F(IPGroupsTest, DeletionSendsRehashFirstAndMarksTheRowsDeleted) {
  add_entry(1, "10.0.0.0/24", "Bob");
  add_entry(1, "192.168.0.0/16", "");
  add_entry(2, "10.0.1.0/24", "carol");
  add_link(5, 1);
  add_link(6, 2);
  start();
  DBA_IPgroups* index = reload();
  Listener listener;
  registry()->rehash()->add_listener(&listener);
  ASSERT_EQ(find("10.0.0.1"), 5);

  // Taken before the deletion, so the stored delete_date, in whole seconds, can be equal or later
  // but not earlier.
  const time_t before = time(nullptr);
  index->del_from_ip_group(1);
  ASSERT_EQ(listener.seen.size(), 1u);
  EXPECT_EQ(listener.seen[0].target, kRehashIPGroup);
  EXPECT_EQ(listener.seen[0].action, kRehashDeleted);
  EXPECT_EQ(listener.seen[0].entries, 2u);  // sent before anything is removed
  EXPECT_EQ(listener.seen[0].slink_id, 5);
  EXPECT_EQ(log_.count(7, "DBA_IPgroups", "Sending rehash to radius for ipgroup id=<1> erase."), 1);

  EXPECT_THROW(index->__get_ip_group(1), OBX::DBAExistingError);
  // A login whose group is gone yields 0, while the other group's login still resolves.
  EXPECT_EQ(index->group_of_login("bob"), 0);
  EXPECT_EQ(index->group_of_login("carol"), 2);
  EXPECT_EQ(find("10.0.0.1"), 0);
  EXPECT_EQ(find("192.168.3.3"), 0);
  EXPECT_EQ(find("10.0.1.1"), 6);
  // Ordering by id gives insertion order: the first two rows belong to group 1 and the third to
  // group 2, which must stay untouched.
  const Rows rows = db_.query_root("SELECT ip_group_id, is_deleted, delete_date FROM ip_groups ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i][1], "1");
    EXPECT_GE(atoll(rows[i][2].c_str()), before);
  }
  EXPECT_EQ(rows[2][1], "0");
  EXPECT_EQ(rows[2][2], "0");
}

TEST_F(IPGroupsTest, FailedDeletionKeepsTheGroup) {
  add_entry(1, "10.0.0.0/24");
  add_link(5, 1);
  start();
  DBA_IPgroups* index = reload();
  // The deletion writes delete_date, so without the column its SQL fails. The group, its link and
  // its range must then survive in memory, in step with the unchanged rows.
  db_.exec_root("ALTER TABLE ip_groups DROP COLUMN delete_date");
  EXPECT_THROW(index->del_from_ip_group(1), OBX::DBASQLError);
  EXPECT_FALSE(global_mutex_busy());
  EXPECT_EQ(index->__get_ip_group(1).slink_id, 5);
  EXPECT_EQ(find("10.0.0.1"), 5);
}

TEST_F(IPGroupsTest, VerifyRemovesLostGroupsAndMarksTheMapDirty) {
  add_entry(1, "10.0.0.0/24");
  add_entry(2, "10.0.1.0/24");
  add_entry(3, "10.0.2.0/24");
  add_link(5, 1);
  add_link(6, 2);
  start();
  DBA_IPgroups* index = reload();
  ASSERT_EQ(find("10.0.1.1"), 6);
  DBACache* c = dba_->cache();
  // The check compares groups with the cached links. Only link 5 to group 1 is left, so group 2,
  // still bound to 6 in the index, and group 3, never bound, both count as lost. That makes the
  // two extra warnings.
  c->iptraffic_slinks.clear();
  c->iptraffic_slinks[5].id = 5;
  c->iptraffic_slinks[5].ip_group_id = 1;
  const int warnings = c->verificator_warnings;
  // The fill closed its repair file: the check's reports go to a fresh one.
  c->verificator_tried_open = false;

  index->verify(c);
  EXPECT_EQ(c->verificator_warnings, warnings + 2);
  EXPECT_TRUE(index->dirty());
  EXPECT_EQ(index->group_count(), 1u);
  EXPECT_EQ(find("10.0.0.1"), 5);
  EXPECT_EQ(find("10.0.1.1"), 0);
  EXPECT_EQ(find("10.0.2.1"), 0);
  ASSERT_NE(c->verificator_file, nullptr);
  // The check leaves its file open. Closing it flushes the reports before they are read, and the
  // null keeps the stale handle from being used again.
  fclose(c->verificator_file);
  c->verificator_file = nullptr;
  const std::string repair = read_file(dir_.path + "/verificator.sql");
  for (int g : {2, 3})
    EXPECT_NE(repair.find(format_string("-- WARNING lost IP group %i\n-- SQL DESC delete ip group\nUPDATE ip_groups "
                                        "SET is_deleted=1 WHERE ip_group_id='%i';\n",
                                        g, g)),
              std::string::npos)
        << repair;
  EXPECT_EQ(repair.find("lost IP group 1\n"), std::string::npos);
}

// The fill keeps one object: a pointer taken earlier sees the new data, and a failed load
// leaves it empty.
TEST_F(IPGroupsTest, FillReloadsInPlace) {
  add_entry(1, "10.0.0.0/24");
  add_link(5, 1);
  start();
  DBA_IPgroups* kept = reload();
  ASSERT_EQ(find("10.0.0.1"), 5);
  add_entry(2, "10.0.1.0/24");
  add_link(6, 2);
  EXPECT_EQ(reload(), kept);
  EXPECT_EQ(find("10.0.1.1"), 6);

  // The loader reads ip_type, so the reload fails after the old content was dropped. Lookups then
  // yield 0 instead of stale links.
  db_.exec_root("ALTER TABLE ip_groups DROP COLUMN ip_type");
  EXPECT_THROW(DBA_IPgroups::create_instance(dba_), OBX::DBASQLError);
  EXPECT_EQ(DBA_IPgroups::instance(), kept);
  EXPECT_EQ(kept->group_count(), 0u);
  EXPECT_EQ(find("10.0.0.1"), 0);
  EXPECT_FALSE(global_mutex_busy());

  // From here on kept points to a destroyed object and must not be used.
  DBA_IPgroups::destroy_instance();
  EXPECT_EQ(DBA_IPgroups::instance(), nullptr);
}

TEST_F(IPGroupsTest, RebuildLockedTakesBothLocksAndClearsTheFlag) {
  add_entry(1, "10.0.0.0/24");
  add_link(5, 1);
  start();
  DBA_IPgroups* index = reload();
  // No lookup may follow before the rebuild, since it would rebuild the map itself and clear the
  // flag under test.
  index->ensure_ip_group(3, 2);  // marks dirty
  ASSERT_TRUE(index->dirty());

  // Another thread holds the global mutex: the rebuild waits for it.
  std::mutex m;
  std::condition_variable cv;
  bool holding = false, release = false;
  // The wait releases only m, so the global mutex stays taken until release is set.
  std::thread holder([&] {
    std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
    std::unique_lock<std::mutex> l(m);
    holding = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> l(m);
    // Waiting for holding ensures that the global mutex is taken before the rebuilder starts.
    cv.wait(l, [&] { return holding; });
  }
  std::atomic<bool> done{false};
  std::thread rebuilder([&] {
    index->rebuild_ranges_locked();
    done = true;
  });
  // This holds whether the rebuilder is blocked or has not run yet, so the check needs no sleep
  // and cannot fail by timing.
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(index->dirty());
  {
    std::lock_guard<std::mutex> l(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  rebuilder.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(index->dirty());
  // The lookup is called directly here, so the test has to take the global mutex that find would
  // otherwise take.
  std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
  EXPECT_EQ(index->find_slink_by_ip(addr("10.0.0.9")), 5);
}

// Lookups under the global mutex while another thread rebinds the group: every answer is
// one of the two links, and the last change is seen.
TEST_F(IPGroupsTest, LookupsRaceWithRebinding) {
  add_entry(1, "10.0.0.0/24");
  add_entry(1, "10.0.2.0/24");
  add_link(5, 1);
  start();
  DBA_IPgroups* index = reload();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> lookups{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      // Odd and even readers probe different blocks, both at inner addresses, so the answer
      // depends on the range around them and not on an exact boundary.
      const uint32_t a = addr(t % 2 ? "10.0.2.200" : "10.0.0.3");
      while (!stop) {
        // The lock is released on each pass to let the writer in. Both lookups of a pass run under
        // one lock.
        std::lock_guard<std::mutex> g(DBA_IPgroups::global_mutex());
        const int link = index->find_slink_by_ip(a);
        // A 0 here would mean that a reader saw a map without the group's ranges.
        if (link != 5 && link != 6) ++bad;
        if (index->find_slink_by_ip(addr("10.0.1.1")) != 0) ++bad;
        ++lookups;
      }
    });
  std::thread writer([&] {
    // The loop ends with i = 1999, which binds link 5. The extra call then sets 6, so the final
    // lookup can tell whether the last change arrived.
    for (int i = 0; i < 2000; ++i) index->link_ip_group(i % 2 ? 5 : 6, 1);
    index->link_ip_group(6, 1);
  });
  // The writer is joined before stop is set, so the readers keep looking up during all of the
  // rebinding.
  writer.join();
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(find("10.0.2.1"), 6);
}

}  // namespace
