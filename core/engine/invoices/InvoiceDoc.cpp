/*
 * Turns the invoices of an account into HTML documents and posts each as a mail attachment. The
 * constructor reads the supplier and its bank once and renders the fragments that are the same in
 * every document. mail_account_invoices then loads one account's invoices, payer and currency into
 * the members, and mail_invoices builds a document from each record and hands it to InvoiceMail.
 * The members describe one account at a time, so the payer and currency must be loaded before any
 * document is built. mail_unmailed_invoices runs the same path over many accounts with a single
 * object.
 */
#include "core/engine/invoices/InvoiceDoc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <locale>
#include <memory>
#include <sstream>
#include <utility>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/DBAccess.h"
#include "core/data/records/user_info.h"
#include "core/engine/invoices/AmountInWords.h"
#include "core/engine/invoices/InvoiceMail.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kSource = "InvoiceDoc";
constexpr const char* kCharset = "UTF-8";
// get_invoices' date bounds for "any date".
constexpr int kFirstDate = 0;
// Still fits a signed 32-bit int, whose maximum is 2147483647.
constexpr int kLastDate = 2000000000;

// The first value of the setting; fallback when it has none or an empty one.
std::string setting_or(DBAccess* dba, const char* variable, const char* fallback) {
  std::string value;
  if (!dba->get_first_setting(variable, &value) || value.empty()) return fallback;
  return value;
}

// The streams write numbers in the classic form whatever the process's locale says.
std::ostringstream classic_stream() {
  std::ostringstream s;
  // A new stream takes the global locale, which could put a decimal comma or digit grouping into
  // amounts and ids.
  s.imbue(std::locale::classic());
  return s;
}

// A stream's default form: at most six significant digits.
std::string short_number(double v) {
  // For example, 31.123456 reads 31.1235, and 30.0 reads 30.
  std::ostringstream s = classic_stream();
  s << v;
  return s.str();
}

// Two decimals, always shown. The value goes through round_half_up first, the same rounding that
// signature applies before it spells the total, so the figures and the words agree.
std::string money(double v) {
  std::ostringstream s = classic_stream();
  s << std::fixed << std::setprecision(2) << round_half_up(v, 2);
  return s.str();
}

// dd.mm.yyyy in local time.
std::string date_text(int t) {
  // localtime_r takes a pointer to a time_t, whose size may differ from that of an int, so the
  // value is copied and not cast in place.
  const time_t tt = t;
  tm local = {};
  localtime_r(&tt, &local);
  char buf[32];
  // tm counts months from 0 and years from 1900: tm_mon 0 and tm_year 124 read 01 and 2024.
  snprintf(buf, sizeof buf, "%02d.%02d.%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900);
  return buf;
}

// An advance payer's placeholder waits for the link's next fee (attach_pending_invoice_entries);
// a link that is gone, or to be deleted, gets none: its invoice bills what it holds.
bool awaits_fee(DBAccess* dba, const InvoiceRecord& invoice) {
  // Held through the whole loop, since the iterators point into the cache's own maps.
  LockGuard guard(kLockCache);
  const DBACache& cache = *dba->cache();
  for (const int link : invoice.placeholder_links) {
    auto periodic = cache.periodic_slinks.find(link);
    // The end() test must stand before need_del, which reads through the iterator. A link skipped
    // here does not settle the answer: one later link that still awaits its fee is enough to hold
    // the invoice back.
    if (!cache.slinks.contains(link) || periodic == cache.periodic_slinks.end() || periodic->second.need_del) continue;
    if (dba->is_advance_invoiced_slink(link)) return true;
  }
  return false;
}

// The table of the subtotal, the taxes and the total.
std::string totals_table(double subtotal, double tax_total, double total) {
  const auto total_row = [](const char* label, double amount) {
    return std::string("<tr>\n<td> </td>\n<td align=\"right\">\n") + label +
           "</td>\n<td> </td>\n<td align=\"right\"><b>\n" + money(amount) + "</b></td>\n</tr>\n";
  };
  // The subtotal's row differs from the other two by its double blanks and its unended line.
  return "<table border=\"0\"width=\"100%\"cols=\"3\"cellpadding=\"0\" cellspacing=\"0\">\n"
         "<tr>\n"
         "<td width=\"50%\">\n</td>\n"
         "<td width=\"20%\">\n</td>\n"
         "<td width=\"15%\">\n</td>\n"
         "<td width=\"15%\">\n</td>\n"
         "</tr>\n"
         "<tr>\n<td COLSPAN=3> <hr> </td>\n<td> </td>\n</tr>\n"
         "<tr>\n<td>  </td>\n<td align=\"right\">\nСумма</td>\n<td>  </td>\n<td align=\"right\"><b>\n" +
         money(subtotal) +
         "</b></td>\n</tr>"
         "<tr>\n<td COLSPAN=4> </td>\n</tr>\n" +
         total_row("Сумма налогов", tax_total) + total_row("Итого", total) +
         "<tr>\n<td COLSPAN=3> <hr> </td>\n<td> </td>\n</tr>\n"
         "</table>\n";
}

}  // namespace

InvoiceDoc::InvoiceDoc(DBAccess* dba, bool only_if_asked) : dba_(dba), only_if_asked_(only_if_asked) {
  std::vector<supplier_info> suppliers;
  dba_->get_supplier_info_locked(&suppliers);
  // Without a supplier the object is still built, around a default record; mail_account_invoices
  // then returns kNoSupplier before any document is made.
  has_supplier_ = !suppliers.empty();
  if (has_supplier_) supplier_ = std::move(suppliers.front());
  bank_info bank;
  dba_->get_bank_locked(supplier_.bank_id, &bank);

  const std::string recipient = "ИНН " + supplier_.inn + " " + supplier_.name + "; КПП " + supplier_.kpp;
  // Rendered once, as it depends on nothing but the supplier and the bank; document pastes it into
  // each invoice unchanged.
  payment_order_ =
      "<table border=\"1\" width=\"100%\" cols=\"3\" cellpadding=\"0\" cellspacing=\"0\">\n"
      "<tr>\n"
      "<td width=\"60%\">\n"
      "Получатель<br>\n" +
      recipient +
      "</td>\n"
      "<td width=\"10%\">\n"
      "<br>\n"
      "Сч.#</td>\n"
      "<td width=\"30%\">\n"
      "<br>\n" +
      supplier_.account +
      "</td>\n"
      "</tr>\n"
      "<tr>\n"
      "<td ROWSPAN=2>\n"
      "Банк получателя<br>\n" +
      bank.name +
      "</td>\n"
      "<td>\n"
      "БИК</td>\n"
      "<td ROWSPAN=2>\n" +
      bank.bic + "<br>\n" + bank.kschet +
      "</td>\n"
      "</tr>\n"
      "<tr>\n"
      "<td>\n"
      "Сч.#</td>\n"
      "</tr>\n"
      "</table>\n";

  goods_header_ = "<tr align=\"center\" >\n";
  // Width and title of each column; the widths add up to 100%. The order must match the cells that
  // goods writes for a row: number, name, price, quantity, unit, sum.
  static const char* const kColumns[][2] = {{"5%", "#"},      {"40%", "Товар"}, {"15%", "Цена"},
                                            {"10%", "Кол-во"}, {"5%", "Ед."},    {"25%", "Сумма"}};
  for (const auto& column : kColumns)
    goods_header_ += std::string("<td height=\"20\" width=\"") + column[0] + "\"><b>\n" + column[1] + "</b></td>\n";
  goods_header_ += "</tr>\n";
}

int InvoiceDoc::mail_account_invoices(int account_id, int invoice_id) {
  // One object serves account after account, so the map starts empty for each, also when a return
  // below comes before the read.
  invoices_.clear();
  account_id_ = account_id;
  const std::vector<int> users = dba_->get_users_by_account(account_id);
  // A payer who asks for no invoices costs no read of them (a close reads every account's).
  user_full_info payer;
  // An account without users does not return here: whether it has invoices decides between
  // kNoInvoice and kNoUser below.
  if (!users.empty()) {
    dba_->get_user_full_by_uid_locked(users.front(), &payer);
    if (!payer.is_send_invoice && only_if_asked_) return 0;
  }
  // An invoice asked for by id goes again; otherwise only what was never mailed.
  unmailed_only_ = invoice_id <= 0;
  dba_->get_invoices_locked(account_id, &invoices_, invoice_id <= 0 ? 0 : -1, invoice_id, kFirstDate, kLastDate);
  // The order of these checks decides the result. An account with neither invoices nor users gives
  // kNoInvoice, and a missing supplier is logged only when there was something to mail and someone
  // to mail it to.
  if (invoices_.empty()) return kNoInvoice;
  if (users.empty()) return kNoUser;
  if (!has_supplier_) {
    log_message_src(3, kSource, "Invoices of account %i not mailed: supplier_info has no row 1", account_id);
    return kNoSupplier;
  }
  payer_id_ = users.front();
  load_payer(payer);
  // Only a full queue is passed on. A mail that send refused for another reason is logged there,
  // and the result is still 0.
  if (mail_invoices() == ENOBUFS) return kQueueFull;
  return 0;
}

void InvoiceDoc::mail_unmailed_invoices(DBAccess* dba) {
  std::vector<int> accounts;
  // Declared outside the try block because the loop below uses it; it is made only once there is
  // an account to serve.
  std::unique_ptr<InvoiceDoc> doc;
  try {
    {
      // The lock covers the list alone and is released before the object is made: InvoiceDoc's
      // reads take the mask themselves, and its caller must not hold it.
      LockGuard guard(kLockCache);
      accounts = dba->accounts_with_unmailed_invoices();
    }
    if (accounts.empty()) return;
    // Shared by all the accounts, so the supplier and the bank are read once per run.
    doc = std::make_unique<InvoiceDoc>(dba, true);
  } catch (const OBX::DBAError& e) {
    e.report("mail_unmailed_invoices");
    return;
  }
  log_message_src(6, kSource, "Unmailed invoices of %zu accounts offered again", accounts.size());
  for (const int account : accounts) {
    // Each account has its own try block, so a database error in one does not keep the others from
    // their mail.
    try {
      // A full queue would refuse the following accounts as well, so the run ends here.
      if (doc->mail_account_invoices(account, -1) == kQueueFull) return;
    } catch (const OBX::DBAError& e) {
      e.report("mail_unmailed_invoices: invoices of the account");
    }
  }
}

// account_id_ must be set before the call, as the currency and the personal coefficient are looked
// up by it.
void InvoiceDoc::load_payer(const user_full_info& user) {
  email_ = user.email;
  full_name_ = user.full_name;
  payer_text_ = user.full_name + ", ИНН " + user.tax_number;
  // Cleared so that the previous account's currency name cannot carry over.
  currency_text_.clear();
  currency_id_ = dba_->get_account_currency_locked(account_id_, &currency_text_);
  personal_coef_ = dba_->get_personal_currency_coef_locked(account_id_, 0);
  // The currencies are cache records, which a re-fill rewrites.
  LockGuard guard(kLockCache);
  currency_coef_ = dba_->get_currency_coef(currency_id_);
}

// One InvoiceMail serves all the invoices: the address, subject and body are set once, and only
// the attachment changes from mail to mail.
int InvoiceDoc::mail_invoices() {
  InvoiceMessage message;
  message.to_address = email_;
  message.to_name = full_name_;
  message.subject = setting_or(dba_, "invoice_subject", "Invoice");
  InvoiceMail mail(dba_, std::move(message));
  mail.set_body(setting_or(dba_, "invoice_text", "Invoice message"));
  for (const auto& [id, invoice] : invoices_) {
    if (awaits_fee(dba_, invoice)) {
      log_message_src(7, kSource, "Invoice %i waits for the advance fee it bills", id);
      continue;
    }
    mail.clear_attachment();
    // The path can stay empty because the document never is: attach opens a file only when it gets
    // no data. Account 12 and invoice 345 give the name 12_345.html.
    if (mail.attach("", format_string("%i_%i.html", account_id_, id), document(invoice), "text/html") != 0) continue;
    // Not posted (send logged why): left unmailed, so the next period close tries again.
    // Posted: the mailer counts it once the relay has it.
    if (const int r = mail.send(id, unmailed_only_); r == ENOBUFS) return r;
  }
  return 0;
}

// A currency_coef of exactly 1 means no markup, and the text then names the central bank's rate
// without a figure; otherwise it shows the internal rate.
std::string InvoiceDoc::rate_text(double currency_coef, double rate, double personal_coef) {
  std::string text =
      currency_coef != 1.0 ? "Внутренний курс на день оплаты " + short_number(rate) : "Курс ЦБ РФ на день оплаты";
  if (personal_coef != 1.0) {
    // (1.14 - 1) * 100 is 13.99...: nudged away from zero before the cut, so it reads 14.
    double percent = (personal_coef - 1) * 100;
    percent += percent > 0 ? 1e-9 : -1e-9;
    // Converting a double beyond the range of long long is undefined, so the value is bounded
    // before the cast.
    percent = std::clamp(percent, -1e15, 1e15);
    // Only the plus sign is written here, as a negative number brings its own minus: 1.14 gives "
    // +14%" and 0.9 gives " -10%". The cast cuts fractions, so 1.125 gives " +12%".
    text += personal_coef > 1 ? " +" : " ";
    text += format_string("%lld", static_cast<long long>(percent));
    text += "%";
  }
  return text;
}

// k converts the stored amounts into the account's currency: at a rate of 30, k is 1/30 and a
// stored 900 is shown as 30. An invoice without entries gives a table with just the header and
// zero totals.
InvoiceDoc::Goods InvoiceDoc::goods(const InvoiceRecord& invoice, double k) const {
  Goods out;
  std::ostringstream rows = classic_stream();
  int number = 0;
  for (const InvoiceEntry& e : invoice.entries) {
    const double price = k * e.base_cost;
    const double sum = k * e.sum_cost;
    // The taxes the entry was charged (a sales tax too), not sum x VAT of today.
    const double tax = k * e.tax_amount;
    // Summed unrounded; rounding is left to money, so it does not build up over the entries.
    out.subtotal += sum;
    out.tax += tax;
    // Six cells in the order of goods_header_. Numbering starts at 1, and the unit column holds a
    // dash.
    rows << "<tr>\n"
         << "<td align=\"right\">\n" << ++number << "</td>\n"
         << "<td align=\"left\">\n" << e.name << "(" << e.slink_id << ")</td>\n"
         << "<td align=\"right\">\n" << price << "</td>\n"
         << "<td align=\"right\">\n" << e.qnt << "</td>\n"
         << "<td align=\"center\">\n-</td>\n"
         << "<td align=\"right\">\n" << sum << "</td>\n"
         << "</tr>\n";
  }
  out.table = "<table border=\"1\"width=\"100%\"cols=\"6\"cellpadding=\"0\" cellspacing=\"0\">\n" + goods_header_ +
              rows.str() + "</table>\n";
  return out;
}

std::string InvoiceDoc::signature(size_t entries, double total) const {
  const std::string summary = "Всего наименований  " + std::to_string(entries) + ",  на сумму " + money(total);
  // Rounded before it is spelled, to match the figure money prints in the summary.
  const std::string words = AmountInWords(round_half_up(total, 2)).text();
  return "<table border=\"0\"width=\"100%\"cols=\"1\"align=\"center\"cellpadding=\"0\" cellspacing=\"0\">\n"
         "<tr><td> <br></td></tr>\n"
         "<tr><td>\n<b>\n" +
         summary +
         "</b>\n</td></tr>\n"
         "<tr><td>\n<b>\nСумма: " +
         words +
         "</b>\n</td></tr>\n"
         "<tr><td> <br></td></tr>\n"
         "<tr><td>\n    <b>\nРуководитель</b>\n _____________/ " +
         supplier_.fio_headman_sh +
         "</td></tr>\n"
         "<tr><td> <br></td></tr>\n"
         "<tr><td>\n    <b>\nБухгалтер</b>\n _____________/ " +
         supplier_.fio_bookeeper_sh +
         "</td></tr>\n"
         "<tr><td> <br></td></tr>\n"
         "</table>\n";
}

std::string InvoiceDoc::document(const InvoiceRecord& invoice) const {
  double rate;
  {
    // Only the rate is read under the lock; the rendering below works on members and on the record
    // passed in.
    LockGuard guard(kLockCache);
    // The rate of the invoice's own date, not of the day of mailing, so an invoice sent again
    // later is still converted by its date.
    rate = dba_->get_currency_rate(currency_id_, invoice.invoice_date, false);
  }
  const Goods bought = goods(invoice, 1 / rate);
  // Made from the unrounded sums; the totals table and the signature block both print this one
  // value.
  const double total = bought.subtotal + bought.tax;
  const std::string totals = totals_table(bought.subtotal, bought.tax, total);
  const std::string signed_off = signature(invoice.entries.size(), total);

  // The quirks (a text/plain charset line, "</td></td>", "<td></tr>") stay: customers have
  // always received the document in this form.
  std::ostringstream doc = classic_stream();
  // Ids go into this stream as plain numbers, so it needs the classic locale as much as the
  // amounts do: a grouping locale could print 12345 as 12,345.
  doc << "<html>\n"
         "<head>\n"
         "<META http-equiv=Content-Language content=ru>\n"
         "<META http-equiv=Content-Type content=\"text/plain; charset="
      << kCharset
      << "\">\n"
         "<style>\n"
         "table.table{\n"
         "border-color: black;\n"
         "border-style: solid;\n"
         "border-width: 0 1px 1px }\n"
         "table.td {\n"
         "FONT: 8px Times New Roman;\n"
         "border-color: black;\n"
         "border-style: solid;\n"
         "border-width: 1px 0 0 1px }\n"
         "</style>\n"
         "</head>\n"
         "<h1></h1>\n"
         "<table border=\"0\" width=\"80%\" cols=\"1\" cellpadding=\"0\" cellspacing=\"0\" align=\"center\">\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"left\"><td>\n"
         "<b>\n"
         "Поставщик: "
      << supplier_.name << "<br>\n"
      << supplier_.ur_adress
      << "</b>\n"
         "<td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"center\"><td>\n"
         "<b>\n"
         "Образец заполнения платежного поручения</b>\n"
         "</td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"center\">\n<td>"
      << payment_order_
      << "</td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"center\"><td>\n"
         "<b>\n"
         "Счет #  "
      << invoice.id
      << "</b>\n"
         "</td></tr>\n"
         "<tr align=\"center\"><td>\n"
         "<b>\n"
         "От  "
      << date_text(invoice.invoice_date)
      << "</b>\n"
         "</td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"left\"><td>\n"
         "<b>\n"
         "Плательщик: "
      << payer_text_
      << "</b>\n"
         "</td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"left\"><td>\n"
         "Валюта: "
      << currency_id_ << " - " << currency_text_ << ", Курс: " << rate_text(currency_coef_, rate, personal_coef_)
      << "</td></tr>\n"
         "<tr align=\"left\"><td>\n"
      << bought.table
      << "</td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"left\"><td>\n"
      << totals
      << "</td></tr>\n"
         "<tr><td> <br></td></td>\n"
         "<tr align=\"left\"><td>\n"
      << signed_off
      << "</td></tr>\n"
         "</table>\n"
         "</html>\n";
  return doc.str();
}
