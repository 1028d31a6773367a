#pragma once
// The handlers BusQ runs every bus message through, each acting only on its own codes and
// always returning 0, so every message passes all of them. They run on the bus worker and
// reach the data module through the registry; without one they log "DBA not found" and do
// nothing. A data error (an unknown account, a refused block) propagates to the dispatcher.
class BusMessage;

// 16 and 17: a block on a user, a service link or an account, and its removal; 18, 19, 38
// and 39: firewall rules of an address or a user (logged only until a firewall manager exists).
int hw_block_handler(BusMessage*& msg);
// 37: the balance test of an account after a charge or a payment; posts 16 or 17.
int ruh_block_handler(BusMessage*& msg);
// Mail (40) never reaches them: BusLogic hands it to its BusMailer.
