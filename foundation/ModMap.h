#pragma once
// The process-wide module registry: owns every inserted module (but the logger) until its
// destructor, offers a typed slot per central module, and runs the period reports.
// Thread-safety: insertions happen at start-up and the destructor at shutdown, one thread
// at a time; the slots are then read from any thread. Every module outlives its slot.
#include <atomic>
#include <map>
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

  std::map<std::string, Module*> modules_;  // byte order of the keys
  std::atomic<bool> shutting_down_{false};  // read by worker threads during the stop
};

}  // namespace OBX
