/*
 * Turns firewall rule templates into command texts by putting a user's or a request's data into
 * their variables, and sends the texts to the connected agents. A run reads the rules from the
 * database, then under the manager mutex substitutes the texts and takes a ticket for each send,
 * and writes them through deliver after releasing it. Runs of a whole user also note which routers
 * missed the state, and send_pending replays those states once a fitting agent has registered. An
 * agent session goes through make_agent, register_agent and then serve_agent, which returns when
 * the agent is gone or the manager has closed it.
 */
#include "core/engine/firewall/ModFWMan.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <new>
#include <tuple>
#include <utility>

#include "core/data/DBA.h"
#include "core/data/DBACache.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "platform/Socket.h"

namespace {

// The request of one of the user's IP-group entries (host order in the cache).
FirewallRuleRequest request_for(const ip_group_entry& e, int uid, int state) {
  // The e-mail, account and limits stay at their defaults, so rule_values looks up the e-mail and
  // the account itself, and both limits come out as 0.
  FirewallRuleRequest request;
  request.uid = uid;
  request.address = htonl(e.ip);
  request.mask = htonl(e.mask);
  request.login = e.uname;
  request.mac = e.mac;
  request.slink_id = e.slink_id;
  request.state = state;
  return request;
}

// What a value from a user record or a request must not hold: it would change the command
// that the agent's shell or the router's remote shell runs (words, quoting, redirection,
// expansion, globbing, comments, history, line ends).
bool shell_safe(const std::string& value) {
  // Bytes are read as unsigned, so those from 0x80 up (UTF-8 letters) are not taken for control
  // characters by the first test. An empty value passes.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case ' ': case '"': case '\'': case ';': case '&': case '|': case '<': case '>': case '`': case '$':
      case '(': case ')': case '\\': case '*': case '?': case '[': case ']': case '{': case '}': case '~':
      case '#': case '!':
        return false;
      default:
        break;
    }
  }
  return true;
}

// The variables whose values come from user records or requests.
bool from_user(const std::string& name) { return name == "EMAIL" || name == "MAC" || name == "ULOGIN"; }

// Each occurrence of name, searching on after the inserted value: a value is never scanned
// for the name it replaced.
void replace_all(std::string* text, const std::string& name, const std::string& value) {
  for (size_t at = text->find(name); at != std::string::npos; at = text->find(name, at)) {
    text->replace(at, name.size(), value);
    // Without this step a value that holds its own name, such as a login "ULOGIN1", would be found
    // and replaced forever.
    at += value.size();
  }
}

}  // namespace

ModFWMan::ModFWMan() : Module("ModFWMan", "fw", kLockCache) { deinit_hook = &ModFWMan::finalize; }

// The agents are moved out under the mutex and closed after it, because close waits for an agent's
// own mutex, which a running send may hold. After finalize the map is already empty and the loop
// does nothing.
ModFWMan::~ModFWMan() {
  std::map<int, std::shared_ptr<FirewallAgent>> agents;
  {
    std::lock_guard<std::mutex> g(mu_);
    agents.swap(agents_);
    routers_.reset();
    finalized_ = true;
  }
  for (auto& [id, agent] : agents) agent->close();
}

DBA* ModFWMan::data() const { return OBX::ModMap::instance()->dba(); }

int ModFWMan::finalize(Module* m, OBX::ModMap* owner) {
  auto* self = static_cast<ModFWMan*>(m);
  if (!self || !owner) return ENOENT;
  std::map<int, std::shared_ptr<FirewallAgent>> agents;
  {
    std::lock_guard<std::mutex> g(self->mu_);
    // The registry entry goes only if it is this very agent; another module under the same key
    // stays.
    for (auto& [id, agent] : self->agents_)
      if (owner->find(agent->key()) == agent.get()) owner->erase(agent->key());
    agents.swap(self->agents_);
    // Set in the same locked section that empties the map: a register_agent call either came
    // earlier, and its agent is closed below, or comes later and gets EBUSY.
    self->finalized_ = true;
  }
  // The session owns the agent too and ends its call now; it frees the agent. Outside the
  // mutex, as in register_agent.
  for (auto& [id, agent] : agents) agent->close();
  log_message(self, 6, "Module finilized...");
  return 0;
}

// Takes the manager mutex itself, which is not recursive, so it must be called without it. The
// rows are loaded into a separate map first: a failed read leaves the previous routers and the
// agents' records as they were.
int ModFWMan::reload_routers() {
  DBA* dba = data();
  if (!dba) return ENOENT;
  std::map<int, router_info> fresh;
  try {
    dba->load_routers_locked(&fresh);
  } catch (const OBX::DBAError& e) {
    e.report("ModFWMan::reload_routers");
    return EINVAL;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  std::lock_guard<std::mutex> g(mu_);
  try {
    if (!routers_) routers_ = std::make_unique<std::map<int, router_info>>();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  routers_->swap(fresh);
  // A changed login or password reaches the agent's next command 2.
  for (auto& [id, agent] : agents_) {
    // An agent whose id has no row in the new map, such as one with a negative account id, keeps
    // the record it had.
    auto it = routers_->find(id);
    if (it != routers_->end()) agent->set_router(it->second);
  }
  return 0;
}

// Tries the request's account, then the link's, then the user's basic one. With account 0, link 7
// and a link account of 42 the result is 42 and the basic account is not read. If the link read
// fails, the account is still 0 and the basic one is tried.
int ModFWMan::rule_account(DBA* dba, const FirewallRuleRequest& request, int* link_user) {
  int account_id = request.account_id;
  // The link is also read when the account is known but neither a uid nor an e-mail is given: its
  // user is then the only way for rule_values to find an e-mail.
  if (request.slink_id != 0 && (account_id == 0 || (request.uid == 0 && request.email.empty()))) {
    try {
      const slink_info link = dba->get_link_info(request.slink_id);
      *link_user = link.user_id;
      if (account_id == 0) {
        log_message(this, 7, "FW rule parse. Substituting ACCOUNT_ID with value <%d> original value <%d>",
                    link.account_id, account_id);
        account_id = link.account_id;
      }
    } catch (const OBX::DBAError& e) {
      e.report("ModFWMan::substitute_rule");
    }
  }
  if (account_id == 0 && request.uid != 0) {
    try {
      const int basic = dba->get_basic_account_by_uid_locked(request.uid);
      log_message(this, 7, "FW rule parse. Substituting ACCOUNT_ID with value <%d> original value <%d>", basic,
                  account_id);
      account_id = basic;
    } catch (const OBX::DBAError& e) {
      e.report("ModFWMan::substitute_rule");
    }
  }
  return account_id;
}

std::map<std::string, std::string> ModFWMan::rule_values(DBA* dba, const FirewallRuleRequest& request) {
  uint32_t mask = request.mask;
  if (mask >= 1 && mask <= 32) {
    const uint32_t host = mask == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> mask);
    log_message(this, 7, "FW rule parse. Converting bits <%d> to int mask <%d>", static_cast<int>(mask),
                static_cast<int>(htonl(host)));
    mask = htonl(host);
  }

  std::map<std::string, std::string> vars;  // byte order of the names: the replacing order
  int offset;
  {
    // The lock covers just this read and is released before the data-layer calls below, which take
    // the same mask for themselves.
    LockGuard guard(kLockCache);
    offset = dba->cache()->fw_rule_offset;
  }
  const int rule_id = request.uid + offset;
  log_message(this, 7, "FW rule parse. Setting RULE_ID to <%d> uid <%d>", rule_id, request.uid);
  vars["RULE_ID"] = std::to_string(rule_id);
  vars["UID"] = std::to_string(request.uid);

  int link_user = 0;
  vars["ACCOUNT_ID"] = std::to_string(rule_account(dba, request, &link_user));

  user_info user;
  // One read of the user record serves both login and e-mail, and it is skipped when the request
  // brings both. With uid 0 no record is read and an empty login stays empty.
  const bool need_user = request.uid != 0 && (request.login.empty() || request.email.empty());
  if (need_user) dba->get_user_record(request.uid, &user);
  std::string login = request.login;
  if (login.empty() && request.uid != 0) {
    login = user.login;
    log_message(this, 7, "FW rule parse. Substituting empty ULOGIN with value <%s>", login.c_str());
  }

  vars["UIP"] = platform::dotted(request.address);
  int bits;
  if (mask <= 32) {
    bits = static_cast<int>(mask);
  } else {
    uint32_t host = ntohl(mask);
    for (bits = 0; host != 0 && bits < 32; ++bits) host <<= 1;
  }
  log_message(this, 7, "FW rule parse. Substituting UBITS with value <%d> original value <%d>", bits,
              static_cast<int>(mask));
  vars["UBITS"] = std::to_string(bits);
  vars["UMASK"] = platform::dotted(mask);
  vars["UINVERTMASK"] = platform::dotted(~mask);
  vars["MAC"] = request.mac;
  vars["ULOGIN"] = login;

  if (!request.email.empty()) {
    log_message(this, 7, "FW rule parse. Substituting EMAIL with value <%s>", request.email.c_str());
    vars["EMAIL"] = request.email;
  } else {
    // The user's own e-mail is used when there is a uid, else that of the link's user. If none is
    // found, EMAIL gets no entry and the word stays in the text as written, while an empty MAC or
    // ULOGIN does get one and is replaced by nothing.
    std::string email;
    if (request.uid != 0) {
      email = user.email;
    } else if (link_user != 0) {
      user_info owner;
      dba->get_user_record(link_user, &owner);
      email = owner.email;
    }
    if (!email.empty()) {
      log_message(this, 7, "FW rule parse. Substituting EMAIL with value <%s> (obtained from user data)",
                  email.c_str());
      vars["EMAIL"] = email;
    }
  }
  vars["SLINK_ID"] = std::to_string(request.slink_id);
  vars["SPLINK_ID"] = std::to_string(request.slink_id + 10000);
  vars["TRAFFIC_LIMIT"] = std::to_string(request.traffic_limit);
  vars["TIME_LIMIT"] = std::to_string(request.time_limit);
  return vars;
}

// Works on a copy and stores it only at the end, so a refusal halfway leaves the caller's text
// whole. A DBAError from the user reads in rule_values is not caught here and passes to the
// caller.
int ModFWMan::substitute_rule(std::string* text, const FirewallRuleRequest& request) {
  DBA* dba = data();
  if (!dba) return ENOENT;
  const std::map<std::string, std::string> vars = rule_values(dba, request);

  // A value is refused only where it would go in: a rule without its name runs (an off-rule
  // must not be lost to an e-mail it never uses), also when an earlier value brought the name.
  std::string out = *text;
  // Names go in map order, and each is looked for in the text as it stands by then. An e-mail that
  // holds "MAC" therefore brings in the MAC variable, which comes after EMAIL, and the MAC value
  // is then checked and inserted too.
  for (const auto& [name, value] : vars) {
    if (out.find(name) == std::string::npos) continue;
    if (from_user(name) && !shell_safe(value)) {
      log_message(this, 3,
                  "FW rule parse. Refusing the value of %s for UID %d: it holds a character a shell treats specially",
                  name.c_str(), request.uid);
      return EINVAL;
    }
    replace_all(&out, name, value);
  }
  *text = std::move(out);
  return 0;
}

// The result points into the rule and lives only as long as it does. A state other than 0 or 1
// gives null, which callers treat like an empty text: the rule is skipped.
const std::string* ModFWMan::pick_text(const firewall_rule_info& rule, int state) const {
  if (state == 1) return &rule.rule_on;
  if (state == 0) return &rule.rule_off;
  return nullptr;
}

// Uses data() without a test for null, so callers check for the data module first; the same holds
// for ips_of.
bool ModFWMan::read_rules(int uid, const char* where, std::vector<firewall_rule_info>* rules) {
  try {
    data()->get_firewall_rules(uid, rules);
    return true;
  } catch (const OBX::DBAError& e) {
    e.report(where);
    log_message(this, 3, "Failed to get Firewall rules for UID %d", uid);
    return false;
  }
}

std::vector<ip_group_entry> ModFWMan::ips_of(int uid, const char* where) {
  std::vector<ip_group_entry> ips;
  try {
    data()->get_ips4user_locked(uid, &ips);
  } catch (const OBX::DBAError& e) {
    e.report(where);
    // Drops entries that a failed read may have left, so the caller gets the full list or none.
    ips.clear();
  }
  return ips;
}

// Makes one text for each pair of accepted rule and usable address, rule by rule: two rules and
// three addresses, one of them with ip_type bit 2, give four texts. A refused substitution drops
// that one text and the rest go on.
template <class Filter>
void ModFWMan::texts_locked(int uid, int state, const std::vector<firewall_rule_info>& rules,
                            const std::vector<ip_group_entry>& ips, Filter filter,
                            std::vector<std::pair<int, std::string>>* out) {
  for (const firewall_rule_info& rule : rules) {
    if (!filter(rule)) continue;
    const std::string* chosen = pick_text(rule, state);
    if (!chosen || chosen->empty()) {
      log_message(this, 4, "No valid rule found for UID %d RouterID %d State %d", uid, rule.router_id, state);
      continue;
    }
    for (const ip_group_entry& e : ips) {
      if (e.ip_type & 2) continue;
      std::string text = *chosen;
      if (substitute_rule(&text, request_for(e, uid, state)) != 0) continue;
      out->emplace_back(rule.router_id, std::move(text));
    }
  }
}

// Every text is built before the first ticket is taken, so a database error thrown during
// substitution leaves no ticket behind that nobody sends. The delivery keeps the rule's router id,
// which can be 0, so failures are counted under the rule's router and not under the agent's id.
template <class Filter>
void ModFWMan::plan_agent_locked(const std::shared_ptr<FirewallAgent>& agent, int uid, int state,
                                 const std::vector<firewall_rule_info>& rules, const std::vector<ip_group_entry>& ips,
                                 Filter filter, std::vector<Delivery>* plan) {
  std::vector<std::pair<int, std::string>> texts;
  texts_locked(uid, state, rules, ips, filter, &texts);
  for (auto& [router_id, text] : texts) {
    log_message(this, 7, "Exec [%s] on %d", text.c_str(), agent->id());
    plan->push_back({agent, 0, router_id, std::move(text)});
    plan->back().ticket = agent->take_ticket();
  }
}

// Works in four steps: read rules, routers and addresses without the mutex; plan under it; send
// without it; take it again to record what failed. Failed sends do not change the return value:
// they become pending states.
int ModFWMan::exec_user_rules(int uid, int state) {
  DBA* dba = data();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return ENOENT;
  }
  std::vector<firewall_rule_info> rules;
  if (!read_rules(uid, "ModFWMan::exec_user_rules", &rules)) return EINVAL;
  log_message(this, 7, "Ready to execute %d FW rules for UID %d. State:%d", static_cast<int>(rules.size()), uid,
              state);
  // Has to come before the lock below, since it takes the same mutex. It also gives the agents the
  // current router login and password before this run sends.
  if (reload_routers() != 0) {
    log_message(this, 3, "Unable to get routers info");
    return EINVAL;
  }
  // The addresses are the same for every rule of the run: read once, when a rule has a text.
  bool any_text = false;
  for (const firewall_rule_info& rule : rules) {
    const std::string* chosen = pick_text(rule, state);
    any_text = any_text || (chosen && !chosen->empty());
  }
  const std::vector<ip_group_entry> ips =
      any_text ? ips_of(uid, "ModFWMan::exec_user_rules") : std::vector<ip_group_entry>{};

  std::vector<Delivery> plan;
  std::map<int, RouterOutcome> outcomes;
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The number is drawn in the same locked section as the tickets, so a run with a higher number
    // also writes later to each agent they share. keep_pending_locked relies on it to tell which
    // state is newer.
    seq = ++run_seq_;
    std::vector<std::pair<int, std::string>> texts;
    texts_locked(uid, state, rules, ips, [](const firewall_rule_info&) { return true; }, &texts);
    for (const auto& [router_id, text] : texts) {
      log_message(this, 7, "Exec [%s] on %d", text.c_str(), router_id);
      // Creates the entry even if no agent is found, so outcomes ends up with every router that
      // had a text, and the loops below tell the other routers by its absence.
      RouterOutcome& o = outcomes[router_id];
      const size_t before = plan.size();
      if (!plan_locked(router_id, text, &plan)) o.missing = true;
      // Counted as growth of the plan because router 0 adds one send per agent: with three agents,
      // one text adds 3.
      o.planned += static_cast<int>(plan.size() - before);
    }
    // This run's state is the one that counts now: an older one left pending goes (also for a
    // router this state has nothing for), and a router without an agent keeps this one.
    for (const firewall_rule_info& rule : rules)
      if (!outcomes.count(rule.router_id)) pending_.erase({uid, rule.router_id});
    // Router 0 without any agent is not marked missing, since plan_locked returns true for it; its
    // planned count of 0 is what keeps the state.
    for (const auto& [router_id, o] : outcomes) {
      if (o.missing || o.planned == 0)
        keep_pending_locked(uid, router_id, state, seq);
      else
        pending_.erase({uid, router_id});
    }
  }
  deliver(plan, &outcomes);
  std::lock_guard<std::mutex> g(mu_);
  // For router 0 and three agents, one failed send out of three is not a loss, three out of three
  // are. The planned > 0 test leaves out the case of no agents, which was kept above already. For
  // another router a single failed text keeps the whole state.
  for (const auto& [router_id, o] : outcomes) {
    // Router 0: lost only when no agent took it.
    const bool lost = router_id == 0 ? o.failed == o.planned && o.planned > 0 : o.failed > 0;
    if (lost) keep_pending_locked(uid, router_id, state, seq);
  }
  return 0;
}

void ModFWMan::keep_pending_locked(int uid, int router_id, int state, uint64_t seq) {
  // Creates the entry if there is none. Run numbers start at 1, so a seq of 0 marks an entry just
  // made, and only that one is logged. An entry of the same or a later run stays as it is.
  Pending& p = pending_[{uid, router_id}];
  if (p.seq >= seq) return;
  if (p.seq == 0)
    log_message(this, 5, "FW id = %d: state %d of UID %d kept until its agent registers", router_id, state, uid);
  p = {state, seq};
}

// Unlike exec_user_rules, this handles one given address and keeps nothing pending: a router
// without an agent is only logged, and failed sends are not counted, so the result is still 0.
int ModFWMan::exec_rules(const FirewallRuleRequest& request) {
  DBA* dba = data();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return ENOENT;
  }
  std::vector<firewall_rule_info> rules;
  if (!read_rules(request.uid, "ModFWMan::exec_rules", &rules)) return EINVAL;
  // The agent that asked: its router, the last whose router_ip is its account's login.
  int asked_router = 0;
  if (request.system_account_id != 0) {
    system_account_info account;
    dba->get_system_account(request.system_account_id, &account);
    // A record whose id is still 0 means the account is unknown; the rules then go to their own
    // routers.
    if (account.id != 0) {
      std::map<int, router_info> routers;
      try {
        dba->load_routers_locked(&routers);
      } catch (const OBX::DBAError& e) {
        e.report("ModFWMan::exec_rules");
      }
      for (const auto& [id, r] : routers)
        if (r.router_ip == account.login) asked_router = id;
    }
  }
  std::vector<Delivery> plan;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (const firewall_rule_info& rule : rules) {
      const std::string* chosen = pick_text(rule, request.state);
      if (!chosen || chosen->empty()) {
        log_message(this, 4, "No valid rule found for UID %d RouterID %d State %d", request.uid, rule.router_id,
                    request.state);
        continue;
      }
      std::string text = *chosen;
      if (substitute_rule(&text, request) != 0) continue;
      // The asking agent's router overrides the router of each rule, also router 0: rules for
      // routers 0 and 5 asked for by the agent of router 3 both go to 3.
      const int router_id = asked_router != 0 ? asked_router : rule.router_id;
      log_message(this, 7, "Exec [%s] on %d", text.c_str(), router_id);
      plan_locked(router_id, text, &plan);
    }
  }
  deliver(plan, nullptr);
  return 0;
}

// The text is sent as given, with no variables put in and nothing kept pending.
int ModFWMan::apply_rule(int router_id, const std::string& text) {
  std::vector<Delivery> plan;
  bool found;
  {
    std::lock_guard<std::mutex> g(mu_);
    found = plan_locked(router_id, text, &plan);
  }
  std::map<int, RouterOutcome> outcomes;
  deliver(plan, &outcomes);
  // For router 0 the result is 0 whatever happens, even without agents or with failed sends. For
  // another router the lookup makes an entry with no failures if deliver left none.
  return found && (router_id == 0 || outcomes[router_id].failed == 0) ? 0 : ENOENT;
}

// Only queues the sends; nothing is written here. The caller must pass the plan to deliver after
// releasing the mutex.
bool ModFWMan::plan_locked(int router_id, const std::string& text, std::vector<Delivery>* plan) {
  const auto add = [&](const std::shared_ptr<FirewallAgent>& agent) {
    plan->push_back({agent, 0, router_id, text});
    // Taken once the entry is in: a ticket taken is always sent, or the agent's later sends
    // would wait for it.
    plan->back().ticket = agent->take_ticket();
  };
  if (router_id != 0) {
    auto it = agents_.find(router_id);
    if (it == agents_.end()) {
      log_message(this, 3, "No info for FW %d found", router_id);
      return false;
    }
    add(it->second);
    return true;
  }
  log_message(this, 3, "FW id = %d. Applying rules to all registered firewalls ... ", router_id);
  for (auto& [id, agent] : agents_) {
    log_message(this, 3, "Applying to FW id = %d.", id);
    add(agent);
  }
  return true;
}

// Each entry is sent even after a failure, because later sends of that agent wait until its ticket
// is done. The plan's order matters too: one agent's tickets rise along it, and a later ticket
// sent first would wait for one that this same thread has yet to send. Null outcomes means
// failures are not counted.
void ModFWMan::deliver(const std::vector<Delivery>& plan, std::map<int, RouterOutcome>* outcomes) {
  for (const Delivery& d : plan) {
    const int rc = d.agent->send_rule(d.ticket, d.text);
    if (rc != 0 && outcomes) ++(*outcomes)[d.router_id].failed;
  }
}

// Only builds the agent; no run can reach it until register_agent has put it into the map.
std::shared_ptr<FirewallAgent> ModFWMan::make_agent(const std::string& login, int account_id, LumoConn* conn) {
  DBA* dba = data();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return nullptr;
  }
  std::map<int, router_info> routers;
  try {
    dba->load_routers_locked(&routers);
  } catch (const OBX::DBAError& e) {
    e.report("ModFWMan::make_agent");
    log_message(this, 3, "Unable to get routers info");
    return nullptr;
  }
  const router_info* router = nullptr;
  for (const auto& [id, r] : routers)
    if (r.router_ip == login) router = &r;
  // Account 12 without a router gives id -12, and an account id that is already negative is kept.
  // The sign keeps such agents apart from router ids, and resync_agent and send_pending test for
  // it.
  const int id = router ? router->id : (account_id < 0 ? account_id : -account_id);
  return std::make_shared<FirewallAgent>(login, id, conn, router);
}

// Both removals compare the agent itself and not just its id or key, so a newer agent that has
// taken its place is left alone.
void ModFWMan::drop_locked(const std::shared_ptr<FirewallAgent>& agent) {
  auto it = agents_.find(agent->id());
  if (it != agents_.end() && it->second == agent) agents_.erase(it);
  OBX::ModMap* owner = this->owner();
  if (owner && owner->find(agent->key()) == agent.get()) owner->erase(agent->key());
}

int ModFWMan::register_agent(const std::shared_ptr<FirewallAgent>& agent) {
  std::vector<std::shared_ptr<FirewallAgent>> replaced;
  int rc = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (finalized_) return EBUSY;
    // The older agent of this router (or of this login) makes way: its call ends.
    for (auto it = agents_.begin(); it != agents_.end();) {
      // Both id and key count, because one login can come back under another id: an agent
      // registered as -12 whose login has since become the address of router 3 returns as 3 with
      // the same key. One registration can thus replace two agents.
      if (it->first != agent->id() && it->second->key() != agent->key()) {
        ++it;
        continue;
      }
      // This copy keeps the agent alive past the erase, for drop_locked, the log and the close at
      // the end.
      std::shared_ptr<FirewallAgent> old = it->second;
      it = agents_.erase(it);
      drop_locked(old);
      log_message(this, 5, "FW id = %d: a newer agent replaces '%s'", agent->id(), old->key().c_str());
      replaced.push_back(std::move(old));
    }
    OBX::ModMap* owner = this->owner();
    // The registry comes first, so an agent whose key it refuses never enters the map. The agents
    // replaced above are closed in that case too.
    if (owner && owner->insert(agent.get()) != 0) {
      rc = EINVAL;
    } else {
      agents_[agent->id()] = agent;
      log_message(this, 6, "FW id = %d registered as '%s'", agent->id(), agent->key().c_str());
    }
  }
  // Outside the manager mutex: closing waits for the old agent's mutex, which a send that
  // its peer does not read holds until the send time-out.
  for (const auto& old : replaced) old->close();
  return rc;
}

void ModFWMan::unregister_agent(const std::shared_ptr<FirewallAgent>& agent) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = agents_.find(agent->id());
  // Makes a late or repeated call harmless to a newer agent under the same id, and logs only a
  // real removal.
  if (it == agents_.end() || it->second != agent) return;
  drop_locked(agent);
  log_message(this, 6, "FW id = %d unregistered", agent->id());
}

int ModFWMan::resync_agent(const std::shared_ptr<FirewallAgent>& agent) {
  DBA* dba = data();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return -ENOENT;
  }
  std::vector<int> uids;
  {
    // Only the ids are collected under the cache lock; the database calls follow after it is
    // released.
    LockGuard guard(kLockCache);
    DBACache* cache = dba->cache();
    for (const auto& [uid, user] : cache->users) {
      const auto a = cache->accounts.find(user.basic_account);
      if (a != cache->accounts.end() && a->second.int_status == 1) uids.push_back(uid);
    }
  }
  log_message(this, 6, "FW id = %d: resync of %d users", agent->id(), static_cast<int>(uids.size()));
  // One statement for every user's rules: a resync after a core restart covers them all.
  std::vector<std::vector<firewall_rule_info>> all_rules;
  try {
    dba->get_firewall_rules_of_users(uids, &all_rules);
  } catch (const OBX::DBAError& e) {
    e.report("ModFWMan::resync_agent");
    log_message(this, 3, "Failed to get Firewall rules for FW id = %d", agent->id());
    return 0;
  }
  // Agents without a router have a negative id and match only the rules of router 0.
  const auto mine = [&agent](const firewall_rule_info& rule) {
    return rule.router_id == 0 || (agent->id() > 0 && rule.router_id == agent->id());
  };
  int sent = 0;
  // The rules at index i belong to the user at index i. The mutex is taken anew for each user, so
  // other runs and registrations get in between, and the loop ends early once the agent is closed
  // or a write to it has failed.
  for (size_t i = 0; i < uids.size() && !agent->closed() && !agent->broken(); ++i) {
    const int uid = uids[i];
    bool any_text = false;
    for (const firewall_rule_info& rule : all_rules[i]) any_text = any_text || (mine(rule) && !rule.rule_on.empty());
    const std::vector<ip_group_entry> ips =
        any_text ? ips_of(uid, "ModFWMan::resync_agent") : std::vector<ip_group_entry>{};
    std::vector<Delivery> plan;
    {
      std::lock_guard<std::mutex> g(mu_);
      plan_agent_locked(agent, uid, 1, all_rules[i], ips, mine, &plan);
    }
    std::map<int, RouterOutcome> outcomes;
    deliver(plan, &outcomes);
    int failed = 0;
    for (const auto& [router_id, o] : outcomes) failed += o.failed;
    // Counts texts, not users: four planned with one failed add 3.
    sent += static_cast<int>(plan.size()) - failed;
  }
  return sent;
}

int ModFWMan::send_pending(const std::shared_ptr<FirewallAgent>& agent) {
  DBA* dba = data();
  if (!dba) return 0;
  std::vector<std::pair<std::pair<int, int>, Pending>> due;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The fitting states are copied, since the map may change while the rules are read and sent
    // without the mutex.
    for (const auto& [key, p] : pending_)
      if (key.second == 0 || (agent->id() > 0 && key.second == agent->id())) due.push_back({key, p});
  }
  if (due.empty()) return 0;
  log_message(this, 6, "FW id = %d: %d kept states to send", agent->id(), static_cast<int>(due.size()));
  int sent = 0;
  for (const auto& [key, kept] : due) {
    const auto [uid, router_id] = key;
    std::vector<firewall_rule_info> rules;
    if (!read_rules(uid, "ModFWMan::send_pending", &rules)) continue;  // kept for the next registration
    // Matches the router of the kept state exactly: a state kept for router 0 sends only the rules
    // of router 0, even if the agent has a router of its own.
    const auto of_router = [router_id = router_id](const firewall_rule_info& rule) {
      return rule.router_id == router_id;
    };
    const std::vector<ip_group_entry> ips = ips_of(uid, "ModFWMan::send_pending");
    std::vector<Delivery> plan;
    {
      std::lock_guard<std::mutex> g(mu_);
      // A run since then decided this pair itself (sent it, or kept a newer state).
      auto it = pending_.find(key);
      if (it == pending_.end() || it->second.seq != kept.seq) continue;
      // Removed before the send, so a state that a newer run keeps meanwhile is not erased
      // afterwards. If the send fails, the state goes back with its old run number and gives way
      // to such a newer one.
      pending_.erase(it);
      plan_agent_locked(agent, uid, kept.state, rules, ips, of_router, &plan);
    }
    std::map<int, RouterOutcome> outcomes;
    deliver(plan, &outcomes);
    std::lock_guard<std::mutex> g(mu_);
    if (outcomes[router_id].failed > 0)
      keep_pending_locked(uid, router_id, kept.state, kept.seq);
    else
      ++sent;
  }
  return sent;
}

std::vector<std::tuple<int, int, int>> ModFWMan::pending_states() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::tuple<int, int, int>> out;
  for (const auto& [key, p] : pending_) out.emplace_back(key.first, key.second, p.state);
  return out;
}

int ModFWMan::serve_agent(const std::shared_ptr<FirewallAgent>& agent) {
  for (;;) {
    // The interval is read anew each round. A quiet wait returns 0 and leads to a ping; a good
    // answer starts the next round.
    int rc = agent->wait_idle(ping_ms_);
    if (rc == 0) rc = agent->ping(kPingReplyMs);
    if (rc == 0) continue;
    if (rc == ECANCELED) return ECANCELED;  // the manager dropped it already
    log_message(this, 5, "FW id = %d: agent '%s' is gone", agent->id(), agent->key().c_str());
    // Leaves the map before the connection is cleared, so new runs no longer pick this agent and
    // keep their state as pending instead.
    unregister_agent(agent);
    agent->close();
    return EPIPE;
  }
}

std::vector<int> ModFWMan::agent_ids() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int> ids;
  // Agents without a router have negative ids and so come first.
  for (const auto& [id, agent] : agents_) ids.push_back(id);
  return ids;
}
