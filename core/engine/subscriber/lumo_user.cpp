// The tray notifier's function module: the six calls a subscriber makes, for the session's
// user. Their items: lumo/streams/SubscriberCalls.h; the work: UserCalls.
#include "core/engine/subscriber/UserCalls.h"
#include "core/rpc/LumoModuleAbi.h"
#include "lumo/streams/SubscriberCalls.h"

extern "C" {
const lumo_symtab_entry _lumo_symtab[] = {
    {subscriber_calls::kGetServerVersion, subscriber::get_server_version, "get_server_version"},
    {subscriber_calls::kSwitchInternet, subscriber::switch_internet, "switch_internet"},
    {subscriber_calls::kSetSwitchOffOnExit, subscriber::set_switch_off_on_exit, "set_switch_off_on_exit"},
    {subscriber_calls::kGetInternetState, subscriber::get_internet_state, "get_internet_state"},
    {subscriber_calls::kGetNewMessages, subscriber::get_new_messages, "get_new_messages"},
    {subscriber_calls::kGetUserInfo, subscriber::get_user_info, "get_user_info"},
    {0, nullptr, nullptr}};
const char* _lumo_module = "lumo_user";
const char* _lumo_version = "1.0";
}
