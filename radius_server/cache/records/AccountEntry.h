#pragma once
// An account as the core pushes it (code 3); stored and copied whole.
struct AccountEntry {
  int account_id = 0;
  int reserved = 0;  // sent by the core, not read here
  int blocked = 0;   // non-zero: blocked
  double balance = 0;
  double credit = 0;  // balance + credit < 0 counts as a negative balance
};
