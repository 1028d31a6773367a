// Users: the loader, the locked record copy, the full row for documents, the
// user's links by account and service type, and the internet status of a user's accounts.
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"
#include "core/data/MoneyTransaction.h"
#include "core/data/internal/ReloadInPlace.h"
#include "core/data/pool/RowColumns.h"
#include "core/data/records/BusCodes.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";
constexpr const char* kDefaultCardPrefix = "card_";

int to_int(const std::string& s) { return atoi(s.c_str()); }
using row_columns::int_at;
using row_columns::select_each;
using row_columns::text_at;

}  // namespace

// Groups and the card prefix are collected first because each user row needs both as it is read.
// The login index comes last, since it is built from the finished user map.
void DBAccess::load_users() {
  DBACache* c = cache_;
  ReloadInPlace<decltype(c->users)> users(c->users);

  // Every group row, deleted users' too: a user found below takes its own.
  std::map<int, std::vector<int>> groups;
  select_each(*this, "SELECT user_id,group_id FROM users_groups_link", [&groups](const SQLRow& row) {
    if (row.count < 2) return;
    groups[int_at(row, 0)].push_back(int_at(row, 1));
  });

  // The default holds unless the setting has at least one value, of which the first is taken. With
  // it, a login of "Card_17" is lowered to "card_17", seven bytes long, and counts as a card.
  std::string prefix = kDefaultCardPrefix;
  {
    std::vector<std::string> values;
    if (get_setting("card_user_prefix", &values) > 0) prefix = values.front();
  }

  select_each(*this,
              "SELECT id,login,password,basic_account,is_blocked,discount_period_id,full_name,email,advance_payment "
              "FROM users WHERE is_deleted='0'",
              [&users, &groups, &prefix](const SQLRow& row) {
                if (row.count < 9) return;
                const int id = int_at(row, 0);
                user_info& u = users.take(id);
                u.id = id;
                u.login = text_at(row, 1);
                // Byte-wise: the bytes of a UTF-8 login above 0x7F stay as they are.
                if (!u.login.empty()) to_lower(u.login.data(), u.login.size());
                u.password = text_at(row, 2);
                u.basic_account = int_at(row, 3);
                u.is_blocked = int_at(row, 4);
                u.discount_period_id = int_at(row, 5);
                u.full_name = text_at(row, 6);
                u.email = text_at(row, 7);
                u.advance_payment = int_at(row, 8);
                // The length bound stays 5 whatever the prefix: a login of only the prefix is no card.
                u.is_card = u.login.size() > 5 && u.login.compare(0, prefix.size(), prefix) == 0;
                auto g = groups.find(id);
                if (g != groups.end()) u.group_ids = g->second;
              });
  users.finish();
  // The index is rebuilt whole, so a login that was changed or whose user is gone leaves no old
  // entry behind. emplace does not overwrite: if users 4 and 9 share a login, it leads to 4.
  c->user_logins.clear();
  c->user_logins.reserve(c->users.size());
  for (const auto& [id, u] : c->users) c->user_logins.emplace(u.login, id);  // id order: the lowest stays
  log_message_src(5, kSource, "Summary users fetched: %u", static_cast<unsigned>(c->users.size()));
}

// Takes no lock, so the caller has to hold the cache lock. An unknown user is reported through id
// 0 alone; the other fields of `out` keep what they held.
void DBAccess::__get_user_record(int uid, user_info* out) {
  auto it = cache_->users.find(uid);
  if (it == cache_->users.end()) {
    out->id = 0;
    return;
  }
  out->assign(it->second);
}

// The copy is made under the lock, so the caller can go on using `out` after a reload has changed
// the cache.
void DBAccess::get_user_record(int uid, user_info* out) {
  LockGuard guard(kLockCache);
  __get_user_record(uid, out);
}

// Reads the database, not the cache. A deleted or unknown user throws before `out` is touched.
void DBAccess::get_user_full_by_uid(int uid, user_full_info* out) {
  // The columns in the order of user_full_info.
  static const char* const kColumns[] = {
      "login", "password", "basic_account", "is_blocked", "create_date", "last_change_date", "who_create",
      "who_change", "is_juridical", "full_name", "juridical_address", "actual_address", "work_telephone",
      "home_telephone", "mobile_telephone", "web_page", "icq_number", "tax_number", "kpp_number", "bank_id",
      "bank_account", "comments", "discount_period_id", "email", "house_id", "flat_number", "entrance", "floor",
      "passport", "personal_manager", "connect_date", "is_send_invoice", "advance_payment"};
  constexpr size_t kCount = sizeof kColumns / sizeof kColumns[0];
  // The reads below take exactly 33 values by position. The assertion stops the build when a
  // column is added or removed, as a reminder that the reads have to change with the list.
  static_assert(kCount == 33);

  std::string stmt = "SELECT";
  for (size_t i = 0; i < kCount; ++i) {
    stmt += " \t\t";
    stmt += kColumns[i];
    if (i + 1 < kCount) stmt += ",";
  }
  stmt += " FROM users WHERE id='" + format_string("%i", uid) + "' AND is_deleted=0";

  SQLResult r;
  select(stmt, &r);
  // A row shorter than the list is treated like no row, since the reads below index it without a
  // check of their own.
  if (r.rows.empty() || r.rows.front().size() < kCount)
    throw OBX::DBAExistingError("get_user_full_by_uid: no such user");
  std::vector<std::string>& row = r.rows.front();
  // Both lambdas advance the same index, so the order of the assignments is what ties a field to
  // its column: swapping two of them swaps their data. text() moves the string out of the row, so
  // a column can be read only once.
  size_t i = 0;
  auto text = [&] { return std::move(row[i++]); };
  auto number = [&] { return to_int(row[i++]); };
  out->id = uid;
  out->login = text();
  out->password = text();
  out->basic_account = number();
  out->is_blocked = number();
  out->create_date = number();
  out->last_change_date = number();
  out->who_create = number();
  out->who_change = number();
  out->is_juridical = number() != 0;
  out->full_name = text();
  out->juridical_address = text();
  out->actual_address = text();
  out->work_telephone = text();
  out->home_telephone = text();
  out->mobile_telephone = text();
  out->web_page = text();
  out->icq_number = text();
  out->tax_number = text();
  out->kpp_number = text();
  out->bank_id = number();
  out->bank_account = text();
  out->comments = text();
  out->discount_period_id = number();
  out->email = text();
  out->house_id = number();
  out->flat_number = text();
  out->entrance = text();
  out->floor = text();
  out->passport = text();
  out->personal_manager = text();
  out->connect_date = number();
  out->is_send_invoice = number() != 0;
  out->advance_payment = number();

  SQLResult g;
  // Ids are appended, not assigned, so `out` should arrive with an empty group list. No rows
  // simply leaves it as it was.
  select("SELECT group_id FROM users_groups_link WHERE user_id='" + format_string("%i", uid) + "'", &g);
  for (const auto& grow : g.rows)
    if (!grow.empty()) out->group_ids.push_back(to_int(grow[0]));
}

// Locked entry to the same read, for callers that do not already hold the cache lock; the lock is
// kept through both queries.
void DBAccess::get_user_full_by_uid_locked(int uid, user_full_info* out) {
  LockGuard guard(kLockCache);
  get_user_full_by_uid(uid, out);
}

// Zero for service_type or account_id means no filter on it. Matching ids are appended to `out`,
// which is not cleared. No lock is taken here, although the walk reads several cache maps.
void DBAccess::get_links4user(int uid, std::vector<int>* out, int service_type, int account_id) {
  const user_info& user = get_user_iter(uid);
  if (account_id) {
    // The account is checked before any link is looked at, so a wrong pair of ids throws instead
    // of giving an empty list. An unknown account and an account of somebody else raise different
    // error types.
    auto it = cache_->account_users.find(account_id);
    if (it == cache_->account_users.end()) throw OBX::DBAExistingError("get_links4user: no such account");
    bool member = false;
    for (int u : it->second) member = member || u == uid;
    if (!member) throw OBX::DBAGlukError("get_links4user: no such link user_id<->account_id");
  }
  for (int link_id : user.link_ids) {
    const slink_info& link = get_slink_iter(link_id);
    if (link.user_id != uid) continue;
    if (account_id && link.account_id != account_id) continue;
    // The service is looked up only when a type was asked for, so an unfiltered call does not
    // depend on the link's service being found.
    if (service_type && get_service_iter(link.service_id).service_type != service_type) continue;
    out->push_back(link_id);
  }
}

// Applies the status to the user's accounts one after another. An exception at one account ends
// the walk, so the accounts after it are not reached.
void DBAccess::change_user_int_status(int uid, int status) {
  auto it = cache_->user_accounts.find(uid);
  if (it == cache_->user_accounts.end())
    throw OBX::DBAExistingError(format_string("DBAccess::change_user_int_status, no such user %i", uid));
  // A copy: the list is the cache's, and the walk must not depend on what a change does.
  const std::vector<int> accounts = it->second;
  for (int account_id : accounts) __change_account_int_status(account_id, status);
}

void DBAccess::__change_account_int_status(int account_id, int status) {
  // An unknown account throws here, before anything is written.
  account_info& account = get_account_iter(account_id);
  // Only switching on with status 1 is checked. Any other status goes straight to the UPDATE, even
  // when the account already has it, so switching off is written and posted each time it is asked
  // for.
  if (status == 1) {
    bool blocked = false, unabon = false, unprepay = false;
    int block_type = 0;
    // Only `blocked` decides here; the other decoded parts are taken because the call returns them
    // together.
    decode_block_state(account.is_blocked, &blocked, &unabon, &unprepay, &block_type);
    if (blocked) {
      log_message_src(7, kSource, "Can't enable internet for blocked user ... ");
      return;
    }
    if (account.int_status == 1) {
      log_message_src(7, kSource, "Internet for user is already enabled. Nothing to be done.");
      return;
    }
  }

  // A failed UPDATE throws: the cache keeps the old status and nothing is posted.
  SQLResult r;
  exec(format_string("UPDATE accounts SET int_status='%i' WHERE id='%i'", status, account_id), &r);
  // The old status is saved before the cache is changed, because the rollback handler has to put
  // it back. The handler holds the account id and looks the account up again, as the reference
  // could be stale by the time it runs.
  const int old_status = account.int_status;
  account.int_status = status;
  MoneyTransaction::on_rollback([c = cache_, account_id, old_status] {
    if (auto a = c->accounts.find(account_id); a != c->accounts.end()) a->second.int_status = old_status;
  });

  auto it = cache_->account_users.find(account_id);
  if (it == cache_->account_users.end())
    throw OBX::DBAGlukError(format_string("DBAccess::__change_account_int_status, no such account %i", account_id));
  // Any nonzero status counts as on. The code is posted once for each user of the account, so an
  // account shared by three users gives three posts.
  const int code = status != 0 ? kBlmUserRulesOn : kBlmUserRulesOff;
  // The firewall acts on what is committed: inside a transaction the switches go after the
  // COMMIT, in the order they were made, and a rollback sends none.
  for (int user_id : it->second) {
    // user_id and code are captured by value, since the call may run long after this loop has
    // ended.
    MoneyTransaction::after_commit([user_id, code] { DataSeams::bus().post_block(code, user_id, 0, 0, 1, 0, 0); });
    if (code == kBlmUserRulesOn)
      log_message_src(7, kSource, "hw unblock for account %i", account_id);
    else
      log_message_src(7, kSource, "hw block for account %i", account_id);
  }
}
