/*
 * Turns the data layer's calls into work for the attached parts: posts become messages queued for
 * the bus worker, while pending traffic and the periodic rebuild are handled on the caller's own
 * thread. Without a bus a post returns EINVAL; without a classifier or scheduler those calls do
 * nothing.
 */
#include "core/engine/bus/BusConnection.h"

#include <cerrno>
#include <cstdint>

#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/periodic/BusPeriodic.h"

int BusConnection::post_block(int code, int user_id, int account_id, int slink_id, int block_type, int unabon,
                              int unprepay) {
  // Tested before anything is allocated. post() loads the pointer again, so a bus detached in
  // between still gives EINVAL.
  if (!logic()) return EINVAL;
  // The address handlers read the address part: give them one (empty) to read.
  BlockMessage* msg = code == kBlmAddressRulesOff || code == kBlmAddressRulesOn ? new AddressBlockMessage(code)
                                                                                : new BlockMessage(code);
  msg->user_id = user_id;
  msg->account_id = account_id;
  msg->slink_id = slink_id;
  msg->block_type = block_type;
  msg->unabon = static_cast<uint8_t>(unabon);
  msg->unprepay = static_cast<uint8_t>(unprepay);
  const int r = post(msg);
  // Only a failed push leaves the message ours; after 0 the worker may already have deleted it.
  if (r != 0) delete msg;
  return r;
}

int BusConnection::post(BusMessage* msg) {
  BusLogic* bus = logic();
  return bus ? bus->push(msg, BusLogic::kModeNormal) : EINVAL;
}

void BusConnection::charge_pending_traffic(DBAccess& dba, int slink_id) {
  if (BusClassif* classif = classif_.load(std::memory_order_acquire)) classif->charge_pending(slink_id, &dba);
}

void BusConnection::rehash_periodic() {
  if (BusPeriodic* periodic = periodic_.load(std::memory_order_acquire)) periodic->rehash_periodic();
}

BusConnection& core_bus_connection() {
  static BusConnection connection;
  return connection;
}
