#pragma once
// The firewall manager: turns a user's firewall rules into command lines (the user's data put
// into the template variables) and sends them to the firewall agents registered by the
// lumo_fw function module, one per router, or to every agent for rules of router 0.
// Thread-safety: every public method may be called from any thread. The manager mutex guards
// the agents and routers maps and is held for one rule at a time (its text, substitution and
// sends); an agent's mutex is taken inside it for one send. Data-layer calls take lock set
// mask kLockCache for themselves while the manager mutex is held, so callers must not hold
// that mask: the order is always manager mutex, then the lock set.
// Ownership: agents are shared with the sessions that serve them (FirewallAgent.h). The
// manager must outlive the sessions that call it (the core ends them before its registry).
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/data/records/router_info.h"
#include "core/engine/firewall/FirewallAgent.h"
#include "core/engine/firewall/FirewallRuleRequest.h"
#include "foundation/Module.h"

class DBA;
struct firewall_rule_info;
class LumoConn;

class ModFWMan : public Module {
 public:
  // Codes: ENOENT without the data module, a rule that found no agent or a failed send;
  // EINVAL when the rules or routers could not be read, or for a value that would change the
  // command's structure.
  static constexpr int kDefaultPingMs = 30000;
  static constexpr int kPingReplyMs = 30000;

  ModFWMan();
  // Closes the agents still held and frees the maps.
  ~ModFWMan() override;

  // Deinit hook: under the manager mutex, every agent in id order leaves the owner registry
  // and is closed (its session frees it); "Module finilized...". 0, or ENOENT without a manager or
  // an owner. Later registrations are refused.
  static int finalize(Module* m, OBX::ModMap* owner);

  // The routers map from routers_info (and each registered agent's router record refreshed):
  // 0; ENOENT without the data module; ENOMEM out of memory; EINVAL when the database fails.
  int reload_routers();

  // The request's data into the text's variables: 0; ENOENT without the data module; EINVAL when a
  // login, e-mail or MAC that the text uses (also through an earlier value) holds a character
  // a shell treats specially (text unchanged, logged).
  int substitute_rule(std::string* text, const FirewallRuleRequest& request);

  // The user's rules (rule_on for state 1, rule_off for 0) for every address of the user
  // (IP-group entries without ip_type bit 2), each sent to its router's agent (router 0:
  // every agent). 0; ENOENT without the data module; EINVAL when the rules or routers cannot be read.
  int exec_user_rules(int uid, int state);
  // The rules of request.uid for the request's one address. A request naming a known system
  // account goes to the router whose router_ip is that account's login, when there is one.
  // 0, ENOENT or EINVAL as above.
  int exec_rules(const FirewallRuleRequest& request);
  // Takes the manager mutex: the text to the agent of the router (ENOENT when none), or for 0 to
  // every agent in id order.
  int apply_rule(int router_id, const std::string& text);

  // --- agents, for lumo_fw ---
  // An agent for a session of the system account (login, account id) on conn: its router is
  // the last routers_info row (in id order) whose router_ip is the login; without one its id
  // is the negative account id, so only router-0 rules reach it. Null without the data
  // module or when the routers cannot be read.
  std::shared_ptr<FirewallAgent> make_agent(const std::string& login, int account_id, LumoConn* conn);
  // Under the manager mutex: an older agent with the same id or key is closed (its call ends)
  // and leaves the registry; the new one enters the agents map and the owner registry. 0;
  // EBUSY after finalize; EINVAL when the registry refuses the key.
  int register_agent(const std::shared_ptr<FirewallAgent>& agent);
  // Under the manager mutex: the agent leaves the map and the registry when it is still the
  // one registered under its id (a newer one stays).
  void unregister_agent(const std::shared_ptr<FirewallAgent>& agent);
  // After a login with resync 1: the on-rules of the users whose basic account has
  // int_status 1, of this agent's router or router 0, sent to this agent only. Returns the
  // number of rules sent, or -ENOENT without the data module.
  int resync_agent(const std::shared_ptr<FirewallAgent>& agent);
  // The rest of the agent's call: waits while the agent is quiet, pings it every
  // ping_interval_ms; returns when it is gone (then unregistered: EPIPE) or closed by the
  // manager (ECANCELED). The agent's connection is cleared on the way out.
  int serve_agent(const std::shared_ptr<FirewallAgent>& agent);

  int ping_interval_ms() const { return ping_ms_.load(); }
  // Tests shorten it; a waiting agent takes the new value after its current wait.
  void set_ping_interval_ms(int ms) { ping_ms_ = ms; }
  // Takes the manager mutex: the registered ids in order.
  std::vector<int> agent_ids();

 private:
  DBA* data() const;
  // Caller holds mu_.
  int apply_locked(int router_id, const std::string& text);
  const std::string* pick_text(const firewall_rule_info& rule, int state) const;
  // Caller holds mu_: drops the agent from the map (when it is the one there) and the registry.
  void drop_locked(const std::shared_ptr<FirewallAgent>& agent);

  std::mutex mu_;
  std::map<int, std::shared_ptr<FirewallAgent>> agents_;  // by router id; guarded by mu_
  std::unique_ptr<std::map<int, router_info>> routers_;   // made on first use; guarded by mu_
  bool finalized_ = false;                                // guarded by mu_
  std::atomic<int> ping_ms_{kDefaultPingMs};
};
