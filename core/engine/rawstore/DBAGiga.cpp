#include "core/engine/rawstore/DBAGiga.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/TextUtils.h"

namespace {

constexpr const char* kLiveName = "iptraffic_raw.dbs";
constexpr const char* kRotatedPrefix = "iptraffic_raw_";

// Comparable to the old store's page pool of 5120 pages.
constexpr int kCachePages = 5120;

// 23 columns, the record's order. The 32-bit wire fields are stored unsigned; doctets is
// the scaled count, which may pass 2^32.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS iptraffic_raw ("
    "srcaddr INTEGER, dstaddr INTEGER, nexthop INTEGER, input INTEGER, output INTEGER, "
    "dpkts INTEGER, doctets INTEGER, first_uptime INTEGER, last_uptime INTEGER, "
    "srcport INTEGER, dstport INTEGER, pad1 INTEGER, tcp_flags INTEGER, prot INTEGER, tos INTEGER, "
    "src_as INTEGER, dst_as INTEGER, src_mask INTEGER, dst_mask INTEGER, "
    "slink_id INTEGER, account_id INTEGER, tclass_id INTEGER, store_time INTEGER)";
constexpr const char* kInsert =
    "INSERT INTO iptraffic_raw VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

std::string with_slash(std::string prefix) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  return prefix;
}

// The live file must never replace a rotated one (two rotations in one second).
int rename_noreplace(const char* from, const char* to) {
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: link fails on an existing target as well.
  if (link(from, to) != 0) return -1;
  return unlink(from);
}

}  // namespace

DBAGiga::DBAGiga() : Module("DBAGiga", "dba:giga", kLockMask) {
  if (load_settings() != 0) log_message(this, 1, "Unable to initialize Gigabase");
}

DBAGiga::~DBAGiga() {
  // Unhooked first, so no broadcast reopens the store while it closes.
  unregister();
  close();
}

int DBAGiga::load_settings() {
  std::string prefix = DBAGiga::kDefaultPrefix;
  int64_t max_size = 100000000;
  int max_files = 10;
  int max_age = 0;
  if (DBA* dba = OBX::ModMap::instance()->dba()) {
    try {
      std::string v;
      if (dba->get_first_setting("raw_prefix", &v) && !v.empty()) prefix = v;
      if (dba->get_first_setting("raw_max_size", &v)) max_size = strtoll(v.c_str(), nullptr, 10);
      if (dba->get_first_setting("raw_max_files", &v)) max_files = atoi(v.c_str());
      if (dba->get_first_setting("raw_max_age", &v)) max_age = atoi(v.c_str());
    } catch (const OBX::DBAError& e) {
      e.report("DBAGiga::load_settings");
    }
  }
  LockGuard guard(kLockMask);
  close_locked();
  prefix_ = with_slash(prefix);
  raw_max_size_ = max_size;
  raw_max_files_ = max_files;
  raw_max_age_ = max_age;
  path_ = prefix_ + kLiveName;
  db_ = open_db(path_);
  return db_ ? 0 : EINVAL;
}

DBAGiga::Db* DBAGiga::open_db(const std::string& path) {
  log_message(this, 7, "Connecting Gigabase to file: %s", path.c_str());
  log_message(this, 5, "Opening Gigabase storage: %s", path.c_str());
  Db* db = new Db;
  const int rc = sqlite3_open_v2(path.c_str(), &db->conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc == SQLITE_NOMEM && !db->conn) {
    delete db;
    log_message(this, 2, "Unable to allocate Gigabase: ENOMEM");
    return nullptr;
  }
  bool ok = rc == SQLITE_OK && !sqlite3_db_readonly(db->conn, "main");
  // WAL with NORMAL: a commit is a sequential append without a sync; durability comes
  // with the checkpoints.
  const std::string setup = format_string(
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=%d; %s;", kCachePages, kCreateTable);
  ok = ok && sqlite3_exec(db->conn, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db->conn, kInsert, -1, &db->insert, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db->conn, "PRAGMA page_count", -1, &db->page_count, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_stmt* ps = nullptr;
    ok = sqlite3_prepare_v2(db->conn, "PRAGMA page_size", -1, &ps, nullptr) == SQLITE_OK &&
         sqlite3_step(ps) == SQLITE_ROW;
    if (ok) db->page_size = sqlite3_column_int64(ps, 0);
    sqlite3_finalize(ps);
  }
  ok = ok && sqlite3_exec(db->conn, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) return db;

  if (db->conn) log_message(this, 7, "SQLite: %s", sqlite3_errmsg(db->conn));
  sqlite3_finalize(db->insert);
  sqlite3_finalize(db->page_count);
  sqlite3_close(db->conn);
  delete db;
  log_message(this, 2, "Failed to open Gigabase from %s", path.c_str());
  return nullptr;
}

void DBAGiga::commit_locked() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_->conn) && sqlite3_exec(db_->conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    log_message(this, 2, "Unable to commit raw iptraffic: %s", sqlite3_errmsg(db_->conn));
  // A failed statement may have ended the transaction: rows must not go one commit each.
  if (sqlite3_get_autocommit(db_->conn)) sqlite3_exec(db_->conn, "BEGIN", nullptr, nullptr, nullptr);
}

void DBAGiga::close_locked() {
  if (!db_) return;
  if (!sqlite3_get_autocommit(db_->conn) && sqlite3_exec(db_->conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    log_message(this, 2, "Unable to commit raw iptraffic: %s", sqlite3_errmsg(db_->conn));
  sqlite3_finalize(db_->insert);
  sqlite3_finalize(db_->page_count);
  // Everything into the main file, so the file alone holds the data once renamed; the
  // last connection's close then removes the side files.
  sqlite3_exec(db_->conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  if (sqlite3_close(db_->conn) != SQLITE_OK) log_message(this, 2, "Unable to close raw iptraffic file");
  delete db_;
  db_ = nullptr;
}

void DBAGiga::close() {
  LockGuard guard(kLockMask);
  close_locked();
}

int64_t DBAGiga::db_size_locked() {
  int64_t pages = 0;
  if (sqlite3_step(db_->page_count) == SQLITE_ROW) pages = sqlite3_column_int64(db_->page_count, 0);
  sqlite3_reset(db_->page_count);
  return pages * db_->page_size;
}

int DBAGiga::store_raw(const FlowRecord& f) {
  LockGuard guard(kLockMask);
  apply_pending_locked();
  if (!db_) db_ = open_db(path_);
  if (!db_) {
    log_message(this, 2, "Unable to store raw iptraffic: no database found");
    return ENOENT;
  }
  sqlite3_stmt* st = db_->insert;
  const int64_t fields[] = {f.srcaddr,   f.dstaddr,   f.nexthop,  f.input,      f.output,     f.dPkts,
                            f.scaled_octets, f.First, f.Last,     f.srcport,    f.dstport,    f.pad1,
                            f.tcp_flags, f.prot,      f.tos,      f.src_as,     f.dst_as,     f.src_mask,
                            f.dst_mask,  f.slink_id,  f.account_id, f.tclass_id, DBAccess::now()};
  for (int i = 0; i < 23; ++i) sqlite3_bind_int64(st, i + 1, fields[i]);
  int result = 0;
  if (sqlite3_step(st) != SQLITE_DONE) {
    log_message(this, 2, "Unable to store raw iptraffic: %s", sqlite3_errmsg(db_->conn));
    count_error();
    result = 5;
  }
  sqlite3_reset(st);
  if (result != 0 && sqlite3_get_autocommit(db_->conn)) sqlite3_exec(db_->conn, "BEGIN", nullptr, nullptr, nullptr);

  int64_t events;
  {
    std::lock_guard<std::mutex> g(mu_);
    events = ++c_.events_since;
  }
  if (events % kCommitEvery == 0) commit_locked();

  const int64_t size = db_size_locked();
  if (size > raw_max_size_) rotate_locked(size);
  return result;
}

void DBAGiga::rotate_locked(int64_t size) {
  log_message(this, 5, "Create new iptraffic raw file. File size:%llu Bytes", static_cast<unsigned long long>(size));
  close_locked();
  const std::string rotated = prefix_ + format_string("iptraffic_raw_%d.dbs", DBAccess::now());
  if (rename_noreplace(path_.c_str(), rotated.c_str()) != 0) {
    const int err = errno;
    log_message(this, 2, "Iptraffic raw file rename error!");
    log_message(this, 7, "rename %s to %s: %s", path_.c_str(), rotated.c_str(), strerror(err));
  }
  db_ = open_db(path_);
  if (!db_) log_message(this, 2, "Unable to open new Gigabase file");
  prune();
}

int DBAGiga::giga_commit() {
  LockGuard guard(kLockMask);
  apply_pending_locked();
  if (db_) {
    log_message(this, 7, "giga_commit: Comitting raw traffic...");
    commit_locked();
  }
  return 0;
}

int DBAGiga::list_raw_files(std::map<int, std::string>* files) {
  bool ok = true;
  int found = 0;
  DIR* dir = opendir(prefix_.c_str());
  if (!dir) {
    log_message(this, 5, "[win32] Can't open raw iptraffic directory %s", prefix_.c_str());
    ok = false;
  } else {
    const size_t plen = strlen(kRotatedPrefix);
    while (const dirent* e = readdir(dir)) {
      const char* name = e->d_name;
      if (fnmatch("*.dbs", name, 0) != 0 || strlen(name) <= 2) continue;
      log_message(this, 7, "[win32] Found file:%s", name);
      if (strncmp(name, kRotatedPrefix, plen) != 0) {
        log_message(this, 7, "File not matches: %s", name);
        continue;
      }
      const char* digits = name + plen;
      char* end = nullptr;
      // Base 0, as the names were always read: a leading 0 is octal, 0x hex.
      const long t = strtol(digits, &end, 0);
      if (end != digits && strcmp(end, ".dbs") == 0) {
        const std::string path = prefix_ + name;
        (*files)[static_cast<int>(t)] = path;
        ++found;
        log_message(this, 7, "Found .dbs file for date %d: %s", static_cast<int>(t), path.c_str());
      } else {
        log_message(this, 7, "Found not .dbs file: %s", name);
      }
    }
    if (closedir(dir) != 0) {
      log_message(this, 5, "[win32] Can't close raw iptraffic directory %s", prefix_.c_str());
      ok = false;
    }
  }
  if (!ok) {
    log_message(this, 5, "ERROR: Failed to read raw traffic directory");
    return EINVAL;
  }
  log_message(this, 7, "Found %d raw .dbs files", found);
  return 0;
}

void DBAGiga::prune() {
  std::map<int, std::string> files;
  if (list_raw_files(&files) != 0) {
    log_message(this, 5, "ERROR: Failed to get raw traffic files list");
    return;
  }
  const int64_t excess = static_cast<int64_t>(files.size()) - raw_max_files_;
  if (excess <= 0) return;
  // One more than the excess, so a rotation does not prune again at once.
  int64_t left = excess + 1;
  for (auto it = files.begin(); it != files.end() && left > 0; ++it, --left) {
    log_message(this, 5, "Deleting file: %s date: %d", it->second.c_str(), it->first);
    if (unlink(it->second.c_str()) != 0) log_message(this, 5, "ERROR: Failed to delete file: %s", strerror(errno));
  }
}

int DBAGiga::on_rehash(int target, int action, void* ptr) {
  log_message(this, 7, "Rehash: Target: %d; Action: %d; Ptr: %x", target, action,
              static_cast<unsigned>(reinterpret_cast<uintptr_t>(ptr)));
  if (target != kRehashSetting || !ptr) return 0;
  const auto* setting = static_cast<const std::pair<std::string, std::string>*>(ptr);
  const std::string& variable = setting->first;
  const std::string& value = setting->second;
  log_message(this, 6, "Rehash: Got variable <%s> with value <%s>", variable.c_str(), value.c_str());
  if (action != kRehashChanged && action != kRehashAdded) return 0;

  {
    std::lock_guard<std::mutex> g(pending_mu_);
    if (variable == "raw_prefix" && !value.empty()) {
      pending_.prefix = value;
    } else if (variable == "raw_max_size") {
      pending_.max_size = strtoll(value.c_str(), nullptr, 10);
    } else if (variable == "raw_max_files") {
      pending_.max_files = atoi(value.c_str());
    } else {
      return 0;
    }
    has_pending_ = true;
  }
  // The settings write broadcasts while it holds mask kLockCache, which contains 4: waiting here
  // would never end. Mask 4 taken at once means no one holds it, so the change applies now;
  // otherwise the next store or commit applies it under the mask.
  bool taken;
  {
    std::lock_guard<std::mutex> lk(LockSet::instance().master());
    taken = LockSet::instance().try_lock(kLockMask) == 0;
  }
  if (taken) {
    apply_pending_locked();
    LockGuard::release(kLockMask);
  }
  return 0;
}

void DBAGiga::apply_pending_locked() {
  if (!has_pending_.load(std::memory_order_acquire)) return;
  Pending p;
  {
    std::lock_guard<std::mutex> g(pending_mu_);
    p = std::move(pending_);
    pending_ = Pending{};
    has_pending_ = false;
  }
  if (p.max_size) raw_max_size_ = *p.max_size;
  if (p.max_files) raw_max_files_ = *p.max_files;
  if (p.prefix) {
    log_message(this, 6, "Migrating to new database location: %s", p.prefix->c_str());
    prefix_ = with_slash(*p.prefix);
    path_ = prefix_ + kLiveName;
    close_locked();
    db_ = open_db(path_);
    if (!db_) log_message(this, 2, "Failed to open Gigabase at new location");
  }
}
