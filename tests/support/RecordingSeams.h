#pragma once
// One recording implementation of every data seam, for tests. Every call is recorded; what
// a call does is the seam's default ("none installed") unless the test sets its on_* hook.
// Exceptions: the charge and the burn only record (no throw) unless hooked, and the clock
// reads `fixed_now` when it is not 0. Records are taken under a mutex, so the data layer may call
// from any thread; read them through the accessors.
//
//   test_support::RecordingSeams seams;   // installs itself; the destructor uninstalls
//   seams.fixed_now = 1000;
//   ... EXPECT_EQ(seams.posts().size(), 1u);
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DataSeams.h"

namespace test_support {

class RecordingSeams : public ChargeSeam, public AggregationSeam, public BusSeam, public Clock {
 public:
  struct Post {
    int code, user_id, account_id, slink_id, block_type, unabon, unprepay;
  };

  RecordingSeams() { install(); }
  ~RecordingSeams() override { DataSeams::reset(); }
  RecordingSeams(const RecordingSeams&) = delete;
  RecordingSeams& operator=(const RecordingSeams&) = delete;

  void install() {
    DataSeams::install(static_cast<ChargeSeam*>(this));
    DataSeams::install(static_cast<AggregationSeam*>(this));
    DataSeams::install(static_cast<BusSeam*>(this));
    DataSeams::install(static_cast<Clock*>(this));
  }

  // --- what the test sets ---
  int fixed_now = 0;       // the clock; 0: the real one
  bool real_sleep = false;  // sleeps are recorded and skipped unless set
  std::function<int()> on_now;
  std::function<void(DBAccess&, DiscountRequest&, bool)> on_charge;
  std::function<void(DBAccess&, int, double)> on_burn;
  std::function<void(DBAccess&)> on_fill;
  std::function<void(DBAccess&)> on_after_fill;
  std::function<bool(int)> on_cust_agg_exists;
  std::function<int(DBAccess&, int, int)> on_create_cust_agg;
  std::function<void(DBAccess&, int, int)> on_set_cust_agg_exp_date;
  std::function<double(DBAccess&, int)> on_delete_cust_agg;
  std::function<double(DBAccess&, int)> on_get_cust_agg;
  std::function<int(const Post&)> on_post_block;
  std::function<void()> on_rehash_periodic;
  std::function<void(DBAccess&, int)> on_charge_pending_traffic;
  std::function<void(int)> on_sleep;  // in place of the recording

  // --- what was called ---
  std::vector<Post> posts() const { return copy(posts_); }
  std::vector<std::string> resets() const { return copy(resets_); }  // "once 5", "iptraffic 7", ...
  std::vector<int> pending_charges() const { return copy(pending_); }
  std::vector<int> sleeps() const { return copy(sleeps_); }
  int rehashes() const {
    std::lock_guard<std::mutex> g(mu_);
    return rehashes_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    posts_.clear();
    resets_.clear();
    pending_.clear();
    sleeps_.clear();
    rehashes_ = 0;
  }

  // ChargeSeam
  void make_abstract_discount(DBAccess& dba, DiscountRequest& req, bool without_tax) override {
    if (on_charge) on_charge(dba, req, without_tax);
  }
  void discount_payment_burn(DBAccess& dba, int account_id, double amount) override {
    if (on_burn) on_burn(dba, account_id, amount);
  }

  // AggregationSeam
  void fill(DBAccess& dba) override {
    if (on_fill) on_fill(dba);
  }
  void after_fill(DBAccess& dba) override {
    if (on_after_fill) on_after_fill(dba);
  }
  bool cust_agg_exists(int id) override { return on_cust_agg_exists ? on_cust_agg_exists(id) : true; }
  int create_cust_agg(DBAccess& dba, int account_id, int exp_date) override {
    return on_create_cust_agg ? on_create_cust_agg(dba, account_id, exp_date) : 0;
  }
  void set_cust_agg_exp_date(DBAccess& dba, int id, int exp_date) override {
    if (on_set_cust_agg_exp_date) on_set_cust_agg_exp_date(dba, id, exp_date);
  }
  double delete_cust_agg(DBAccess& dba, int id) override { return on_delete_cust_agg ? on_delete_cust_agg(dba, id) : 0; }
  double get_cust_agg(DBAccess& dba, int id) override { return on_get_cust_agg ? on_get_cust_agg(dba, id) : 0; }
  void reset_once(DBAccess&, int id) override { note(resets_, "once " + std::to_string(id)); }
  void reset_periodic(DBAccess&, int id) override { note(resets_, "periodic " + std::to_string(id)); }
  void reset_iptraffic(DBAccess&, int id) override { note(resets_, "iptraffic " + std::to_string(id)); }
  void reset_hotspot(DBAccess&, int id) override { note(resets_, "hotspot " + std::to_string(id)); }
  void reset_telephony(DBAccess&, int id) override { note(resets_, "telephony " + std::to_string(id)); }

  // BusSeam
  int post_block(int code, int user_id, int account_id, int slink_id, int block_type, int unabon,
                 int unprepay) override {
    const Post p{code, user_id, account_id, slink_id, block_type, unabon, unprepay};
    {
      std::lock_guard<std::mutex> g(mu_);
      posts_.push_back(p);
    }
    return on_post_block ? on_post_block(p) : 0;
  }
  void rehash_periodic() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ++rehashes_;
    }
    if (on_rehash_periodic) on_rehash_periodic();
  }
  void charge_pending_traffic(DBAccess& dba, int slink_id) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      pending_.push_back(slink_id);
    }
    if (on_charge_pending_traffic) on_charge_pending_traffic(dba, slink_id);
  }

  // Clock
  int now() override {
    if (on_now) return on_now();
    return fixed_now ? fixed_now : Clock::now();
  }
  void sleep_seconds(int seconds) override {
    if (on_sleep) return on_sleep(seconds);
    {
      std::lock_guard<std::mutex> g(mu_);
      sleeps_.push_back(seconds);
    }
    if (real_sleep) Clock::sleep_seconds(seconds);
  }

 private:
  template <class T>
  T copy(const T& v) const {
    std::lock_guard<std::mutex> g(mu_);
    return v;
  }
  void note(std::vector<std::string>& list, std::string call) {
    std::lock_guard<std::mutex> g(mu_);
    list.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  std::vector<Post> posts_;
  std::vector<std::string> resets_;
  std::vector<int> pending_;
  std::vector<int> sleeps_;
  int rehashes_ = 0;
};

}  // namespace test_support
