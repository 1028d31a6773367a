#include "radius_server/corelink/CoreFeed.h"

#include <cerrno>

#include "lumo/LumoClient.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/RadiusFeed.h"
#include "radius_server/corelink/CoreClient.h"

namespace {
constexpr int kWaitStepMs = 1000;
}

CoreFeed::CoreFeed(CoreClient* sibling, int reconnect_sleep_ms)
    : LumoPlugin("RADIUS LUMO[plugin]", reconnect_sleep_ms, 0), sibling_(sibling) {}

CoreFeed::~CoreFeed() { (void)stop(false); }

int CoreFeed::start_session() {
  if (int rc = client().call(radius_feed::kFunction)) throw int{rc};
  return 0;
}

int CoreFeed::on_restart() {
  if (sibling_) (void)sibling_->request_restart();
  return 0;
}

int CoreFeed::wait_command() {
  have_command_ = false;
  LumoConn& c = conn();
  while (!c.in_packet().items_left()) {
    const int w = c.wait_readable(kWaitStepMs);
    if (w != ETIMEDOUT) break;  // readable, or an error that get_int reports
    if (stop_requested()) return 0;
  }
  command_ = radius_feed::read_command(c);
  have_command_ = true;
  return 0;
}

int CoreFeed::dispatch() {
  // No command is applied yet: the code is dropped and the next item is read as a code.
  have_command_ = false;
  return 0;
}
