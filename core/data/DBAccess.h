#pragma once
// The data operations over the cache. Every statement goes through the two SQL slots of
// the data module (DBA); every change is written to MySQL and to the cache by the same
// operation.
// Locking: entry points that other threads call take LockSet mask kLockCache for their whole run
// and say so; everything else (loaders, getters, "__" operations, the verificator) takes no
// lock and expects the caller to hold mask kLockCache or to run before other threads exist.
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/pool/DBCtx.h"
#include "core/data/pool/SQLResult.h"
#include "core/data/records/charge_requests.h"
#include "core/data/records/invoice_info.h"
#include "core/data/records/LinkRecords.h"
#include "core/data/records/ip_group_info.h"
#include "core/data/records/router_info.h"
#include "core/data/records/supplier_info.h"

class DBAccess;
class DBCtx;
class DBTransaction;

// A firewall_rules row as the firewall manager uses it.
struct firewall_rule_info {
  std::string rule_on;
  std::string rule_off;
  int router_id = 0;
};

// Where one thread's statements of one data module go while a money transaction runs.
struct DBAccessRoute {
  const DBAccess* dba = nullptr;
  DBCtx* ctx = nullptr;
};

class DBAccess {
 public:
  DBAccess();
  virtual ~DBAccess() = default;

  // The SQL slots. log_text, when given, is logged in place of a statement that carries a
  // secret.
  virtual int exec_slot(const std::string& stmt, SQLResult* result, const char* log_text) = 0;
  virtual int select_slot(const std::string& stmt, SQLResult* result, const char* log_text) = 0;

  int exec(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) {
    return exec_slot(stmt, result, log_text);
  }
  int select(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) {
    return select_slot(stmt, result, log_text);
  }
  // The connection of the money transaction this thread opened for this object, or null; the
  // slots of the shared data module send their statements there (MoneyTransaction).
  DBCtx* routed_context() const { return t_route_.dba == this ? t_route_.ctx : nullptr; }
  // The connection of the transaction this object runs in (a TransactionDBA's), or null.
  virtual DBCtx* transaction_context() { return nullptr; }
  using Route = DBAccessRoute;
  static Route& thread_route() { return t_route_; }

  // Runs under the context's own mutex.
  static int run_exec_on_context(DBCtx* ctx, const std::string& stmt, SQLResult* result, const char* log_text);
  static int run_select_on_context(DBCtx* ctx, const std::string& stmt, SQLResult* result, const char* log_text);

  DBACache* cache() const { return cache_; }

  // --- fill ---
  // Runs every loader in the fixed order, then the checks and the summary. No lock.
  void fill_cache();
  // Takes mask kLockCache: clears filled and fills again.
  void reverify();
  // The same with the mask held by the caller.
  void __reverify();
  // A rolled-back step whose cache changes have no undo of their own (a period close) marks
  // the cache out of step with the database; __reload_if_stale then fills it anew. Caller
  // holds kLockCache; false when the fill failed, and the mark stays for the next try.
  static void mark_cache_stale();
  static bool cache_stale();
  bool __reload_if_stale();

  // --- settings ---
  // The values of a variable in row order; returns their number. No lock.
  int get_setting(const std::string& variable, std::vector<std::string>* values);
  // The first value of the variable; false, value untouched, when it has none. No lock.
  bool get_first_setting(const std::string& variable, std::string* value);
  void load_settings();
  // Takes mask kLockCache: writes the value, broadcasts kRehashSetting and reloads the settings.
  void set_setting(const std::string& variable, const std::string& value);

  // --- routers ---
  // Clears the map and fills it with the live routers_info rows by id, read from the
  // database. No lock.
  void load_routers(std::map<int, router_info>* out);
  // The same under mask kLockCache.
  void load_routers_locked(std::map<int, router_info>* out);

  // --- RADIUS ---
  // The fill's step: the live NAS (secrets decrypted, reply rows of owner type 7), the realms
  // and the live named pools, each map replaced. No lock.
  void load_radius();
  void load_radius_nas();
  void load_radius_realms();
  void load_radius_named_pools();
  // Takes mask kLockCache: load_radius, for a change made to those tables outside the core.
  void reload_radius_locked();

  // --- firewall rules ---
  // Takes mask kLockCache: the live rules of the user (its own, everybody's, its groups' and
  // its accounts' tariffs'), in the database's order; out is cleared first. A user that is not
  // cached still gets its own and everybody's.
  void get_firewall_rules(int uid, std::vector<firewall_rule_info>* out);
  // Takes mask kLockCache: the same for many users with one statement; (*out)[i] holds the
  // rules of uids[i].
  void get_firewall_rules_of_users(const std::vector<int>& uids, std::vector<std::vector<firewall_rule_info>>* out);

  // Tells the scheduler that a timed event moved (links, periods, blocks, payments).
  void trigger_rehash_periodic();
  // The installed clock (DataSeams::clock()).
  static int now();
  static void sleep_seconds(int seconds);

  // --- time ranges ---

  // --- discount periods ---
  // No lock unless said: the caller holds mask kLockCache. A failed statement leaves the cache as it was.
  // A new period from the template's start_date, periodic_type, custom_duration and static_id
  // (0: a new chain); returns its id. Throws OBX::DBAGlukError for an unknown type or a custom
  // length <= 0, writing nothing.
  int new_discount_period(const discount_period_info& tmpl);
  // The period that starts where this one ends: the cached next one when it starts exactly
  // there, else a new one (its id kept in this period's cache record only; inside a money
  // transaction its rollback takes the new one out of the cache again).
  int get_next_discount_period(int id);
  // A copy of the period ending at new_end; -1 and nothing changed when new_end is not after
  // both the period's start and now.
  int clone_discount_period(int id, int new_end);
  // Period 1 is never expired.
  void expire_discount_period(int id);
  // Of a service link: its periodic link's period (0 without a periodic link), its user's and
  // its account's.
  void get_discount_periods4link(int link_id, int* periodic_period, int* user_period, int* account_period);
  // The period that governs the link: the periodic link's, else the account's, else the user's.
  int get_discount_period4slink(int link_id);
  // The same under mask kLockCache.
  int get_discount_period4slink_locked(int link_id);

  // --- tariffs ---

  // --- accounts and tariff pairs ---
  // The fees of the periodic services of the account's links, summed; a miss throws as
  // get_account_iter. No lock: the caller holds mask kLockCache.
  double get_account_periodic_cost(int account_id);

  // --- system accounts, groups and function rights ---
  // (Their loaders are declared with the fill's public steps below.)
  // Takes mask kLockCache: a copy of the cached record; out->id is 0 when the id is not cached.
  void get_system_account(int id, system_account_info* out);
  // Takes mask 2: marks allowed the function ids of the groups that list id; a member of
  // group 1 gets every entry of the map allowed. Returns 0.
  int get_fids4user(int id, std::map<int, bool>* rights);

  // --- users ---
  // A copy of the cached record; out->id is 0 when the user is not cached. No lock.
  void __get_user_record(int uid, user_info* out);
  // The same under mask kLockCache.
  void get_user_record(int uid, user_info* out);
  // The whole users row and its groups (appended) from the database; no live row throws
  // OBX::DBAExistingError. No lock.
  void get_user_full_by_uid(int uid, user_full_info* out);
  // The same under mask kLockCache.
  void get_user_full_by_uid_locked(int uid, user_full_info* out);
  // Appends the user's links on that account (0: any) whose service is of that type (0:
  // any). No lock.
  void get_links4user(int uid, std::vector<int>* out, int service_type, int account_id);
  // Every account of the user through __change_account_int_status. No lock.
  void change_user_int_status(int uid, int status);
  // Internet of the account on (1) or off (0), in the database and the cache; tells the bus
  // once per user of the account. No lock.
  void __change_account_int_status(int account_id, int status);

  // --- traffic classes ---
  // (The loader is declared with the fill's steps below.)
  // Whether the flow passes every test of the row; the row's skip flag plays no part.
  static bool tclass_detail_match(const struct FlowRecord& flow, const tclass_detail_info& row);
  // Takes mask kLockCache: the class of the flow, highest class id first; 0 when none takes it.
  // The outputs, when given, get the class's dont_save and local_traf_policy (0 for none).
  // Allocates nothing; a class whose time range is not cached applies at any time.
  int classify_flow(const struct FlowRecord& flow, int* dont_save, int* local_traf_policy);
  // The same at the given time, for a caller that holds kLockCache over a batch of flows.
  int classify_flow_at(const struct FlowRecord& flow, time_t now, int* dont_save, int* local_traf_policy);
  // The class's display data from t_class ("Zero" and nothing else for id 0) and the cached
  // class with the row's time range, dont_save and policy; no such row throws
  // OBX::DBAGlukError. No lock.
  void get_tclass_info(int id, tclass_info* out, tclass_display_info* display);

  // --- services ---
  // The fill's step of the services, then the service links, in their fixed order. Replaces
  // every service and link map. No lock.
  void load_services();
  // One border table from iptraffic_borders; always ends with an entry at border 0.
  void load_iptraffic_borders(border_table* table, int borders_id);
  // A hotspot (kind 4) or dial-up (kind 5) cost info from its table.
  void load_cost_info(cost_info_map* map, int cost_info_id, int kind);
  iptraffic_service_info& get_iptraffic_service_iter(int id);
  dialup_service_info& get_dialup_service_iter(int id);

  // --- service links ---
  // The fill's step after the links: the part of each IP-traffic link's counted traffic that its prepaid
  // traffic covers, where not stored yet. A link whose service has no IP-traffic record
  // throws and ends the fill.
  void init_downed_as_prepaid();
  // Per traffic class group, the class with the most traffic leads; a leader stays until
  // another class has strictly more. No lock.
  void recalc_group_leaders(iptraffic_slink_info& link);
  // The entry of the id, created empty when missing. No lock.
  iptraffic_slink_info& get_iptraffic_slink_or_new(int id);
  dialup_slink_info& get_dialup_slink_or_new(int id);
  // Appends the IP-group entries of the user's IP-traffic links, each carrying the link the
  // group serves. No lock; the _locked form takes mask kLockCache.
  void get_ips4user(int uid, std::vector<ip_group_entry>* out);
  void get_ips4user_locked(int uid, std::vector<ip_group_entry>* out);

  // --- service-link changes ---
  // Inner operations: the caller holds mask kLockCache unless said. The owner's id is the link's
  // user, its basic_account the link's account. next_tariff: the link is made for the
  // account's next tariff (the period close), so the period and counters come from the caller.
  int sql_insert_link(slink_info& rec, bool next_tariff);
  void sql_insert_periodic_slink(periodic_slink_info& rec, bool next_tariff);
  // The base step of every kind but once; periodic null: a fresh periodic record.
  void add_periodic_slink(int service_id, int* link_id, const user_info& owner, int tariff_link_id, bool next_tariff,
                          periodic_slink_info* periodic = nullptr);
  int add_once_slink(int service_id, once_slink_info& rec, const user_info& owner, int tariff_link_id);
  void add_iptraffic_slink(int service_id, int* link_id, iptraffic_slink_info& rec, const user_info& owner,
                           int tariff_link_id, bool next_tariff);
  void add_hotspot_slink(int service_id, int* link_id, hotspot_slink_info& rec, const user_info& owner,
                         int tariff_link_id, bool next_tariff);
  void add_dialup_slink(int service_id, int* link_id, dialup_slink_info& rec, const user_info& owner,
                        int tariff_link_id, bool next_tariff, bool check_duplicate);
  bool dialup_login_exists(const std::string& login);
  int new_downloaded_id();
  void sql_insert_iptraffic_slink(const iptraffic_slink_info& rec);
  void sql_insert_hotspot_slink(const hotspot_slink_info& rec);
  void sql_insert_dialup_slink(const dialup_slink_info& rec);
  void __delete_slink_internal(int link_id);
  // A once link goes at once; any other ends its period in 3 s and is marked for deletion.
  void delete_slink(int link_id);
  void delete_slink_locked(int link_id);
  void sql_set_slink_discount_period(int link_id, int period_id);
  void __change_discount_period4slink(int link_id, int end);
  void mark_link_need_del(int link_id);
  void mark_link_need_del_locked(int link_id);

  // --- service deletion ---
  // Refuses while the service has links or its tariff is in use; without force, does nothing
  // while its periodic record expires in the future.
  void __delete_service(int service_id, bool force);
  // The same under mask kLockCache (the service expiry event).
  void delete_service_locked(int service_id, bool force);

  // --- technical parameters ---
  void delete_tech_param(int param_id, int link_id);
  void delete_tech_params4slink(int link_id);
  void __change_slink_for_tech_param(int old_link_id, int new_link_id);

  // --- blocks ---
  // Inner operations unless said: the caller holds mask kLockCache.
  int insert_block_info(block_info& b);
  // The live block of that kind and entity at that time, of that type (-1: any); 0 none.
  // Duplicates of one type are soft-deleted, the oldest kept.
  int __mega_get_block_id4(int what_blocked, int entity_id, int block_type, int time);
  // The effective block state of a link from its user's, account's and own words.
  static bool block_state_of_words(int user_word, int account_word, int link_word, int* type, bool* unabon,
                                   bool* unprepay);
  bool get_block_state4slink(int link_id, int* type, bool* unabon, bool* unprepay);
  static int make_block_bits(int block_type, bool unabon, bool unprepay);
  void mega_block(const block_info& b, int time, bool apply);
  void update_block_periods(int time, bool blocked_before, bool unabon_before, bool unprepay_before,
                            bool blocked_after, bool unabon_after, bool unprepay_after, periodic_slink_info& link);
  bool add_block(int what_blocked, int id, int block_type, bool unabon, bool unprepay, int start, int expire);
  void unblock_link(int block_id, int time);
  // Take mask kLockCache: the timed start and end of a block.
  void block_start(int block_id);
  void block_end(int block_id);
  void block_account4balance(int account_id, int expire);
  void block_account4slink(int link_id);
  bool unblock_entity(int what_blocked, int id, int block_type);
  // Takes mask kLockCache: unblock_entity for the account.
  bool unblock_account(int account_id, int block_type);
  void close_link_blocks(int link_id);
  void move_link_blocks(int old_link_id, int new_link_id);

  // --- telephony ---
  void add_tel_slink(int service_id, int* link_id, tel_slink_info& rec, const user_info& owner, int tariff_link_id,
                     bool next_tariff);
  void sql_insert_tel_slink(tel_slink_info& rec);
  // Drops the link from the cache; a numbers-map key goes only while it still names this
  // link (a replacement link may carry the same numbers).
  void drop_tel_slink(int link_id);

  // --- payments, credits and currencies ---
  // No lock unless said: the caller holds mask kLockCache. A payment and the burns are each one
  // MoneyTransaction, with the zero charge and the dealer's share inside.
  // Records one payment (of a PaymentMethod, else ordinary) and returns its payment_transactions
  // id. invoice_id <= 0: none; payment time 0: now; burn time 0: none (else a timed payment or a
  // credit until then).
  ledger_id payment_for_account_priv(PaymentRequest& req, int invoice_id, ledger_id dealer_transaction_id,
                                     ledger_id discount_transaction_id, int payment_time, int burn_time);
  // Take mask kLockCache: the expiry of a timed payment (its unconsumed rest is charged) and of a
  // credit (withdrawn; the row closed or fired).
  void burn_payment(int id);
  void burn_credit(int id);
  primed_info& get_primed_info_iter(int id);
  credit_info& get_credit_info_iter(int id);
  tariff_pair& get_tariff_pair_iter(int account_id, int tariff_link_id);
  // The rate in force at the date (1.0 for an unknown currency or one without rates, never
  // 0); with_percent divides it by 1 + the currency's percent.
  double get_currency_rate(int currency_id, int date, bool with_percent);
  // 1 + the currency's percent; 1.0 for an unknown currency.
  double get_currency_coef(int currency_id);
  // The users row of the user (account <= 0) or of the account's first user; 1 when <= 0.
  double get_personal_currency_coef(int account_id, int user_id);
  double get_personal_currency_coef_locked(int account_id, int user_id);  // takes mask kLockCache
  // accounts.vat_rate from the database; 0 for no row or a negative value.
  double get_account_vat_rate(int account_id);
  // The user's binded currency (0 without a row); text, when given, gets "brief(full)".
  int get_user_currency(int user_id, std::string* text);
  // The same for the account's first user in the cache.
  int get_account_currency(int account_id, std::string* text = nullptr);
  int get_account_currency_locked(int account_id, std::string* text = nullptr);  // takes mask kLockCache
  // With check_abon_on_payment on, an account flagged kAccountFlagFeesUnpaid that now covers its
  // periodic fees gets its periods cut to end in 3 s, so their close charges them at once.
  void check_abon_after_payment(int account_id);
  // Inside a money transaction: the account's cached balance and credit go back to these
  // when it rolls back; the account's rehash (kRehashAccount) goes out once it commits.
  void keep_account_money(int account_id, double balance, double credit);
  void rehash_after_commit(int account_id);

  // The accounts of the charge/payment chain running on this thread: a payment, its zero
  // charge, the dealer payments these make, and so on up the dealers. A payment and a charge
  // each hold one for their account while they run; before paying a dealer both ask
  // may_pay, which refuses (level 3 line) a dealer already on the chain, so a cycle of
  // dealers ends, and a chain already kMaxDepth accounts long.
  class DealerChainGuard {
   public:
    static constexpr int kMaxDepth = 16;
    // Adds the account unless it is the last one on the chain already (a payment's own
    // zero charge); the destructor takes off what the constructor added.
    explicit DealerChainGuard(int account_id);
    ~DealerChainGuard();
    DealerChainGuard(const DealerChainGuard&) = delete;
    DealerChainGuard& operator=(const DealerChainGuard&) = delete;

    static bool may_pay(int account_id, int dealer_account_id);
    static bool on_chain(int account_id);
    static int depth();

   private:
    bool added_;
  };

  // --- charging ---
  // (Defined by the engine, core/engine/charging; the data layer reaches the charge only
  // through DataSeams.) No lock unless said: the caller holds mask kLockCache. Each charge is one
  // MoneyTransaction (the caller's, or its own): it throws with nothing moved, database and
  // cache alike, or commits whole.
  // The charge: fills the request's account_id, discount_period_id, discount_date,
  // discount_with_tax and discount_transaction_id (or, id_in_statements_only past the open
  // transaction's first charge, discount_transaction_var). Both ids 0 throw before any
  // statement.
  void make_abstract_discount(DiscountRequest& req, bool without_tax);
  // Adds the amount to the special account and writes its special_transactions row: booked
  // in the open transaction, written with its COMMIT (write_special_bookings).
  // discount_transaction_var: the session variable that holds the id, when the row's id is
  // left to the server (DiscountRequest::id_in_statements_only).
  void update_special_account4discount(int date, double amount, ledger_id discount_transaction_id,
                                       int special_account_id, const std::string& discount_transaction_var = {});
  void write_special_bookings(DBCtx::Transaction& tx);
  void discount_iptraffic(IPTrafficCharge& charge, bool commit_downloaded);
  // (Defined by the engine, core/engine/radius.) The session time of a dial-up link, posted
  // to the hotspot sums the invoices read, and of a telephony link to its zone's sums; the
  // link's own counters change once the COMMIT went through. An unknown link, or one of
  // another kind, throws OBX::DBAExistingError with nothing written.
  void discount_dialup(const DialupCharge& charge);
  void discount_telephony(const TelephonyCharge& charge);
  void discount_periodic(PeriodicCharge& charge, bool add_to_discounted);
  // Takes mask kLockCache: discount_periodic with add_to_discounted set (the timed events'
  // fee). tx, when given, is the transaction this object runs in (a TransactionDBA's): its
  // COMMIT, or its ROLLBACK when the charge fails, happens before the mask goes, so no other
  // charge holding the mask waits for this one's rows, and the cache undos run under it.
  void discount_periodic_locked(PeriodicCharge& charge, DBTransaction* tx = nullptr);
  // The once fee of the link in three steps, each taking mask kLockCache for itself: the
  // charge (one transaction with the link's mark kOnceCharged), the invoice (one with
  // kOnceInvoiced), the link's deletion. A call goes on from the step the link's mark says,
  // so a step that failed (thrown) is tried again by the next call and a done one never is.
  void discount_once(PeriodicCharge& charge);
  // In the transaction open on this thread: once_service_links.charged with its COMMIT, the
  // cache at once and back on ROLLBACK.
  void mark_once_fee(int link_id, int state);
  void discount_payment_burn(int account_id, double amount);
  // Takes mask kLockCache: the periodic fee of the link due now.
  double try_discount_periodic(int slink_id);
  // The lengths of the period that count after blocks with the unprepay (unabon) flag; a block
  // older than the period resets the link's unprepay_period (unabon_period) in the cache.
  void get_len_unprepay(int t, periodic_slink_info& link, discount_period_info period, int* real_len, int* pay_len);
  void get_len_unabon(int t, periodic_slink_info& link, discount_period_info period, int* real_len, int* pay_len);
  static void period_fractions(const discount_period_info& period, int a, int b, double* fa, double* fb);
  // The class's prepaid units scaled to the part of the period outside unprepay blocks.
  int64_t get_prorated_prepaid(int slink_id, int tclass_id);
  bool is_advance_invoiced_slink(int slink_id);
  bool no_invoice_entries4slink(int slink_id);
  // Takes mask kLockCache.
  void set_link_not_planned(int slink_id);
  // Queues the balance re-check of the account (bus code 37); nothing without a bus.
  void post_ruh_block(int account_id);

  // --- stored invoices ---
  // (Defined by the engine, core/engine/invoices/DBAccessInvoices.cpp.) Errors propagate as
  // OBX::DBASQLError; rows written before stay.
  // Writes the invoice (date, user, account, arrearage) and its entries; sets the ids. A
  // written entry of a link whose user pays in advance takes the link's pending entries.
  void insert_invoice(InvoiceRecord& invoice);
  // The link's pending entries (invoice_id 0) go into the invoice of its placeholder, which
  // then goes; false when the link has no placeholder in an invoice.
  bool attach_pending_invoice_entries(int slink_id);
  // Adds the invoices of the account (below 1: every account) dated from..to into *invoices
  // by id, each with its entries that cost something; mailed 0: unmailed only, 1: mailed
  // only, else both; invoice_id above 0: that one only.
  void get_invoices(int account_id, std::map<int, InvoiceRecord>* invoices, int mailed, int invoice_id, int date_from,
                    int date_to);
  void get_invoices_locked(int account_id, std::map<int, InvoiceRecord>* invoices, int mailed, int invoice_id,
                           int date_from, int date_to);
  // One invoice per account of the links' charges since the last one, from the aggregation
  // tables, whose sums it resets: the periodic fee (for an advance payer a placeholder that
  // takes the next one), IP traffic by class and price, hotspot and dial-up hours, telephony
  // minutes, the once fee; the arrearage from the cached balance. Caller holds mask
  // kLockCache. A link, service or account missing from the cache ends the run with the
  // cache's lookup error; account_ids serves only the log line.
  void generate_invoices(int period_id, const std::vector<int>& account_ids, const std::vector<int>& slink_ids);
  // An advance payer's periodic charge: the first of the link makes an invoice of its own
  // with one entry of the link's periodic sum; a later one a pending entry (invoice_id 0)
  // that the link's placeholder takes. Either reads and resets the sum (DTAgg).
  void generate_invoice_on_add(int period_id, int slink_id);
  void add_pending_invoice_entry(int slink_id);
  // Counts one more mail of the invoice; nothing when there is no such invoice.
  void mark_invoice_mailed(int invoice_id);
  void mark_invoice_mailed_locked(int invoice_id);
  // The invoice exists and was never mailed (takes mask kLockCache).
  bool invoice_unmailed_locked(int invoice_id);
  // The accounts that have invoices never mailed and a user who asks for invoices, ascending.
  std::vector<int> accounts_with_unmailed_invoices();

  // --- closing of discount periods ---
  // (Defined by the engine, core/engine/period_close/DBAccessPeriodClose.cpp.) Everything that
  // counted in the ending period moves to the next one: the users, accounts and periodic
  // links that use it, each IP-traffic link's unused prepaid traffic carried over, tariff
  // changes with their replacement links, the links marked for deletion, and the period
  // retired. Holds mask kLockCache; the pending traffic of the flow classification is
  // charged first (DataSeams::bus().charge_pending_traffic). Every statement runs on this
  // data module, so on a TransactionDBA all of it is one transaction, which the caller
  // commits, or rolls back when this throws: the charges, aggregation sums and next period
  // inside go back with it, the rest of the cache keeps what changed. A DBAError of one
  // link, one tariff pair or one deletion is reported and the loop goes on.
  // pairs: (account id, account tariff link id) of the pairs in the period.
  void close_discount_period4multi_link(int period_id, const std::vector<int>& user_ids,
                                        const std::vector<int>& account_ids, const std::vector<int>& slink_ids,
                                        const std::vector<std::pair<int, int>>& pairs);

  // --- the invoice document's sources ---
  // (Defined by the engine, core/engine/invoices/DBAccessInvoiceDoc.cpp.) The _locked forms
  // take mask kLockCache around the read.
  // Appends every supplier_info row with id 1 (the supplier; none: nothing appended).
  void get_supplier_info(std::vector<supplier_info>* out);
  void get_supplier_info_locked(std::vector<supplier_info>* out);
  // The banks row; a missing one leaves *out as a default bank_info (id 0, empty texts).
  void get_bank(int bank_id, bank_info* out);
  void get_bank_locked(int bank_id, bank_info* out);
  // The account's users from the cache; takes mask kLockCache. An account missing from the
  // cache throws OBX::DBAExistingError.
  std::vector<int> get_users_by_account(int account_id);

  // --- cost of IP traffic ---
  // (Defined by the engine, core/engine/charging/DBAccessIPTrafficCost.cpp.) No lock: the caller
  // holds mask kLockCache. Inconsistent data throws OBX::DBAGlukError.
  // Clears pieces and prices bytes of the class on the link by its group's formula (none or
  // 0: the class's borders; 1: free while behind the group's leader; 2: every class of the
  // group, each appended to classes when given; any other: no piece).
  void __calculate_cost(int link_id, int tclass_id, int64_t bytes, std::vector<CostPiece>* pieces,
                        std::vector<int>* classes);
  // Appends the prepaid piece, then one piece per border crossed, from position qnt minus
  // the class's prepaid units.
  void cost_over_borders(int link_id, int tclass_id, int64_t downed_as_prepaid, int64_t qnt, int64_t bytes,
                         std::vector<CostPiece>* pieces);
  // The link's qnt of the class, created as 0.
  int64_t get_downloaded_qnt(int link_id, int tclass_id);
  // Writes the class's qnt, discounted and downed_as_prepaid to the link's downloaded row,
  // inserting the row when missing.
  void commit_ip_traffic_downloaded(int link_id, int tclass_id);
  // Its two halves, for a charge that reads the row in its first round trip: the read (held
  // in a money transaction: *rows is filled by the next statement sent), then the writes.
  void select_ip_traffic_downloaded(int link_id, int tclass_id, SQLResult* rows);
  void write_ip_traffic_downloaded(int link_id, int tclass_id, const SQLResult& rows);
  // The read for every (link_id, tclass_id) that the open money transaction's charges will
  // write, in one statement held like the single one; those charges then read nothing more.
  void select_ip_traffic_downloaded(const std::vector<std::pair<int, int>>& link_classes);

  // --- flow classification ---
  // (Defined by the engine, core/engine/classif/DBAccessDownloaded.cpp.)
  // In memory only, no lock: the caller holds mask kLockCache. Adds the bytes and cost to the link's
  // counters of the class (bytes also to downed_as_prepaid when prepaid); the first time qnt
  // passes a non-zero traffic_quota, the link's account is blocked until the end of its
  // period, once per class and period.
  void count_downloaded(int link_id, int tclass_id, int64_t bytes, double cost, uint8_t prepaid);
  // The counting alone, touching the link only: true when the link's account is now due its
  // quota block (the class's mark is set already), which the caller makes (block_for_quota).
  bool add_downloaded(int link_id, int tclass_id, int64_t bytes, double cost, uint8_t prepaid);
  // The quota block of the link's account; one that fails clears the class's mark and throws.
  void block_for_quota(int link_id, int tclass_id);

  // --- balance notification ---
  // (Defined by the engine, core/engine/charging.) No lock: the charge's mask kLockCache is held.
  // Some border b of notification_borders has old >= b and new <= b.
  bool notification_border_crossed(double old_balance, double new_balance);
  // The mails (bus code 40) and, when configured, the tray message of a user whose account
  // reached the balance.
  void notify_balance(int user_id, int account_id, double balance);
  // The notification text: FULL_NAME, ACCOUNT_ID, BALANCE, DATE and EMAIL replaced, in one pass.
  std::string expand_notification(const std::string& tmpl, int user_id, int account_id, double balance);

  // --- messages, RADIUS attributes, link copies ---
  // (The records are in core/data/records/TrayMessageRecord.h.)
  // Takes mask kLockCache: stores the message for the tray notifier; a failed INSERT throws.
  void add_message(const struct TrayMessageRecord& msg);
  // The same without the lock, for callers that hold mask kLockCache (the balance notification).
  void __add_message(const struct TrayMessageRecord& msg);
  // The messages for the user from id first_id on, by id: those sent to the user and those for
  // all. A failed SELECT throws. No lock.
  void get_messages4user(int uid, int first_id, std::vector<struct TrayMessageRecord>* out);
  // The radius_data rows of the owner (service id, service type) in query order, the value
  // decoded from hex. Returns 0. No lock.
  int get_radius_data(std::vector<struct radius_attr>* out, int owner_id, int owner_type);
  // Takes mask kLockCache: a copy of the link's ids; an unknown link throws as get_slink_iter.
  slink_info get_link_info(int link_id);

  // --- getters: a miss throws OBX::DBAExistingError ---
  // Fills in the records of out[0..n)'s links (link_id set by the caller, 0: none), a map at a
  // time over all of them: with many links the lookups miss the CPU's caches, and misses of
  // independent lookups overlap where those of one flow's chain would queue. Mask kLockCache
  // held; the records stay valid while nothing erases them.
  void find_link_records(LinkRecords* out, size_t n);
  // Within a memo scope this thread's link, account and user getters remember the record each
  // returned last, so one flow's pricing walks each map once. The opener holds mask kLockCache and
  // erases no link, account or user until the scope ends. Scopes do not nest.
  class LinkMemoScope {
   public:
    LinkMemoScope();
    // Begun with the records found ahead by find_link_records, under the same hold of the mask.
    explicit LinkMemoScope(const LinkRecords& found);
    ~LinkMemoScope();
    LinkMemoScope(const LinkMemoScope&) = delete;
    LinkMemoScope& operator=(const LinkMemoScope&) = delete;
  };
  user_info& get_user_iter(int id);
  account_info& get_account_iter(int id);
  discount_period_info& get_discount_period_iter(int id);
  slink_info& get_slink_iter(int id);
  periodic_slink_info& get_periodic_slink_iter(int id);
  once_slink_info& get_once_slink_iter(int id);
  iptraffic_slink_info& get_iptraffic_slink_iter(int id);
  hotspot_slink_info& get_hotspot_link_iter(int id);
  dialup_slink_info& get_dialup_slink_iter(int id);
  tel_slink_info& get_tel_slink_iter(int id);
  service_info& get_service_iter(int id);
  periodic_service_info& get_periodic_service_iter(int id);
  once_service_info& get_once_service_iter(int id);
  tariff_info& get_tariff_iter(int id);
  int get_basic_account_by_uid(int uid);
  // The same under mask kLockCache.
  int get_basic_account_by_uid_locked(int uid);

  // --- verificator ---
  void verificator_error(const std::string& message, const std::string& description, const std::string& statement,
                         bool critical);
  void verificator_errors(const std::string& message, const std::string& description,
                          const std::vector<std::string>& statements, bool critical);
  void verificator_warning(const std::string& message, const std::string& description, const std::string& statement);
  // A kind row whose service or link is missing or of another type: the error with the
  // commented-out soft delete of the row.
  void report_unexpected_row(const char* table, int id);
  // 0 cached; 1 a row exists but is not cached; 2 no row.
  int discount_period_state(int id);
  int account_state(int id);
  std::vector<std::string> slink_rows_sql(int link_id);
  bool verify_not_blocked(int what_blocked, int entity_id, bool blocked, int time);
  void verify_cache();

  // Loaded once by the start-up hook before the fill, and again by the fill.
  void load_system_accounts();
  void load_system_groups();

  // The table a repair statement changes (UPDATE, INSERT INTO, DELETE FROM; commented
  // ones too), or "".
  static std::string affected_table(const std::string& statement);

 private:
  void write_report(const char* kind, const std::string& message, const std::string& description,
                    const std::vector<std::string>& statements, bool critical);
  void write_summary();
  void close_repair_file();

  // Fill steps, in their order (the first two are public).
  // (private helpers of the entity files go below their step)
  // service-link changes: bits 1 and 2 of a new link's account; a failed write is logged
  // with failure_text and the addition goes on.
  void set_link_account_flags(int account_id, const char* failure_text);
  void load_time_ranges();
  void load_discount_periods();
  void load_tariffs();
  void load_accounts();
  void load_account_tariff_links();
  void load_users();
  // The users of each account and the accounts of each user.
  void load_users_accounts();
  void load_tclasses();
  void load_currencies();
  void load_blocks();
  void load_ip_groups();
  void load_service_links();
  void load_once_links();
  void load_telephony();
  void load_tariffs_services_link();
  void load_timed_payments();
  void load_credits();
  void load_tech_params();
  void load_tel_directions();
  void load_dtagg();

  void load_notification_borders();

  DBACache* cache_;
  inline static thread_local Route t_route_;
};
