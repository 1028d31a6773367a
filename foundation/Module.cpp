/*
 * Brackets a module's time in a registry: times reset before its init hook, a period report before
 * its deinit hook.
 */
#include "foundation/Module.h"

Module::Module(std::string_view display_name, std::string_view key, int lock_mask)
    : StatObject(display_name), key_(key.empty() ? display_name : key), lock_mask_(lock_mask) {}

int Module::attach(OBX::ModMap* owner) {
  owner_ = owner;
  reset_times();
  return init_hook ? init_hook(this, owner) : 0;
}

int Module::detach(OBX::ModMap* owner) {
  // Cleared first, so the deinit hook finds owner() null and must use its argument.
  owner_ = nullptr;
  run_period_report();
  return deinit_hook ? deinit_hook(this, owner) : 0;
}
