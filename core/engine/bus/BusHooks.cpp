/*
 * Holds one process-wide bus pointer and the function that the data layer's block hook calls. A
 * call through the hook builds a block message and pushes it on the bus installed at that moment;
 * installing null clears both pointer and hook.
 */
#include "core/engine/bus/BusHooks.h"

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/data/DBAccess.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"

namespace {

std::atomic<BusLogic*> g_bus{nullptr};

int post_block(int code, int user_id, int account_id, int slink_id, int block_type, int unabon, int unprepay) {
  BusLogic* bus = g_bus.load(std::memory_order_acquire);
  // A caller that fetched the hook before a disconnect can still arrive here.
  if (!bus) return EINVAL;
  // The address handlers read the address part: give them one (empty) to read.
  BlockMessage* msg = code == kBlmAddressRulesOff || code == kBlmAddressRulesOn ? new AddressBlockMessage(code)
                                                                                : new BlockMessage(code);
  msg->user_id = user_id;
  msg->account_id = account_id;
  msg->slink_id = slink_id;
  msg->block_type = block_type;
  msg->unabon = static_cast<uint8_t>(unabon);
  msg->unprepay = static_cast<uint8_t>(unprepay);
  const int r = bus->push(msg, BusLogic::kModeNormal);
  // After a failure such as ENOMEM the message is still ours to free.
  if (r != 0) delete msg;
  return r;
}

}  // namespace

BusLogic* installed_bus() { return g_bus.load(std::memory_order_acquire); }

void install_bus_hooks(BusLogic* bus) {
  // The bus goes in before the hook that reads it.
  g_bus.store(bus, std::memory_order_release);
  DBAccess::hooks().post_block = bus ? &post_block : nullptr;
}
