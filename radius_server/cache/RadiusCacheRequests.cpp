// The cache's wrappers of the core's requests: the log lines, and the answers when there is
// no client.
#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/corelink/CoreRequests.h"

// Forwards accounting, logging and charging calls to the core client: each wrapper loads the
// atomic pointer once into a local, so the null test and the call use the same client even if
// set_core_client swaps it in between.
int RadiusCache::card_autoadd(const std::string& login, const std::string& password) {
  log_message(this, 7, "Sending Auto-Add Request for Card-ID: %s", login.c_str());
  CoreRequests* core = core_client();
  return core ? core->card_autoadd(login, password) : -2;
}

int RadiusCache::store_auth_log(const AuthLogRecord& rec) {
  CoreRequests* core = core_client();
  // A 0 does not prove the record was sent, since a missing client gives it too.
  return core ? core->store_auth_log(rec) : 0;
}

bool RadiusCache::acct_start(const AcctSession& session, int* handle) {
  CoreRequests* core = core_client();
  // Without a client the && skips the request and *handle keeps its old value, so false leaves
  // nothing to read there.
  return core && core->acct_session_start(session, handle);
}

int RadiusCache::acct_update(const AcctSession& session) {
  CoreRequests* core = core_client();
  return core ? core->acct_update(session) : 0;
}

int RadiusCache::acct_stop(const AcctSession& session) {
  CoreRequests* core = core_client();
  return core ? core->acct_stop(session) : 0;
}

int RadiusCache::dialup_discount(const DialupDiscount& d) {
  // size is 64-bit while %d takes an int, hence the cast; only the logged number is narrowed, and
  // the client gets d whole.
  log_message(this, 7, "Dialup Discount: TR ID %d: %.3f for %d sec", d.tr_id, d.sum, static_cast<int>(d.size));
  CoreRequests* core = core_client();
  return core ? core->dialup_discount(d) : 0;
}

int RadiusCache::voip_discount(const VoipDiscount& d) {
  // Logged before the client is looked up, so this line alone does not show that a charge went
  // out.
  log_message(this, 7, "VoIP Discount: TR ID %d: %.3f for %d sec setup_time <%d>", d.tariff_key, d.total, d.seconds,
              d.setup_time);
  CoreRequests* core = core_client();
  return core ? core->voip_discount(d) : 0;
}
