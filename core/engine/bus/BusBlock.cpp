#include "core/engine/bus/BusBlock.h"

#include "core/data/DBA.h"
#include "foundation/DBAError.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"

std::mutex BusBlock::mu_;

BusBlock::BusBlock() : NameHolder("BusBlock"), sudo_path_(kDefaultSudoPath) {
  reload_routers();
  load_sudo_path();
}

// The data module is looked up at each load, never kept: a BusLogic may outlive the module
// a test (or a restart of the registry) put in place.
void BusBlock::reload_routers() {
  std::lock_guard<std::mutex> g(mu_);
  DBA* dba = OBX::ModMap::instance()->dba();
  if (!dba) {
    routers_.clear();
    log_message(this, 3, "DBA not found");
    return;
  }
  try {
    dba->load_routers_locked(&routers_);
  } catch (const OBX::DBAError& e) {
    e.report("BusBlock::reload_routers");
  }
  log_message(this, 7, "%u routers loaded", static_cast<unsigned>(routers_.size()));
}

void BusBlock::load_sudo_path() {
  std::lock_guard<std::mutex> g(mu_);
  sudo_path_ = kDefaultSudoPath;
  DBA* dba = OBX::ModMap::instance()->dba();
  if (!dba) return;
  try {
    std::string value;
    if (dba->get_first_setting("sudo_path", &value)) sudo_path_ = value;
  } catch (const OBX::DBAError& e) {
    e.report("BusBlock::load_sudo_path");
  }
}

std::map<int, router_info> BusBlock::routers() const {
  std::lock_guard<std::mutex> g(mu_);
  return routers_;
}

std::string BusBlock::sudo_path() const {
  std::lock_guard<std::mutex> g(mu_);
  return sudo_path_;
}
