// Service deletion: the refusals (each with its text, no row written, the delete request time
// set all the same), the rows soft-deleted per service type read back from the tables, the
// tariff's map entry, and the locking form.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

constexpr int kNow = 1700000000;
int fixed_clock() { return kNow; }

// Tables whose rows a deletion soft-deletes, with the column that names the service.
const char* const kTables[][2] = {
    {"services_data", "id"},
    {"periodic_services_data", "id"},
    {"once_service_data", "id"},
    {"iptraffic_services_data", "id"},
    {"hotspot_services_data", "id"},
    {"dialup_services_data", "id"},
    {"tel_services_data", "id"},
    {"tel_services_borders", "tel_service_id"},
    {"tel_services_prepaid", "tel_service_id"},
    {"tel_services_tr_mult", "tel_service_id"},
    {"tariffs_services_link", "service_id"},
};

class ServiceDeleteTest : public DataTest {
 protected:
  void SetUp() override { seams_.on_now = fixed_clock; }
  test_support::RecordingSeams seams_;
  void sql(const std::string& s) { db_.exec_root(s); }
  DBACache& cache() { return *dba_->cache(); }
  void start() { start_data(""); }

  // One expired service of each type, id = type, without links, with rows in its kind
  // tables; service 7 (telephony, never deleted here) shares the telephony tables.
  void kinds() {
    sql("INSERT INTO services_data(id,service_type) VALUES (1,1),(2,2),(3,3),(4,4),(5,5),(6,6),(7,6);"
        "INSERT INTO once_service_data(id,cost) VALUES (1,5);"
        "INSERT INTO periodic_services_data(id,expire_date) VALUES (2,1000),(3,1000),(4,1000),(5,1000),(6,1000),"
        "(7,1000);"
        "INSERT INTO iptraffic_services_data(id,tst_id) VALUES (3,1);"
        "INSERT INTO hotspot_services_data(id) VALUES (4);"
        "INSERT INTO dialup_services_data(id) VALUES (5);"
        "INSERT INTO tel_services_data(id) VALUES (6),(7);"
        "INSERT INTO tel_services_borders(tel_service_id,tarif_key,border,cost) VALUES (6,1,0,1),(6,1,60,2),"
        "(7,1,0,1);"
        "INSERT INTO tel_services_prepaid(tel_service_id,tarif_key,prepaid) VALUES (6,1,100),(7,1,100);"
        "INSERT INTO tel_services_tr_mult(tel_service_id,tarif_key,time_range_id,mult) VALUES (6,1,0,1),(7,1,0,1)");
  }

  // "table:service" of every soft-deleted row, whatever its service.
  std::set<std::string> deleted_rows() {
    std::set<std::string> out;
    for (const auto& t : kTables)
      for (const auto& row : db_.query_root(format_string("SELECT %s FROM %s WHERE is_deleted=1", t[1], t[0])))
        out.insert(std::string(t[0]) + ":" + row.at(0));
    return out;
  }

  // The error the call throws, as "type: message"; "" when it returns.
  std::string refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const OBX::DBAError& e) {
      return e.type_name() + ": " + e.message();
    }
    return "";
  }
};

TEST_F(ServiceDeleteTest, EachTypeSoftDeletesItsRowsAndLeavesTheCache) {
  struct Case {
    int service;
    std::set<std::string> rows;  // soft-deleted by this call
  };
  const Case cases[] = {
      {1, {"services_data:1", "once_service_data:1"}},
      {2, {"services_data:2", "periodic_services_data:2"}},
      {3, {"services_data:3", "periodic_services_data:3", "iptraffic_services_data:3"}},
      {4, {"services_data:4", "periodic_services_data:4", "hotspot_services_data:4"}},
      {5, {"services_data:5", "periodic_services_data:5", "dialup_services_data:5"}},
      {6,
       {"services_data:6", "periodic_services_data:6", "tel_services_data:6", "tel_services_borders:6",
        "tel_services_prepaid:6", "tel_services_tr_mult:6"}},
  };
  kinds();
  start();
  DBACache& c = cache();
  // Whether or not the telephony loader filled it, the record must go.
  c.telephony_services_storage[6].id = 6;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.service);
    const std::set<std::string> before = deleted_rows();
    dba_->__delete_service(k.service, false);
    std::set<std::string> now = deleted_rows();
    for (const std::string& r : before) now.erase(r);
    EXPECT_EQ(now, k.rows);
    // Both borders rows of service 6 went.
    if (k.service == 6) {
      EXPECT_EQ(db_.query_root("SELECT COUNT(*) FROM tel_services_borders WHERE tel_service_id=6 AND is_deleted=1")[0][0],
                "2");
    }
    EXPECT_EQ(c.services.count(k.service), 0u);
    EXPECT_EQ(c.periodic_services.count(k.service), 0u);
    EXPECT_EQ(c.once_services.count(k.service), 0u);
    EXPECT_EQ(c.iptraffic_services.count(k.service), 0u);
    EXPECT_EQ(c.hotspot_services.count(k.service), 0u);
    EXPECT_EQ(c.dialup_services.count(k.service), 0u);
    EXPECT_EQ(c.telephony_services_storage.count(k.service), 0u);
  }
  EXPECT_EQ(c.services.count(7), 1u);
  EXPECT_EQ(c.periodic_services.count(7), 1u);
}

TEST_F(ServiceDeleteTest, RefusalsWriteNoRowButStampTheDeleteRequest) {
  // Services, all periodic and expired unless said: 20 with two links; 21 of tariff 1, which
  // an account uses; 22 of tariff 2, whose map lacks it; 23 of a tariff not cached; 24 not
  // expired yet.
  sql("INSERT INTO accounts(id) VALUES (1);"
      "INSERT INTO users(id,login) VALUES (1,'u1');"
      "INSERT INTO discount_periods(id,start_date,end_date,periodic_type,canonical_len) "
      "VALUES (1,1690000000,1710000000,2,2592000);"
      "INSERT INTO tariffs(id) VALUES (1),(2);"
      "INSERT INTO account_tariff_link(account_id,tariff_id,discount_period_id) VALUES (1,1,1);"
      "INSERT INTO services_data(id,service_type,tariff_id,parent_service_id) VALUES "
      "(20,2,0,0),(21,2,1,210),(22,2,2,220),(23,2,9,230),(24,2,0,0);"
      "INSERT INTO periodic_services_data(id,expire_date) VALUES (20,1000),(21,1000),(22,1000),(23,1000),"
      "(24,1700000001);"
      "INSERT INTO tariffs_services_link(tariff_id,service_id) VALUES (1,21);"
      "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (1,1,1,20),(2,1,1,20);"
      "INSERT INTO periodic_service_links(id,discount_period_id) VALUES (1,1),(2,1)");
  struct Case {
    int service;
    std::string error;
  };
  const Case cases[] = {
      {20, "DBAGlukError: DBAccess::__delete_service, service_id=20, links_count 2"},
      {21, "DBAGlukError: you can't delete service 21 while it is in linked tp"},
      {22, "DBAGlukError: gluk while del 22 service from 2 tp"},
      {23, "DBAExistingError: tp 9 doesn't exist"},
      {24, ""},  // not expired: returns without deleting
      {25, "DBAExistingError: trying to get unexist service 25"},
  };
  start();
  DBACache& c = cache();
  ASSERT_EQ(c.tariffs.at(1).current_links, 1);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.service);
    EXPECT_EQ(refusal([&] { dba_->__delete_service(k.service, false); }), k.error);
    EXPECT_EQ(deleted_rows(), std::set<std::string>{});
    if (k.service == 25) continue;
    EXPECT_EQ(c.services.count(k.service), 1u);
    ASSERT_EQ(c.periodic_services.count(k.service), 1u);
    EXPECT_EQ(c.periodic_services.at(k.service).delete_request_time, kNow);
  }
  EXPECT_EQ(c.tariffs.at(1).services.count(210), 1u);

  // Forced, the service that expires tomorrow goes at once; without links nothing else holds it.
  dba_->__delete_service(24, true);
  EXPECT_EQ(deleted_rows(), (std::set<std::string>{"services_data:24", "periodic_services_data:24"}));
  EXPECT_EQ(c.services.count(24), 0u);
}

// A once service has no periodic record, so nothing waits for an expiry.
TEST_F(ServiceDeleteTest, OnceServiceGoesWithoutForce) {
  kinds();
  start();
  dba_->__delete_service(1, false);
  EXPECT_EQ(deleted_rows(), (std::set<std::string>{"services_data:1", "once_service_data:1"}));
}

TEST_F(ServiceDeleteTest, TariffEntryAndItsRowGo) {
  // Tariff 2 holds 30 (parent 300) and 31 (parent 310); no account uses it.
  sql("INSERT INTO tariffs(id) VALUES (2);"
      "INSERT INTO services_data(id,service_type,tariff_id,parent_service_id) VALUES (30,2,2,300),(31,2,2,310);"
      "INSERT INTO periodic_services_data(id,expire_date) VALUES (30,1000),(31,1000);"
      "INSERT INTO tariffs_services_link(tariff_id,service_id,q) VALUES (2,30,1),(2,31,1)");
  start();
  DBACache& c = cache();
  ASSERT_EQ(c.tariffs.at(2).services.size(), 2u);
  dba_->__delete_service(30, false);
  EXPECT_EQ(c.tariffs.at(2).services.count(300), 0u);
  EXPECT_EQ(c.tariffs.at(2).services.at(310).service_id, 31);
  EXPECT_EQ(deleted_rows(),
            (std::set<std::string>{"services_data:30", "periodic_services_data:30", "tariffs_services_link:30"}));
}

// Whether the cache mask was held when the deletion read the clock.
bool g_mask_held = false;
int probing_clock() {
  LockSet& set = LockSet::instance();
  std::lock_guard<std::mutex> g(set.master());
  const int busy = set.try_lock(kLockCache);
  if (busy == 0) set.release(kLockCache);
  g_mask_held = busy != 0;
  return kNow;
}

TEST_F(ServiceDeleteTest, LockedFormHoldsTheMaskAndPassesForceOn) {
  sql("INSERT INTO services_data(id,service_type) VALUES (40,2),(41,2);"
      "INSERT INTO periodic_services_data(id,expire_date) VALUES (40,1700000100),(41,1700000100)");
  start();
  seams_.on_now = probing_clock;
  DBACache& c = cache();

  dba_->__delete_service(40, false);  // the inner form takes no lock
  EXPECT_FALSE(g_mask_held);
  dba_->delete_service_locked(40, false);
  EXPECT_TRUE(g_mask_held);
  EXPECT_EQ(c.services.count(40), 1u);  // not expired: kept

  // From another thread, as the timed event calls it; a refusal leaves the mask free.
  std::string error;
  std::thread t([&] {
    dba_->delete_service_locked(41, true);
    error = refusal([&] { dba_->delete_service_locked(99, true); });
  });
  t.join();
  EXPECT_TRUE(g_mask_held);
  EXPECT_EQ(c.services.count(41), 0u);
  EXPECT_EQ(error, "DBAExistingError: trying to get unexist service 99");
  {
    LockSet& set = LockSet::instance();
    std::lock_guard<std::mutex> g(set.master());
    ASSERT_EQ(set.try_lock(kLockCache), 0) << "the refusal kept the mask";
    set.release(kLockCache);
  }
  EXPECT_EQ(deleted_rows(), (std::set<std::string>{"services_data:41", "periodic_services_data:41"}));
}

}  // namespace
