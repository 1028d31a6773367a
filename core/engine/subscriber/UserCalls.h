#pragma once
// The core's side of the tray notifier's six calls (lumo/streams/SubscriberCalls.h), served
// for the user of the calling session. The cache is read under mask kLockCache and the reply
// written after the lock is released, so a slow subscriber holds no one up. A user or account
// the cache does not hold, a failed statement, a broken connection or no memory ends that call
// without a reply and leaves the session as it was.
class LumoConn;

namespace subscriber {

void get_server_version(LumoConn& conn);
// Flips the internet of every account of the user, as its basic account's state says; a
// blocked account stays off.
void switch_internet(LumoConn& conn);
// Kept for the user; nothing is switched.
void set_switch_off_on_exit(LumoConn& conn);
void get_internet_state(LumoConn& conn);
void get_new_messages(LumoConn& conn);
void get_user_info(LumoConn& conn);

}  // namespace subscriber
