// The test tree's function module: an echo for each kind of caller, two handlers that throw,
// one that streams until the peer goes away and one that holds the data module a while.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/data/DBA.h"
#include "core/rpc/LumoModuleAbi.h"
#include "lumo/LumoConn.h"

namespace {

ModuleGlobals g_globals;

// n and a text in; n * 6 and the text upper-cased out.
void echo(LumoConn& conn) {
  const int32_t n = conn.get_int();
  std::string text = conn.get_string();
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  conn.put_int(static_cast<int32_t>(static_cast<uint32_t>(n) * 6u));
  conn.put_string(text);
  conn.flush();
}

void throw_int(LumoConn&) { throw 5; }

void throw_exception(LumoConn&) { throw std::runtime_error("testmod failure"); }

// 0, 1, 2, ... one packet each; the put that finds the connection gone throws and ends it.
void stream(LumoConn& conn) {
  for (int32_t i = 0;; ++i) {
    conn.put_int(i);
    conn.flush();
  }
}

// ms in; after that long, 1 when the data module it was given still has its cache. A handler
// busy when the core stops: the data module must outlive it.
void hold(LumoConn& conn) {
  const int32_t ms = conn.get_int();
  auto* dba = static_cast<DBA*>(g_globals.ptr[kGlobalDba]);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  conn.put_int(dba && dba->cache() ? 1 : 0);
  conn.flush();
}

}  // namespace

extern "C" {
void initglobals(ModuleGlobals* globals) { g_globals = *globals; }

const lumo_symtab_entry _lumo_symtab[] = {{0x0010, echo, "echo"},
                                          {-0x0010, echo, "user echo"},
                                          {0x0011, throw_int, "throw int"},
                                          {0x0012, throw_exception, "throw exception"},
                                          {0x0013, stream, "stream"},
                                          {0x0014, hold, "hold"},
                                          {0, nullptr, nullptr}};
const char* _lumo_module = "lumo_testmod";
const char* _lumo_version = "1.0";
}
