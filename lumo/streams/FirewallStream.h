#pragma once
// Function 0xA0, the firewall agents' stream, written and read here for both sides: the core's
// firewall manager (core/engine/firewall) and the agent obx5_rfw (rfw/).
//
// The agent calls 0xA0 and sends its call arguments once; the core keeps the call open and
// writes commands on it, each a code and the items named below, in one flushed packet. The
// agent sends nothing else but the answer to a ping.
#include <cstdint>
#include <string>
#include <string_view>

#include "lumo/LumoItems.h"

namespace fw_stream {

constexpr int32_t kFunction = 0xA0;

// Commands, core to agent: the code (an int), then its items.
constexpr int32_t kPing = 1;    // none; the agent answers the int kPingReply
constexpr int32_t kExec = 2;    // Exec: string rule, string login, string password
constexpr int32_t kStop = 3;    // none; the agent's process ends
constexpr int32_t kFlush = 4;   // none; nothing is done
constexpr int32_t kError = -1;  // string message; the agent pauses, then logs in again
constexpr int32_t kPingReply = 1;

// Agent to core, once after the call: int resync (1: send every rule now, else 0), string name.
struct CallArgs {
  int32_t resync = 0;  // as sent: only 1 asks for the rules
  std::string name;
};

// Command 2: a rule to run, with the router's login and password (empty on a plain wire).
struct Exec {
  std::string rule;
  std::string login;
  std::string password;
};

// The writers put their items and leave the flush to the caller; the readers throw what the
// item calls throw.
void write_call(lumo::ItemWriter& w, const CallArgs& args);
CallArgs read_call(lumo::ItemReader& r);

// The code and the record. read_exec reads the record after the code read_command took.
void write_exec(lumo::ItemWriter& w, const Exec& exec);
Exec read_exec(lumo::ItemReader& r);

// The error command: the code and the message; read_error reads the message after the code.
void write_error(lumo::ItemWriter& w, std::string_view message);
std::string read_error(lumo::ItemReader& r);

// A command without items (kPing, kStop, kFlush), and the code of the next one.
void write_command(lumo::ItemWriter& w, int32_t code);
int32_t read_command(lumo::ItemReader& r);

void write_ping_reply(lumo::ItemWriter& w);
// True when the answer is kPingReply.
bool read_ping_reply(lumo::ItemReader& r);

}  // namespace fw_stream
