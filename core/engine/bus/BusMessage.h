#pragma once
// Bus messages (BLM): deferred work that the single BusLogic worker runs in order.
#include <cstdint>
#include <string>

#include "core/data/records/BusCodes.h"
#include "foundation/MailEnvelope.h"

class BusLogic;

class BusMessage {
 public:
  explicit BusMessage(int code) : code(code) {}
  virtual ~BusMessage() = default;

  int code;
  std::string text;
  BusLogic* owner = nullptr;  // set by BusLogic::push
  std::string comment;        // shown in the push log line
};

// Code 40: a mail and the relay it goes through.
class MailMessage : public BusMessage {
 public:
  MailMessage() : BusMessage(kBlmMail) {}

  MailEnvelope mail;
  std::string relay;
  int invoice_id = 0;  // above 0: counted as mailed once the relay has taken it
  // Offered as never mailed: not sent when it was counted as mailed meanwhile (offered twice).
  bool invoice_unmailed = false;
};

// Codes 16, 17, 37, 38 and 39; 37 uses only user_id, holding the account id.
class BlockMessage : public BusMessage {
 public:
  explicit BlockMessage(int code = kBlmBlock) : BusMessage(code) {}

  int user_id = 0;
  int account_id = 0;
  int slink_id = 0;
  int block_type = 0;
  uint8_t unabon = 0;
  uint8_t unprepay = 0;
};

// Codes 18 and 19: firewall rules of one address; the text is the MAC.
class AddressBlockMessage : public BlockMessage {
 public:
  explicit AddressBlockMessage(int code) : BlockMessage(code) {}

  uint32_t address = 0;  // network order, as the firewall manager takes it
  int mask_bits = 0;
};
