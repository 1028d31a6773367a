// What the invoice document reads besides the invoices: the supplier, its bank, the users
// of an account.
#include <string>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/TextUtils.h"

using row_columns::int_at;
using row_columns::text_at;

// Fills plain structs from query rows by column position, so the order of each SELECT list and the
// indexes below it must change together. The supplier and bank reads take no lock themselves;
// their _locked twins hold kLockCache around the same call. The users of an account come from the
// cache instead of a query, under that same lock. Suppliers are appended to the caller's vector,
// which is not cleared first.
void DBAccess::get_supplier_info(std::vector<supplier_info>* out) {
  SQLResult r;
  select("SELECT id,name,ur_adress,act_adress,inn,kpp,bank_id,account,fio_headman,fio_bookeeper,fio_headman_sh,"
         "fio_bookeeper_sh,name_sh FROM supplier_info WHERE id='1'",
         &r);
  for (const std::vector<std::string>& row : r.rows) {
    supplier_info s;
    s.id = int_at(row, 0);
    s.name = text_at(row, 1);
    s.ur_adress = text_at(row, 2);
    s.act_adress = text_at(row, 3);
    s.inn = text_at(row, 4);
    s.kpp = text_at(row, 5);
    s.bank_id = int_at(row, 6);
    s.account = text_at(row, 7);
    s.fio_headman = text_at(row, 8);
    s.fio_bookeeper = text_at(row, 9);
    s.fio_headman_sh = text_at(row, 10);
    s.fio_bookeeper_sh = text_at(row, 11);
    s.name_sh = text_at(row, 12);
    out->push_back(std::move(s));
  }
}

void DBAccess::get_supplier_info_locked(std::vector<supplier_info>* out) {
  LockGuard guard(kLockCache);
  get_supplier_info(out);
}

// The result is reset before the query, so an unknown bank_id leaves a default bank_info and no
// remains of an earlier bank.
void DBAccess::get_bank(int bank_id, bank_info* out) {
  *out = bank_info{};
  SQLResult r;
  select("SELECT id,bic,name,city,kschet FROM banks WHERE id=" + format_string("%i", bank_id), &r);
  if (r.rows.empty()) return;
  const std::vector<std::string>& row = r.rows.front();
  out->id = int_at(row, 0);
  out->bic = text_at(row, 1);
  out->name = text_at(row, 2);
  out->city = text_at(row, 3);
  out->kschet = text_at(row, 4);
}

void DBAccess::get_bank_locked(int bank_id, bank_info* out) {
  LockGuard guard(kLockCache);
  get_bank(bank_id, out);
}

// An unknown account throws, while a known one without users gives an empty list. The list is
// returned by value, so the caller can use it after the lock is released.
std::vector<int> DBAccess::get_users_by_account(int account_id) {
  LockGuard guard(kLockCache);
  if (cache_->accounts.find(account_id) == cache_->accounts.end())
    throw OBX::DBAExistingError("[get_users_by_account]: trying to get not existing aid");
  auto users = cache_->account_users.find(account_id);
  return users == cache_->account_users.end() ? std::vector<int>{} : users->second;
}
