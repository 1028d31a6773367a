#include "core/engine/bus/BusHandlers.h"

#include "core/data/DBA.h"
#include "core/data/records/account_info.h"
#include "core/data/records/block_info.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMessage.h"
#include "core/engine/firewall/ModFWMan.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

namespace {

constexpr const char* kSource = "BusQ";
constexpr int kBlockForever = 2000000000;

DBA* data_module() {
  DBA* dba = OBX::ModMap::instance()->dba();
  if (!dba) log_message_src(3, kSource, "DBA not found");
  return dba;
}

// The first non-zero id picks the target: the user, else (no account) the service link,
// else the account.
void block_or_unblock(DBA* dba, const BlockMessage& m) {
  const bool block = m.code == kBlmBlock;
  int kind = kBlockAccount;
  int id = m.account_id;
  if (m.user_id != 0) {
    kind = kBlockUser;
    id = m.user_id;
  } else if (m.account_id == 0) {
    kind = kBlockLink;
    id = m.slink_id;
  }
  if (kind == kBlockAccount && !block) {
    dba->unblock_account(id, m.block_type);  // takes the mask itself
    return;
  }
  LockGuard guard(kLockCache);
  if (kind == kBlockAccount && m.block_type == kBlockTypeFunds)
    // Takes its unabon and unprepay from the account, not from the message.
    dba->block_account4balance(id, kBlockForever);
  else if (block)
    dba->add_block(kind, id, m.block_type, m.unabon != 0, m.unprepay != 0, 0, kBlockForever);
  else
    dba->unblock_entity(kind, id, m.block_type);
}

}  // namespace

int hw_block_handler(BusMessage*& msg) {
  if (!msg || !msg->owner) return 0;
  log_message_src(7, kSource, "hw_block_handler with code %i", msg->code);
  switch (msg->code) {
    case kBlmBlock:
    case kBlmUnblock: {
      auto* m = dynamic_cast<BlockMessage*>(msg);
      if (!m) return 0;
      if (DBA* dba = data_module()) block_or_unblock(dba, *m);
      return 0;
    }
    case kBlmAddressRulesOff:
    case kBlmAddressRulesOn: {
      log_message_src(7, kSource, "hw_block_handler start bla_block_hw|bla_unblock_hw");
      // The manager takes its mutex and then the cache mask: no mask may be held here.
      auto* m = dynamic_cast<AddressBlockMessage*>(msg);
      if (ModFWMan* fw = OBX::ModMap::instance()->fw(); fw && m) {
        const int state = m->code == kBlmAddressRulesOn ? 1 : 0;
        if (m->address == 0 && m->mask_bits == 32) {
          // Every address of the user.
          if (m->user_id != 0) fw->exec_user_rules(m->user_id, state);
        } else {
          FirewallRuleRequest request;
          request.address = m->address;
          request.mask = static_cast<uint32_t>(m->mask_bits);
          request.mac = m->text;
          request.uid = m->user_id;
          request.state = state;
          fw->exec_rules(request);
        }
      }
      log_message_src(7, kSource, "hw_block_handler end bla_block_hw|bla_unblock_hw");
      return 0;
    }
    case kBlmUserRulesOff:
    case kBlmUserRulesOn: {
      log_message_src(7, kSource, "hw_block_handler start bla_user_hw_unblock|bla_user_hw_block");
      auto* m = dynamic_cast<BlockMessage*>(msg);
      ModFWMan* fw = OBX::ModMap::instance()->fw();
      if (fw && m && m->user_id != 0) fw->exec_user_rules(m->user_id, m->code == kBlmUserRulesOn ? 1 : 0);
      log_message_src(7, kSource, "hw_block_handler end bla_user_hw_unblock|bla_user_hw_block");
      return 0;
    }
    default:
      return 0;
  }
}

int ruh_block_handler(BusMessage*& msg) {
  if (!msg || !msg->owner || msg->code != kBlmBalanceCheck) return 0;
  auto* m = dynamic_cast<BlockMessage*>(msg);
  if (!m) return 0;
  DBA* dba = data_module();
  if (!dba) return 0;
  const int account_id = m->user_id;  // where new_ruh_block puts the account
  double money;
  int is_blocked;
  int flags;
  bool check_abon;
  {
    // One snapshot: a charge that lands after it posts a 37 of its own.
    LockGuard guard(kLockCache);
    const account_info& account = dba->get_account_iter(account_id);
    money = account.balance + account.credit;
    is_blocked = account.is_blocked;
    flags = account.flags;
    check_abon = dba->cache()->check_abon_on_payment;
  }
  // The type-1 bit itself: decode_block_state reports a type-2 block first and would hide it.
  const bool funds_blocked = (is_blocked & DBAccess::make_block_bits(kBlockTypeFunds, false, false)) != 0;
  int code;
  if (money < 0) {
    if (funds_blocked) return 0;
    code = kBlmBlock;
  } else {
    if (!funds_blocked) return 0;
    // Unpaid fees: the payment's own fee check decides. A block to the end of a discount
    // period ends with the period.
    if (check_abon && (flags & kAccountFlagFeesUnpaid)) return 0;
    if (is_blocked & kAccountFundsBit) return 0;
    code = kBlmUnblock;
  }
  auto* post = new BlockMessage(code);
  post->account_id = account_id;
  post->block_type = kBlockTypeFunds;
  if (msg->owner->push(post, BusLogic::kModeNormal) != 0) delete post;
  return 0;
}
