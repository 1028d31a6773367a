#pragma once
// The codes of the bus messages (BLM) that the data layer and the engine post.

enum BusCode : int {
  kBlmBlock = 16,
  kBlmUnblock = 17,
  kBlmAddressRulesOff = 18,
  kBlmAddressRulesOn = 19,
  kBlmBalanceCheck = 37,
  kBlmUserRulesOff = 38,
  kBlmUserRulesOn = 39,
  kBlmMail = 40,
};
