#pragma once
// A registrable unit: a key, the LockSet mask the registry takes while inserting it, and
// init and deinit hooks run when the registry attaches and detaches it.
#include <string>
#include <string_view>

#include "foundation/StatObject.h"

namespace OBX {
class ModMap;
}

class Module : public StatObject {
 public:
  using InitHook = int (*)(Module*, OBX::ModMap*);

  // An empty key takes the display name.
  Module(std::string_view display_name, std::string_view key, int lock_mask);
  ~Module() override = default;

  const std::string& key() const { return key_; }
  // key := key + text; before the module is inserted (the registry files it by its key).
  void append_key(std::string_view text) { key_.append(text); }
  int lock_mask() const { return lock_mask_; }
  OBX::ModMap* owner() const { return owner_; }

  // owner := owner, reset_times, init hook; the hook's result (0 without one).
  int attach(OBX::ModMap* owner);
  // owner := null, period report, deinit hook; the hook's result (0 without one).
  int detach(OBX::ModMap* owner);

  InitHook init_hook = nullptr;
  InitHook deinit_hook = nullptr;

 private:
  std::string key_;
  int lock_mask_;
  OBX::ModMap* owner_ = nullptr;
};
