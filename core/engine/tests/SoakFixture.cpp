/*
 * Builds the soak test's data in memory and renders it as one SQL script. The subscriber list
 * comes first, and ids, nets and masks are all computed from a subscriber's index, so each run
 * gets the same data. The script then takes that list and writes the shared service rows, followed
 * by one INSERT per table over the whole list. The first free address comes from the same slot
 * constants, so it agrees with the list only when both get the same count.
 */
#include "core/engine/tests/SoakFixture.h"

#include <functional>

namespace {

constexpr uint32_t kFirstSlot = 0x0A010000;  // 10.1.0.0
constexpr uint32_t kSlotSize = 4;
constexpr int kPeriod = 1;
constexpr int kService = 11;
constexpr int kPeriodStart = 1704067200;  // 2024-01-01

// One multi-row INSERT over every subscriber.
std::string insert_all(const std::string& head, const std::vector<SoakSubscriber>& subs,
                       const std::function<std::string(const SoakSubscriber&)>& row) {
  // Needs at least one subscriber: an empty list would leave VALUES with no row, which is not
  // valid SQL.
  std::string sql = head + " VALUES ";
  for (size_t i = 0; i < subs.size(); ++i) sql += (i ? "," : "") + row(subs[i]);
  return sql + ";\n";
}

// Taking int64_t keeps unsigned addresses positive: the mask 0xFFFFFFFF prints as 4294967295, not
// -1.
std::string n(int64_t v) { return std::to_string(v); }

}  // namespace

std::vector<SoakSubscriber> make_soak_subscribers(int count) {
  std::vector<SoakSubscriber> subs;
  subs.reserve(count);
  for (int i = 0; i < count; ++i) {
    SoakSubscriber s;
    s.account_id = 1 + i;
    s.user_id = 1 + i;
    // The id ranges stay apart up to 10000 subscribers; past that, link 10001 would also be an
    // account id.
    s.link_id = 10001 + i;
    s.ip_group_id = 20001 + i;
    s.net = kFirstSlot + kSlotSize * static_cast<uint32_t>(i);
    s.mask = i % 4 == 3 ? 0xFFFFFFFFu : ~(kSlotSize - 1);
    subs.push_back(s);
  }
  return subs;
}

uint32_t soak_first_free_address(int count) { return kFirstSlot + kSlotSize * static_cast<uint32_t>(count); }

std::string soak_fixture_sql(const std::vector<SoakSubscriber>& subs) {
  std::string sql =
      "INSERT INTO discount_periods (id, start_date, end_date, periodic_type, canonical_len, custom_duration, "
      "static_id, is_expired) VALUES (" + n(kPeriod) + ", " + n(kPeriodStart) +
      ", 2000000000, 1048576, 295932800, 295932800, 1, 0);\n"
      "INSERT INTO t_class (id, t_class_name) VALUES (1, 'Internet');\n"
      "INSERT INTO t_class_detail (t_class_id, saddr, saddr_mask, daddr, daddr_mask) VALUES (1, 0, 0, 0, 0);\n"
      "INSERT INTO services_data (id, service_type, service_name, comission_value) VALUES (" + n(kService) +
      ", 3, 'Internet traffic', 0);\n"
      "INSERT INTO periodic_services_data (id, cost, discount_method) VALUES (" + n(kService) + ", 0, 1);\n"
      "INSERT INTO iptraffic_services_data (id, tst_id) VALUES (" + n(kService) + ", 1);\n"
      "INSERT INTO traf_serv_tclasses (tst_id, tclass_id, borders_id, prepaid_units) VALUES (1, 1, 1, 0);\n"
      "INSERT INTO iptraffic_borders (borders_id, border, cost) VALUES (1, 0, 1.0);\n";
  sql += insert_all(
      "INSERT INTO accounts (id, balance, account_name, credit, discount_period_id, dealer_account_id, is_dealer, "
      "vat_rate, sale_tax_rate, flags, int_status)",
      subs, [](const SoakSubscriber& s) {
        return "(" + n(s.account_id) + ",100,'soak" + n(s.account_id) + "',0," + n(kPeriod) + ",0,0,0,0,3,1)";
      });
  sql += insert_all("INSERT INTO users (id, login, basic_account, discount_period_id, full_name, email)", subs,
                    [](const SoakSubscriber& s) {
                      // The value carries its own SQL quotes, so it serves as both login and full
                      // name.
                      const std::string login = "'soak" + n(s.user_id) + "'";
                      return "(" + n(s.user_id) + "," + login + "," + n(s.account_id) + "," + n(kPeriod) + "," +
                             login + ",'soak" + n(s.user_id) + "@example.org')";
                    });
  sql += insert_all("INSERT INTO users_accounts (uid, account_id)", subs, [](const SoakSubscriber& s) {
    return "(" + n(s.user_id) + "," + n(s.account_id) + ")";
  });
  // The link id is the key that joins this row to its periodic and IP-traffic rows below.
  sql += insert_all("INSERT INTO service_links (id, user_id, account_id, service_id)", subs,
                    [](const SoakSubscriber& s) {
                      return "(" + n(s.link_id) + "," + n(s.user_id) + "," + n(s.account_id) + "," + n(kService) + ")";
                    });
  sql += insert_all("INSERT INTO periodic_service_links (id, discount_period_id, start_date)", subs,
                    [](const SoakSubscriber& s) {
                      return "(" + n(s.link_id) + "," + n(kPeriod) + "," + n(kPeriodStart) + ")";
                    });
  sql += insert_all("INSERT INTO iptraffic_service_links (id, ip_group_id, downloaded_id)", subs,
                    [](const SoakSubscriber& s) {
                      // The link id doubles as downloaded_id, so the test can compare counters per
                      // link without a join.
                      return "(" + n(s.link_id) + "," + n(s.ip_group_id) + "," + n(s.link_id) + ")";
                    });
  sql += insert_all("INSERT INTO ip_groups (ip_group_id, ip, mask)", subs, [](const SoakSubscriber& s) {
    return "(" + n(s.ip_group_id) + "," + n(s.net) + "," + n(s.mask) + ")";
  });
  return sql;
}
