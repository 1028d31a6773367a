#pragma once
// A copy of the routers table and the sudo path, loaded when the bus is built, for whoever
// drives the routers. Nothing reloads them by itself.
// Thread-safety: any thread; one process-wide mutex guards the map and the path. Loading
// takes LockSet mask kLockCache inside that mutex, so a thread holding the mask must neither
// build a BusBlock (nor a BusLogic) nor call its loaders.
#include <map>
#include <mutex>
#include <string>

#include "core/data/records/router_info.h"
#include "foundation/NameHolder.h"

class BusBlock : public NameHolder {
 public:
  static constexpr const char* kDefaultSudoPath = "/usr/bin/sudo";

  // Loads the routers, then the sudo path.
  BusBlock();

  // Fills the map from routers_info. Without a data module the map stays empty; a data error
  // is logged and leaves the rows read before it.
  void reload_routers();
  // The first value of the setting sudo_path, else kDefaultSudoPath.
  void load_sudo_path();

  std::map<int, router_info> routers() const;
  std::string sudo_path() const;

 private:
  static std::mutex mu_;
  std::map<int, router_info> routers_;  // guarded by mu_
  std::string sudo_path_;               // guarded by mu_
};
