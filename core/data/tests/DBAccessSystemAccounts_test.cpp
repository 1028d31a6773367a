// System accounts and groups loaded by the data module's start-up (hook and fill), the
// rights query, and how loader failures end: the groups' are swallowed, the accounts' abort.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/data/OBXCtx.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/LockSet.h"

namespace {

using data_test::registry;

constexpr const char* kPassword = "Kx7pQ2mN9vR4tL8w";
// Made once (the key is the hex of kPassword):
//   printf 'obx5-fixture\x0c\x00\x00\x00Adm1n-Secret\x00\x00\x00\x00' |
//   openssl enc -bf-cbc -K 4b78377051326d4e39765234744c3877 -iv 0000000000000000 -nopad
//     -provider legacy -provider default | xxd -p -c 256
constexpr const char* kAdminCipher = "5257d2e2ec93be6652c2888eb6ee4a2993e6f46ea99536ca6a37011b070b4222";

class SystemAccountsTest : public data_test::DataTest {
 protected:
  // The pool, the decryption context (as the core inserts it, before the data module), then
  // the data module, whose insertion loads the accounts twice.
  void start(const std::string& extra) {
    DBACache::instance()->filled = false;
    start_pool(extra);
    auto* ctx = new OBXCtx();
    ctx->init("");
    ASSERT_EQ(registry()->set_ctx(ctx), 0);
    dba_ = new SharedCtxDBA();
    ASSERT_EQ(registry()->set_dba(dba_), 0);
  }

  std::string key_file() {
    const std::string path = dir_.path + "/ctx.key";
    std::ofstream(path, std::ios::trunc) << "ctx_password = " << kPassword << "\n";
    return path;
  }

  void insert_groups() {
    db_.exec_root(
        "INSERT INTO system_group_info (id,name,info) VALUES (1,'admins','all'),(5,'operators','ops'),"
        "(7,'nobody','');"
        "INSERT INTO system_groups (group_id,user_id) VALUES (1,-1),(5,-1),(5,-2);"
        "INSERT INTO system_rights (group_id,fid) VALUES (5,101),(5,NULL),(5,205),(1,999)");
  }

  std::vector<std::string> group_lines() { return log_.suffixes(7, "DBAccess", "Group: "); }
};

TEST_F(SystemAccountsTest, LoadedLowerCasedWithPasswordsDecryptedTwiceAtStartUp) {
  db_.exec_root(std::string("INSERT INTO system_accounts (id,login,password,ip,mask,is_deleted) VALUES "
                            "(-1,'Admin','") +
                kAdminCipher +
                "',4294967295,4294967040,0),"
                "(-2,'\xc3\x84RGER-Bot','plain-text',167772161,4294967295,0),"
                "(-3,'Gone','x',0,0,1)");
  struct Line {
    int level;
    const char* text;
    int count;  // OBXCtx lines: per undecryptable account and load
  };
  struct Case {
    const char* name;
    bool key_file;
    std::string admin_password;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"key file",
       true,
       "Adm1n-Secret",
       {{3, "Failed to decrypt message", 2}, {4, "Unencrypted message passed!", 2}, {6, "Decrypt: No ctx found", 0}}},
      {"no ctx_init_file",
       false,
       kAdminCipher,
       {{3, "Failed to decrypt message", 0}, {4, "Unencrypted message passed!", 4}, {6, "Decrypt: No ctx found", 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    start(c.key_file ? "ctx_init_file = " + key_file() + "\n" : "");

    EXPECT_EQ(log_.count(5, "DBAccess", "Summary sys users fetched: 2"), 2) << log_.text();
    for (const Line& l : c.lines) EXPECT_EQ(log_.count(l.level, "OBXCtx", l.text), l.count) << l.text;
    EXPECT_EQ(log_.contains("Adm1n-Secret"), 0) << log_.text();

    const std::map<int, system_account_info>& accounts = dba_->cache()->system_accounts;
    ASSERT_EQ(accounts.size(), 2u);
    const system_account_info& admin = accounts.at(-1);
    EXPECT_EQ(admin.login, "admin");
    EXPECT_EQ(admin.password, c.admin_password);
    EXPECT_EQ(admin.ip, -1);  // 255.255.255.255 kept as its 32 bits
    EXPECT_EQ(static_cast<uint32_t>(admin.mask), 0xFFFFFF00u);
    const system_account_info& bot = accounts.at(-2);
    EXPECT_EQ(bot.login, "\xc3\x84rger-bot");  // only ASCII letters change
    EXPECT_EQ(bot.password, "plain-text");
    EXPECT_EQ(bot.ip, 167772161);
    EXPECT_EQ(bot.mask, -1);

    system_account_info copy;
    dba_->get_system_account(-1, &copy);
    EXPECT_EQ(copy.id, -1);
    EXPECT_EQ(copy.login, "admin");
    EXPECT_EQ(copy.password, c.admin_password);
    EXPECT_EQ(copy.ip, admin.ip);
    EXPECT_EQ(copy.mask, admin.mask);
    copy.id = 99;
    dba_->get_system_account(-3, &copy);  // deleted: not cached
    EXPECT_EQ(copy.id, 0);
  }
}

TEST_F(SystemAccountsTest, RightsOfGroupMembers) {
  insert_groups();
  start("");
  const std::map<int, sys_group_info>& groups = dba_->cache()->system_groups;
  ASSERT_EQ(groups.size(), 3u);
  const sys_group_info& ops = groups.at(5);
  EXPECT_EQ(ops.id, 5);
  EXPECT_EQ(ops.name, "operators");
  EXPECT_EQ(ops.info, "ops");
  EXPECT_EQ(ops.members, (std::set<int>{-2, -1}));
  EXPECT_EQ(ops.fids, (std::vector<int>{101, 0, 205}));  // the NULL fid stays 0 in its place
  EXPECT_EQ(groups.at(1).fids, std::vector<int>{999});
  EXPECT_TRUE(groups.at(7).members.empty());

  using Rights = std::map<int, bool>;
  struct Case {
    const char* name;
    int id;
    Rights before, after;
    std::vector<std::string> lines;  // after "Group: "
  };
  const Case cases[] = {
      // Group 1 allows what the caller listed, and nothing after it is looked at.
      {"groups 1 and 5", -1, {{101, false}, {300, false}}, {{101, true}, {300, true}}, {"-1 from 1"}},
      {"group 5 alone",
       -2,
       {{101, false}, {300, false}},
       {{0, true}, {101, true}, {205, true}, {300, false}},
       {"-2 not from 1", "-2 from 5", "-2 not from 7"}},
      {"in no group", -9, {{101, false}}, {{101, false}}, {"-9 not from 1", "-9 not from 5", "-9 not from 7"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.mark();
    Rights rights = c.before;
    EXPECT_EQ(dba_->get_fids4user(c.id, &rights), 0);
    EXPECT_EQ(rights, c.after);
    EXPECT_EQ(group_lines(), c.lines);
  }

  // A re-fill starts from empty maps.
  db_.exec_root("DELETE FROM system_group_info WHERE id=7; DELETE FROM system_groups WHERE user_id=-2");
  dba_->reverify();
  EXPECT_EQ(groups.count(7), 0u);
  EXPECT_EQ(groups.at(5).members, std::set<int>{-1});
  EXPECT_EQ(groups.at(5).fids, (std::vector<int>{101, 0, 205}));
}

TEST_F(SystemAccountsTest, RightsQueryDoesNotWaitForTheRestOfTheCacheMask) {
  insert_groups();
  start("");
  // Entry 2 is in mask kLockCache but not in mask 2: a query taking 231 would wait here.
  std::optional<LockGuard> held(std::in_place, 4);
  auto query = std::async(std::launch::async, [this] {
    std::map<int, bool> rights;
    dba_->get_fids4user(-2, &rights);
    return rights;
  });
  const bool done = query.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  held.reset();
  EXPECT_TRUE(done) << "get_fids4user waited for an entry outside mask 2";
  EXPECT_EQ(query.get(), (std::map<int, bool>{{0, true}, {101, true}, {205, true}}));
}

TEST_F(SystemAccountsTest, GroupsFailureIsLoggedAndTheFillGoesOn) {
  insert_groups();
  db_.exec_root("DROP TABLE system_rights");
  log_.mark();
  start("");
  const std::vector<std::string> aborted = log_.suffixes(2, "DBAccess", "Storage fill aborted: ");
  ASSERT_EQ(aborted.size(), 2u) << log_.text();  // hook and fill
  EXPECT_FALSE(aborted[0].empty());
  // The first group was stored with its members before its rights failed; the rest never.
  const std::map<int, sys_group_info>& groups = dba_->cache()->system_groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups.at(1).members, std::set<int>{-1});
  EXPECT_TRUE(groups.at(1).fids.empty());
  // The later fill steps ran.
  EXPECT_TRUE(dba_->cache()->filled);
  EXPECT_EQ(dba_->cache()->fw_rule_offset, 5000);
}

TEST_F(SystemAccountsTest, AccountsFailureAbortsTheStart) {
  db_.exec_root("DROP TABLE system_accounts");
  start_pool("");
  log_.mark();
  std::unique_ptr<SharedCtxDBA> dba(new SharedCtxDBA());  // a failed insertion leaves it to us
  EXPECT_THROW(registry()->set_dba(dba.get()), OBX::ModMap::initException);
  if (registry()->find("dba") == dba.get()) dba.release();
  EXPECT_EQ(log_.count(1, "OBX5 DBA", "Exception caught on startup. See debug log for detail"), 1) << log_.text();
  EXPECT_EQ(log_.contains("Summary sys users fetched"), 0);
  EXPECT_EQ(registry()->find("dba"), nullptr);
}

}  // namespace
