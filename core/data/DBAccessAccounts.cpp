// Accounts, the dealer map, the accounts' tariff pairs (account_tariff_link) and the sum of
// an account's periodic fees.
#include <cstdlib>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int_at;
using row_columns::real_at;


}  // namespace

void DBAccess::load_accounts() {
  DBACache* c = cache_;
  c->accounts.clear();
  c->dealer_accounts.clear();
  SQLResult r;
  select("SELECT id,balance,account_name,credit,discount_period_id,is_blocked,dealer_account_id,comission_coef,"
         "default_comission_value,is_dealer,vat_rate,sale_tax_rate, flags, int_status, block_recalc_abon, "
         "block_recalc_prepaid, unlimited FROM accounts WHERE is_deleted=0",
         &r);
  for (auto& row : r.rows) {
    account_info a;
    a.id = int_at(row, 0);
    a.balance = real_at(row, 1);
    if (row.size() > 2) a.account_name = std::move(row[2]);
    a.credit = real_at(row, 3);
    a.discount_period_id = int_at(row, 4);
    a.is_blocked = int_at(row, 5);
    a.dealer_account_id = int_at(row, 6);
    a.comission_coef = real_at(row, 7);
    a.default_comission_value = real_at(row, 8);
    a.is_dealer = int_at(row, 9) != 0;
    a.vat_rate = real_at(row, 10);
    a.sale_tax_rate = real_at(row, 11);
    a.flags = int_at(row, 12);
    a.int_status = int_at(row, 13);
    a.block_recalc_abon = int_at(row, 14) != 0;
    a.block_recalc_prepaid = int_at(row, 15) != 0;
    a.unlimited = int_at(row, 16) > 0;
    const int id = a.id;
    const int dealer = a.dealer_account_id;
    const bool is_dealer = a.is_dealer;
    // Rows come by ascending id as a rule, so the end is the right hint.
    c->accounts.insert_or_assign(c->accounts.end(), id, std::move(a));
    // A sub-account is listed under whatever account it names, flagged dealer or not; a
    // dealer whose sub-accounts came earlier keeps them.
    if (dealer != 0)
      c->dealer_accounts[dealer].push_back(id);
    else if (is_dealer)
      c->dealer_accounts.try_emplace(id);
  }
}

void DBAccess::load_account_tariff_links() {
  DBACache* c = cache_;
  SQLResult r;
  select("SELECT id, account_id, tariff_id, next_tariff_id, discount_period_id FROM account_tariff_link  WHERE "
         "is_deleted=0",
         &r);
  for (const auto& row : r.rows) {
    const int link_id = int_at(row, 0);
    const int account_id = int_at(row, 1);
    const int tariff_id = int_at(row, 2);
    const int next_tariff_id = int_at(row, 3);
    const int period_id = int_at(row, 4);

    // Every check runs; the last one that fails names the fault.
    std::string fault;
    auto account = c->accounts.find(account_id);
    if (account == c->accounts.end())
      fault = format_string("account %i doesn't exist in accounts, but exist in accounts_tariff_link", account_id);
    auto tariff = c->tariffs.find(tariff_id);
    if (tariff == c->tariffs.end())
      fault = format_string("tariff %i doesn't exist, but exist in accounts_tariff_link id %i", tariff_id, link_id);
    auto next = c->tariffs.end();
    if (next_tariff_id != 0) {
      next = c->tariffs.find(next_tariff_id);
      if (next == c->tariffs.end())
        fault = format_string("tariff %i doesn't exist, but exist in accounts_tariff_link id %i", next_tariff_id,
                              link_id);
    }
    if (period_id == 0) fault = format_string("in accounts_tariff_link id %i discount_period==0", link_id);
    const int period_state = discount_period_state(period_id);
    if (period_state == 1) {
      // The period was only expired: bringing it back repairs the link, so this is the
      // one report and the link waits for the next fill.
      verificator_error(format_string("account tariff link %i linked to deleted discount period %i", link_id, period_id),
                        "undelete discount period",
                        format_string("UPDATE discount_periods SET is_expired=0 WHERE id='%i'", period_id), true);
      continue;
    }
    if (period_state == 2)
      fault = format_string("account tariff link %i linked to deleted discount period which not exist", link_id);
    if (!fault.empty()) {
      verificator_error(fault, "delete broken account tariff link (NOT RECOMMENED!)",
                        format_string("-- UPDATE account_tariff_link SET is_deleted=1 WHERE id='%i'", link_id), false);
      continue;
    }

    ++tariff->second.current_links;
    if (next_tariff_id != 0) ++next->second.next_links;
    account->second.tariff_pairs[link_id] = {tariff_id, next_tariff_id, period_id};
  }
}

double DBAccess::get_account_periodic_cost(int account_id) {
  const DBACache* c = cache_;
  const account_info& account = get_account_iter(account_id);
  double cost = 0;
  for (int link_id : account.link_ids) {
    auto link = c->slinks.find(link_id);
    if (link == c->slinks.end()) continue;
    // Every service of types 2 to 6 has its periodic record; once services have none.
    auto periodic = c->periodic_services.find(link->second.service_id);
    if (periodic != c->periodic_services.end()) cost += periodic->second.cost;
  }
  return cost;
}
