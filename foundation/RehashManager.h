#pragma once
// Broadcasts a change (target, action, pointer) to every registered listener, in the
// sender's thread. LockSet mask kLockRehash guards the listener set and is held for the whole
// broadcast; a listener must not add or remove listeners, send a rehash, or take mask kLockCache
// or kLockRehash itself. A listener may outlive the manager: detach_all unhooks them all.
#include <set>

#include "foundation/Module.h"

class DBA;
class RehashManager;

// What a rehash message is about: the pointer's kind.
enum RehashTarget : int {
  kRehashIPGroup = 1,       // an IP-group entry (ip_group_info)
  kRehashSetting = 7,       // an obx5_settings pair {name, value}
  kRehashAccount = 10,      // an account record
  kRehashTelLink = 13,      // a telephony link record
  kRehashDialupLink = 23,   // a dial-up link record
  kRehashHotspotLink = 25,  // a hotspot link record
  kRehashTelAggReset = 31,  // the id of a link whose telephony aggregate was reset
};

// What happened to it.
enum RehashAction : int {
  kRehashChanged = 1,  // changed in place
  kRehashAdded = 2,    // added, bound, written or reset: the new state
  kRehashDeleted = 3,  // about to be removed; the record is still there
};

class RehashListener {
 public:
  RehashListener() = default;
  // Removes itself from its manager, if it still has one. By then the derived part is
  // gone: a listener that may be destroyed while another thread broadcasts calls
  // unregister() first in its own destructor.
  virtual ~RehashListener();

  void unregister();

  RehashListener(const RehashListener&) = delete;
  RehashListener& operator=(const RehashListener&) = delete;

  virtual int on_rehash(int target, int action, void* ptr) = 0;

  DBA* dba() const { return dba_; }
  RehashManager* manager() const { return manager_; }

 private:
  friend class RehashManager;
  DBA* dba_ = nullptr;                 // set by the manager on add
  RehashManager* manager_ = nullptr;   // guarded by mask 16
};

class RehashManager : public RehashListener, public Module {
 public:
  RehashManager();

  // Throws OBX::DBAGlukError "NULL DBA pointer..." when the registry has no data module.
  void add_listener(RehashListener* l);
  void remove_listener(RehashListener* l);
  // Calls every listener in set order; their results are ignored. Returns 0.
  int broadcast(int target, int action, void* ptr);
  int on_rehash(int target, int action, void* ptr) override { return broadcast(target, action, ptr); }

  DBA* get_dba();
  // The data module listeners get; null forgets it (a failed insertion of the module).
  void set_dba(DBA* dba) { dba_cache_ = dba; }
  size_t listener_count() const;

  static int detach_all(Module* m, OBX::ModMap* owner);

 private:
  friend class RehashListener;
  void remove_locked(RehashListener* l);

  DBA* dba_cache_ = nullptr;
  std::set<RehashListener*> listeners_;  // guarded by mask 16
};
