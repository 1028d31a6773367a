// A function module for the session tests: answers with the identity its handler sees
// through the connection, for a system account (0x0020) and for a user (-0x0020).
#include <cstdint>

#include "core/rpc/LumoModuleAbi.h"
#include "core/rpc/RPCConn.h"
#include "lumo/LumoConn.h"

namespace {

// 0 without a session; else 1, uid, role, login, login address, SSL mode, granted.
void identity(LumoConn& conn) {
  const RPCConn* session = lumo_session(conn);
  if (!session) {
    conn.put_int(0);
    conn.flush();
    return;
  }
  conn.put_int(1);
  conn.put_int(session->uid());
  conn.put_int(session->role());
  conn.put_string(session->login());
  conn.put_int(static_cast<int32_t>(session->login_address()));
  conn.put_int(session->ssl_mode());
  conn.put_int(session->granted() ? 1 : 0);
  conn.flush();
}

}  // namespace

extern "C" {
const lumo_symtab_entry _lumo_symtab[] = {{0x0020, identity, "identity"},
                                          {-0x0020, identity, "user identity"},
                                          {0, nullptr, nullptr}};
const char* _lumo_module = "lumo_identmod";
}
