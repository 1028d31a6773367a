// Accounts, the dealer map, the accounts' tariff pairs (account_tariff_link) and the sum of
// an account's periodic fees.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/internal/ReloadInPlace.h"
#include "core/data/pool/RowColumns.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int_at;
using row_columns::real_at;
using row_columns::select_each;
using row_columns::text_at;


}  // namespace

void DBAccess::load_accounts() {
  DBACache* c = cache_;
  ReloadInPlace<decltype(c->accounts)> accounts(c->accounts);
  c->dealer_accounts.clear();
  select_each(*this,
              "SELECT id,balance,account_name,credit,discount_period_id,is_blocked,dealer_account_id,comission_coef,"
              "default_comission_value,is_dealer,vat_rate,sale_tax_rate, flags, int_status, block_recalc_abon, "
              "block_recalc_prepaid, unlimited FROM accounts WHERE is_deleted=0",
              [c, &accounts](const SQLRow& row) {
                const int id = int_at(row, 0);
                account_info& a = accounts.take(id);
                a.id = id;
                a.balance = real_at(row, 1);
                a.account_name = text_at(row, 2);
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
                // A sub-account is listed under whatever account it names, flagged dealer or
                // not; a dealer whose sub-accounts came earlier keeps them.
                if (a.dealer_account_id != 0)
                  c->dealer_accounts[a.dealer_account_id].push_back(id);
                else if (a.is_dealer)
                  c->dealer_accounts.try_emplace(id);
              });
  accounts.finish();
}

void DBAccess::load_account_tariff_links() {
  DBACache* c = cache_;
  struct Link {
    int id, account_id, tariff_id, next_tariff_id, period_id;
  };
  // A row that fails a check is reported once the result is read: the report may ask the
  // database about its period. Its checks change nothing, so it may wait.
  std::vector<Link> faulty;
  select_each(*this,
              "SELECT id, account_id, tariff_id, next_tariff_id, discount_period_id FROM account_tariff_link  WHERE "
              "is_deleted=0",
              [c, &faulty](const SQLRow& row) {
                const Link l{int_at(row, 0), int_at(row, 1), int_at(row, 2), int_at(row, 3), int_at(row, 4)};
                auto account = c->accounts.find(l.account_id);
                auto tariff = c->tariffs.find(l.tariff_id);
                auto next = l.next_tariff_id != 0 ? c->tariffs.find(l.next_tariff_id) : c->tariffs.end();
                if (account == c->accounts.end() || tariff == c->tariffs.end() ||
                    (l.next_tariff_id != 0 && next == c->tariffs.end()) || l.period_id == 0 ||
                    !c->discount_periods.count(l.period_id)) {
                  faulty.push_back(l);
                  return;
                }
                ++tariff->second.current_links;
                if (l.next_tariff_id != 0) ++next->second.next_links;
                account->second.tariff_pairs[l.id] = {l.tariff_id, l.next_tariff_id, l.period_id};
              });

  for (const Link& l : faulty) {
    // Every check runs; the last one that fails names the fault.
    std::string fault;
    if (!c->accounts.count(l.account_id))
      fault = format_string("account %i doesn't exist in accounts, but exist in accounts_tariff_link", l.account_id);
    if (!c->tariffs.count(l.tariff_id))
      fault = format_string("tariff %i doesn't exist, but exist in accounts_tariff_link id %i", l.tariff_id, l.id);
    if (l.next_tariff_id != 0 && !c->tariffs.count(l.next_tariff_id))
      fault = format_string("tariff %i doesn't exist, but exist in accounts_tariff_link id %i", l.next_tariff_id, l.id);
    if (l.period_id == 0) fault = format_string("in accounts_tariff_link id %i discount_period==0", l.id);
    const int period_state = discount_period_state(l.period_id);
    if (period_state == 1) {
      // The period was only expired: bringing it back repairs the link, so this is the
      // one report and the link waits for the next fill.
      verificator_error(format_string("account tariff link %i linked to deleted discount period %i", l.id, l.period_id),
                        "undelete discount period",
                        format_string("UPDATE discount_periods SET is_expired=0 WHERE id='%i'", l.period_id), true);
      continue;
    }
    if (period_state == 2)
      fault = format_string("account tariff link %i linked to deleted discount period which not exist", l.id);
    if (!fault.empty())
      verificator_error(fault, "delete broken account tariff link (NOT RECOMMENED!)",
                        format_string("-- UPDATE account_tariff_link SET is_deleted=1 WHERE id='%i'", l.id), false);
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
