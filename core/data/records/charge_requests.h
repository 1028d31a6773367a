#pragma once
// The requests of a charge ("discount") and of a payment. Plain values.
#include <cmath>
#include <cstdint>
#include <string>

// Ledger ids (charges, payments, dealer and special transactions) outgrow 32 bits.
using ledger_id = int64_t;

// An amount as the database stores it ("%lf": six decimals), half away from zero. Every
// amount is rounded once, before the cache and the rows use it, so they agree exactly.
inline double round_amount(double v) { return std::round(v * 1e6) / 1e6; }

struct DiscountRequest {
  int slink_id = 0;  // 0 charges the account directly
  int account_id = 0;
  int discount_period_id = 0;
  std::string comment;
  int discount_date = 0;  // 0: now
  double discount = 0;    // without tax
  double discount_with_tax = 0;
  ledger_id discount_transaction_id = 0;
  // The caller uses the charge row's id only in statements of the open transaction: past its
  // first charge, the row may go with a later round trip, its id left in a session variable
  // (discount_transaction_var, discount_transaction_id 0).
  bool id_in_statements_only = false;
  std::string discount_transaction_var;
};

// A charge row's id as a statement names it: the session variable that holds it, or the id
// quoted.
inline std::string discount_transaction_sql(ledger_id id, const std::string& var) {
  return var.empty() ? "'" + std::to_string(id) + "'" : var;
}
inline std::string discount_transaction_sql(const DiscountRequest& req) {
  return discount_transaction_sql(req.discount_transaction_id, req.discount_transaction_var);
}

// A periodic or once charge.
struct PeriodicCharge {
  int slink_id = 0;
  std::string comment;
  double amount = 0;
  int invoice_period_id = 0;
};

struct IPTrafficCharge {
  int slink_id = 0;
  std::string comment;
  double amount = 0;
  int tclass_id = 0;
  double base_cost = 0;
  int ipid = 0;
  int64_t bytes = 0;
};

// A priced part of a dial-up session, as the RADIUS server reports it.
struct DialupCharge {
  int slink_id = 0;
  double amount = 0;
  double base_cost = 0;  // the price per hour it was priced at
  int seconds = 0;
};

// A priced part of a telephony call.
struct TelephonyCharge {
  int slink_id = 0;
  double amount = 0;
  int zone_id = 0;  // the tariff key
  int seconds = 0;
};

// One piece of a priced amount of traffic: bytes at one price.
struct CostPiece {
  uint8_t prepaid = 0;  // 1: taken from prepaid units
  double price = 0;     // per unit of the border that applies; 0 for free and prepaid pieces
  int64_t bytes = 0;
  double cost = 0;  // bytes x price / unit
  int discount_period_id = 0;
  int tclass_id = 0;
};

// payment_transactions.method; any other value is an ordinary payment.
enum PaymentMethod : int {
  kMethodDealerPayout = 4,   // a dealer's commission, paid out of the net ledger
  kMethodDealerEarning = 5,  // a payment that earns the account's dealer a commission
  kMethodCredit = 7,         // a credit: raises the account's credit, books no ledger
};

// special_accounts.id, the system's own ledger; also the special_transactions.transaction_type
// of their rows.
enum SpecialAccount : int {
  kSpecialPayments = 1,  // every payment
  kSpecialTax = 2,       // the tax part of every charge
  kSpecialNet = 3,       // the net part of every charge; pays the dealer commissions
};

struct PaymentRequest {
  int account_id = 0;
  double payment_incurrency = 0;
  int currency_id = 0;
  int actual_date = 0;
  int payment_enter_date = 0;
  std::string payment_ext_number;
  int method = 0;  // PaymentMethod, or an ordinary payment
  int who_receive = 0;
  std::string comments_for_user;
  std::string comments_for_admins;
};
