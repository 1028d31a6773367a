/*
 * Forwards the data layer's invoice calls to the DBAccess passed with each call. The adapter keeps
 * no state, and install_invoice_hooks must run before charges can reach it through DataSeams.
 */
#include "core/engine/invoices/InvoiceHooks.h"

#include <vector>

#include "core/data/DBAccess.h"
#include "core/data/DataSeams.h"

namespace {

class EngineInvoices : public InvoiceSeam {
 public:
  void generate_invoices(DBAccess& dba, int period_id, const std::vector<int>& account_ids,
                         const std::vector<int>& slink_ids) override {
    dba.generate_invoices(period_id, account_ids, slink_ids);
  }
  void generate_invoice_on_add(DBAccess& dba, int period_id, int slink_id) override {
    dba.generate_invoice_on_add(period_id, slink_id);
  }
  void add_pending_invoice_entry(DBAccess& dba, int slink_id) override { dba.add_pending_invoice_entry(slink_id); }
  bool attach_pending_invoice_entries(DBAccess& dba, int slink_id) override {
    return dba.attach_pending_invoice_entries(slink_id);
  }
};

// Static, so the pointer given to DataSeams does not dangle while the program runs.
EngineInvoices g_invoices;

}  // namespace

void install_invoice_hooks() { DataSeams::install(&g_invoices); }
