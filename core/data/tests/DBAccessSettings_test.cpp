// The settings table obx5_settings: defaults and limits of the load, the notification
// borders, and set_setting with its rehash broadcast.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/LockSet.h"
#include "foundation/ModMap.h"
#include "foundation/RehashManager.h"

namespace {

using namespace data_test;

// Values as comparable text; reals with every digit.
std::string show(int v) { return std::to_string(v); }
// A string literal passed to show() would land here, because a pointer converts to bool before it
// converts to std::string, and would print "true". That is why the expected texts below are
// wrapped in std::string(...).
std::string show(bool v) { return v ? "true" : "false"; }
// The quotes keep a char apart from a number: ':' prints as ':' and not as its code.
std::string show(char v) { return std::string("'") + v + "'"; }
// The brackets make an empty string visible as <> and show blanks at either end.
std::string show(const std::string& v) { return "<" + v + ">"; }
// Seventeen significant digits tell any two different doubles apart, so equal text means equal
// value. The sign of zero shows too: -0.0 prints "-0" and does not match "0".
std::string show(double v) {
  // The longest finite result is 24 characters (sign, 17 digits, point, e-308), so 64 leaves ample
  // room.
  char b[64];
  snprintf(b, sizeof b, "%.17g", v);
  return b;
}
std::string show(const std::vector<double>& v) {
  std::string s;
  // The blank goes in front of every element but the first, so {-3, 5} gives "{-3 5}" and an empty
  // vector gives "{}".
  for (double d : v) s += (s.empty() ? "" : " ") + show(d);
  return "{" + s + "}";
}

std::string sql_quote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) {
    // Quote and backslash get a backslash in front, so it's becomes 'it\'s'. This relies on the
    // server reading backslash as an escape inside literals. Everything else, percent signs
    // included, passes unchanged.
    if (ch == '\'' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "'";
}

// Fixture for the settings tests. Each test calls start() itself, which lets it mark the log or
// prepare something before the first load. put_rows() changes only the table; the cache keeps its
// old values until load_settings() or set_setting() runs.
class SettingsTest : public DataTest {
 protected:
  // Registry, pool and the data module; its insertion fills the cache (settings included).
  void start() { start_data("dbcount = 2\nlog_file_verificator = " + dir_.path + "/verificator.sql\n"); }

  // The table holds exactly these rows of one variable, in this order.
  void put_rows(const std::string& variable, const std::vector<std::string>& values) {
    // The whole table is emptied, not just this variable's rows, so nothing from an earlier case
    // remains. With no values the table stays empty, which is how a missing setting is tested.
    db_.exec_root("DELETE FROM obx5_settings");
    for (const std::string& v : values)
      db_.exec_root("INSERT INTO obx5_settings(variable,value) VALUES (" + sql_quote(variable) + ", " + sql_quote(v) +
                    ")");
  }

  // Reads every row, not those of one variable, so comparing the result also proves that no stray
  // row was written. The sort by id is needed because SQL promises no order without it.
  Rows table() { return db_.query_root("SELECT variable, value FROM obx5_settings ORDER BY id"); }
};

TEST_F(SettingsTest, NoRowsGiveEveryDefault) {
  // The first load happens inside start(), so the mark has to be set before it for the lines
  // checked below.
  log_.mark();
  start();
  const DBACache& c = *DBACache::instance();
  struct Case {
    const char* member;
    std::string actual, expected;
  };
  // The text form pins the type as well as the value: block_recalc_abon must print "0" like an
  // int, while check_abon_on_payment must print "false" like a bool.
  const Case cases[] = {
      {"notification_borders", show(c.notification_borders), show(std::vector<double>{0})},
      {"discount_barrier", show(c.discount_barrier), show(0.01)},
      {"bytes_in_kbyte", show(c.bytes_in_kbyte), show(1024)},
      {"flow_discounts_per_period", show(c.flow_discounts_per_period), show(64)},
      {"flow_discount_random_coef", show(c.flow_discount_random_coef), show(0.0001)},
      {"traffic_agregation_interval", show(c.traffic_agregation_interval), show(900)},
      {"traffic_mult_coef", show(c.traffic_mult_coef), show(1.0)},
      {"aggregation_todisc_barrier", show(c.aggregation_todisc_barrier), show(5.0)},
      {"system_currency", show(c.system_currency), show(840)},
      {"block_recalc_abon", show(c.block_recalc_abon), show(0)},
      {"block_recalc_prepaid", show(c.block_recalc_prepaid), show(0)},
      {"default_vat_rate", show(c.default_vat_rate), show(0.0)},
      {"fw_rule_offset", show(c.fw_rule_offset), show(5000)},
      {"check_abon_on_payment", show(c.check_abon_on_payment), show(false)},
      {"login_prefix_separator", show(c.login_prefix_separator), show(':')},
      {"null_prepaid_traffic_if_tarif_change", show(c.null_prepaid_traffic_if_tarif_change), show(false)},
      {"www_prefix", show(c.www_prefix), show(std::string("/var/www/"))},
      {"hosting_ip", show(c.hosting_ip), show(std::string("127.0.0.1"))},
      {"hosting_uid_number", show(c.hosting_uid_number), show(std::string("10001"))},
      {"hosting_gid_number", show(c.hosting_gid_number), show(std::string("10001"))},
      {"mail_server_ip", show(c.mail_server_ip), show(std::string("127.0.0.1"))},
      {"force_prepaid_change", show(c.force_prepaid_change), show(0)},
      {"email_exec_register", show(c.email_exec_register), show(std::string())},
      {"email_exec_unregister", show(c.email_exec_unregister), show(std::string())},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports every wrong default by its
  // member name.
  for (const Case& k : cases) EXPECT_EQ(k.actual, k.expected) << k.member;

  // The default border 0 is no parsed border: no line for it.
  const std::vector<std::string> expected_lines = {
      "block_recalc_abon = 0",
      "block_recalc_prepaid = 0",
      "default_vat_rate = 0.000000",
      "fw_rule_offset = 5000",
      "check_abon_on_payment = 0",
      "login_prefix_separator = :",
      "null_prepaid_traffic_if_tarif_change = 0",
      "www_prefix </var/www/>",
      "hosting_ip <127.0.0.1>",
      "hosting_uid_number <10001>",
      "hosting_gid_number <10001>",
      "mail_server_ip <127.0.0.1>",
      "force_prepaid_change <0>",
      "email_exec_register <>",
      "email_exec_unregister <>",
  };
  const auto lines = log_.lines();
  // The whole list is compared, so order counts and an extra line fails. Settings absent from the
  // list, such as bytes_in_kbyte or system_currency, must therefore write no level 6 line.
  EXPECT_EQ(texts(lines, 6, "DBAccess"), expected_lines);
  EXPECT_TRUE(texts(lines, 2, "DBAccess").empty());
}

// A value outside its limits and a missing row can end differently. flow_discounts_per_period
// gives 5 for "0" but 64 with no row; flow_discount_random_coef gives 0.000001 for "0.5" but
// 0.0001 with no row. Other settings return to their default, as bytes_in_kbyte does with 1024 for
// "9".
TEST_F(SettingsTest, LimitsApplyToPresentValuesOnly) {
  start();
  DBACache& c = *DBACache::instance();
  struct Case {
    const char* variable;
    std::vector<std::string> rows;  // none: missing
    std::string (*actual)(const DBACache&);
    std::string expected;
    const char* log = nullptr;  // a level 6 line this load must write
  };
// The lambda captures nothing, so it converts to the plain function pointer in Case, and the
// member's type picks the show() overload.
#define MEMBER(m) [](const DBACache& c) { return show(c.m); }
  // Neighbouring rows sit on both sides of a limit: 9 is refused and 10 kept for bytes_in_kbyte,
  // while discount_barrier keeps 0.0001 and raises 0.00009 to it. With two rows of fw_rule_offset,
  // 100 and 200, the first one counts.
  const Case cases[] = {
      {"bytes_in_kbyte", {"9"}, MEMBER(bytes_in_kbyte), show(1024)},
      {"bytes_in_kbyte", {"10"}, MEMBER(bytes_in_kbyte), show(10)},
      {"bytes_in_kbyte", {"abc"}, MEMBER(bytes_in_kbyte), show(1024)},
      {"flow_discounts_per_period", {"0"}, MEMBER(flow_discounts_per_period), show(5)},
      {"flow_discounts_per_period", {"5"}, MEMBER(flow_discounts_per_period), show(5)},
      {"flow_discounts_per_period", {}, MEMBER(flow_discounts_per_period), show(64)},
      {"flow_discount_random_coef", {"0.5"}, MEMBER(flow_discount_random_coef), show(0.000001)},
      {"flow_discount_random_coef", {"-0.01"}, MEMBER(flow_discount_random_coef), show(0.000001)},
      {"flow_discount_random_coef", {"0"}, MEMBER(flow_discount_random_coef), show(0.0)},
      {"flow_discount_random_coef", {"0.1"}, MEMBER(flow_discount_random_coef), show(0.1)},
      {"flow_discount_random_coef", {}, MEMBER(flow_discount_random_coef), show(0.0001)},
      {"discount_barrier", {"0.0001"}, MEMBER(discount_barrier), show(0.0001)},
      {"discount_barrier", {"0.00009"}, MEMBER(discount_barrier), show(0.0001)},
      {"traffic_agregation_interval", {"0"}, MEMBER(traffic_agregation_interval), show(900)},
      {"traffic_agregation_interval", {"60"}, MEMBER(traffic_agregation_interval), show(60)},
      {"traffic_mult_coef", {"abc"}, MEMBER(traffic_mult_coef), show(1.0)},
      {"traffic_mult_coef", {"2.5"}, MEMBER(traffic_mult_coef), show(2.5)},
      {"aggregation_todisc_barrier", {"-1"}, MEMBER(aggregation_todisc_barrier), show(5.0)},
      {"system_currency", {"0"}, MEMBER(system_currency), show(840)},
      {"system_currency", {"978"}, MEMBER(system_currency), show(978)},
      {"login_prefix_separator", {"xyz"}, MEMBER(login_prefix_separator), show('x'), "login_prefix_separator = x"},
      {"login_prefix_separator", {""}, MEMBER(login_prefix_separator), show(':'), "login_prefix_separator = :"},
      {"www_prefix", {""}, MEMBER(www_prefix), show(std::string()), "www_prefix <>"},
      {"www_prefix", {"/srv/www/"}, MEMBER(www_prefix), show(std::string("/srv/www/")), "www_prefix </srv/www/>"},
      {"fw_rule_offset", {"100", "200"}, MEMBER(fw_rule_offset), show(100), "fw_rule_offset = 100"},
      {"check_abon_on_payment", {"2"}, MEMBER(check_abon_on_payment), show(true), "check_abon_on_payment = 1"},
      {"default_vat_rate", {"18.5"}, MEMBER(default_vat_rate), show(18.5), "default_vat_rate = 18.500000"},
      {"force_prepaid_change", {"3"}, MEMBER(force_prepaid_change), show(3), "force_prepaid_change <3>"},
      {"email_exec_unregister", {"/bin/x -u"}, MEMBER(email_exec_unregister), show(std::string("/bin/x -u")),
       "email_exec_unregister </bin/x -u>"},
  };
#undef MEMBER
  for (const Case& k : cases) {
    // The check for no rows comes first because rows[0] on an empty vector is undefined.
    SCOPED_TRACE(testing::Message() << k.variable << " rows " << k.rows.size() << " first '"
                                    << (k.rows.empty() ? "" : k.rows[0]) << "'");
    put_rows(k.variable, k.rows);
    // A fresh mark for each case keeps lines of earlier loads out of the count below.
    log_.mark();
    dba_->load_settings();
    // The reference c was taken before the loop, so this also requires the load to refill the same
    // cache object.
    EXPECT_EQ(k.actual(c), k.expected);
    if (k.log) {
      const auto lines = texts(log_.lines(), 6, "DBAccess");
      // Exactly one match is wanted: zero means the line is missing, two means it was written
      // twice.
      EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(k.log)), 1) << k.log;
    }
  }
}

// All rows of the variable feed one list. "10 5" and "5\t-3" give 10, 5, 5, -3, which ends as -3,
// 5, 10. An unreadable token costs a level 2 line but does not stop the ones after it: "7 x 2"
// still gives 2 and 7.
TEST_F(SettingsTest, NotificationBordersAreParsedSortedAndDeduplicated) {
  start();
  const DBACache& c = *DBACache::instance();
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::vector<double> borders;
    std::vector<std::string> unparsed;  // the level 2 lines
    bool fallback = false;              // the one border 0 of an empty parse: not logged
  };
  const Case cases[] = {
      {"two rows, blank and tab", {"10 5", "5\t-3"}, {-3, 5, 10}, {}},
      {"a letter among numbers", {"7 x 2"}, {2, 7}, {"can't parse notification_borders 0.000000"}},
      // strtod reads 1.5, but the token goes on: the number it read is logged.
      {"number glued to text", {"1.5abc 4"}, {4}, {"can't parse notification_borders 1.500000"}},
      {"leading and trailing blanks", {"  \t3  "}, {3}, {}},
      {"nothing readable", {"x", "y"}, {0},
       {"can't parse notification_borders 0.000000", "can't parse notification_borders 0.000000"}, true},
      {"an empty value", {""}, {0}, {}, true},
      {"a real border 0 is logged", {"0 -0"}, {0}, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put_rows("notification_borders", k.rows);
    log_.mark();
    dba_->load_settings();
    // Comparing text also fixes the sign of zero: "0 -0" has to leave one border that prints as 0,
    // not -0.
    EXPECT_EQ(show(c.notification_borders), show(k.borders));

    const auto lines = log_.lines();
    EXPECT_EQ(texts(lines, 2, "DBAccess"), k.unparsed);
    std::vector<std::string> parsed;
    // The other settings write level 6 lines in the same load, so only those starting with "parsed
    // " are kept. rfind with position 0 looks at the start of the text only.
    for (const std::string& t : texts(lines, 6, "DBAccess"))
      if (t.rfind("parsed ", 0) == 0) parsed.push_back(t);
    std::vector<std::string> expected;
    // Expected lines follow k.borders, so the log must name each distinct border once, in
    // ascending order. The fallback border 0 gets no line, unlike a 0 read from a row.
    if (!k.fallback)
      for (double b : k.borders) {
        char line[64];
        // %lf prints six decimals, so border -3 is expected as "parsed -3.000000 notification
        // border".
        snprintf(line, sizeof line, "parsed %lf notification border", b);
        expected.push_back(line);
      }
    EXPECT_EQ(parsed, expected);
  }
}

// Records the rehash messages and, inside the broadcast, whether entry 0 of the lock set
// is held by someone.
class SettingListener : public RehashListener {
 public:
  struct Seen {
    int target, action;
    std::string variable, value;
    int busy;  // try_lock(1): 0 free, 1 entry 0 held
  };
  // The listeners here are locals of a test, so they must leave the manager before they die, also
  // when a failed ASSERT returns early.
  ~SettingListener() override { unregister(); }

  int on_rehash(int target, int action, void* ptr) override {
    // Every message is recorded whatever its target, so the size checks in the tests catch extra
    // broadcasts too. The -1 stands until the lock has been probed.
    Seen s{target, action, "", "", -1};
    // ptr is read as a pair of strings only for this target and action; for other messages its
    // type is not assumed. The strings are copied into the record.
    if (target == kRehashSetting && action == kRehashAdded && ptr) {
      const auto* setting = static_cast<const std::pair<std::string, std::string>*>(ptr);
      s.variable = setting->first;
      s.value = setting->second;
    }
    LockSet& ls = LockSet::instance();
    {
      // master() is a plain mutex, so the broadcasting thread must not hold it while calling
      // listeners, or this line would deadlock.
      std::lock_guard<std::mutex> g(ls.master());
      s.busy = ls.try_lock(1);
      // A successful probe has taken the entry and must give it back, or the listener itself would
      // leave it locked.
      if (s.busy == 0) ls.release(1);
    }
    seen.push_back(s);
    return 0;
  }

  std::vector<Seen> seen;
};

// Each case writes the rows directly, calls set_setting() once, then checks three results: the
// table, the cache, and the one message the listener saw.
TEST_F(SettingsTest, SetSettingWritesBroadcastsUnderTheCacheMaskAndReloads) {
  start();
  const DBACache& c = *DBACache::instance();
  SettingListener listener;
  OBX::ModMap::instance()->rehash()->add_listener(&listener);

  struct Case {
    const char* name;
    const char* variable;
    std::vector<std::string> before;  // rows of the variable
    const char* value;
    std::vector<std::string> after;
    std::string (*actual)(const DBACache&);
    std::string expected;
  };
  // Two rules are covered. An ordinary variable has all its rows updated and gets a new one only
  // if it had none. notification_borders always gains a row, even for a repeated value: the table
  // then holds 10 twice while the cache holds a single 10.
  const Case cases[] = {
      {"existing row is updated", "fw_rule_offset", {"100"}, "300", {"300"},
       [](const DBACache& c) { return show(c.fw_rule_offset); }, show(300)},
      {"same value again adds no row", "fw_rule_offset", {"300"}, "300", {"300"},
       [](const DBACache& c) { return show(c.fw_rule_offset); }, show(300)},
      {"every row of the variable takes it", "fw_rule_offset", {"100", "200"}, "300", {"300", "300"},
       [](const DBACache& c) { return show(c.fw_rule_offset); }, show(300)},
      {"new variable is inserted", "hosting_ip", {}, "10.0.0.9", {"10.0.0.9"},
       [](const DBACache& c) { return show(c.hosting_ip); }, show(std::string("10.0.0.9"))},
      {"borders take another row", "notification_borders", {"10"}, "20", {"10", "20"},
       [](const DBACache& c) { return show(c.notification_borders); }, show(std::vector<double>{10, 20})},
      {"borders take another row even for the same value", "notification_borders", {"10"}, "10", {"10", "10"},
       [](const DBACache& c) { return show(c.notification_borders); }, show(std::vector<double>{10})},
      {"first border row", "notification_borders", {}, "5 1", {"5 1"},
       [](const DBACache& c) { return show(c.notification_borders); }, show(std::vector<double>{1, 5})},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put_rows(k.variable, k.before);
    // The listener lives through all cases, so its record is emptied to make the count below
    // belong to this call alone.
    listener.seen.clear();
    dba_->set_setting(k.variable, k.value);

    Rows expected;
    for (const std::string& v : k.after) expected.push_back({k.variable, v});
    EXPECT_EQ(table(), expected);
    // No load_settings() call stands here, so the new value can only have come from set_setting()
    // reloading the cache.
    EXPECT_EQ(k.actual(c), k.expected);
    // ASSERT, because seen[0] below must exist.
    ASSERT_EQ(listener.seen.size(), 1u);
    const SettingListener::Seen& s = listener.seen[0];
    EXPECT_EQ(s.target, kRehashSetting);
    // The action is kRehashAdded for an updated row as well as for an inserted one.
    EXPECT_EQ(s.action, kRehashAdded);
    EXPECT_EQ(s.variable, k.variable);
    EXPECT_EQ(s.value, k.value);
    EXPECT_EQ(s.busy, 1) << "the broadcast ran without mask kLockCache";
  }
  // And the mask is free again.
  LockSet& ls = LockSet::instance();
  std::lock_guard<std::mutex> g(ls.master());
  // A mask left held by set_setting() would make this non-zero. The probe takes the mask, so it is
  // released right after.
  EXPECT_EQ(ls.try_lock(kLockCache), 0);
  ls.release(kLockCache);
}

// Each value must come back byte for byte from the table, the cache and the broadcast. A quote or
// a trailing backslash would break an unescaped SQL literal, and a percent sign would suffer if
// the value were used as a printf format.
TEST_F(SettingsTest, SetSettingStoresSpecialCharactersExactly) {
  start();
  const DBACache& c = *DBACache::instance();
  SettingListener listener;
  OBX::ModMap::instance()->rehash()->add_listener(&listener);
  // The first write inserts, the others update the same row.
  const char* const values[] = {
      "it's \"quoted\"; back\\slash: 50% /usr/bin/",
      "below 10%",
      "\\' \\\\ \\% \\\" end\\",
      "line\nbreak\ttab\r",
      "",
  };
  for (const char* v : values) {
    SCOPED_TRACE(v);
    listener.seen.clear();
    dba_->set_setting("email_exec_register", v);
    // The table is not cleared between values, so a single row here shows that later writes
    // replaced the first one. The last value is empty and must still leave its row.
    EXPECT_EQ(table(), (Rows{{"email_exec_register", v}}));
    EXPECT_EQ(c.email_exec_register, v);
    ASSERT_EQ(listener.seen.size(), 1u);
    EXPECT_EQ(listener.seen[0].value, v);
  }
}

}  // namespace
