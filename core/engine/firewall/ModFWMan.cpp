#include "core/engine/firewall/ModFWMan.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cinttypes>
#include <new>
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
    at += value.size();
  }
}

}  // namespace

ModFWMan::ModFWMan() : Module("ModFWMan", "fw", kLockCache) { deinit_hook = &ModFWMan::finalize; }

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
  std::lock_guard<std::mutex> g(self->mu_);
  for (auto& [id, agent] : self->agents_) {
    if (owner->find(agent->key()) == agent.get()) owner->erase(agent->key());
    // The session owns the agent too and ends its call now; it frees the agent.
    agent->close();
  }
  log_message(self, 6, "Module finilized...");
  self->agents_.clear();
  self->finalized_ = true;
  return 0;
}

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
    auto it = routers_->find(id);
    if (it != routers_->end()) agent->set_router(it->second);
  }
  return 0;
}

int ModFWMan::substitute_rule(std::string* text, const FirewallRuleRequest& request) {
  DBA* dba = data();
  if (!dba) return ENOENT;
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
    LockGuard guard(kLockCache);
    offset = dba->cache()->fw_rule_offset;
  }
  const int rule_id = request.uid + offset;
  log_message(this, 7, "FW rule parse. Setting RULE_ID to <%d> uid <%d>", rule_id, request.uid);
  vars["RULE_ID"] = std::to_string(rule_id);
  vars["UID"] = std::to_string(request.uid);

  int account_id = request.account_id;
  int link_user = 0;
  if (request.slink_id != 0 && (account_id == 0 || (request.uid == 0 && request.email.empty()))) {
    try {
      const slink_info link = dba->get_link_info(request.slink_id);
      link_user = link.user_id;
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
  vars["ACCOUNT_ID"] = std::to_string(account_id);

  user_info user;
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

  // A value is refused only where it would go in: a rule without its name runs (an off-rule
  // must not be lost to an e-mail it never uses), also when an earlier value brought the name.
  std::string out = *text;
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

const std::string* ModFWMan::pick_text(const firewall_rule_info& rule, int state) const {
  if (state == 1) return &rule.rule_on;
  if (state == 0) return &rule.rule_off;
  return nullptr;
}

int ModFWMan::exec_user_rules(int uid, int state) {
  DBA* dba = data();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return ENOENT;
  }
  std::vector<firewall_rule_info> rules;
  try {
    dba->get_firewall_rules(uid, &rules);
  } catch (const OBX::DBAError& e) {
    e.report("ModFWMan::exec_user_rules");
    log_message(this, 3, "Failed to get Firewall rules for UID %d", uid);
    return EINVAL;
  }
  log_message(this, 7, "Ready to execute %d FW rules for UID %d. State:%d", static_cast<int>(rules.size()), uid,
              state);
  if (reload_routers() != 0) {
    log_message(this, 3, "Unable to get routers info");
    return EINVAL;
  }
  std::vector<ip_group_entry> ips;
  bool have_ips = false;
  for (const firewall_rule_info& rule : rules) {
    std::lock_guard<std::mutex> g(mu_);
    const std::string* chosen = pick_text(rule, state);
    if (!chosen || chosen->empty()) {
      log_message(this, 4, "No valid rule found for UID %d RouterID %d State %d", uid, rule.router_id, state);
      continue;
    }
    // The addresses are the same for every rule of the run: read once.
    if (!have_ips) {
      have_ips = true;
      try {
        dba->get_ips4user_locked(uid, &ips);
      } catch (const OBX::DBAError& e) {
        e.report("ModFWMan::exec_user_rules");
        ips.clear();
      }
    }
    for (const ip_group_entry& e : ips) {
      if (e.ip_type & 2) continue;
      std::string text = *chosen;
      if (substitute_rule(&text, request_for(e, uid, state)) != 0) continue;
      log_message(this, 7, "Exec [%s] on %d", text.c_str(), rule.router_id);
      apply_locked(rule.router_id, text);
    }
  }
  return 0;
}

int ModFWMan::exec_rules(const FirewallRuleRequest& request) {
  DBA* dba = data();
  if (!dba) {
    log_message(this, 3, "DBA not found");
    return ENOENT;
  }
  std::vector<firewall_rule_info> rules;
  try {
    dba->get_firewall_rules(request.uid, &rules);
  } catch (const OBX::DBAError& e) {
    e.report("ModFWMan::exec_rules");
    log_message(this, 3, "Failed to get Firewall rules for UID %d", request.uid);
    return EINVAL;
  }
  // The agent that asked: its router, the last whose router_ip is its account's login.
  int asked_router = 0;
  if (request.system_account_id != 0) {
    system_account_info account;
    dba->get_system_account(request.system_account_id, &account);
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
  for (const firewall_rule_info& rule : rules) {
    std::lock_guard<std::mutex> g(mu_);
    const std::string* chosen = pick_text(rule, request.state);
    if (!chosen || chosen->empty()) {
      log_message(this, 4, "No valid rule found for UID %d RouterID %d State %d", request.uid, rule.router_id,
                  request.state);
      continue;
    }
    std::string text = *chosen;
    if (substitute_rule(&text, request) != 0) continue;
    const int router_id = asked_router != 0 ? asked_router : rule.router_id;
    log_message(this, 7, "Exec [%s] on %d", text.c_str(), router_id);
    apply_locked(router_id, text);
  }
  return 0;
}

int ModFWMan::apply_rule(int router_id, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  return apply_locked(router_id, text);
}

int ModFWMan::apply_locked(int router_id, const std::string& text) {
  if (router_id != 0) {
    auto it = agents_.find(router_id);
    if (it == agents_.end()) {
      log_message(this, 3, "No info for FW %d found", router_id);
      return ENOENT;
    }
    return send_rule_to_rfw(it->second.get(), text);
  }
  log_message(this, 3, "FW id = %d. Applying rules to all registered firewalls ... ", router_id);
  for (auto& [id, agent] : agents_) {
    log_message(this, 3, "Applying to FW id = %d.", id);
    send_rule_to_rfw(agent.get(), text);
  }
  return 0;
}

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
  const int id = router ? router->id : (account_id < 0 ? account_id : -account_id);
  return std::make_shared<FirewallAgent>(login, id, conn, router);
}

void ModFWMan::drop_locked(const std::shared_ptr<FirewallAgent>& agent) {
  auto it = agents_.find(agent->id());
  if (it != agents_.end() && it->second == agent) agents_.erase(it);
  OBX::ModMap* owner = this->owner();
  if (owner && owner->find(agent->key()) == agent.get()) owner->erase(agent->key());
}

int ModFWMan::register_agent(const std::shared_ptr<FirewallAgent>& agent) {
  std::lock_guard<std::mutex> g(mu_);
  if (finalized_) return EBUSY;
  // The older agent of this router (or of this login) makes way: its call ends.
  for (auto it = agents_.begin(); it != agents_.end();) {
    if (it->first != agent->id() && it->second->key() != agent->key()) {
      ++it;
      continue;
    }
    std::shared_ptr<FirewallAgent> old = it->second;
    it = agents_.erase(it);
    drop_locked(old);
    old->close();
    log_message(this, 5, "FW id = %d: a newer agent replaces '%s'", agent->id(), old->key().c_str());
  }
  if (OBX::ModMap* owner = this->owner()) {
    if (owner->insert(agent.get()) != 0) return EINVAL;
  }
  agents_[agent->id()] = agent;
  log_message(this, 6, "FW id = %d registered as '%s'", agent->id(), agent->key().c_str());
  return 0;
}

void ModFWMan::unregister_agent(const std::shared_ptr<FirewallAgent>& agent) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = agents_.find(agent->id());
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
  int sent = 0;
  std::vector<ip_group_entry> ips;
  for (size_t i = 0; i < uids.size(); ++i) {
    const int uid = uids[i];
    const std::vector<firewall_rule_info>& rules = all_rules[i];
    if (agent->closed()) break;
    bool have_ips = false;
    for (const firewall_rule_info& rule : rules) {
      if (rule.router_id != 0 && (agent->id() <= 0 || rule.router_id != agent->id())) continue;
      std::lock_guard<std::mutex> g(mu_);
      if (rule.rule_on.empty()) {
        log_message(this, 4, "No valid rule found for UID %d RouterID %d State %d", uid, rule.router_id, 1);
        continue;
      }
      if (!have_ips) {
        have_ips = true;
        ips.clear();
        try {
          dba->get_ips4user_locked(uid, &ips);
        } catch (const OBX::DBAError& e) {
          e.report("ModFWMan::resync_agent");
          ips.clear();
        }
      }
      for (const ip_group_entry& e : ips) {
        if (e.ip_type & 2) continue;
        std::string text = rule.rule_on;
        if (substitute_rule(&text, request_for(e, uid, 1)) != 0) continue;
        log_message(this, 7, "Exec [%s] on %d", text.c_str(), agent->id());
        if (send_rule_to_rfw(agent.get(), text) == 0) ++sent;
      }
    }
  }
  return sent;
}

int ModFWMan::serve_agent(const std::shared_ptr<FirewallAgent>& agent) {
  for (;;) {
    int rc = agent->wait_idle(ping_ms_);
    if (rc == 0) rc = agent->ping(kPingReplyMs);
    if (rc == 0) continue;
    if (rc == ECANCELED) return ECANCELED;  // the manager dropped it already
    log_message(this, 5, "FW id = %d: agent '%s' is gone", agent->id(), agent->key().c_str());
    unregister_agent(agent);
    agent->close();
    return EPIPE;
  }
}

std::vector<int> ModFWMan::agent_ids() {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<int> ids;
  for (const auto& [id, agent] : agents_) ids.push_back(id);
  return ids;
}
