// Users: the loader with its card flag and groups, the record copies, the full row for
// documents, the user's links by account and service type, and the internet status of
// accounts with the block messages it queues on a real (not started) bus.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "tests/support/RecordingSeams.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

std::string join(const std::vector<int>& v) {
  std::string s;
  for (int i : v) s += (s.empty() ? "" : ",") + std::to_string(i);
  return "{" + s + "}";
}

// What an operation threw: "<kind>: <message>", or "" when it did not.
template <class F>
std::string thrown(F&& f) {
  try {
    f();
  } catch (const OBX::DBAError& e) {
    return e.type_name() + ": " + e.message();
  }
  return "";
}

class UsersTest : public DataTest {
 protected:
  void SetUp() override { start_data("dbcount = 2\nlog_file_verificator = " + dir_.path + "/verificator.sql\n"); }

  DBACache& cache() { return *DBACache::instance(); }

  // The fill again, over what the tables hold now.
  void refill() {
    cache().filled = false;
    dba_->fill_cache();
  }
};

// --- loader ---

TEST_F(UsersTest, CardFlagFollowsThePrefixSetting) {
  struct Case {
    const char* prefix;  // card_user_prefix; nullptr: no row
    const char* login;   // as stored
    const char* cached;
    bool card;
  };
  const Case cases[] = {
      {nullptr, "CARD_1234", "card_1234", true},  // lower-cased before the compare
      {nullptr, "card_", "card_", false},         // only the prefix: not longer than 5
      {nullptr, "card_x", "card_x", true},
      {nullptr, "xcard_12", "xcard_12", false},
      {nullptr, "card", "card", false},
      // The bytes of a UTF-8 letter are left as they are; the ASCII ones around them go down.
      {nullptr, "CARD_\xC3\x84RGER", "card_\xC3\x84rger", true},
      {nullptr, "\xC3\x84LTERCARD_", "\xC3\x84ltercard_", false},
      // The length bound is 5 whatever the prefix's own length.
      {"ab", "abcde", "abcde", false},
      {"ab", "ABCDEF", "abcdef", true},
      {"ab", "xabcdef", "xabcdef", false},
      // A prefix longer than the login is compared within the login's bounds.
      {"card_user_", "card_user", "card_user", false},
      {"card_user_", "card_user_7", "card_user_7", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.prefix ? k.prefix : "(default)") + " / " + k.login);
    db_.exec_root("DELETE FROM obx5_settings; DELETE FROM users");
    if (k.prefix)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES ('card_user_prefix', '" +
                    escape_sql_string(k.prefix) + "')");
    db_.exec_root("INSERT INTO users(id,login) VALUES (7, '" + escape_sql_string(k.login) + "')");
    refill();
    ASSERT_EQ(cache().users.count(7), 1u);
    EXPECT_EQ(cache().users[7].login, k.cached);
    EXPECT_EQ(cache().users[7].is_card, k.card);
  }
}

TEST_F(UsersTest, LoaderCachesLiveRowsWithTheirGroups) {
  db_.exec_root(
      "INSERT INTO users(id,login,password,basic_account,is_blocked,discount_period_id,full_name,email,"
      "advance_payment,is_deleted) VALUES "
      "(3, 'Ann', 'PaSs', 30, 16, 42, 'Ann Smith', 'ann@example.org', 2, 0),"
      "(4, 'bob', '', 40, 0, 0, '', '', 0, 0),"
      "(5, 'gone', 'x', 50, 0, 0, '', '', 0, 1);"
      // Group rows in this order; the deleted user's rows reach nobody.
      "INSERT INTO users_groups_link(user_id,group_id) VALUES (3, 7), (5, 1), (3, 2), (3, 9)");
  // A record that the last fill left must not survive this one.
  cache().users[99].id = 99;
  log_.mark();
  refill();

  const auto& users = cache().users;
  ASSERT_EQ(users.size(), 2u);
  const user_info& ann = users.at(3);
  EXPECT_EQ(ann.id, 3);
  EXPECT_EQ(join(ann.group_ids), "{7,2,9}");
  EXPECT_EQ(ann.login, "ann");
  EXPECT_EQ(ann.password, "PaSs");
  EXPECT_EQ(ann.basic_account, 30);
  EXPECT_EQ(ann.is_blocked, 16);
  EXPECT_EQ(ann.discount_period_id, 42);
  EXPECT_EQ(ann.full_name, "Ann Smith");
  EXPECT_EQ(ann.email, "ann@example.org");
  EXPECT_TRUE(ann.link_ids.empty());
  EXPECT_EQ(ann.advance_payment, 2);
  EXPECT_FALSE(ann.is_card);
  EXPECT_TRUE(users.at(4).group_ids.empty());
  EXPECT_EQ(log_.count(5, "DBAccess", "Summary users fetched: 2"), 1);

  // The copies: a cached user whole, an unknown one as id 0 with nothing else touched.
  user_info copy;
  dba_->get_user_record(3, &copy);
  EXPECT_EQ(copy.login, "ann");
  EXPECT_EQ(join(copy.group_ids), "{7,2,9}");
  EXPECT_EQ(copy.full_name, "Ann Smith");
  user_info missing;
  missing.id = 8;
  missing.login = "kept";
  dba_->__get_user_record(5, &missing);
  EXPECT_EQ(missing.id, 0);
  EXPECT_EQ(missing.login, "kept");
}

// --- the full row ---

TEST_F(UsersTest, FullRowReadsEveryColumnAndAppendsTheGroups) {
  db_.exec_root(
      "INSERT INTO users(id,login,password,basic_account,is_blocked,create_date,last_change_date,who_create,"
      "who_change,is_juridical,full_name,juridical_address,actual_address,work_telephone,home_telephone,"
      "mobile_telephone,web_page,icq_number,tax_number,kpp_number,bank_id,bank_account,comments,"
      "discount_period_id,email,house_id,flat_number,entrance,floor,passport,personal_manager,connect_date,"
      "is_send_invoice,advance_payment,is_deleted) VALUES "
      "(6, 'Jur', 'pw', 60, 1, 1600000000, 1600000100, -1, -2, 2, 'Full Name', 'jur addr', 'act addr', 'w1', "
      "'h2', 'm3', 'web', 'icq', 'tax', 'kpp', 11, 'bank acc', 'it''s a comment', 12, 'e@x', 13, 'f14', 'e15', "
      "'fl16', 'pass', 'mgr', 1600000200, 3, 1, 0),"
      "(8, 'gone', '', 0, 0, 0, 0, 0, 0, 0, '', '', '', '', '', '', '', '', '', '', 0, '', '', 0, '', 0, '', '', "
      "'', '', '', 0, 0, 0, 1);"
      "INSERT INTO users_groups_link(user_id,group_id) VALUES (6, 5), (7, 1), (6, 4)");

  user_full_info u;
  u.group_ids = {1};
  dba_->get_user_full_by_uid(6, &u);
  EXPECT_EQ(u.id, 6);
  EXPECT_EQ(u.login, "Jur");  // as stored: only the cache lower-cases
  EXPECT_EQ(u.password, "pw");
  EXPECT_EQ(u.basic_account, 60);
  EXPECT_EQ(u.is_blocked, 1);
  EXPECT_EQ(u.create_date, 1600000000);
  EXPECT_EQ(u.last_change_date, 1600000100);
  EXPECT_EQ(u.who_create, -1);
  EXPECT_EQ(u.who_change, -2);
  EXPECT_TRUE(u.is_juridical);
  EXPECT_EQ(u.full_name, "Full Name");
  EXPECT_EQ(u.juridical_address, "jur addr");
  EXPECT_EQ(u.actual_address, "act addr");
  EXPECT_EQ(u.work_telephone, "w1");
  EXPECT_EQ(u.home_telephone, "h2");
  EXPECT_EQ(u.mobile_telephone, "m3");
  EXPECT_EQ(u.web_page, "web");
  EXPECT_EQ(u.icq_number, "icq");
  EXPECT_EQ(u.tax_number, "tax");
  EXPECT_EQ(u.kpp_number, "kpp");
  EXPECT_EQ(u.bank_id, 11);
  EXPECT_EQ(u.bank_account, "bank acc");
  EXPECT_EQ(u.comments, "it's a comment");
  EXPECT_EQ(u.discount_period_id, 12);
  EXPECT_EQ(u.email, "e@x");
  EXPECT_EQ(u.house_id, 13);
  EXPECT_EQ(u.flat_number, "f14");
  EXPECT_EQ(u.entrance, "e15");
  EXPECT_EQ(u.floor, "fl16");
  EXPECT_EQ(u.passport, "pass");
  EXPECT_EQ(u.personal_manager, "mgr");
  EXPECT_EQ(u.connect_date, 1600000200);
  EXPECT_TRUE(u.is_send_invoice);
  EXPECT_EQ(u.advance_payment, 1);
  EXPECT_EQ(join(u.group_ids), "{1,5,4}");

  for (int uid : {8, 9}) {
    SCOPED_TRACE(uid);
    user_full_info none;
    EXPECT_EQ(thrown([&] { dba_->get_user_full_by_uid(uid, &none); }),
              "DBAExistingError: get_user_full_by_uid: no such user");
  }
}

// --- links of a user ---

class LinksTest : public UsersTest {
 protected:
  // User 1 holds accounts 10 and 11; account 10 is shared with user 2, account 13 is user
  // 2's alone. Service 100 is IP traffic, 101 periodic. User 1's list also holds link 4,
  // which belongs to user 2.
  void SetUp() override {
    UsersTest::SetUp();
    DBACache& c = cache();
    c.users[1].id = 1;
    c.users[1].link_ids = {3, 1, 4, 2};
    c.users[2].id = 2;
    c.users[2].link_ids = {4};
    c.account_users[10] = {2, 1};
    c.account_users[11] = {1};
    c.account_users[13] = {2};
    c.services[100] = service_rec(100, kServiceIPTraffic, 0, 0);
    c.services[101] = service_rec(101, kServicePeriodic, 0, 0);
    c.slinks[1] = {1, 100, 10, 1, 0};
    c.slinks[2] = {2, 100, 11, 1, 0};
    c.slinks[3] = {3, 101, 10, 1, 0};
    c.slinks[4] = {4, 100, 10, 2, 0};
  }
};

TEST_F(LinksTest, FilterByAccountAndServiceType) {
  struct Case {
    int service_type, account;
    const char* expected;  // after the 99 already in the output
  };
  const Case cases[] = {
      {0, 0, "{99,3,1,2}"},
      {kServiceIPTraffic, 0, "{99,1,2}"},  // every IP-traffic link on any account
      {kServiceIPTraffic, 10, "{99,1}"},
      {kServicePeriodic, 10, "{99,3}"},
      {0, 11, "{99,2}"},
      {kServicePeriodic, 11, "{99}"},
      {kServiceOnce, 0, "{99}"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "type " << k.service_type << " account " << k.account);
    std::vector<int> out = {99};
    dba_->get_links4user(1, &out, k.service_type, k.account);
    EXPECT_EQ(join(out), k.expected);
  }
}

TEST_F(LinksTest, Errors) {
  DBACache& c = cache();
  c.users[5].id = 5;
  c.users[5].link_ids = {77};
  c.users[6].id = 6;
  c.users[6].link_ids = {8};
  c.slinks[8] = {8, 555, 10, 6, 0};
  c.account_users[10].push_back(6);
  struct Case {
    int uid, service_type, account;
    const char* error;
  };
  const Case cases[] = {
      {9, 0, 0, "DBAExistingError: get_user_iter: such user not exist 9"},
      {1, 0, 12, "DBAExistingError: get_links4user: no such account"},
      {1, 0, 13, "DBAGlukError: get_links4user: no such link user_id<->account_id"},
      {5, 0, 0, "DBAExistingError: trying to get unexist link 77"},
      {6, kServiceIPTraffic, 0, "DBAExistingError: trying to get unexist service 555"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.error);
    std::vector<int> out;
    EXPECT_EQ(thrown([&] { dba_->get_links4user(k.uid, &out, k.service_type, k.account); }), k.error);
    EXPECT_TRUE(out.empty());
  }
  // Without a type filter the service is never looked at.
  std::vector<int> out;
  dba_->get_links4user(6, &out, 0, 10);
  EXPECT_EQ(join(out), "{8}");
}

// --- internet status ---

class IntStatusTest : public UsersTest {
 protected:
  // A cached account with those users, and its row holding db_status.
  void put_account(int id, int is_blocked, int int_status, int db_status, const std::vector<int>& users) {
    account_info& a = cache().accounts[id];
    a.id = id;
    a.is_blocked = is_blocked;
    a.int_status = int_status;
    cache().account_users[id] = users;
    db_.exec_root(format_string("REPLACE INTO accounts(id,int_status) VALUES (%i, %i)", id, db_status));
  }
  int db_status(int id) {
    return atoi(db_.query_root(format_string("SELECT int_status FROM accounts WHERE id=%i", id)).at(0).at(0).c_str());
  }

  // "code:user" for each posted message, after checking what every 38/39 carries.
  std::string drained() {
    std::string s;
    for (const auto& p : seams_.posts()) {
      const auto* b = &p;
      EXPECT_EQ(b->account_id, 0);
      EXPECT_EQ(b->slink_id, 0);
      EXPECT_EQ(b->block_type, 1);
      EXPECT_EQ(b->unabon, 0);
      EXPECT_EQ(b->unprepay, 0);
      s += (s.empty() ? "" : " ") + std::to_string(b->code) + ":" + std::to_string(b->user_id);
    }
    seams_.clear();
    return s;
  }

  test_support::RecordingSeams seams_;
};

TEST_F(IntStatusTest, AccountStatusTable) {
  const std::string kBlocked = "Can't enable internet for blocked user ... ";
  const std::string kAlready = "Internet for user is already enabled. Nothing to be done.";
  struct Case {
    const char* name;
    int is_blocked, cached, status;
    bool break_update;  // the UPDATE fails
    int db_after;       // the row starts at 5, so an UPDATE always shows
    int cached_after;
    const char* queued;
    std::string line;  // level 7, each once per user (hw lines) or once
    int line_count;
  };
  const Case cases[] = {
      {"on", 0, 0, 1, false, 1, 1, "39:1 39:2", "hw unblock for account 10", 2},
      {"on, unblocked bits only", 0x6, 0, 1, false, 1, 1, "39:1 39:2", "hw unblock for account 10", 2},
      {"on, blocked type 0", 0x1, 0, 1, false, 5, 0, "", kBlocked, 1},
      {"on, blocked type 1", 0x10, 0, 1, false, 5, 0, "", kBlocked, 1},
      {"on, blocked type 2", 0x100, 0, 1, false, 5, 0, "", kBlocked, 1},
      {"already on", 0, 1, 1, false, 5, 1, "", kAlready, 1},
      {"off", 0, 1, 0, false, 0, 0, "38:1 38:2", "hw block for account 10", 2},
      {"off again", 0, 0, 0, false, 0, 0, "38:1 38:2", "hw block for account 10", 2},
      {"off while blocked", 0x10, 1, 0, false, 0, 0, "38:1 38:2", "hw block for account 10", 2},
      {"on, UPDATE fails", 0, 0, 1, true, 5, 0, "", "hw unblock for account 10", 0},
      {"off, UPDATE fails", 0, 1, 0, true, 5, 1, "", "hw block for account 10", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put_account(10, k.is_blocked, k.cached, 5, {1, 2});
    if (k.break_update)
      db_.exec_root(
          "CREATE TRIGGER refuse_update BEFORE UPDATE ON accounts FOR EACH ROW "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    log_.mark();
    const std::string error = thrown([&] { dba_->__change_account_int_status(10, k.status); });
    if (k.break_update) {
      EXPECT_EQ(error.rfind("DBASQLError: ", 0), 0u) << error;
      db_.exec_root("DROP TRIGGER refuse_update");
    } else {
      EXPECT_EQ(error, "");
    }
    EXPECT_EQ(db_status(10), k.db_after);
    EXPECT_EQ(cache().accounts[10].int_status, k.cached_after);
    EXPECT_EQ(drained(), k.queued);
    EXPECT_EQ(log_.count(7, "DBAccess", k.line), k.line_count);
  }
}

TEST_F(IntStatusTest, MissingUsersEntryThrowsAfterTheChange) {
  put_account(10, 0, 0, 5, {});
  cache().account_users.erase(10);
  EXPECT_EQ(thrown([&] { dba_->__change_account_int_status(10, 1); }),
            "DBAGlukError: DBAccess::__change_account_int_status, no such account 10");
  // The database and the cache keep the new status; nobody is told.
  EXPECT_EQ(db_status(10), 1);
  EXPECT_EQ(cache().accounts[10].int_status, 1);
  EXPECT_EQ(drained(), "");

  // An account that is not cached is refused before anything is written.
  db_.exec_root("REPLACE INTO accounts(id,int_status) VALUES (12, 5)");
  EXPECT_EQ(thrown([&] { dba_->__change_account_int_status(12, 0); }),
            "DBAExistingError: get_account_iter: such account not exist 12");
  EXPECT_EQ(db_status(12), 5);
}

TEST_F(IntStatusTest, UserStatusWalksEveryAccountInOrder) {
  put_account(11, 0, 1, 5, {1, 2});
  put_account(10, 0, 1, 5, {1});
  cache().user_accounts[1] = {11, 10};
  dba_->change_user_int_status(1, 0);
  EXPECT_EQ(db_status(10), 0);
  EXPECT_EQ(db_status(11), 0);
  EXPECT_EQ(drained(), "38:1 38:2 38:1");

  EXPECT_EQ(thrown([&] { dba_->change_user_int_status(9, 1); }),
            "DBAExistingError: DBAccess::change_user_int_status, no such user 9");
  EXPECT_EQ(drained(), "");
}

}  // namespace
