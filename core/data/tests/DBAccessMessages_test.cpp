// Tray messages stored byte for byte whatever they hold, the cache mask held for the INSERT
// and released on failure, the RADIUS attributes of a service decoded from hex, and the
// locked copy of a link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/records/TrayMessageRecord.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"
#include "tests/support/WaitUntil.h"

namespace {

using namespace data_test;

class MessagesTest : public DataTest {
 protected:
  void start() { start_data("log_file_verificator = " + dir_.path + "/verificator.sql\n"); }

  // 0 when the cache mask is free, else the busy entry (1 + index).
  static int cache_mask_busy() {
    LockSet& ls = LockSet::instance();
    std::lock_guard<std::mutex> g(ls.master());
    const int busy = ls.try_lock(kLockCache);
    if (busy == 0) ls.release(kLockCache);
    return busy;
  }
};

TEST_F(MessagesTest, AddMessageStoresTextsExactlyAndEachNumberInItsColumn) {
  start();
  struct Case {
    const char* what;
    std::string subject, message;
  };
  const std::vector<Case> cases = {
      {"a percent sign stays single", "50% off", "only 50% off until %d %s"},
      {"single quotes", "it's", "'quoted' and ''doubled''"},
      {"backslashes", "C:\\dir\\", "\\' and \\\\ and a trailing \\"},
      {"double quotes, newline, tab, CR, Ctrl-Z", "\"hi\"", "line1\nline2\r\n\tend\x1a"},
      {"UTF-8", "Привет — €", "Grüße 日本語 😀"},
      {"empty texts", "", ""},
  };
  int receiver = 100;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    TrayMessageRecord m;
    m.sender_id = -7;
    m.receiver_id = ++receiver;
    m.subject = k.subject;
    m.message = k.message;
    m.send_date = 1700000123;
    m.is_for_all = 1;
    dba_->add_message(m);
    const Rows rows = db_.query_root(format_string(
        "SELECT sender_id,receiver_id,subject,message,is_for_all,send_date FROM messages WHERE receiver_id=%i",
        receiver));
    EXPECT_EQ(rows, (Rows{{"-7", std::to_string(receiver), k.subject, k.message, "1", "1700000123"}}));
  }
  EXPECT_EQ(cache_mask_busy(), 0);
}

TEST_F(MessagesTest, AddMessageHoldsTheCacheMaskForTheInsert) {
  start();
  // A write lock from another session keeps the INSERT waiting, so the mask can be seen.
  db_.exec_root("LOCK TABLES messages WRITE");
  TrayMessageRecord m;
  m.receiver_id = 5;
  m.subject = "s";
  std::string error;
  std::thread writer([&] {
    try {
      dba_->add_message(m);
    } catch (const OBX::DBAError& e) {
      error = e.message();
    }
  });
  const bool seen =
      test_support::wait_until([&] { return cache_mask_busy() != 0; }, std::chrono::seconds(10), std::chrono::milliseconds(1));
  db_.exec_root("UNLOCK TABLES");
  writer.join();
  EXPECT_EQ(error, "");
  EXPECT_TRUE(seen) << "add_message never held the cache mask";
  EXPECT_EQ(cache_mask_busy(), 0);
  EXPECT_EQ(db_.query_root("SELECT receiver_id,subject FROM messages"), (Rows{{"5", "s"}}));
}

TEST_F(MessagesTest, AddMessageFailureThrowsAndReleasesTheMask) {
  start();
  db_.exec_root("DROP TABLE messages");
  TrayMessageRecord m;
  m.subject = "lost";
  EXPECT_THROW(dba_->add_message(m), OBX::DBASQLError);
  EXPECT_EQ(cache_mask_busy(), 0);
}

TEST_F(MessagesTest, RadiusDataDecodedPerOwnerInRowOrder) {
  db_.exec_root(
      "INSERT INTO radius_data(id,owner_id,owner_type,vendor,attr,value) VALUES "
      "(1,10,4,9,26,'0a0B0c'),"      // six hex characters: three bytes, either case
      "(2,10,5,0,1,'ff'),"           // the same service id as a dial-up owner
      "(3,10,4,14988,8,'abcde'),"    // an odd trailing character is ignored
      "(4,11,4,0,2,'01'),"           // another service
      "(5,10,4,0,-3,''),"            // no value
      "(6,10,4,311,7,'00ff')");
  start();
  struct Case {
    const char* what;
    int owner_id, owner_type;
    std::vector<std::string> attrs;  // "vendor attr hex-of-value"
  };
  const std::vector<Case> cases = {
      {"hotspot 10", 10, 4, {"9 26 0a0b0c", "14988 8 abcd", "0 -3 ", "311 7 00ff"}},
      {"dial-up 10", 10, 5, {"0 1 ff"}},
      {"hotspot 11", 11, 4, {"0 2 01"}},
      {"no rows", 12, 4, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<radius_attr> out(7, radius_attr{99, 99, {0xee}});  // stale entries go
    log_.mark();
    EXPECT_EQ(dba_->get_radius_data(&out, k.owner_id, k.owner_type), 0);
    std::vector<std::string> got;
    for (const radius_attr& a : out) {
      std::string hex;
      for (uint8_t b : a.value) hex += format_string("%02x", b);
      got.push_back(format_string("%i %i ", a.vendor, a.attr) + hex);
    }
    EXPECT_EQ(got, k.attrs);
    // One line per row, attribute first; none for an owner without rows.
    std::vector<std::string> expected_log;
    for (const std::string& a : k.attrs) {
      int vendor = 0, attr = 0;
      sscanf(a.c_str(), "%d %d", &vendor, &attr);
      expected_log.push_back(format_string("Found custom radius attribute <%d> vendor <%d>", attr, vendor));
    }
    EXPECT_EQ(texts(log_.lines(), 7, "DBAccess"), expected_log);
  }
}

TEST_F(MessagesTest, RadiusDataWithoutOutputThrows) {
  start();
  try {
    dba_->get_radius_data(nullptr, 10, 4);
    FAIL() << "no throw";
  } catch (const OBX::DBASQLError& e) {
    EXPECT_EQ(e.message(), "NULL argument specified...");
  }
}

TEST_F(MessagesTest, LinkInfoCopiesTheFiveIdsAndThrowsForAnUnknownLink) {
  start();
  slink_info sl;
  sl.id = 7;
  sl.service_id = 3;
  sl.account_id = 4;
  sl.user_id = 5;
  sl.tariff_link_id = 6;
  DBACache::instance()->slinks[7] = sl;

  const slink_info got = dba_->get_link_info(7);
  EXPECT_EQ((std::vector<int>{got.id, got.service_id, got.account_id, got.user_id, got.tariff_link_id}),
            (std::vector<int>{7, 3, 4, 5, 6}));
  // A copy: later changes of the cache do not reach it.
  DBACache::instance()->slinks[7].user_id = 50;
  EXPECT_EQ(got.user_id, 5);
  EXPECT_EQ(cache_mask_busy(), 0);

  try {
    dba_->get_link_info(99);
    FAIL() << "no throw";
  } catch (const OBX::DBAExistingError& e) {
    EXPECT_EQ(e.message(), "trying to get unexist link 99");
  }
  EXPECT_EQ(cache_mask_busy(), 0);
}

}  // namespace
