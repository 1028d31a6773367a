#include "core/engine/rawstore/DBAGiga.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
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

// Pages of 16 KB: a quarter of the pages to split, log and checkpoint for the same rows; on
// disk the rows go a third faster than with 4 KB.
constexpr int kPageSize = 16384;
// Appends touch only the right edge of the table's tree, so the cache needs little more than
// one transaction's dirty pages (about 75 at kCommitEvery rows). Each page it grows by costs
// the writer's heap an extension (an mprotect, which flushes the other threads' TLBs); the old
// store's pool of 5120 pages halved the rate over the first tens of MB of every fresh file.
constexpr int kCachePages = 256;
constexpr int kCheckpointPages = 4096;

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
constexpr int kColumns = 23;

// Rows per statement of the batch insert: one step for many rows is most of what a batch gains.
constexpr int kRowsPerInsert = 32;

// The size is asked only when the rows since the last answer could have passed the limit. A
// row of 23 integers takes under 230 bytes of a page, cell pointer included, and an insert adds
// at most a few pages at once; the bounds below are well above that, so the rotation still
// follows the row that took the file past the limit.
constexpr int64_t kMaxRowBytes = 512;
constexpr int64_t kSlackPages = 8;

// The insert with kRowsPerInsert value lists.
std::string insert_many_sql() {
  const std::string one = strchr(kInsert, '(');
  std::string sql = kInsert;
  for (int i = 1; i < kRowsPerInsert; ++i) sql += "," + one;
  return sql;
}

// The record's 23 columns as the parameters first .. first + 22.
void bind_row(sqlite3_stmt* st, int first, const FlowRecord& f, int stored_at) {
  const int64_t fields[kColumns] = {f.srcaddr,   f.dstaddr,   f.nexthop,  f.input,      f.output,     f.dPkts,
                                    f.scaled_octets, f.First, f.Last,     f.srcport,    f.dstport,    f.pad1,
                                    f.tcp_flags, f.prot,      f.tos,      f.src_as,     f.dst_as,     f.src_mask,
                                    f.dst_mask,  f.slink_id,  f.account_id, f.tclass_id, stored_at};
  for (int i = 0; i < kColumns; ++i) sqlite3_bind_int64(st, first + i, fields[i]);
}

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

DBAGiga::DBAGiga() : Module("DBAGiga", "dba:giga", kLockMask), writer_(&DBAGiga::writer_thread, this) {
  queue_.reserve(kQueueRows);
  batch_.reserve(kQueueRows);
  if (load_settings() != 0) log_message(this, 1, "Unable to initialize Gigabase");
  writer_.wake_hook = &DBAGiga::wake_writer;
  const int r = writer_.start();
  // Without the thread every store writes its rows itself.
  threaded_ = r == 0;
  if (r != 0) log_message(this, 2, "Unable to start the raw traffic writer: %i", r);
}

DBAGiga::~DBAGiga() {
  // Unhooked first, so no broadcast reopens the store while it closes.
  unregister();
  // The writer returns only once the queue is empty.
  writer_.stop();
  close();
}

void DBAGiga::writer_thread(void* self) { static_cast<DBAGiga*>(self)->write_loop(); }

void DBAGiga::wake_writer(void* self) {
  auto* giga = static_cast<DBAGiga*>(self);
  // Under the mutex: the writer looks at the stop flag under it before it waits.
  std::lock_guard<std::mutex> lk(giga->q_mu_);
  giga->work_cv_.notify_all();
}

void DBAGiga::write_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(q_mu_);
      while (queue_.empty() && !writer_.stopping()) {
        writer_waits_ = true;
        work_cv_.wait(lk);
      }
      writer_waits_ = false;
      if (queue_.empty()) return;  // stopping, and everything written
    }
    std::lock_guard<std::mutex> g(db_mu_);
    drain_locked();
  }
}

size_t DBAGiga::queued_rows_for_test() {
  std::lock_guard<std::mutex> lk(q_mu_);
  return queue_.size();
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
  std::lock_guard<std::mutex> g(db_mu_);
  drain_locked();
  close_locked();
  prefix_ = with_slash(prefix);
  raw_max_size_ = max_size;
  raw_max_files_ = max_files;
  raw_max_age_ = max_age;
  path_ = prefix_ + kLiveName;
  set_db_locked(open_db(path_));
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
  // with the checkpoints, one every kCheckpointPages of log (the log then holds up to 64 MB;
  // at the default 16 MB the checkpoints' syncs took a fifth of the writer's time on disk).
  // A new file gets pages of kPageSize.
  const std::string setup =
      format_string("PRAGMA page_size=%d; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=%d; "
                    "PRAGMA wal_autocheckpoint=%d; %s;",
                    kPageSize, kCachePages, kCheckpointPages, kCreateTable);
  ok = ok && sqlite3_exec(db->conn, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db->conn, kInsert, -1, &db->insert, nullptr) == SQLITE_OK;
  static const std::string many = insert_many_sql();
  ok = ok && sqlite3_prepare_v2(db->conn, many.c_str(), -1, &db->insert_many, nullptr) == SQLITE_OK;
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
  sqlite3_finalize(db->insert_many);
  sqlite3_finalize(db->page_count);
  sqlite3_close(db->conn);
  delete db;
  log_message(this, 2, "Failed to open Gigabase from %s", path.c_str());
  return nullptr;
}

void DBAGiga::set_db_locked(Db* db) {
  db_ = db;
  open_.store(db != nullptr, std::memory_order_release);
  uncommitted_ = 0;
  // A fresh file is measured after its first row.
  unchecked_ = 0;
  unchecked_allowed_ = 1;
}

void DBAGiga::commit_locked() {
  if (!db_) return;
  uncommitted_ = 0;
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
  sqlite3_finalize(db_->insert_many);
  sqlite3_finalize(db_->page_count);
  // Everything into the main file, so the file alone holds the data once renamed; the
  // last connection's close then removes the side files.
  sqlite3_exec(db_->conn, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
  if (sqlite3_close(db_->conn) != SQLITE_OK) log_message(this, 2, "Unable to close raw iptraffic file");
  delete db_;
  set_db_locked(nullptr);
}

void DBAGiga::close() {
  std::lock_guard<std::mutex> g(db_mu_);
  drain_locked();
  close_locked();
}

int64_t DBAGiga::db_size_locked() {
  int64_t pages = 0;
  if (sqlite3_step(db_->page_count) == SQLITE_ROW) pages = sqlite3_column_int64(db_->page_count, 0);
  sqlite3_reset(db_->page_count);
  return pages * db_->page_size;
}

void DBAGiga::check_size_locked(int stored_at) {
  const int64_t size = db_size_locked();
  unchecked_ = 0;
  const int64_t room = raw_max_size_ - size - kSlackPages * db_->page_size;
  unchecked_allowed_ = std::max<int64_t>(1, room / kMaxRowBytes);
  if (size > raw_max_size_) rotate_locked(size, stored_at);
}

bool DBAGiga::insert_locked(sqlite3_stmt* st, const QueuedRow* rows, size_t n) {
  for (size_t r = 0; r < n; ++r) bind_row(st, static_cast<int>(r) * kColumns + 1, rows[r].flow, rows[r].stored_at);
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  // One row logs its failure as every store did; a failed batch statement is retried row by row.
  if (!ok && n == 1) {
    log_message(this, 2, "Unable to store raw iptraffic: %s", sqlite3_errmsg(db_->conn));
    count_error();
  }
  sqlite3_reset(st);
  // A failed statement may have ended the transaction: rows must not go one commit each.
  if (!ok && sqlite3_get_autocommit(db_->conn)) sqlite3_exec(db_->conn, "BEGIN", nullptr, nullptr, nullptr);
  return ok;
}

int DBAGiga::write_rows_locked(const QueuedRow* rows, size_t n) {
  int result = 0;
  int64_t counted = 0;
  for (size_t i = 0; i < n;) {
    if (!db_) set_db_locked(open_db(path_));
    if (!db_) {
      log_message(this, 2, "Unable to store raw iptraffic: no database found");
      result = ENOENT;
      ++i;
      continue;
    }
    // Rows between two commits and within the size bound go kRowsPerInsert at a time.
    const int64_t free_rows = std::min({static_cast<int64_t>(n - i), static_cast<int64_t>(kCommitEvery - uncommitted_),
                                        unchecked_allowed_ - unchecked_});
    const size_t take = free_rows >= kRowsPerInsert ? kRowsPerInsert : 1;
    if (take == 1) {
      if (!insert_locked(db_->insert, rows + i, 1)) result = EIO;
    } else if (!insert_locked(db_->insert_many, rows + i, take)) {
      for (size_t r = 0; r < take; ++r)
        if (!insert_locked(db_->insert, rows + i + r, 1)) result = EIO;
    }
    i += take;
    counted += static_cast<int64_t>(take);
    uncommitted_ += static_cast<int>(take);
    unchecked_ += static_cast<int64_t>(take);
    if (uncommitted_ >= kCommitEvery) commit_locked();
    if (unchecked_ >= unchecked_allowed_) check_size_locked(rows[i - 1].stored_at);
  }
  if (counted) {
    std::lock_guard<std::mutex> g(mu_);
    c_.events_since += counted;
  }
  return result;
}

void DBAGiga::drain_locked() {
  {
    std::lock_guard<std::mutex> lk(q_mu_);
    if (queue_.empty()) return;
    batch_.swap(queue_);
  }
  room_cv_.notify_all();
  write_rows_locked(batch_.data(), batch_.size());
  batch_.clear();
}

int DBAGiga::store_raw(const FlowRecord& flow) { return store_raw(&flow, 1); }

int DBAGiga::store_raw(const FlowRecord* flows, size_t n) {
  if (n == 0) return 0;
  apply_pending();
  const int now = DBAccess::now();
  if (!threaded_ || !open_.load(std::memory_order_acquire)) {
    // No database (or no writer): the rows are tried here, after what is queued, so the
    // caller learns whether they could be stored.
    std::vector<QueuedRow> rows;
    rows.reserve(n);
    for (size_t i = 0; i < n; ++i) rows.push_back(QueuedRow{flows[i], now});
    std::lock_guard<std::mutex> g(db_mu_);
    drain_locked();
    return write_rows_locked(rows.data(), rows.size());
  }
  std::unique_lock<std::mutex> lk(q_mu_);
  for (size_t done = 0; done < n;) {
    room_cv_.wait(lk, [this] { return queue_.size() < kQueueRows; });
    const size_t take = std::min(n - done, kQueueRows - queue_.size());
    for (size_t i = 0; i < take; ++i) queue_.push_back(QueuedRow{flows[done + i], now});
    done += take;
    if (writer_waits_) {
      writer_waits_ = false;
      work_cv_.notify_one();
    }
  }
  return 0;
}

void DBAGiga::rotate_locked(int64_t size, int stored_at) {
  log_message(this, 5, "Create new iptraffic raw file. File size:%llu Bytes", static_cast<unsigned long long>(size));
  close_locked();
  // Named by the time its last row was stored, not by when the writer got to it.
  const std::string rotated = prefix_ + format_string("iptraffic_raw_%d.dbs", stored_at);
  if (rename_noreplace(path_.c_str(), rotated.c_str()) != 0) {
    const int err = errno;
    log_message(this, 2, "Iptraffic raw file rename error!");
    log_message(this, 7, "rename %s to %s: %s", path_.c_str(), rotated.c_str(), strerror(err));
  }
  set_db_locked(open_db(path_));
  if (!db_) log_message(this, 2, "Unable to open new Gigabase file");
  prune();
}

int DBAGiga::giga_commit() {
  apply_pending();
  std::lock_guard<std::mutex> g(db_mu_);
  drain_locked();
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
    {
      std::lock_guard<std::mutex> g(db_mu_);
      apply_pending_locked();
    }
    LockGuard::release(kLockMask);
  }
  return 0;
}

void DBAGiga::apply_pending() {
  if (!has_pending_.load(std::memory_order_acquire)) return;
  LockGuard guard(kLockMask);
  std::lock_guard<std::mutex> g(db_mu_);
  apply_pending_locked();
}

void DBAGiga::apply_pending_locked() {
  if (!has_pending_.load(std::memory_order_acquire)) return;
  // What was queued before the change is written as it would have been without it.
  drain_locked();
  Pending p;
  {
    std::lock_guard<std::mutex> g(pending_mu_);
    p = std::move(pending_);
    pending_ = Pending{};
    has_pending_ = false;
  }
  if (p.max_size) {
    raw_max_size_ = *p.max_size;
    // The row bound was counted against the old limit.
    unchecked_allowed_ = std::min(unchecked_allowed_, unchecked_ + 1);
  }
  if (p.max_files) raw_max_files_ = *p.max_files;
  if (p.prefix) {
    log_message(this, 6, "Migrating to new database location: %s", p.prefix->c_str());
    prefix_ = with_slash(*p.prefix);
    path_ = prefix_ + kLiveName;
    close_locked();
    set_db_locked(open_db(path_));
    if (!db_) log_message(this, 2, "Failed to open Gigabase at new location");
  }
}
