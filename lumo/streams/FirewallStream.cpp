/*
 * Pairs a writer with a reader for each message of the stream. The items are told apart by
 * position alone, so a reader must take the fields in the order its writer put them.
 */
#include "lumo/streams/FirewallStream.h"

namespace fw_stream {

void write_call(lumo::ItemWriter& w, const CallArgs& args) {
  w.put_int(args.resync);
  w.put_string(args.name);
}

CallArgs read_call(lumo::ItemReader& r) {
  CallArgs args;
  args.resync = r.get_int();
  args.name = r.get_string();
  return args;
}

void write_exec(lumo::ItemWriter& w, const Exec& exec) {
  w.put_int(kExec);
  w.put_string(exec.rule);
  w.put_string(exec.login);
  w.put_string(exec.password);
}

// Starts at the rule: the kExec that write_exec puts first must have been read already, as with
// read_command.
Exec read_exec(lumo::ItemReader& r) {
  // All three before the caller acts: a command cut off on the way throws here.
  Exec exec;
  exec.rule = r.get_string();
  exec.login = r.get_string();
  exec.password = r.get_string();
  return exec;
}

void write_error(lumo::ItemWriter& w, std::string_view message) {
  w.put_int(kError);
  w.put_string(message);
}

// Likewise returns only the message, after the caller has read kError.
std::string read_error(lumo::ItemReader& r) { return r.get_string(); }

void write_command(lumo::ItemWriter& w, int32_t code) { w.put_int(code); }

int32_t read_command(lumo::ItemReader& r) { return r.get_int(); }

void write_ping_reply(lumo::ItemWriter& w) { w.put_int(kPingReply); }

bool read_ping_reply(lumo::ItemReader& r) { return r.get_int() == kPingReply; }

}  // namespace fw_stream
