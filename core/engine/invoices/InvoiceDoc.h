#pragma once
// The invoice document of an account's invoices (UTF-8 HTML: the supplier and a sample of
// the payment order, the goods, the totals with tax and the total in words) and its mail,
// one per invoice, through the bus; the bus's mailer counts an invoice as mailed once the
// relay has taken it. An advance payer's invoice that still waits for the fee it bills is
// not mailed yet.
// Thread-safety: one thread per object, holding no LockSet mask (the reads take mask
// kLockCache for themselves); the DBAccess must outlive it. The period close makes one per
// account.
#include <cstddef>
#include <map>
#include <string>

#include "core/data/records/invoice_info.h"
#include "core/data/records/supplier_info.h"
#include "core/data/records/user_info.h"

class DBAccess;

class InvoiceDoc {
 public:
  // mail_account_invoices results besides 0.
  static constexpr int kNoInvoice = -1;
  static constexpr int kNoUser = -2;
  static constexpr int kNoSupplier = -3;
  static constexpr int kQueueFull = -4;

  // Reads the supplier (supplier_info row 1) and its bank. only_if_asked: only users with
  // is_send_invoice get mail.
  InvoiceDoc(DBAccess* dba, bool only_if_asked);

  // Mails the account's unmailed invoices (invoice_id <= 0), or that one invoice mailed or
  // not, to the account's first user. 0 (also when that user asks for none), kNoInvoice,
  // kNoUser, kNoSupplier (logged; nothing mailed), or kQueueFull (the mailer took no more:
  // the rest stay unmailed). Database errors propagate.
  int mail_account_invoices(int account_id, int invoice_id);
  // Takes the payer's address and names, and the account's currency.
  void load_payer(const user_full_info& user);
  // One mail per loaded invoice, in ascending id; an invoice whose mail was not posted stays
  // unmailed. 0, or ENOBUFS when the mail queue is full (the invoices left are not tried).
  int mail_invoices();

  // The unmailed invoices of every account, for those who ask for them, at start-up (a mail
  // that failed or was still queued when the core stopped) and as the mailer's refill (what
  // a full queue refused). Errors are logged and the next account goes on; stops when the
  // mail queue is full.
  static void mail_unmailed_invoices(DBAccess* dba);

  // "Курс: " of the document: the internal rate when the currency has a markup, and the
  // payer's personal coefficient as a whole percent.
  static std::string rate_text(double currency_coef, double rate, double personal_coef);

 private:
  // The goods at k times their amounts (k: 1 over the currency's rate), as their table, with
  // their sum and its taxes.
  struct Goods {
    std::string table;
    double subtotal = 0;
    double tax = 0;
  };
  Goods goods(const InvoiceRecord& invoice, double k) const;
  // Below the totals: the count of goods, the total in words and the signatures.
  std::string signature(size_t entries, double total) const;
  // The document: the supplier, the payment order, the payer, the goods, the totals.
  std::string document(const InvoiceRecord& invoice) const;

  DBAccess* const dba_;
  const bool only_if_asked_;

  // Constant after the constructor.
  bool has_supplier_ = false;
  supplier_info supplier_;
  std::string payment_order_;  // the table of the payment-order sample
  std::string goods_header_;

  // The account being mailed.
  int account_id_ = 0;
  int payer_id_ = 0;
  std::string email_;
  std::string full_name_;
  std::string payer_text_;
  int currency_id_ = 0;
  std::string currency_text_;
  double personal_coef_ = 1;
  double currency_coef_ = 1;
  std::map<int, InvoiceRecord> invoices_;
  bool unmailed_only_ = true;  // invoices_ holds what was never mailed (not one asked for by id)
};
