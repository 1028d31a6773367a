#pragma once
// The raw traffic store: every saved flow record, in SQLite files that rotate by size.
// The live file is <prefix>iptraffic_raw.dbs; past raw_max_size it is renamed to
// <prefix>iptraffic_raw_<unix time>.dbs, a fresh live file is started and the oldest
// rotated files are deleted so that about raw_max_files remain.
// Thread-safety: every use of the open database (store, commit, rotation, migration) and the
// settings it reads hold LockSet mask 4, so one connection serves all threads. A caller must
// not hold mask 4 (or 231, which contains it) when calling in.
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/data/records/FlowRecord.h"
#include "foundation/LockSet.h"
#include "foundation/Module.h"
#include "foundation/RehashManager.h"

struct sqlite3;
struct sqlite3_stmt;

class DBAGiga : public Module, public RehashListener {
 public:
  static constexpr int kLockMask = kLockRawStore;
  static constexpr int kCommitEvery = 1024;
  static constexpr const char* kDefaultPrefix = "db/";  // under the working directory

  // Reads the settings and opens the live file; without it every store tries again.
  DBAGiga();
  ~DBAGiga() override;

  DBAGiga(const DBAGiga&) = delete;
  DBAGiga& operator=(const DBAGiga&) = delete;

  // raw_prefix, raw_max_size, raw_max_files, raw_max_age from the registry's data module
  // (defaults without one), then opens the live file. 0, or EINVAL when it cannot be opened.
  int load_settings();

  // One row. 0, or ENOENT when no database is open and the live file cannot be opened.
  int store_raw(const FlowRecord& flow);
  // Makes what was inserted durable. 0.
  int giga_commit();
  // Commits and closes; no side file is left next to the live file.
  void close();

  // The rotated files of the prefix folder by their time. 0, or EINVAL. These two take no lock:
  // the rotation calls them under mask 4, others while no store runs.
  int list_raw_files(std::map<int, std::string>* files);
  // Deletes the oldest rotated files beyond raw_max_files (one more than the excess).
  void prune();

  // Settings (kRehashSetting, kRehashChanged or kRehashAdded): raw_prefix moves the store, raw_max_size and
  // raw_max_files change the limits, all under mask 4: at once when the mask is free, else
  // (the sender holds mask kLockCache, or a store runs) at the start of the next store or commit.
  // Always 0.
  int on_rehash(int target, int action, void* ptr) override;

  // For tests and tools; read without the lock, so only while no store runs.
  bool is_open() const { return db_ != nullptr; }
  const std::string& path() const { return path_; }
  const std::string& prefix() const { return prefix_; }
  int64_t raw_max_size() const { return raw_max_size_; }
  int raw_max_files() const { return raw_max_files_; }
  int raw_max_age() const { return raw_max_age_; }

 private:
  struct Db {
    sqlite3* conn = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* page_count = nullptr;
    int64_t page_size = 0;
  };

  // Opens (creating) the file, its table and the prepared insert, and begins a
  // transaction. Null on failure, logged.
  Db* open_db(const std::string& path);
  // The rest: caller holds mask 4.
  void commit_locked();
  void close_locked();
  void rotate_locked(int64_t size);
  void apply_pending_locked();
  int64_t db_size_locked();

  Db* db_ = nullptr;                  // guarded by mask 4
  int64_t raw_max_size_ = 100000000;  // guarded by mask 4
  int raw_max_files_ = 10;            // guarded by mask 4
  int raw_max_age_ = 0;               // read, not applied
  std::string prefix_ = kDefaultPrefix;  // guarded by mask 4
  std::string path_;                  // guarded by mask 4

  // Settings changes not yet applied.
  struct Pending {
    std::optional<std::string> prefix;
    std::optional<int64_t> max_size;
    std::optional<int> max_files;
  };
  std::mutex pending_mu_;
  Pending pending_;                        // guarded by pending_mu_
  std::atomic<bool> has_pending_{false};   // written under pending_mu_
};
