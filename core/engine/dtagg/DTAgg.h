#pragma once
// The aggregation tables: running sums of what was charged, mirrored in dtagg_once,
// dtagg_periodic, dtagg_hotspot, dtagg_telephony, dtagg_iptraffic and dtagg_cust. Every
// change writes the row and the memory in the same operation; the fill reloads the
// singleton from the tables in place (function modules keep its pointer).
// Locking: the public (locked) operations take the one process-wide DTAgg mutex for their
// whole run; the add_* and *_unlocked operations expect the caller to hold it. Lock order:
// LockSet mask kLockCache first, then the DTAgg mutex. The load runs inside the fill without it.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/data/DataSeams.h"
#include "core/data/pool/SQLResult.h"
#include "foundation/NameHolder.h"

class DBAccess;
class DBACache;

// A sum row of dtagg_once or dtagg_periodic.
struct dtagg_sum {
  int id = 0;             // row id
  double discounted = 0;  // with tax
  double discounted_without_tax = 0;
};

struct dtagg_amounts {
  double discounted = 0;
  double discounted_without_tax = 0;
};

struct dtagg_hotspot_amounts {
  double discounted = 0;
  double discounted_without_tax = 0;
  int session_time = 0;
};
struct dtagg_hotspot_entry {
  int id = 0;
  double discounted = 0;
  double discounted_without_tax = 0;
  int session_time = 0;
};

struct dtagg_iptraffic_key {
  double base_cost = 0;
  int tclass_id = 0;
  int ipid = 0;
  bool operator<(const dtagg_iptraffic_key& o) const {
    return std::tie(base_cost, tclass_id, ipid) < std::tie(o.base_cost, o.tclass_id, o.ipid);
  }
};
struct dtagg_iptraffic_amounts {
  double discounted = 0;
  double discounted_without_tax = 0;
  int64_t bytes = 0;
};
struct dtagg_iptraffic_entry {
  int id = 0;  // 0 while a new row's id is on its way in id_rows
  double discounted = 0;
  double discounted_without_tax = 0;
  int64_t bytes = 0;
  // A new row's id, read in the round trip that inserts it (which a money transaction's next
  // statement makes), until it is known.
  std::shared_ptr<SQLResult> id_rows = nullptr;
};

struct dtagg_telephony_key {
  double base_cost = 0;
  int zone_id = 0;
  bool operator<(const dtagg_telephony_key& o) const {
    return std::tie(base_cost, zone_id) < std::tie(o.base_cost, o.zone_id);
  }
};
struct dtagg_telephony_amounts {
  double discounted = 0;
  double discounted_without_tax = 0;
  int64_t duration = 0;
};
struct dtagg_telephony_entry {
  int id = 0;
  double discounted = 0;
  double discounted_without_tax = 0;
  int64_t duration = 0;
};

struct dtagg_cust_info {
  int id = 0;
  int account_id = 0;
  double discounted = 0;
  double discounted_without_tax = 0;
  int exp_date = 0;
};

class DTAgg : public NameHolder {
 public:
  using hotspot_set = std::map<double, dtagg_hotspot_entry>;
  using iptraffic_set = std::map<dtagg_iptraffic_key, dtagg_iptraffic_entry>;
  using telephony_set = std::map<dtagg_telephony_key, dtagg_telephony_entry>;

  // A customer aggregate expired this long ago goes with its account's next charge.
  static constexpr int kCustAggGrace = 345600;
  // The expiry of an aggregate created with date 0, from now.
  static constexpr int kCustAggDefaultLife = 15552000;

  explicit DTAgg(DBAccess* dba);
  ~DTAgg() override = default;

  // The singleton; null before the first fill and after destroy_instance. A re-fill keeps
  // the object and swaps new contents in under mutex().
  static DTAgg* instance();
  // The singleton; none loaded throws OBX::DBAGlukError.
  static DTAgg& loaded();
  static std::mutex& mutex();

  // The fill's last step: the tables loaded into a new object, which becomes the singleton or, on a
  // re-fill, gives its contents to the one that stands. When the load throws, the old
  // contents stay and the error propagates.
  static void create_instance(DBAccess* dba);
  // After the fill's checks; nothing to do.
  static void after_fill(DBACache* cache);
  static void destroy_instance();

  // --- locked ---
  // account_id -1: no customer aggregate is touched.
  void post_once(int account_id, const dtagg_amounts& amounts, DBAccess* dba = nullptr);
  void post_periodic(int slink_id, const dtagg_amounts& amounts, int account_id, DBAccess* dba = nullptr);
  void post_iptraffic(int slink_id, const dtagg_iptraffic_key& key, const dtagg_iptraffic_amounts& amounts,
                      int account_id, DBAccess* dba = nullptr);
  void post_hotspot(int slink_id, double base_cost, const dtagg_hotspot_amounts& amounts, int account_id,
                    DBAccess* dba = nullptr);
  void post_telephony(int slink_id, const dtagg_telephony_key& key, const dtagg_telephony_amounts& amounts,
                      int account_id, DBAccess* dba = nullptr);
  // exp_date 0: now + kCustAggDefaultLife. Returns the new aggregate's id.
  int create_cust_agg(int account_id, int exp_date, DBAccess* dba = nullptr);
  void set_cust_agg_exp_date(int custagg_id, int exp_date, DBAccess* dba = nullptr);
  // The aggregate's discounted sum; the aggregate goes.
  double delete_cust_agg(int custagg_id, DBAccess* dba = nullptr);
  // The aggregate's discounted sum; fails like the deletion, changes nothing.
  double get_cust_agg(int custagg_id, DBAccess* dba = nullptr);
  // The sums become 0 through the add path (no customer aggregate is touched); inside a
  // money transaction its ROLLBACK puts them back. reset_once and reset_periodic hand out
  // the totals (all 0, no statement, without a sum).
  void reset_once(int account_id, dtagg_sum* out, DBAccess* dba = nullptr);
  void reset_periodic(int slink_id, dtagg_sum* out, DBAccess* dba = nullptr);
  void reset_hotspot(int slink_id, DBAccess* dba = nullptr);
  // Then broadcasts rehash (kRehashTelAggReset, kRehashAdded, link id).
  void reset_telephony(int slink_id, DBAccess* dba = nullptr);
  void reset_iptraffic(int slink_id, DBAccess* dba = nullptr);

  // --- unlocked: the caller holds mutex() ---
  void add_once(int account_id, const dtagg_amounts& amounts, DBAccess* dba = nullptr);
  void add_periodic(int slink_id, const dtagg_amounts& amounts, int account_id, DBAccess* dba = nullptr);
  void add_hotspot(int slink_id, double base_cost, const dtagg_hotspot_amounts& amounts, int account_id,
                   DBAccess* dba = nullptr);
  void add_telephony(int slink_id, const dtagg_telephony_key& key, const dtagg_telephony_amounts& amounts,
                     int account_id, DBAccess* dba = nullptr);
  void add_iptraffic(int slink_id, const dtagg_iptraffic_key& key, const dtagg_iptraffic_amounts& amounts,
                     int account_id, DBAccess* dba = nullptr);
  // Adds to the account's aggregates in creation order; the first one expired for more than
  // kCustAggGrace is deleted and ends the walk.
  void add_to_cust_aggs(int account_id, double discounted, double discounted_without_tax, DBAccess* dba = nullptr);
  double delete_cust_agg_unlocked(int custagg_id, DBAccess* dba = nullptr);

  // The sums, for the invoices and for inspection; the caller holds mutex().
  const std::map<int, dtagg_sum>& once_sums() const { return once_; }
  const std::map<int, dtagg_sum>& periodic_sums() const { return periodic_; }
  const std::map<int, hotspot_set>& hotspot_sums() const { return hotspot_; }
  const std::map<int, iptraffic_set>& iptraffic_sums() const { return iptraffic_; }
  const std::map<int, telephony_set>& telephony_sums() const { return telephony_; }
  const std::map<int, dtagg_cust_info>& cust_aggs() const { return cust_; }
  const std::map<int, std::vector<int>>& account_cust_aggs() const { return account2cust_; }

 private:
  // Tests break the aggregate-list invariant through it.
  friend struct DTAggTestAccess;

  DBAccess* db(DBAccess* dba) const { return dba ? dba : dba_; }
  // Every member but the name; the caller holds mutex().
  void swap_contents(DTAgg& other);
  // Inside a money transaction: how to put back the entry of key, or an account's customer
  // aggregates, when it rolls back. The caller holds mutex().
  template <class Map>
  void keep_entry(Map& map, int key);
  void keep_iptraffic_entry(int slink_id, const dtagg_iptraffic_key& key);
  static std::string iptraffic_insert(int slink_id, const dtagg_iptraffic_key& key,
                                      const dtagg_iptraffic_amounts& amounts);
  // A new row of dtagg_iptraffic. Inside a money transaction held, with the read of its id,
  // for the transaction's next round trip; the entry's id is set once they are back.
  // Outside one a round trip now (the caller holds mutex() in lk, let go meanwhile).
  dtagg_iptraffic_entry insert_iptraffic_row(int slink_id, const dtagg_iptraffic_key& key,
                                             const dtagg_iptraffic_amounts& amounts, DBAccess* dba,
                                             std::unique_lock<std::mutex>* lk);
  // The entry's row id: from its held read once back (sent now when it is still held); read
  // by key when that reply was lost with a COMMIT that went through. The caller holds mutex().
  int iptraffic_row_id(int slink_id, const dtagg_iptraffic_key& key, dtagg_iptraffic_entry& e, DBAccess* dba);
  void keep_cust_aggs(int account_id);
  void load();
  void load_once();
  void load_periodic();
  void load_hotspot();
  void load_telephony();
  void load_iptraffic();
  void load_cust();
  // Steps 1 and 2 of the deletion: the aggregate and its place in its account's list.
  dtagg_cust_info& find_cust_agg(int custagg_id, std::vector<int>** list, std::vector<int>::iterator* at);

  DBAccess* dba_;
  std::map<int, dtagg_sum> once_;      // by account id
  std::map<int, dtagg_sum> periodic_;  // by link id
  std::map<int, hotspot_set> hotspot_;
  std::map<int, iptraffic_set> iptraffic_;
  std::map<int, telephony_set> telephony_;
  std::map<int, dtagg_cust_info> cust_;           // by aggregate id
  std::map<int, std::vector<int>> account2cust_;  // account id -> aggregate ids, creation order
};

// The data layer's aggregation seam over the singleton: the fill steps, the customer
// aggregates (a missing singleton throws) and the link deletion's resets (nothing without
// a singleton), each on the caller's data module.
class DTAggSeam : public AggregationSeam {
 public:
  // AggregationSeam
  void fill(DBAccess& dba) override;
  void after_fill(DBAccess& dba) override;
  void destroy() override;
  bool cust_agg_exists(int custagg_id) override;
  int create_cust_agg(DBAccess& dba, int account_id, int exp_date) override;
  void set_cust_agg_exp_date(DBAccess& dba, int custagg_id, int exp_date) override;
  double delete_cust_agg(DBAccess& dba, int custagg_id) override;
  double get_cust_agg(DBAccess& dba, int custagg_id) override;
  void reset_once(DBAccess& dba, int account_id) override;
  void reset_periodic(DBAccess& dba, int slink_id) override;
  void reset_iptraffic(DBAccess& dba, int slink_id) override;
  void reset_hotspot(DBAccess& dba, int slink_id) override;
  void reset_telephony(DBAccess& dba, int slink_id) override;
};
