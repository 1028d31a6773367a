// The firewall agents' function module: 0xA0 (rfw_connect) registers the calling agent with
// the firewall manager and keeps the call open while the manager writes commands on it.
// Its arguments and commands: lumo/streams/FirewallStream.h.
#include <cstdint>
#include <memory>
#include <string>

#include "core/engine/firewall/ModFWMan.h"
#include "core/rpc/LumoModuleAbi.h"
#include "core/rpc/RPCConn.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/FirewallStream.h"

namespace {

// A call that ends by an exception still leaves the manager's map, so no later send reaches a
// connection that is gone. serve_agent's own ends need nothing more: either it unregistered
// the agent, or the manager dropped it (a newer agent, the shutdown) and may be gone.
struct AgentCall {
  ModFWMan* fw;
  std::shared_ptr<FirewallAgent> agent;
  bool armed = true;
  ~AgentCall() {
    if (!armed) return;
    fw->unregister_agent(agent);
    agent->close();
  }
};

void rfw_connect(LumoConn& conn) {
  const fw_stream::CallArgs args = fw_stream::read_call(conn);
  const int32_t resync = args.resync;
  const std::string& name = args.name;
  RPCConn* session = lumo_session(conn);
  ModFWMan* fw = OBX::ModMap::instance()->fw();
  if (!session || !fw) {
    log_message_src(3, "lumo_fw", "No firewall manager: agent '%s' not registered", name.c_str());
    return;
  }
  std::shared_ptr<FirewallAgent> agent = fw->make_agent(session->login(), session->uid(), &conn);
  if (!agent) return;
  if (fw->register_agent(agent) != 0) {
    log_message_src(3, "lumo_fw", "Agent '%s' (%s) not registered", name.c_str(), session->login().c_str());
    return;
  }
  log_message_src(6, "lumo_fw", "Agent '%s' (%s) connected as FW id = %d, resync %d", name.c_str(),
                  session->login().c_str(), agent->id(), resync);
  AgentCall call{fw, agent};
  if (resync == 1) fw->resync_agent(agent);
  // Whatever was decided for its router while it was away, resync asked or not; after the
  // resync, so a kept off-rule is not undone by an on-rule of the resync.
  fw->send_pending(agent);
  fw->serve_agent(agent);
  call.armed = false;
}

}  // namespace

extern "C" {
const lumo_symtab_entry _lumo_symtab[] = {{fw_stream::kFunction, rfw_connect, "rfw_connect"}, {0, nullptr, nullptr}};
const char* _lumo_module = "lumo_fw";
const char* _lumo_version = "1.0";
}
