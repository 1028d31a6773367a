// The invoices: generated from the aggregation tables for a period close or a once charge,
// an advance payer's periodic charges billed, written with their entries, a placeholder
// taking the link's pending entries, read back for the document, a mail counted.
#include <algorithm>
#include <cinttypes>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/pool/RowColumns.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

using row_columns::int64_at;
using row_columns::int_at;
using row_columns::real_at;
using row_columns::text_at;

// Turns the aggregated charges of service links into invoice rows and reads those rows back. In a
// run the helpers add each link's lines to its account's InvoiceRecord, resetting the sums they
// take, and insert_invoice writes the finished records. An advance payer's link gets a placeholder
// line instead, and its periodic charge waits as a row with invoice_id 0.
// attach_pending_invoice_entries joins the two, and insert_invoice calls it too, for a charge that
// was there before the placeholder.
constexpr const char* kSource = "DBAccess";

// What the placeholder holds in each amount.
constexpr const char* kPlaceholder = "qnt='-1' AND base_cost='-1' AND sum_cost='-1' AND tax_amount='-1'";

// The entry of a link's periodic charges so far: its periodic sum, read and reset in one, so
// that what the entry bills is not billed again.
InvoiceEntry periodic_entry(DBAccess& dba, int slink_id, int period_id, int date) {
  const slink_info& link = dba.get_slink_iter(slink_id);
  const service_info& service = dba.get_service_iter(link.service_id);
  dtagg_sum sum;
  // This call changes the aggregation: the sum it hands over has to reach an invoice_entry row, so
  // call periodic_entry only when the entry will be written.
  DTAgg::loaded().reset_periodic(slink_id, &sum, &dba);
  InvoiceEntry e;
  e.name = service.service_name;
  e.slink_id = slink_id;
  e.discount_period_id = period_id;
  e.date = date;
  e.qnt = 1;
  // The price shown is the service's full periodic cost, while the sum below is what was really
  // charged, so qnt * base_cost need not equal sum_cost.
  e.base_cost = dba.get_periodic_service_iter(link.service_id).cost;
  e.sum_cost = sum.discounted_without_tax;
  // The tax is not stored on its own but derived: 120 with tax and 100 without give 20.
  e.tax_amount = sum.discounted - sum.discounted_without_tax;
  return e;
}

// The entries of one link going into its account's invoice, with the link, period and date.
struct LinkEntries {
  // Refers to the record in the caller's map; a std::map does not move its elements, so it stays
  // valid while other accounts are added.
  InvoiceRecord& invoice;
  int slink_id;
  int period_id;

  // Overwrites the link, period and date whatever the entry held, so helpers need not set them. A
  // placeholder gets its link here, and attach_pending_invoice_entries later finds it by that
  // link.
  void add(InvoiceEntry e) {
    e.slink_id = slink_id;
    e.discount_period_id = period_id;
    e.date = invoice.invoice_date;
    invoice.entries.push_back(std::move(e));
  }
};

// What the entry was charged: its sum without the taxes and the taxes.
void set_charged(double with_tax, double without_tax, InvoiceEntry* e) {
  e->sum_cost = without_tax;
  e->tax_amount = with_tax - without_tax;
}

// A class's name is read once a run, not once per link that has its traffic.
class ClassNames {
 public:
  explicit ClassNames(DBAccess& dba) : dba_(dba) {}
  // The name carries the class id in brackets: class 10 named "Local" gives "Local[10]". The
  // returned reference points into the map and stays good as more names are added.
  const std::string& operator()(int tclass_id) {
    // try_emplace does the lookup and the insertion in one step; fresh is true just for the first
    // request of an id, which is the one that pays for the read.
    auto [at, fresh] = names_.try_emplace(tclass_id);
    if (fresh) {
      tclass_info tclass;
      tclass_display_info display;
      dba_.get_tclass_info(tclass_id, &tclass, &display);
      at->second = display.t_class_name + "[" + format_string("%i", tclass_id) + "]";
    }
    return at->second;
  }

 private:
  DBAccess& dba_;
  std::map<int, std::string> names_;
};

// A periodic link: its fees so far, or an advance payer's placeholder.
void periodic_entries(DBAccess& dba, LinkEntries* entries) {
  const int link_id = entries->slink_id;
  log_message_src(7, kSource, "Generating invoice as st_periodic ");
  // The at() throws for a link that is not periodic, so the caller checks periodic_slinks first. A
  // link marked need_del is billed its sum so far even for an advance payer, instead of getting a
  // placeholder to wait on.
  if (dba.is_advance_invoiced_slink(link_id) && !dba.cache()->periodic_slinks.at(link_id).need_del) {
    // Takes the link's next periodic charge (attach_pending_invoice_entries).
    entries->add(InvoiceEntry::placeholder());
  } else {
    entries->add(periodic_entry(dba, link_id, entries->period_id, entries->invoice.invoice_date));
  }
}

// IP traffic: one entry per class and price, in megabytes.
void iptraffic_entries(DBAccess& dba, ClassNames& class_name, LinkEntries* entries) {
  const int link_id = entries->slink_id;
  log_message_src(7, kSource, "Generating invoice as st_iptraffic");
  // Adds up the aggregation entries that share a class and a price. The price is compared exactly
  // as a double, so two prices that differ at all make two invoice lines.
  struct Group {
    int64_t bytes = 0;
    double with_tax = 0, without_tax = 0;
  };
  // By class, then by price.
  std::map<std::pair<int, double>, Group> groups;
  {
    // The mutex covers the walk through the shared sums. The groups are copies, so the entries can
    // be built after it is released, class name reads included.
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    auto sums = DTAgg::loaded().iptraffic_sums().find(link_id);
    if (sums != DTAgg::loaded().iptraffic_sums().end())
      for (const auto& [key, entry] : sums->second) {
        Group& group = groups[{key.tclass_id, key.base_cost}];
        group.bytes += entry.bytes;
        group.with_tax += entry.discounted;
        group.without_tax += entry.discounted_without_tax;
      }
  }
  // Comes after the copying: the groups above must already hold the amounts when the link's sums
  // are reset.
  DTAgg::loaded().reset_iptraffic(link_id, &dba);
  // The size of a megabyte follows the configured kilobyte: with 1024 it is 1048576 bytes, and
  // 3145728 bytes are billed as 3. A zero setting gives a quantity of 0 below instead of a
  // division by zero.
  const double mbyte = static_cast<double>(dba.cache()->bytes_in_kbyte) * dba.cache()->bytes_in_kbyte;
  for (const auto& [key, group] : groups) {
    InvoiceEntry e;
    e.name = class_name(key.first);
    e.base_cost = key.second;
    e.qnt = mbyte > 0 ? static_cast<double>(group.bytes) / mbyte : 0;
    set_charged(group.with_tax, group.without_tax, &e);
    entries->add(e);
  }
}

// Hotspot and dial-up: one entry per price, in hours.
void hours_entries(DBAccess& dba, const service_info& service, LinkEntries* entries) {
  const int link_id = entries->slink_id;
  log_message_src(7, kSource, "Generating invoice as st_dialup or st_hotspot");
  // Filled under the mutex and handed to the invoice after the reset, so the lines keep their
  // amounts whatever happens to the live sums.
  std::vector<InvoiceEntry> priced;
  {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    auto sums = DTAgg::loaded().hotspot_sums().find(link_id);
    if (sums != DTAgg::loaded().hotspot_sums().end())
      for (const auto& [base_cost, entry] : sums->second) {
        InvoiceEntry e;
        e.name = service.service_name;
        // Hours to the hundredth, cut: whole numbers, so 1044 s is 0.29 and not 0.28.
        e.qnt = static_cast<double>(static_cast<int64_t>(entry.session_time) * 100 / 3600) * 0.01;
        // The map is keyed by price, so each price gives its own line, with the hours cut for each
        // line separately and not for their total.
        e.base_cost = base_cost;
        set_charged(entry.discounted, entry.discounted_without_tax, &e);
        priced.push_back(std::move(e));
      }
  }
  DTAgg::loaded().reset_hotspot(link_id, &dba);
  for (InvoiceEntry& e : priced) entries->add(std::move(e));
}

// Telephony: one entry, in minutes.
void minutes_entries(DBAccess& dba, const service_info& service, LinkEntries* entries) {
  const int link_id = entries->slink_id;
  log_message_src(7, kSource, "Generating invoice as st_telephony");
  InvoiceEntry e;
  e.name = service.service_name;
  // Seconds are added over all keys before the conversion, so the cut to hundredths happens once:
  // two calls of 40 s make 80 s and 1.33 minutes, where cutting each first would give 0.66 + 0.66
  // = 1.32.
  int64_t seconds = 0;
  double with_tax = 0, without_tax = 0;
  {
    std::lock_guard<std::mutex> g(DTAgg::mutex());
    auto sums = DTAgg::loaded().telephony_sums().find(link_id);
    if (sums != DTAgg::loaded().telephony_sums().end())
      for (const auto& [key, entry] : sums->second) {
        seconds += entry.duration;
        with_tax += entry.discounted;
        without_tax += entry.discounted_without_tax;
      }
  }
  DTAgg::loaded().reset_telephony(link_id, &dba);
  // Minutes to the hundredth, cut, in whole numbers: 69 s is 1.15.
  e.qnt = static_cast<double>(seconds * 100 / 60) * 0.01;
  set_charged(with_tax, without_tax, &e);
  // base_cost is not set in this function: the line joins calls of all the link's keys and has no
  // one price to show.
  entries->add(e);
}

// A once fee: the account's once sum.
void once_entry(DBAccess& dba, const slink_info& link, const service_info& service, LinkEntries* entries) {
  log_message_src(7, kSource, "Generating invoice as st_once");
  InvoiceEntry e;
  e.name = service.service_name;
  e.qnt = 1;
  // A service without a once_services record shows a price of 0, but the amount charged still
  // comes from the aggregation below.
  auto once = dba.cache()->once_services.find(link.service_id);
  e.base_cost = once == dba.cache()->once_services.end() ? 0 : once->second.cost;
  dtagg_sum sum;
  // The once sum is kept by account, so this reset takes link.account_id where the other ones take
  // the link's id.
  DTAgg::loaded().reset_once(link.account_id, &sum, &dba);
  set_charged(sum.discounted, sum.discounted_without_tax, &e);
  entries->add(e);
}

}  // namespace

// Writes the invoice row first, because the entries need the id the database gives it. The id is
// also stored in the caller's record and its entries, hence the non-const reference. The entries
// must be complete and arrearage computed before the call.
void DBAccess::insert_invoice(InvoiceRecord& invoice) {
  SQLResult r;
  exec(format_string("INSERT INTO invoices(invoice_date,uid,account_id,arrearage) VALUES('%i','%i','%i','%lf')",
                     invoice.invoice_date, invoice.uid, invoice.account_id, invoice.arrearage),
       &r);
  invoice.id = static_cast<int>(r.insert_id);
  std::vector<int> links;
  for (InvoiceEntry& e : invoice.entries) {
    e.invoice_id = invoice.id;
    // Collects each link once and skips entries without a link: entries of links 7, 7 and 9 leave
    // 7 and 9 to be checked for waiting charges.
    if (e.slink_id != 0 && std::find(links.begin(), links.end(), e.slink_id) == links.end()) links.push_back(e.slink_id);
    // The name is the one free text here, so it goes through escape_sql_string; a quote in a
    // service or class name would otherwise end the SQL literal. The amounts are written with six
    // decimals, as %lf does by default.
    exec("INSERT INTO invoice_entry(invoice_id,name,slink_id,discount_period_id,date,qnt,base_cost,sum_cost,"
         "tax_amount) VALUES('" +
             format_string("%i", invoice.id) + "','" + escape_sql_string(e.name) + "','" +
             format_string("%i','%i','%i','%lf','%lf','%lf','%lf')", e.slink_id, e.discount_period_id, e.date, e.qnt,
                           e.base_cost, e.sum_cost, e.tax_amount),
         &r);
  }
  // A placeholder just written takes the charge that waits for it: once per link, as no
  // entry written here is pending.
  for (const int link : links)
    if (is_advance_invoiced_slink(link)) attach_pending_invoice_entries(link);
}

// Moves the link's waiting charges, the rows with invoice_id 0, into the invoice that holds its
// placeholder. False means there is no placeholder in a real invoice. True means there is one,
// even when no charge was waiting and nothing moved.
bool DBAccess::attach_pending_invoice_entries(int slink_id) {
  SQLResult r;
  select(format_string("SELECT invoice_id,id,discount_period_id FROM invoice_entry WHERE slink_id='%i' AND ",
                       slink_id) +
             kPlaceholder,
         &r);
  if (r.rows.empty()) return false;
  const int invoice_id = int_at(r.rows.front(), 0);
  const int placeholder = int_at(r.rows.front(), 1);
  const int period_id = int_at(r.rows.front(), 2);
  // An id of 0 marks a waiting charge and not an invoice, so a row with it cannot be the target.
  if (invoice_id <= 0) return false;
  // The charge was stored without a period, so it takes the placeholder's along with its invoice.
  exec(format_string("UPDATE invoice_entry SET invoice_id='%i', discount_period_id='%i' WHERE invoice_id='0' AND "
                     "slink_id='%i'",
                     invoice_id, period_id, slink_id),
       &r);
  // The placeholder goes only after a charge has really taken its place. With no row moved it
  // stays, ready for a later charge of the link.
  if (r.affected_rows > 0) exec(format_string("DELETE FROM invoice_entry WHERE id='%i'", placeholder), &r);
  return true;
}

// Adds the matching invoices to the map by id, then loads the entries. An account_id below 1 means
// all accounts, an invoice_id of 0 or less means no filter by invoice, and mailed filters for 0
// (not mailed) and 1 (mailed at least once), any other value taking both. Both ends of the date
// range are included.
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
  for (const std::vector<std::string>& row : r.rows) {
    InvoiceRecord rec;
    rec.id = int_at(row, 0);
    rec.ext_num = text_at(row, 1);
    rec.invoice_date = int_at(row, 2);
    rec.payment_transaction_id = int64_at(row, 3);
    rec.expire_date = int_at(row, 4);
    rec.is_payed = int_at(row, 5);
    rec.is_printed = int_at(row, 6);
    rec.uid = int_at(row, 7);
    rec.account_id = int_at(row, 8);
    rec.arrearage = real_at(row, 9);
    // The payment's details need a query of their own. If it finds no row, the record is still
    // returned, with those fields left as they were initialised.
    if (rec.is_payed == 1) {
      SQLResult paid;
      select(format_string("SELECT aci.id, pt.payment_enter_date, pt.actual_date, pt.payment_ext_number, aci.is_printed "
                           "FROM account_invoice aci, payment_transactions pt WHERE aci.invc_id='%i' AND "
                           "pt.id='%" PRId64 "'",
                           rec.id, rec.payment_transaction_id),
             &paid);
      if (!paid.rows.empty()) {
        const std::vector<std::string>& p = paid.rows.front();
        rec.account_invoice_id = int_at(p, 0);
        rec.payment_enter_date = int_at(p, 1);
        rec.actual_date = int_at(p, 2);
        rec.payment_ext_number = text_at(p, 3);
        rec.account_invoice_is_printed = int_at(p, 4);
      }
    }
    // A record already in the map under this id is kept as it is: its header fields are not
    // refreshed, though its entries are read again below.
    invoices->try_emplace(rec.id, std::move(rec));
  }
  // Goes through the whole map and not just the rows found now, so records the caller passed in
  // are reloaded too, at one query each.
  for (auto& [id, rec] : *invoices) {
    SQLResult entries;
    select(format_string("SELECT name,slink_id,discount_period_id,date,qnt,base_cost,sum_cost,tax_amount FROM "
                         "invoice_entry WHERE invoice_id='%i'",
                         id),
           &entries);
    // Read afresh: a record the map held before the call does not get its entries twice.
    rec.entries.clear();
    rec.placeholder_links.clear();
    for (const std::vector<std::string>& row : entries.rows) {
      InvoiceEntry e;
      e.name = text_at(row, 0);
      e.invoice_id = id;
      e.slink_id = int_at(row, 1);
      e.discount_period_id = int_at(row, 2);
      e.date = int_at(row, 3);
      e.qnt = real_at(row, 4);
      e.base_cost = real_at(row, 5);
      e.sum_cost = real_at(row, 6);
      e.tax_amount = real_at(row, 7);
      // Placeholders and lines of nothing are not billed.
      if (e.is_placeholder()) rec.placeholder_links.push_back(e.slink_id);
      // A placeholder fails this test as well, its sum being -1, so it shows up just in
      // placeholder_links. An entry with a sum of exactly 0 is dropped here even if it has a
      // quantity.
      if (e.sum_cost > 0) rec.entries.push_back(std::move(e));
    }
  }
}

void DBAccess::get_invoices_locked(int account_id, std::map<int, InvoiceRecord>* invoices, int mailed,
                                   int invoice_id, int date_from, int date_to) {
  // Held until the invoices, their payments and all their entries have been read, not for each
  // query apart.
  LockGuard guard(kLockCache);
  get_invoices(account_id, invoices, mailed, invoice_id, date_from, date_to);
}

// Counts mailings instead of setting a flag: 0 becomes 1, 3 becomes 4. An unknown invoice is left
// alone. The count is read and written in two statements, so two callers at once could store the
// same number; the _locked variant holds the lock across both.
void DBAccess::mark_invoice_mailed(int invoice_id) {
  SQLResult r;
  select(format_string("SELECT is_mailed FROM invoices WHERE id='%i'", invoice_id), &r);
  if (r.rows.empty()) return;
  const int mailed = int_at(r.rows.front(), 0);
  exec(format_string("UPDATE invoices SET is_mailed='%i' WHERE id='%i'", mailed > 0 ? mailed + 1 : 1, invoice_id),
       &r);
}

void DBAccess::mark_invoice_mailed_locked(int invoice_id) {
  LockGuard guard(kLockCache);
  mark_invoice_mailed(invoice_id);
}

bool DBAccess::invoice_unmailed_locked(int invoice_id) {
  LockGuard guard(kLockCache);
  SQLResult r;
  select(format_string("SELECT is_mailed FROM invoices WHERE id='%i'", invoice_id), &r);
  // A missing invoice answers false, the same as one already mailed, so a caller that mails on
  // true skips both.
  return !r.rows.empty() && int_at(r.rows.front(), 0) == 0;
}

// An account qualifies when at least one of its users, neither deleted nor unlinked, asks for
// invoices. DISTINCT lists it once however many such users or unmailed invoices it has, and the
// ids come in ascending order.
std::vector<int> DBAccess::accounts_with_unmailed_invoices() {
  SQLResult r;
  // Only where a user asks for invoices: the others' unmailed ones are never mailed, and
  // there may be years of them.
  select("SELECT DISTINCT i.account_id FROM invoices i JOIN users_accounts ua ON ua.account_id=i.account_id AND "
         "ua.is_deleted=0 JOIN users u ON u.id=ua.uid AND u.is_deleted=0 WHERE i.is_mailed='0' AND "
         "i.account_id>'0' AND u.is_send_invoice='1' ORDER BY i.account_id",
         &r);
  std::vector<int> out;
  for (const std::vector<std::string>& row : r.rows) out.push_back(int_at(row, 0));
  return out;
}

// Bills a single link at once, outside a run: one invoice with one entry for the periodic sum so
// far, which periodic_entry resets, so a later run does not bill it again.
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

// Stores the link's periodic charge as a row with invoice_id 0 and period 0. Both are filled in
// when attach_pending_invoice_entries finds the placeholder. That call is not made here: it is up
// to the caller, or to insert_invoice when the placeholder is written later.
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

void DBAccess::generate_invoices(int period_id, const std::vector<int>& account_ids, const std::vector<int>& slink_ids) {
  const int started = now();
  log_message_src(7, kSource, "Generating invoices started. Total accounts:%d Total slinks:%d",
                  static_cast<int>(account_ids.size()), static_cast<int>(slink_ids.size()));
  // One invoice per account, however many of its links are in the run: links 5 and 8 of account 3
  // put their lines into the same record. Nothing is written until all links are done, as the
  // arrearage needs the account's full total.
  std::map<int, InvoiceRecord> by_account;
  ClassNames class_names(*this);
  for (const int link_id : slink_ids) {
    log_message_src(7, kSource, "Generating invoice for slink:%d discount_period:%d", link_id, period_id);
    const slink_info& link = get_slink_iter(link_id);
    const service_info& service = get_service_iter(link.service_id);
    auto [at, fresh] = by_account.try_emplace(link.account_id);
    InvoiceRecord& invoice = at->second;
    // The header is filled from the first link met for the account; later links just add entries.
    if (fresh) {
      invoice.uid = link.user_id;
      invoice.account_id = link.account_id;
      invoice.invoice_date = now();
    }
    log_message_src(7, kSource, "Generating invoice for account_id:%d service_link:%d service_type:%d",
                    link.account_id, link_id, service.service_type);
    LinkEntries entries{invoice, link_id, period_id};
    // Being periodic is looked up by link and not by service type, so a link can get a periodic
    // line and, from the checks below, a line for its usage too.
    if (cache_->periodic_slinks.count(link_id)) periodic_entries(*this, &entries);
    if (service.service_type == kServiceIPTraffic) iptraffic_entries(*this, class_names, &entries);
    if (service.service_type == kServiceHotspot || service.service_type == kServiceDialup)
      hours_entries(*this, service, &entries);
    if (service.service_type == kServiceTelephony) minutes_entries(*this, service, &entries);
    if (service.service_type == kServiceOnce) once_entry(*this, link, service, &entries);
  }
  for (auto& [account_id, invoice] : by_account) {
    // Placeholders are left out because their amounts are -1: with one entry of 100 plus 20 tax
    // and a placeholder the total is 120, where counting it would give 118.
    double total = 0;
    for (const InvoiceEntry& e : invoice.entries)
      if (!e.is_placeholder()) total += e.sum_cost + e.tax_amount;
    // Adding the invoice's total to the balance leaves what was owed apart from these charges.
    // With a total of 120, a balance of -150 gives -30, which is stored as the arrearage; a
    // balance of -50 gives 70, so the arrearage is 0. It is therefore never positive.
    const double owed = get_account_iter(account_id).balance + total;
    invoice.arrearage = owed <= 0 ? owed : 0;
    // Runs for each account that had a link in the run, so one whose links added no entries still
    // gets its invoice row.
    insert_invoice(invoice);
  }
  log_message_src(7, kSource, "Generating invoices finished. Total time:%d sec. Total slinks:%d", now() - started,
                  static_cast<int>(slink_ids.size()));
}
