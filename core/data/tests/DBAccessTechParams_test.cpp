// Technical parameters: the fill's loader (names resolved, one entry per cached link, the
// early stops), the deletion of one parameter or of a link's parameters, and their move to
// another link, each read back from the table.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/DBAError.h"
#include "foundation/TextUtils.h"

namespace {

using namespace data_test;

// A data module over the real one that runs a probe before each SELECT it passes on, so a
// test can look at the cache between the loader's queries.
class ProbeDBA : public DBAccess {
 public:
  explicit ProbeDBA(DBAccess* real) : real_(real) {}
  int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    return real_->exec(stmt, result, log_text);
  }
  int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) override {
    if (probe) probe(stmt);
    return real_->select(stmt, result, log_text);
  }
  std::function<void(const std::string&)> probe;

 private:
  DBAccess* real_;
};

class TechParamsTest : public DataTest {
 protected:
  void sql(const std::string& s) { db_.exec_root(s); }
  DBACache& cache() { return *dba_->cache(); }

  // Services 1 "Svc A" and 2 "Svc B" (periodic). Links 10 and 12 of service 1, 11 of
  // service 2. Parameters: 1 and 2 of link 10 (2 of a type without a row), 3 of link 11,
  // 4 of link 99, which is not cached. Types 1 "ip" and 2 "mac".
  void base() {
    sql("INSERT INTO accounts(id) VALUES (1);"
        "INSERT INTO users(id,login) VALUES (1,'u1');"
        "INSERT INTO services_data(id,service_type,service_name) VALUES (1,2,'Svc A'),(2,2,'Svc B');"
        "INSERT INTO periodic_services_data(id) VALUES (1),(2);"
        "INSERT INTO service_links(id,user_id,account_id,service_id) VALUES (10,1,1,1),(11,1,1,2),(12,1,1,1);"
        "INSERT INTO periodic_service_links(id) VALUES (10),(11),(12);"
        "INSERT INTO slink_tech_param_type(id,name) VALUES (1,'ip'),(2,'mac');"
        "INSERT INTO slink_tech_param(id,slink_id,type_id,param,reg_date,passwd) VALUES "
        "(1,10,1,'10.0.0.1',1001,'pw1'),(2,10,7,'x',1002,''),(3,11,2,'aa:bb',1003,'pw3'),(4,99,1,'lost',1004,'')");
  }
  void start() { start_data(""); }

  // The ids in a link's cached vector, in order; {-1} when the link has no entry.
  std::vector<int> cached_ids(int link_id) {
    auto it = cache().tech_params.find(link_id);
    if (it == cache().tech_params.end()) return {-1};
    std::vector<int> ids;
    for (const tech_param_info& p : it->second) ids.push_back(p.id);
    return ids;
  }
  // The table's rows as "id:slink_id", by id.
  std::vector<std::string> table_rows() {
    std::vector<std::string> out;
    for (const auto& row : db_.query_root("SELECT id, slink_id FROM slink_tech_param ORDER BY id"))
      out.push_back(row.at(0) + ":" + row.at(1));
    return out;
  }
};

TEST_F(TechParamsTest, LoaderResolvesNamesAndGivesEveryCachedLinkAnEntry) {
  base();
  start();
  const auto& params = cache().tech_params;
  ASSERT_EQ(params.size(), 3u);  // 10, 11, 12; the rows of link 99 are not kept
  EXPECT_EQ(cached_ids(99), std::vector<int>{-1});
  EXPECT_EQ(cached_ids(12), std::vector<int>{});

  ASSERT_EQ(cached_ids(10), (std::vector<int>{1, 2}));
  const tech_param_info& p1 = params.at(10)[0];
  EXPECT_EQ(p1.type_id, 1);
  EXPECT_EQ(p1.type_name, "ip");
  EXPECT_EQ(p1.param, "10.0.0.1");
  EXPECT_EQ(p1.reg_date, 1001);
  EXPECT_EQ(p1.slink_id, 10);
  EXPECT_EQ(p1.service_name, "Svc A");
  EXPECT_EQ(p1.passwd, "pw1");
  const tech_param_info& p2 = params.at(10)[1];
  EXPECT_EQ(p2.type_id, 7);
  EXPECT_EQ(p2.type_name, "");  // no type row
  EXPECT_EQ(p2.service_name, "Svc A");

  ASSERT_EQ(cached_ids(11), std::vector<int>{3});
  EXPECT_EQ(params.at(11)[0].type_name, "mac");
  EXPECT_EQ(params.at(11)[0].service_name, "Svc B");
}

TEST_F(TechParamsTest, EmptyParameterOrTypeTableLeavesTheMapEmpty) {
  struct Case {
    const char* name;
    const char* clear;
  };
  const Case cases[] = {
      {"no parameter rows", "DELETE FROM slink_tech_param"},
      {"no type rows", "DELETE FROM slink_tech_param_type"},
  };
  base();
  start();
  ASSERT_FALSE(cache().tech_params.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db_.exec_root("DELETE FROM slink_tech_param; DELETE FROM slink_tech_param_type;"
                  "INSERT INTO slink_tech_param_type(id,name) VALUES (1,'ip');"
                  "INSERT INTO slink_tech_param(id,slink_id,type_id) VALUES (1,10,1)");
    dba_->reverify();
    ASSERT_EQ(cached_ids(10), std::vector<int>{1});
    sql(c.clear);
    dba_->reverify();
    EXPECT_TRUE(cache().tech_params.empty());
  }
}

// A link whose service left the services map gets an empty service name, and the lookup
// does not put an empty service record in its place.
TEST_F(TechParamsTest, LoaderDoesNotInsertAMissingService) {
  base();
  start();
  ProbeDBA probe(dba_);
  service_info taken;
  bool seen_types = false, checked = false;
  size_t services_after = 0;
  std::vector<std::string> names;
  probe.probe = [&](const std::string& stmt) {
    DBACache& c = cache();
    if (stmt.find("FROM slink_tech_param_type") != std::string::npos) {
      // Between the loader's first and second query: service 2 goes.
      taken = c.services.at(2);
      c.services.erase(2);
      seen_types = true;
    } else if (seen_types && !checked) {
      // The first query after the loader: look, then put the service back.
      checked = true;
      services_after = c.services.size();
      for (const tech_param_info& p : c.tech_params.at(11)) names.push_back(p.service_name);
      c.services[2] = taken;
    }
  };
  cache().filled = false;
  probe.fill_cache();
  ASSERT_TRUE(checked);
  EXPECT_EQ(services_after, 1u);
  EXPECT_EQ(names, std::vector<std::string>{""});
}

TEST_F(TechParamsTest, DeleteTechParamRunsTheDeleteWhateverTheCacheHolds) {
  struct Case {
    const char* name;
    int param_id, link_id;
    std::vector<int> link_after;  // the link's cached ids afterwards
  };
  const Case cases[] = {
      {"held by the link", 2, 10, {1}},
      {"held by another link", 3, 10, {1}},
      {"link without an entry", 4, 99, {-1}},
  };
  base();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dba_->delete_tech_param(c.param_id, c.link_id);
    EXPECT_EQ(db_.query_root(format_string("SELECT COUNT(*) FROM slink_tech_param WHERE id=%i", c.param_id))[0][0],
              "0");
    EXPECT_EQ(cached_ids(c.link_id), c.link_after);
  }
  // Parameter 3 went from the table only: link 11 still lists it.
  EXPECT_EQ(cached_ids(11), std::vector<int>{3});
  EXPECT_EQ(table_rows(), std::vector<std::string>{"1:10"});
}

TEST_F(TechParamsTest, DeleteTechParams4SlinkEmptiesOnlyThatLink) {
  base();
  start();
  dba_->delete_tech_params4slink(10);
  EXPECT_EQ(cached_ids(10), std::vector<int>{});  // the entry stays, empty
  EXPECT_EQ(cached_ids(11), std::vector<int>{3});
  // A link without an entry is left alone, its row too.
  dba_->delete_tech_params4slink(99);
  EXPECT_EQ(table_rows(), (std::vector<std::string>{"3:11", "4:99"}));
}

TEST_F(TechParamsTest, ChangeSlinkAppendsTheMovedRecordsToTheNewLink) {
  struct Case {
    const char* name;
    int from, to;
    std::vector<int> from_after, to_after;
    std::vector<std::string> table;
  };
  const Case cases[] = {
      // Link 11 keeps its own parameter, in the table and in the cache.
      {"onto a link with parameters", 10, 11, {-1}, {3, 1, 2}, {"1:11", "2:11", "3:11", "4:99"}},
      {"onto itself", 11, 11, {3, 1, 2}, {3, 1, 2}, {"1:11", "2:11", "3:11", "4:99"}},
      {"from a link without an entry", 99, 12, {-1}, {}, {"1:11", "2:11", "3:11", "4:99"}},
      {"onto a link without an entry", 11, 50, {-1}, {3, 1, 2}, {"1:50", "2:50", "3:50", "4:99"}},
  };
  base();
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dba_->__change_slink_for_tech_param(c.from, c.to);
    EXPECT_EQ(cached_ids(c.from), c.from_after);
    EXPECT_EQ(cached_ids(c.to), c.to_after);
    EXPECT_EQ(table_rows(), c.table);
    auto it = cache().tech_params.find(c.to);
    if (it != cache().tech_params.end()) {
      for (const tech_param_info& p : it->second) EXPECT_EQ(p.slink_id, c.to) << "parameter " << p.id;
    }
  }
}

TEST_F(TechParamsTest, ChangeSlinkRefusesANullLinkId) {
  base();
  start();
  for (const auto& [from, to] : {std::pair{0, 11}, std::pair{10, 0}}) {
    SCOPED_TRACE(format_string("%i -> %i", from, to));
    try {
      dba_->__change_slink_for_tech_param(from, to);
      ADD_FAILURE() << "no throw";
    } catch (const OBX::DBAExistingError& e) {
      EXPECT_EQ(e.message(), "__change_slink_for_tech_param:slink_id is null. Please correct!");
    }
  }
  EXPECT_EQ(cached_ids(10), (std::vector<int>{1, 2}));
  EXPECT_EQ(table_rows(), (std::vector<std::string>{"1:10", "2:10", "3:11", "4:99"}));
}

}  // namespace
