#pragma once
// The invoice document of an account's invoices (UTF-8 HTML: the supplier and a sample of
// the payment order, the goods, the totals with tax and the total in words) and its mail,
// one per invoice, through the bus; a mailed invoice is counted as mailed.
// Thread-safety: one thread per object, holding no LockSet mask (the reads take mask
// kLockCache for themselves); the DBAccess must outlive it. The period close makes one per
// account.
#include <map>
#include <string>

#include "core/data/records/invoice_info.h"
#include "core/data/records/supplier_info.h"

class DBAccess;

class InvoiceDoc {
 public:
  // mail_account_invoices results besides 0.
  static constexpr int kNoInvoice = -1;
  static constexpr int kNoUser = -2;
  static constexpr int kNoSupplier = -3;

  // Reads the supplier (supplier_info row 1) and its bank. only_if_asked: only users with
  // is_send_invoice get mail.
  InvoiceDoc(DBAccess* dba, bool only_if_asked);

  // Mails the account's unmailed invoices (invoice_id <= 0), or that one invoice mailed or
  // not, to the account's first user. 0 (also when that user asks for none), kNoInvoice,
  // kNoUser, or kNoSupplier (logged; nothing mailed). Database errors propagate.
  int mail_account_invoices(int account_id, int invoice_id);
  // Reads the payer; true when the payer gets no mail.
  bool load_payer();
  // One mail per loaded invoice, in ascending id; an invoice whose mail was not posted stays
  // unmailed.
  void mail_invoices();

  // "Курс: " of the document: the internal rate when the currency has a markup, and the
  // payer's personal coefficient as a whole percent.
  static std::string rate_text(double currency_coef, double rate, double personal_coef);

 private:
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
};
