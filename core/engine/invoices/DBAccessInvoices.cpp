// The stored invoices: writing one with its entries, an advance payer's periodic charges
// billed, a placeholder taking the link's pending entries, reading them back for the
// document, counting a mail.
#include <cinttypes>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "DBAccess";

DTAgg& dtagg() {
  DTAgg* d = DTAgg::instance();
  if (!d) throw OBX::DBAGlukError("DTAgg is not loaded");
  return *d;
}

// What the placeholder holds in each amount.
constexpr const char* kPlaceholder = "qnt='-1' AND base_cost='-1' AND sum_cost='-1' AND tax_amount='-1'";

// The entry of a link's periodic charges so far: its periodic sum, read and reset in one, so
// that what the entry bills is not billed again.
InvoiceEntry periodic_entry(DBAccess& dba, int slink_id, int period_id, int date) {
  const slink_info& link = dba.get_slink_iter(slink_id);
  const service_info& service = dba.get_service_iter(link.service_id);
  dtagg_sum sum;
  dtagg().reset_periodic(slink_id, &sum, &dba);
  InvoiceEntry e;
  e.name = service.service_name;
  e.slink_id = slink_id;
  e.discount_period_id = period_id;
  e.date = date;
  e.qnt = 1;
  e.base_cost = dba.get_periodic_service_iter(link.service_id).cost;
  e.sum_cost = sum.discounted_without_tax;
  e.tax_amount = sum.discounted - sum.discounted_without_tax;
  return e;
}

}  // namespace

void DBAccess::insert_invoice(InvoiceRecord& invoice) {
  SQLResult r;
  exec(format_string("INSERT INTO invoices(invoice_date,uid,account_id,arrearage) VALUES('%i','%i','%i','%lf')",
                     invoice.invoice_date, invoice.uid, invoice.account_id, invoice.arrearage),
       &r);
  invoice.id = static_cast<int>(r.insert_id);
  for (InvoiceEntry& e : invoice.entries) {
    e.invoice_id = invoice.id;
    exec("INSERT INTO invoice_entry(invoice_id,name,slink_id,discount_period_id,date,qnt,base_cost,sum_cost,"
         "tax_amount) VALUES('" +
             format_string("%i", invoice.id) + "','" + escape_sql_string(e.name) + "','" +
             format_string("%i','%i','%i','%lf','%lf','%lf','%lf')", e.slink_id, e.discount_period_id, e.date, e.qnt,
                           e.base_cost, e.sum_cost, e.tax_amount),
         &r);
    // A placeholder just written takes the charge that waits for it.
    if (e.slink_id != 0 && is_advance_invoiced_slink(e.slink_id)) attach_pending_invoice_entries(e.slink_id);
  }
}

bool DBAccess::attach_pending_invoice_entries(int slink_id) {
  SQLResult r;
  select(format_string("SELECT invoice_id,id,discount_period_id FROM invoice_entry WHERE slink_id='%i' AND ",
                       slink_id) +
             kPlaceholder,
         &r);
  if (r.rows.empty() || r.rows.front().size() < 3) return false;
  const int invoice_id = atoi(r.rows.front()[0].c_str());
  const std::string placeholder = r.rows.front()[1];
  const int period_id = atoi(r.rows.front()[2].c_str());
  if (invoice_id <= 0) return false;
  exec(format_string("UPDATE invoice_entry SET invoice_id='%i', discount_period_id='%i' WHERE invoice_id='0' AND "
                     "slink_id='%i'",
                     invoice_id, period_id, slink_id),
       &r);
  if (r.affected_rows > 0) exec("DELETE FROM invoice_entry WHERE id='" + escape_sql_string(placeholder) + "'", &r);
  return true;
}

void DBAccess::get_invoices(int account_id, std::map<int, InvoiceRecord>* invoices, int mailed, int invoice_id,
                            int date_from, int date_to) {
  std::string stmt =
      "SELECT id,ext_num,invoice_date,payment_transaction_id,expire_date,is_payed,is_printed,uid,account_id,arrearage "
      "FROM invoices WHERE ";
  stmt += account_id < 1 ? std::string("account_id>'0'") : format_string("account_id='%i'", account_id);
  if (mailed == 0) stmt += " AND is_mailed='0'";
  if (mailed == 1) stmt += " AND is_mailed>'0'";
  if (invoice_id > 0) stmt += format_string(" AND id='%i'", invoice_id);
  stmt += format_string(" AND invoice_date >= '%i' AND invoice_date <= '%i'", date_from, date_to);
  SQLResult r;
  select(stmt, &r);
  for (std::vector<std::string>& row : r.rows) {
    if (row.size() < 10) continue;
    InvoiceRecord rec;
    rec.id = atoi(row[0].c_str());
    rec.ext_num = std::move(row[1]);
    rec.invoice_date = atoi(row[2].c_str());
    rec.payment_transaction_id = strtoll(row[3].c_str(), nullptr, 10);
    rec.expire_date = atoi(row[4].c_str());
    rec.is_payed = atoi(row[5].c_str());
    rec.is_printed = atoi(row[6].c_str());
    rec.uid = atoi(row[7].c_str());
    rec.account_id = atoi(row[8].c_str());
    rec.arrearage = atof(row[9].c_str());
    if (rec.is_payed == 1) {
      SQLResult paid;
      select(format_string("SELECT aci.id, pt.payment_enter_date, pt.actual_date, pt.payment_ext_number, aci.is_printed "
                           "FROM account_invoice aci, payment_transactions pt WHERE aci.invc_id='%i' AND "
                           "pt.id='%" PRId64 "'",
                           rec.id, rec.payment_transaction_id),
             &paid);
      if (!paid.rows.empty() && paid.rows.front().size() >= 5) {
        std::vector<std::string>& p = paid.rows.front();
        rec.account_invoice_id = atoi(p[0].c_str());
        rec.payment_enter_date = atoi(p[1].c_str());
        rec.actual_date = atoi(p[2].c_str());
        rec.payment_ext_number = std::move(p[3]);
        rec.account_invoice_is_printed = atoi(p[4].c_str());
      }
    }
    invoices->try_emplace(rec.id, std::move(rec));
  }
  for (auto& [id, rec] : *invoices) {
    SQLResult entries;
    select(format_string("SELECT name,slink_id,discount_period_id,date,qnt,base_cost,sum_cost,tax_amount FROM "
                         "invoice_entry WHERE invoice_id='%i'",
                         id),
           &entries);
    // Read afresh: a record the map held before the call does not get its entries twice.
    rec.entries.clear();
    for (std::vector<std::string>& row : entries.rows) {
      if (row.size() < 8) continue;
      InvoiceEntry e;
      e.name = std::move(row[0]);
      e.invoice_id = id;
      e.slink_id = atoi(row[1].c_str());
      e.discount_period_id = atoi(row[2].c_str());
      e.date = atoi(row[3].c_str());
      e.qnt = atof(row[4].c_str());
      e.base_cost = atof(row[5].c_str());
      e.sum_cost = atof(row[6].c_str());
      e.tax_amount = atof(row[7].c_str());
      // Placeholders and lines of nothing are not billed.
      if (e.sum_cost > 0) rec.entries.push_back(std::move(e));
    }
  }
}

void DBAccess::get_invoices_locked(int account_id, std::map<int, InvoiceRecord>* invoices, int mailed,
                                   int invoice_id, int date_from, int date_to) {
  LockGuard guard(kLockCache);
  get_invoices(account_id, invoices, mailed, invoice_id, date_from, date_to);
}

void DBAccess::mark_invoice_mailed(int invoice_id) {
  SQLResult r;
  select(format_string("SELECT is_mailed FROM invoices WHERE id='%i'", invoice_id), &r);
  if (r.rows.empty() || r.rows.front().empty()) return;
  const int mailed = atoi(r.rows.front()[0].c_str());
  exec(format_string("UPDATE invoices SET is_mailed='%i' WHERE id='%i'", mailed > 0 ? mailed + 1 : 1, invoice_id),
       &r);
}

void DBAccess::mark_invoice_mailed_locked(int invoice_id) {
  LockGuard guard(kLockCache);
  mark_invoice_mailed(invoice_id);
}

void DBAccess::generate_invoice_on_add(int period_id, int slink_id) {
  log_message_src(7, kSource, "Generating invoices when add started.");
  const slink_info& link = get_slink_iter(slink_id);
  InvoiceRecord invoice;
  invoice.invoice_date = now();
  invoice.uid = link.user_id;
  invoice.account_id = link.account_id;
  invoice.entries.push_back(periodic_entry(*this, slink_id, period_id, invoice.invoice_date));
  insert_invoice(invoice);
}

void DBAccess::add_pending_invoice_entry(int slink_id) {
  const InvoiceEntry e = periodic_entry(*this, slink_id, 0, 0);
  SQLResult r;
  // No date: the table's default.
  exec("INSERT INTO invoice_entry(invoice_id,name,slink_id,discount_period_id,qnt,base_cost,sum_cost,tax_amount) "
       "VALUES('0','" +
           escape_sql_string(e.name) + "','" +
           format_string("%i','0','%lf','%lf','%lf','%lf')", slink_id, e.qnt, e.base_cost, e.sum_cost, e.tax_amount),
       &r);
}
