#pragma once
// An invoice and its entries as the tables invoices and invoice_entry hold them.
#include <cstdint>
#include <string>
#include <vector>

// One charged item. invoice_id 0: pending, in no invoice yet. A placeholder (the
// "[temporary row]" that waits for an advance payer's next periodic charge) has -1 in all
// four amounts.
struct InvoiceEntry {
  std::string name;
  int invoice_id = 0;
  int slink_id = 0;
  int discount_period_id = 0;
  int date = 0;
  double qnt = 0;
  double base_cost = 0;
  double sum_cost = 0;  // without tax
  double tax_amount = 0;

  static InvoiceEntry placeholder() {
    InvoiceEntry e;
    e.name = "[temporary row]";
    e.qnt = e.base_cost = e.sum_cost = e.tax_amount = -1;
    return e;
  }
  bool is_placeholder() const { return qnt == -1 && base_cost == -1 && sum_cost == -1 && tax_amount == -1; }
};

struct InvoiceRecord {
  int id = 0;
  std::string ext_num;
  int invoice_date = 0;
  int uid = 0;
  int64_t payment_transaction_id = 0;
  int expire_date = 0;
  int is_payed = 0;  // 1: paid
  int is_printed = 0;
  int account_id = 0;
  double arrearage = 0;
  std::vector<InvoiceEntry> entries;  // as read back: what it bills, placeholders left out
  std::vector<int> placeholder_links;  // as read back: the links whose placeholder it holds
  // A paid invoice's row of account_invoice and its payment.
  int account_invoice_id = 0;
  int reserved = 0;
  int account_invoice_is_printed = 0;
  int actual_date = 0;
  int payment_enter_date = 0;
  std::string payment_ext_number;
};
