#pragma once
// The firewall manager: turns a user's firewall rules into command lines (the user's data put
// into the template variables) and sends them to the firewall agents registered by the
// lumo_fw function module, one per router, or to every agent for rules of router 0.
// Thread-safety: every public method may be called from any thread. The manager mutex guards
// the agents, routers and pending maps; a run holds it while it picks its texts, substitutes
// them and takes each send's ticket (FirewallAgent.h), and writes after releasing it, so an
// agent that reads nothing stalls neither the other agents' sends nor their registration.
// Data-layer calls take lock set mask kLockCache for themselves while the manager mutex is
// held, so callers must not hold that mask: the order is always manager mutex, then the lock
// set. No agent's mutex is taken under the manager mutex.
// A user's state (on or off) that could not reach a router (no agent, or its send failed) is
// kept, one per user and router, until that router's agent registers: it then gets that
// user's rules for that state. Router-0 rules with no agent at all go to the next that comes.
// Ownership: agents are shared with the sessions that serve them (FirewallAgent.h). The
// manager must outlive the sessions that call it (the core ends them before its registry).
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/data/records/ip_group_info.h"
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
  // every agent); a router it could not reach keeps the state pending. 0; ENOENT without the
  // data module; EINVAL when the rules or routers cannot be read.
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
  // After a registration: the pending states of the agent's router (and of router 0) sent
  // to it with the users' current rules. Returns the number of states sent whole.
  int send_pending(const std::shared_ptr<FirewallAgent>& agent);
  // The pending (uid, router) pairs with their state, in order.
  std::vector<std::tuple<int, int, int>> pending_states();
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
  // The value of each variable a rule may hold, by name (byte order: the replacing order).
  // Database errors of the user's reads propagate.
  std::map<std::string, std::string> rule_values(DBA* dba, const FirewallRuleRequest& request);
  // The request's account, else its link's, else the user's basic one (0: none found; a
  // failed read is reported and the next way tried); *link_user the link's user when read.
  int rule_account(DBA* dba, const FirewallRuleRequest& request, int* link_user);

  // One send of a run: planned under mu_ with its ticket, written after.
  struct Delivery {
    std::shared_ptr<FirewallAgent> agent;
    uint64_t ticket = 0;
    int router_id = 0;  // the rule's router; 0 every agent
    std::string text;
  };
  // What the run of one user did for one router.
  struct RouterOutcome {
    bool missing = false;  // router not 0 and no agent for it
    int planned = 0;
    int failed = 0;
  };
  struct Pending {
    int state = 0;
    uint64_t seq = 0;  // the run that left it
  };

  DBA* data() const;
  // Caller holds mu_: the sends of text to the router's agent (or every agent for 0) added to
  // plan, with their tickets; false, logged, when a router not 0 has no agent.
  bool plan_locked(int router_id, const std::string& text, std::vector<Delivery>* plan);
  // Without mu_: writes each send; the number that failed per router into outcomes.
  static void deliver(const std::vector<Delivery>& plan, std::map<int, RouterOutcome>* outcomes);
  // Caller holds mu_: a state is kept unless a later run left one already.
  void keep_pending_locked(int uid, int router_id, int state, uint64_t seq);
  // The user's rules of the state for its addresses substituted, each text with its rule's
  // router, for the rules filter accepts. Caller holds mu_.
  template <class Filter>
  void texts_locked(int uid, int state, const std::vector<firewall_rule_info>& rules,
                    const std::vector<ip_group_entry>& ips, Filter filter,
                    std::vector<std::pair<int, std::string>>* out);
  // texts_locked's texts, each a send to that one agent, added to plan with their tickets.
  template <class Filter>
  void plan_agent_locked(const std::shared_ptr<FirewallAgent>& agent, int uid, int state,
                         const std::vector<firewall_rule_info>& rules, const std::vector<ip_group_entry>& ips,
                         Filter filter, std::vector<Delivery>* plan);
  // The user's rules from the database; false, logged, when it fails.
  bool read_rules(int uid, const char* where, std::vector<firewall_rule_info>* rules);
  // The addresses of the user (a data-layer failure logged: none).
  std::vector<ip_group_entry> ips_of(int uid, const char* where);
  const std::string* pick_text(const firewall_rule_info& rule, int state) const;
  // Caller holds mu_: drops the agent from the map (when it is the one there) and the registry.
  void drop_locked(const std::shared_ptr<FirewallAgent>& agent);

  std::mutex mu_;
  std::map<int, std::shared_ptr<FirewallAgent>> agents_;  // by router id; guarded by mu_
  std::unique_ptr<std::map<int, router_info>> routers_;   // made on first use; guarded by mu_
  bool finalized_ = false;                                // guarded by mu_
  std::map<std::pair<int, int>, Pending> pending_;        // (uid, router id); guarded by mu_
  uint64_t run_seq_ = 0;                                  // guarded by mu_
  std::atomic<int> ping_ms_{kDefaultPingMs};
};
