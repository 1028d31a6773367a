#pragma once
// The process-wide module registry: owns every inserted module (but the logger) until its
// destructor unless erase takes it out first, offers a typed slot per central module, and runs
// the period reports.
// Thread-safety: insert, erase and find may be called from any thread (session threads
// register and drop modules at run time); map_mu_ guards the key map and is never held while
// a module's hook runs. The slots are set at start-up and then read from any thread; every
// module outlives its slot. The destructor runs at shutdown on one thread; the deinit hooks it
// runs may erase other modules.
#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "foundation/Module.h"
#include "foundation/RehashManager.h"

class DBA;
class DBACtx;
class Logger;
class NFBuffer;
class BusMod;
class OBXCtx;
class OBXConfig;
class ModFWMan;

namespace OBX {

class ModMap : public Module {
 public:
  // A module's init hook failed during insert: start-up cannot go on.
  class initException : public std::runtime_error {
   public:
    explicit initException(const std::string& key) : std::runtime_error("init failed: " + key) {}
  };

  static ModMap* instance();
  // Deletes the singleton (detaching and deleting its modules); instance() builds a new one.
  static void destroy();

  // 0 inserted, ENOENT null module, EINVAL key present; throws initException.
  int insert(Module* m);

  // Each stores the module in its slot, then inserts it. The slot types are complete only
  // above this layer, so the setters are templates instantiated there.
  template <class T> int set_dba(T* m) { return set_slot(kDba, dba_, m); }
  template <class T> int set_dbactx(T* m) { return set_slot(kDbaCtx, dbactx_, m); }
  template <class T> int set_nfbuffer(T* m) { return set_slot(kNfBuffer, nfbuffer_, m); }
  template <class T> int set_busmod(T* m) { return set_slot(kBusMod, busmod_, m); }
  template <class T> int set_ctx(T* m) { return set_slot(kCtx, ctx_, m); }
  template <class T> int set_fw(T* m) { return set_slot(kFw, fw_, m); }
  int set_logger(Logger* m);
  int set_config(OBXConfig* m);

  DBA* dba() const { return dba_; }
  DBACtx* dbactx() const { return dbactx_; }
  Logger* logger() const { return logger_; }
  NFBuffer* nfbuffer() const { return nfbuffer_; }
  BusMod* busmod() const { return busmod_; }
  OBXCtx* ctx() const { return ctx_; }
  OBXConfig* config() const { return config_; }
  ModFWMan* fw() const { return fw_; }
  RehashManager* rehash() const { return rehash_; }

  // Takes the module out of the registry without deleting it (its deinit hook runs, its slot
  // empties); the caller owns it from here on. Returns 0; an unknown key counts an error.
  // Holds the module's lock mask while detaching: its deinit hook must not erase a module
  // whose mask overlaps that one.
  int erase(const std::string& key);

  // The module under key, or null.
  Module* find(const std::string& key) const;

  // Hands the message to the rehash manager; ENOENT without one.
  int send_rehash(RehashTarget target, RehashAction action, void* ptr);

  static int period_hook(StatObject* so);

  bool shutting_down() const { return shutting_down_.load(); }
  void set_shutting_down() { shutting_down_ = true; }

  ~ModMap() override;

  ModMap(const ModMap&) = delete;
  ModMap& operator=(const ModMap&) = delete;

 private:
  ModMap();

  enum Slot { kDba, kDbaCtx, kLogger, kNfBuffer, kBusMod, kCtx, kConfig, kFw, kRehash, kSlots };

  template <class Typed, class T>
  int set_slot(Slot s, Typed*& typed, T* m) {
    typed = m;
    slot_modules_[s] = m;
    return insert(m);
  }
  void clear_slots_of(Module* m);
  void forget_failed(Module* m);

  DBA* dba_ = nullptr;
  DBACtx* dbactx_ = nullptr;
  Logger* logger_ = nullptr;
  NFBuffer* nfbuffer_ = nullptr;
  BusMod* busmod_ = nullptr;
  OBXCtx* ctx_ = nullptr;
  OBXConfig* config_ = nullptr;
  ModFWMan* fw_ = nullptr;
  RehashManager* rehash_ = nullptr;
  // The same slots seen as modules, so the destructor can empty a slot before deleting.
  Module* slot_modules_[kSlots] = {};

  // Recursive: a period report that runs under it may look a module up.
  mutable std::recursive_mutex map_mu_;
  std::map<std::string, Module*> modules_;  // byte order of the keys; guarded by map_mu_
  std::atomic<bool> shutting_down_{false};  // read by worker threads during the stop
};

}  // namespace OBX
