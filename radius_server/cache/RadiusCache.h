#pragma once
// The server's RAM copy of what the core pushes on the feed: logins, IP groups, links,
// services, accounts, time ranges, NAS records and their secrets, realms, named pools,
// directions, open sessions. Nothing is read from a file or a database; a restart empties it.
// Thread-safety: data_lock guards the login, link, service, account, time-range, session and
// direction tables; nas_lock the NAS table, the NASCaches, realms and named pools. data_lock
// is taken before nas_lock, never the other way. Both are recursive: accounting and the cost
// calculator re-enter them. Records handed out are copies, or shared pointers for pools.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Logger.h"
#include "foundation/NameHolder.h"
#include "radius_server/cache/DirectionTable.h"
#include "radius_server/cache/NASCache.h"
#include "radius_server/cache/NamedPools.h"
#include "radius_server/cache/records/AccountEntry.h"
#include "radius_server/cache/records/AcctSession.h"
#include "radius_server/cache/records/AuthLogRecord.h"
#include "radius_server/cache/records/DLink.h"
#include "radius_server/cache/records/DialUpService.h"
#include "radius_server/cache/records/DialupDiscount.h"
#include "radius_server/cache/records/IpPool.h"
#include "radius_server/cache/records/IpTrafficService.h"
#include "radius_server/cache/records/LinkInfo.h"
#include "radius_server/cache/records/LoginEntry.h"
#include "radius_server/cache/records/NasRecord.h"
#include "radius_server/cache/records/RadiusUser.h"
#include "radius_server/cache/records/TelLink.h"
#include "radius_server/cache/records/TelService.h"
#include "radius_server/cache/records/TimeRange.h"
#include "radius_server/cache/records/VoipDiscount.h"

class CoreRequests;
class CostCalculator;
struct RadiusSettings;
class RadiusCache;

// Holds the cache locks named by its flags and releases them when it goes: nas_lock first,
// then data_lock. Locks data_lock before nas_lock. The lines its thread logs meanwhile are
// written after the release, in their order: no file write while other threads wait.
class CacheLockGuard {
 public:
  static constexpr int kData = 1;
  static constexpr int kNas = 2;

  CacheLockGuard(const RadiusCache& cache, int flags);
  ~CacheLockGuard();
  CacheLockGuard(const CacheLockGuard&) = delete;
  CacheLockGuard& operator=(const CacheLockGuard&) = delete;

  // Takes nas_lock too (after data_lock, when that is held).
  void lock_nas();

 private:
  DeferredLines lines_;  // first in: goes after the unlocks
  const RadiusCache& cache_;
  int flags_ = 0;
};

// An open accounting session with the user it was started for.
struct OpenSession {
  AcctSession session;
  RadiusUser user;
};

class RadiusCache : public NameHolder {
 public:
  RadiusCache();
  ~RadiusCache() override;

  void set_settings(const RadiusSettings* settings);
  // The core's requests (CoreClient); null: none, the wrappers below answer for it.
  void set_core_client(CoreRequests* client);
  void set_cost_calculator(CostCalculator* calc);
  void set_h323_origin_reject(const std::string& text);

  const RadiusSettings* settings() const { return settings_; }
  CoreRequests* core_client() const { return core_client_.load(); }
  CostCalculator* cost_calculator() const { return cost_calculator_; }
  const std::string& h323_origin_reject() const { return h323_origin_reject_; }

  std::recursive_mutex& data_lock() const { return data_lock_; }
  std::recursive_mutex& nas_lock() const { return nas_lock_; }

  // Codes 15 to 22 and the direction lookups; each takes data_lock itself.
  DirectionTable& directions() { return directions_; }
  const DirectionTable& directions() const { return directions_; }

  // --- Lookups: 0 found, ENOENT absent; copies go to the caller.

  // The user behind a login, or null. A login absent as written but of 1 to 10 digits
  // within int is tried once more in its nine-digit card form ("1234" -> "000001234").
  std::unique_ptr<RadiusUser> find_login(const std::string& login) const;
  int get_account(int account_id, AccountEntry* out) const;
  int get_dialup_service(int service_id, DialUpService* out) const;
  int get_tel_service(int service_id, TelService* out) const;
  int get_ip_traffic_service(int service_id, IpTrafficService* out) const;
  // The stored link, or null; the caller holds data_lock for as long as it uses it.
  TelLink* find_tel_link(int link_id);
  DLink* find_dialup_link(int link_id);
  const TimeRange* find_time_range(int tr_id) const;
  // The stored service, or null; the caller holds data_lock for as long as it uses it.
  const DialUpService* find_dialup_service(int service_id) const;
  const TelService* find_tel_service(int service_id) const;
  // Appends the NAS's attributes to out's (empty) list and copies the other fields.
  int get_nas(const std::string& nas_name, NasRecord* out) const;
  // The NAS's shared secrets; a name not in the table throws the int ENOENT.
  std::string nas_auth_secret(const std::string& nas_name) const;
  std::string nas_acct_secret(const std::string& nas_name) const;

  // --- Requests to the core, through core_client() (RadiusCacheRequests.cpp). Without one:
  // card_autoadd -2, acct_start false, the others 0. Callers may hold data_lock: the client's
  // request mutex comes after it. The results are CoreRequests' (acct_start's is
  // acct_session_start's).
  int card_autoadd(const std::string& login, const std::string& password);
  int store_auth_log(const AuthLogRecord& rec);
  [[nodiscard]] bool acct_start(const AcctSession& session, int* handle);
  int acct_update(const AcctSession& session);
  int acct_stop(const AcctSession& session);
  int dialup_discount(const DialupDiscount& d);
  int voip_discount(const VoipDiscount& d);

  // --- Updates from authorisation: one more session on the stored link. soft: only the
  // stored count goes up by 1 (a stale copy never undoes accounting's decrements); a link
  // no longer stored gets nothing and ENOENT. Not soft: the copy is stored as pushed.
  int dialup_link_update(const DLink& link, bool soft);
  int update_tel_link(const TelLink& link, bool soft);

  // --- Updates from the feed, one per command code.
  int insert_nas(const NasRecord& nas);                                                    // 1
  int erase_nas(int nas_id);                                                               // 2
  int set_account(const AccountEntry& account);                                           // 3
  int replace_ip_group(int group_id, int link_id, int service_id, int account_id,
                       const std::vector<IpGroupEntry>& entries);                          // 5
  // Removes the group and rebuilds login_store in one data_lock hold.
  int remove_ip_group(int group_id, int account_id, int link_id);                          // 6
  int rebuild_login_store();
  int set_time_range(const TimeRange& range);                                              // 7
  int set_dialup_service(const DialUpService& service);                                    // 9
  int set_dialup_link(const DLink& link);                                                  // 11
  int erase_dialup_link(int link_id);                                                      // 12
  int set_tel_link(const TelLink& link);                                                   // 13
  int erase_tel_link(int link_id);                                                         // 14
  int set_tel_service(const TelService& service);                                          // 20
  // Code 25: the realm set becomes names, in one nas_lock hold (a lookup never sees it empty).
  int replace_realms(const std::vector<std::string>& names);                               // 25
  // A known id with the same ip and mask keeps its pool and claims, renamed; otherwise a new
  // pool replaces it. ENOMEM: no pool could be built; the table stays as it was.
  int update_named_pool(int pool_id, const std::string& name, uint32_t ip, uint32_t mask); // 26
  int erase_named_pool(const std::string& name);                                           // 27
  int set_ip_traffic_service(const IpTrafficService& service);                             // 34
  int erase_ip_traffic_service(int service_id);                                            // 35
  int reset_tel_counts(int link_id);                                                       // 44

  // Accounting's open sessions and their numbers; the caller holds data_lock.
  std::map<std::string, int>& session_id_store() { return session_id_store_; }
  std::map<int, OpenSession>& sessions() { return sessions_; }
  // session_counter + 1, stored back; after INT_MAX it starts again at 1, past numbers in use.
  int next_session_number();

  // The realm set, each under nas_lock. Realm names compare exactly, case included.
  void flush_realms();
  void add_realm(const std::string& name);
  bool is_internal_realm(const std::string& name) const;

  // The named pool, or null; the caller holds nas_lock.
  std::shared_ptr<IpPool> find_named_pool(const std::string& name) const;

  // The NAS's session cache: kept when one exists for the id; ENOENT when there is none to destroy.
  int create_nas_cache(int nas_id, const std::string& nas_name);
  int destroy_nas_cache(int nas_id);
  bool has_nas_cache(int nas_id) const;
  // Into the NASCache of the session's NAS id: 0 and session is null, or ENOENT when that NAS
  // has none and the caller still holds it. A null session: 0.
  int store_auth_session(std::unique_ptr<AuthSession>& session);
  // Out of the NAS's NASCache, or null (no such NAS, no such key).
  std::unique_ptr<AuthSession> take_auth_session(int nas_id, const std::string& key);

 private:
  friend class CacheLockGuard;

  void set_dialup_link_locked(const DLink& link);
  void set_tel_link_locked(const TelLink& link);
  // Drops login_store[login] when it still names this link or pool.
  void erase_login_if(const std::string& login, int kind, int link_id, const IpPool* pool);

  // Declared first: the containers go before the locks.
  mutable std::recursive_mutex data_lock_;
  mutable std::recursive_mutex nas_lock_;

  DirectionTable directions_{data_lock_, this};
  std::map<int, std::vector<std::shared_ptr<IpPool>>> ip_group_table_;
  std::map<int, AccountEntry> accounts_;
  std::map<int, LinkInfo> link_info_;
  std::map<std::string, NasRecord> nas_table_;
  std::map<int, std::string> nas_ids_;
  std::unordered_map<std::string, LoginEntry> login_store_;
  std::map<std::string, int> session_id_store_;
  std::map<int, OpenSession> sessions_;
  std::map<int, TimeRange> time_ranges_;
  std::map<int, DialUpService> dialup_services_;
  std::map<int, IpTrafficService> ip_traffic_services_;
  // Hashed: find_login looks a link up per request.
  std::unordered_map<int, DLink> dialup_links_;
  std::unordered_map<int, std::unique_ptr<TelLink>> tel_links_;
  std::map<int, TelService> tel_services_;
  std::map<int, std::unique_ptr<NASCache>> nas_caches_;
  RealmSet realms_;
  NamedPoolTable named_pools_;

  int session_counter_ = 0;
  std::atomic<CoreRequests*> core_client_{nullptr};
  const RadiusSettings* settings_ = nullptr;
  CostCalculator* cost_calculator_ = nullptr;
  std::string h323_origin_reject_;
};
