#include "radius_server/corelink/CoreClient.h"

#include <new>

#include "lumo/LumoClient.h"
#include "lumo/streams/RadiusUpload.h"
#include "radius_server/corelink/CoreFeed.h"

CoreClient::CoreClient() : CoreClient(kReconnectSleepSeconds * 1000) {}

CoreClient::CoreClient(int reconnect_sleep_ms) : LumoPlugin("RADIUS LUMO[upload]", reconnect_sleep_ms, 0) {
  feed_.reset(new (std::nothrow) CoreFeed(this, reconnect_sleep_ms));
}

CoreClient::~CoreClient() {
  // Both workers end before the feed goes: each one's restart reaches the other.
  (void)stop(false);
  if (feed_) (void)feed_->stop(false);
  feed_.reset();
}

void CoreClient::set_cache(RadiusCache* cache) {
  cache_ = cache;
  if (feed_) feed_->set_cache(cache);
}

int CoreClient::start_session() {
  if (int rc = client().call(radius_upload::kFunction)) throw int{rc};
  return 0;
}

int CoreClient::on_restart() {
  if (feed_) (void)feed_->request_restart();
  return 0;
}

int CoreClient::wait_command() {
  (void)sleep_unless_stopped(kIdleSleepMs);
  return 0;
}
