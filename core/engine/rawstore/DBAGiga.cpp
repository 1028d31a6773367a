#include "core/engine/rawstore/DBAGiga.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sqlite3.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "core/data/DBA.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"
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
// The checkpointer is asked for a checkpoint every kBackgroundCheckpointPages of log; the
// writer checkpoints itself past kCheckpointPages (the log then holds up to 64 MB), which
// finds little left to copy, but lets the log start again from its beginning: a checkpoint on
// another connection never ends while the writer appends.
constexpr int kBackgroundCheckpointPages = 1024;
constexpr int kCheckpointPages = 4096;
// A reader of the live file holds the log's end (its snapshot) for as long as it reads; the
// rotation waits this long for it before it tries again in a later second.
constexpr int kRotationWaitMs = 500;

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

// The one-row and the kRowsPerInsert-row insert of a connection.
bool prepare_inserts(sqlite3* conn, sqlite3_stmt** one, sqlite3_stmt** many) {
  static const std::string many_sql = insert_many_sql();
  return sqlite3_prepare_v2(conn, kInsert, -1, one, nullptr) == SQLITE_OK &&
         sqlite3_prepare_v2(conn, many_sql.c_str(), -1, many, nullptr) == SQLITE_OK;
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

DBAGiga::Segment::~Segment() { sqlite3_free(image); }

DBAGiga::Stager::~Stager() {
  holder.stop();
  close();
}

void DBAGiga::Stager::close() {
  sqlite3_finalize(insert);
  sqlite3_finalize(insert_many);
  sqlite3_finalize(clear);
  sqlite3_close(conn);
  insert = insert_many = clear = nullptr;
  conn = nullptr;
}

int DBAGiga::default_stagers() {
  return std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 2, 4);
}

DBAGiga::DBAGiga(int stagers)
    : Module("DBAGiga", "dba:giga", kLockMask),
      checkpointer_(&DBAGiga::checkpointer_thread, this),
      writer_(&DBAGiga::writer_thread, this) {
  queue_.reserve(kSegmentRows);
  batch_.reserve(kSegmentRows);
  if (load_settings() != 0) log_message(this, 1, "Unable to initialize Gigabase");
  checkpointer_.wake_hook = &DBAGiga::wake_checkpointer;
  checkpointer_.name = "raw_checkpoint";
  // Without it the writer makes every checkpoint.
  if (checkpointer_.start() != 0) log_message(this, 7, "No background checkpoints of raw iptraffic");
  if (stagers <= 0) stagers = configured_stagers();
  stagers = std::min(stagers, kMaxStagers);
  for (int i = 0; i < stagers; ++i) {
    auto stager = std::make_unique<Stager>();
    stager->giga = this;
    stager->holder.callback = &DBAGiga::stager_thread;
    stager->holder.user_data = stager.get();
    stager->holder.wake_hook = &DBAGiga::wake_stager;
    stager->holder.name = "raw_stage";
    if (stager->holder.start() == 0) stagers_.push_back(std::move(stager));
  }
  writer_.wake_hook = &DBAGiga::wake_writer;
  writer_.name = "raw_write";
  const int r = writer_.start();
  // Without the thread every store writes its rows itself.
  threaded_ = r == 0;
  if (r != 0) log_message(this, 2, "Unable to start the raw traffic writer: %i", r);
  {
    // Without a stager (or a writer) the rows are inserted one by one.
    std::lock_guard<std::mutex> lk(q_mu_);
    stagers_run_ = threaded_ && !stagers_.empty();
  }
}

int DBAGiga::configured_stagers() {
  int stagers = default_stagers();
  const OBXConfig* config = OBX::ModMap::instance()->config();
  const std::string text = config ? config->get("raw_stagers") : "";
  if (!text.empty()) {
    int n = 0;
    const char* end = text.data() + text.size();
    const auto [stop, ec] = std::from_chars(text.data(), end, n);
    if (ec != std::errc() || stop != end || n < 1 || n > kMaxStagers)
      log_message(this, 2, "raw_stagers '%s' unusable: staging on %d threads", text.c_str(), stagers);
    else
      stagers = n;
  }
  log_message(this, 6, "%d raw traffic stagers", stagers);
  return stagers;
}

DBAGiga::~DBAGiga() {
  // Unhooked first, so no broadcast reopens the store while it closes.
  unregister();
  // The writer returns only once the queue is empty; it may wait for a stager's segment.
  writer_.stop();
  {
    std::lock_guard<std::mutex> lk(q_mu_);
    stagers_run_ = false;
  }
  for (auto& stager : stagers_) stager.reset();
  close();
  checkpointer_.stop();
}

void DBAGiga::writer_thread(void* self) { static_cast<DBAGiga*>(self)->write_loop(); }

void DBAGiga::wake_writer(void* self) {
  auto* giga = static_cast<DBAGiga*>(self);
  // Under the mutex: the writer looks at the stop flag under it before it waits.
  std::lock_guard<std::mutex> lk(giga->q_mu_);
  giga->work_cv_.notify_all();
}

bool DBAGiga::head_ready_locked() const {
  if (segments_.empty()) return !queue_.empty();
  const Segment::State s = segments_.front()->state;
  return s == Segment::kStaged || s == Segment::kDirect || (s == Segment::kWaiting && !stagers_run_);
}

void DBAGiga::write_loop() {
  for (;;) {
    {
      std::unique_lock<std::mutex> lk(q_mu_);
      while (!head_ready_locked() && !(writer_.stopping() && pending_rows_ == 0)) {
        writer_waits_ = true;
        work_cv_.wait(lk);
      }
      writer_waits_ = false;
      if (pending_rows_ == 0) return;  // stopping, and everything written
    }
    std::lock_guard<std::mutex> g(db_mu_);
    while (write_ready_locked()) {
    }
  }
}

int DBAGiga::on_wal_commit(void* self, sqlite3* conn, const char* schema, int frames) {
  if (strcmp(schema, "main") != 0) return SQLITE_OK;
  auto* giga = static_cast<DBAGiga*>(self);
  if (frames >= kCheckpointPages) {
    // Busy while the checkpointer works: the next commit tries again.
    sqlite3_wal_checkpoint_v2(conn, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= kBackgroundCheckpointPages) {
    {
      std::lock_guard<std::mutex> lk(giga->ckpt_mu_);
      giga->ckpt_due_ = true;
    }
    giga->ckpt_cv_.notify_all();
  }
  return SQLITE_OK;
}

void DBAGiga::attach_checkpointer(const std::string& path) {
  std::unique_lock<std::mutex> lk(ckpt_mu_);
  ckpt_cv_.wait(lk, [this] { return !ckpt_running_; });
  sqlite3_close(ckpt_conn_);
  ckpt_conn_ = nullptr;
  ckpt_due_ = false;
  sqlite3* conn = nullptr;
  // NORMAL: the log is synced before it is copied, the file after.
  if (sqlite3_open_v2(path.c_str(), &conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK &&
      sqlite3_exec(conn, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK) {
    ckpt_conn_ = conn;
    return;
  }
  log_message(this, 7, "SQLite: %s", conn ? sqlite3_errmsg(conn) : "out of memory");
  sqlite3_close(conn);
}

void DBAGiga::detach_checkpointer() {
  std::unique_lock<std::mutex> lk(ckpt_mu_);
  // A checkpoint under way ends first.
  ckpt_cv_.wait(lk, [this] { return !ckpt_running_; });
  sqlite3_close(ckpt_conn_);
  ckpt_conn_ = nullptr;
  ckpt_due_ = false;
}

void DBAGiga::checkpointer_thread(void* self) { static_cast<DBAGiga*>(self)->checkpoint_loop(); }

void DBAGiga::wake_checkpointer(void* self) {
  auto* giga = static_cast<DBAGiga*>(self);
  std::lock_guard<std::mutex> lk(giga->ckpt_mu_);
  giga->ckpt_cv_.notify_all();
}

void DBAGiga::checkpoint_loop() {
  std::unique_lock<std::mutex> lk(ckpt_mu_);
  for (;;) {
    ckpt_cv_.wait(lk, [this] { return ckpt_due_ || checkpointer_.stopping(); });
    if (checkpointer_.stopping()) return;
    ckpt_due_ = false;
    if (!ckpt_conn_) continue;
    // Passive: it copies what the log holds without holding up the writer, whose commits ask
    // for the next one meanwhile; only a detach waits for it.
    ckpt_running_ = true;
    sqlite3* conn = ckpt_conn_;
    lk.unlock();
    sqlite3_wal_checkpoint_v2(conn, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lk.lock();
    ckpt_running_ = false;
    ckpt_cv_.notify_all();
  }
}

void DBAGiga::stager_thread(void* self) {
  auto* stager = static_cast<Stager*>(self);
  stager->giga->stage_loop(*stager);
}

void DBAGiga::wake_stager(void* self) {
  DBAGiga* giga = static_cast<Stager*>(self)->giga;
  std::lock_guard<std::mutex> lk(giga->q_mu_);
  giga->stage_cv_.notify_all();
}

void DBAGiga::stage_loop(Stager& stager) {
  for (;;) {
    Segment* seg = nullptr;
    {
      std::unique_lock<std::mutex> lk(q_mu_);
      for (;;) {
        // The oldest first: the writer waits for the head.
        for (auto& s : segments_)
          if (s->state == Segment::kWaiting) {
            seg = s.get();
            break;
          }
        if (seg || stager.holder.stopping()) break;
        stage_cv_.wait(lk);
      }
      if (!seg) return;
      seg->state = Segment::kStaging;
    }
    // Only the writer takes a segment off the queue, and only once staged: seg stays.
    encode(stager, seg);
    {
      std::lock_guard<std::mutex> lk(q_mu_);
      seg->state = Segment::kStaged;
    }
    work_cv_.notify_all();
  }
}

bool DBAGiga::encode(Stager& stager, Segment* seg) {
  sqlite3_free(seg->image);
  seg->image = nullptr;
  seg->image_size = 0;
  if (!stager.conn && !open_stager(stager)) return false;
  sqlite3* conn = stager.conn;
  // An image holds these rows only.
  bool ok = sqlite3_step(stager.clear) == SQLITE_DONE;
  sqlite3_reset(stager.clear);
  ok = ok && sqlite3_exec(conn, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  const std::vector<QueuedRow>& rows = seg->rows;
  for (size_t i = 0; ok && i < rows.size();) {
    const size_t take = rows.size() - i >= static_cast<size_t>(kRowsPerInsert) ? kRowsPerInsert : 1;
    ok = step_rows(take == 1 ? stager.insert : stager.insert_many, rows.data() + i, take);
    i += take;
  }
  ok = ok && sqlite3_exec(conn, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_int64 size = 0;
    seg->image = sqlite3_serialize(conn, "main", &size, 0);
    seg->image_size = size;
    ok = seg->image != nullptr;
  }
  if (!ok) {
    // The writer inserts these rows itself.
    log_message(this, 7, "SQLite: %s", sqlite3_errmsg(conn));
    if (!sqlite3_get_autocommit(conn)) sqlite3_exec(conn, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return ok;
}

bool DBAGiga::open_stager(Stager& stager) {
  // Journal and syncs off: the table lives only until it is copied.
  const std::string setup =
      format_string("PRAGMA page_size=%d; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; %s;", kPageSize, kCreateTable);
  bool ok = sqlite3_open_v2(":memory:", &stager.conn, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(stager.conn, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && prepare_inserts(stager.conn, &stager.insert, &stager.insert_many);
  ok = ok && sqlite3_prepare_v2(stager.conn, "DELETE FROM iptraffic_raw", -1, &stager.clear, nullptr) == SQLITE_OK;
  if (ok) return true;
  if (stager.conn) log_message(this, 7, "SQLite: %s", sqlite3_errmsg(stager.conn));
  stager.close();
  return false;
}

size_t DBAGiga::queued_rows_for_test() {
  std::lock_guard<std::mutex> lk(q_mu_);
  return pending_rows_;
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
  // with the checkpoints (on_wal_commit). A new file gets pages of kPageSize.
  const std::string setup =
      format_string("PRAGMA page_size=%d; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=%d; %s;",
                    kPageSize, kCachePages, kCreateTable);
  ok = ok && sqlite3_exec(db->conn, setup.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  // In place of the automatic checkpoints.
  if (ok) sqlite3_wal_hook(db->conn, &DBAGiga::on_wal_commit, this);
  ok = ok && prepare_inserts(db->conn, &db->insert, &db->insert_many);
  ok = ok && sqlite3_prepare_v2(db->conn, "PRAGMA page_count", -1, &db->page_count, nullptr) == SQLITE_OK;
  // The schema that each segment's image replaces. Copying a whole table of the same columns
  // moves its records as they are encoded.
  ok = ok && sqlite3_exec(db->conn, "ATTACH ':memory:' AS stage", nullptr, nullptr, nullptr) == SQLITE_OK;
  // The same table there, so the copy can be prepared before the first image.
  static const std::string create_stage = std::string("CREATE TABLE stage.iptraffic_raw ") + strchr(kCreateTable, '(');
  ok = ok && sqlite3_exec(db->conn, create_stage.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_prepare_v2(db->conn, "INSERT INTO main.iptraffic_raw SELECT * FROM stage.iptraffic_raw", -1,
                                &db->transfer, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_stmt* ps = nullptr;
    ok = sqlite3_prepare_v2(db->conn, "PRAGMA page_size", -1, &ps, nullptr) == SQLITE_OK &&
         sqlite3_step(ps) == SQLITE_ROW;
    if (ok) db->page_size = sqlite3_column_int64(ps, 0);
    sqlite3_finalize(ps);
  }
  ok = ok && sqlite3_exec(db->conn, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (ok) {
    attach_checkpointer(path);
    return db;
  }

  if (db->conn) log_message(this, 7, "SQLite: %s", sqlite3_errmsg(db->conn));
  sqlite3_finalize(db->insert);
  sqlite3_finalize(db->insert_many);
  sqlite3_finalize(db->page_count);
  sqlite3_finalize(db->transfer);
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
  rotation_deferred_ = false;
}

void DBAGiga::end_transaction_locked() {
  uncommitted_ = 0;
  if (!sqlite3_get_autocommit(db_->conn) && sqlite3_exec(db_->conn, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    log_message(this, 2, "Unable to commit raw iptraffic: %s", sqlite3_errmsg(db_->conn));
}

void DBAGiga::begin_locked() {
  // A failed statement may have ended the transaction: rows must not go one commit each.
  if (sqlite3_get_autocommit(db_->conn)) sqlite3_exec(db_->conn, "BEGIN", nullptr, nullptr, nullptr);
}

void DBAGiga::commit_locked() {
  if (!db_) return;
  end_transaction_locked();
  begin_locked();
}

void DBAGiga::close_locked() {
  if (!db_) return;
  end_transaction_locked();
  sqlite3_finalize(db_->insert);
  sqlite3_finalize(db_->insert_many);
  sqlite3_finalize(db_->page_count);
  sqlite3_finalize(db_->transfer);
  detach_checkpointer();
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
  rotation_deferred_ = size > raw_max_size_ && stored_at <= rotation_failed_at_;
  if (rotation_deferred_) {
    // The rotation failed for rows of this second (its name is taken, or a reader held the
    // log): the file grows past the limit until a later row, rather than try after every row.
    unchecked_allowed_ = INT64_MAX;
    return;
  }
  const int64_t room = raw_max_size_ - size - kSlackPages * db_->page_size;
  unchecked_allowed_ = std::max<int64_t>(1, room / kMaxRowBytes);
  if (size > raw_max_size_) rotate_locked(size, stored_at);
}

bool DBAGiga::step_rows(sqlite3_stmt* st, const QueuedRow* rows, size_t n) {
  for (size_t r = 0; r < n; ++r) bind_row(st, static_cast<int>(r) * kColumns + 1, rows[r].flow, rows[r].stored_at);
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  // The error text stays until the next call on the connection; reset keeps it.
  sqlite3_reset(st);
  return ok;
}

bool DBAGiga::insert_locked(sqlite3_stmt* st, const QueuedRow* rows, size_t n) {
  const bool ok = step_rows(st, rows, n);
  // One row logs its failure as every store did; a failed batch statement is retried row by row.
  if (!ok && n == 1) {
    log_message(this, 2, "Unable to store raw iptraffic: %s", sqlite3_errmsg(db_->conn));
    count_error();
  }
  if (!ok) begin_locked();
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
    last_stored_at_ = rows[i - 1].stored_at;
    if (uncommitted_ >= kCommitEvery) commit_locked();
    if (size_check_due_locked()) check_size_locked(last_stored_at_);
  }
  count_written(counted);
  return result;
}

bool DBAGiga::size_check_due_locked() const {
  return unchecked_ >= unchecked_allowed_ || (rotation_deferred_ && last_stored_at_ > rotation_failed_at_);
}

void DBAGiga::count_written(int64_t n) {
  if (n == 0) return;
  std::lock_guard<std::mutex> g(mu_);
  c_.events_since += n;
}

bool DBAGiga::transfer_locked(Segment& seg) {
  const int64_t n = static_cast<int64_t>(seg.rows.size());
  if (!db_ || !seg.image) return false;
  // Only where no row of it can take the file past the limit: the rotation follows the row that
  // does. The bound of the last answer may be too short for it while the file is not.
  if (n > unchecked_allowed_ - unchecked_ && unchecked_ > 0) check_size_locked(last_stored_at_);
  if (!db_ || n > unchecked_allowed_ - unchecked_) return false;
  // SQLite owns the image from here on, failing or not.
  unsigned char* image = std::exchange(seg.image, nullptr);
  const int rc = sqlite3_deserialize(db_->conn, "stage", image, seg.image_size, seg.image_size,
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY);
  // A failed statement leaves nothing behind; the rows then go one by one.
  const bool ok = rc == SQLITE_OK && sqlite3_step(db_->transfer) == SQLITE_DONE;
  sqlite3_reset(db_->transfer);
  if (!ok) {
    log_message(this, 7, "SQLite: %s", sqlite3_errmsg(db_->conn));
    begin_locked();
    return false;
  }
  uncommitted_ += static_cast<int>(n);
  unchecked_ += n;
  last_stored_at_ = seg.rows.back().stored_at;
  rows_copied_ += n;
  count_written(n);
  if (uncommitted_ >= kCommitEvery) commit_locked();
  if (size_check_due_locked()) check_size_locked(last_stored_at_);
  return true;
}

void DBAGiga::write_segment_locked(Segment& seg) {
  if (!transfer_locked(seg)) write_rows_locked(seg.rows.data(), seg.rows.size());
}

void DBAGiga::cut_locked(Segment::State state) {
  auto seg = std::make_unique<Segment>();
  seg->state = state;
  seg->rows.swap(queue_);
  if (!spare_rows_.empty()) {
    queue_.swap(spare_rows_.back());
    spare_rows_.pop_back();
  }
  queue_.reserve(kSegmentRows);
  segments_.push_back(std::move(seg));
}

void DBAGiga::recycle_locked(std::unique_ptr<Segment> seg) {
  seg->rows.clear();
  if (spare_rows_.size() < stagers_.size() + 2) spare_rows_.push_back(std::move(seg->rows));
}

bool DBAGiga::write_ready_locked() {
  std::unique_lock<std::mutex> lk(q_mu_);
  if (!head_ready_locked()) return false;
  if (!segments_.empty()) {
    std::unique_ptr<Segment> seg = std::move(segments_.front());
    segments_.pop_front();
    lk.unlock();
    write_segment_locked(*seg);
    lk.lock();
    // Counted out once written: whoever sees nothing pending and then takes db_mu_ finds
    // the rows in the file.
    pending_rows_ -= seg->rows.size();
    recycle_locked(std::move(seg));
  } else {
    // Nothing waits for a stager: the rows so far go one by one now, not a segment later.
    batch_.swap(queue_);
    lk.unlock();
    write_rows_locked(batch_.data(), batch_.size());
    lk.lock();
    pending_rows_ -= batch_.size();
    batch_.clear();
  }
  lk.unlock();
  room_cv_.notify_all();
  return true;
}

void DBAGiga::drain_locked() {
  std::unique_lock<std::mutex> lk(q_mu_);
  if (pending_rows_ == 0) return;
  // What is queued now, and no more: the rows not yet in a segment become the last one.
  if (!queue_.empty()) cut_locked(Segment::kDirect);
  const Segment* last = segments_.back().get();
  for (;;) {
    // A stager finishes a segment on its own, and takes a waiting one soon.
    if (!head_ready_locked()) {
      work_cv_.wait(lk);
      continue;
    }
    const bool done = segments_.front().get() == last;
    lk.unlock();
    write_ready_locked();
    if (done) return;
    lk.lock();
  }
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
    room_cv_.wait(lk, [this] { return pending_rows_ < kQueueRows; });
    size_t take = std::min(n - done, kQueueRows - pending_rows_);
    // With stagers the queue holds one segment's rows at most: a full one is cut for them.
    if (stagers_run_) take = std::min(take, kSegmentRows - queue_.size());
    for (size_t i = 0; i < take; ++i) queue_.push_back(QueuedRow{flows[done + i], now});
    done += take;
    pending_rows_ += take;
    if (stagers_run_ && queue_.size() >= kSegmentRows) {
      cut_locked(Segment::kWaiting);
      stage_cv_.notify_one();
    }
    if (writer_waits_) {
      writer_waits_ = false;
      work_cv_.notify_all();
    }
  }
  return 0;
}

bool DBAGiga::settle_log_locked() {
  end_transaction_locked();
  detach_checkpointer();
  int frames = -1, copied = -1;
  sqlite3_busy_timeout(db_->conn, kRotationWaitMs);
  const int rc = sqlite3_wal_checkpoint_v2(db_->conn, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
  sqlite3_busy_timeout(db_->conn, 0);
  if (rc == SQLITE_OK && frames == copied) return true;
  // Renamed now, the file would lack what the log still holds, and a fresh live file would
  // start from that log.
  log_message(this, 2, "Iptraffic raw file is in use, its rotation waits: %s", sqlite3_errstr(rc));
  attach_checkpointer(path_);
  begin_locked();
  return false;
}

void DBAGiga::rotate_locked(int64_t size, int stored_at) {
  if (!settle_log_locked()) {
    rotation_failed_at_ = stored_at;
    return;
  }
  log_message(this, 5, "Create new iptraffic raw file. File size:%llu Bytes", static_cast<unsigned long long>(size));
  close_locked();
  // Named by the time its last row was stored, not by when the writer got to it.
  const std::string rotated = prefix_ + format_string("iptraffic_raw_%d.dbs", stored_at);
  if (rename_noreplace(path_.c_str(), rotated.c_str()) != 0) {
    const int err = errno;
    log_message(this, 2, "Iptraffic raw file rename error!");
    log_message(this, 7, "rename %s to %s: %s", path_.c_str(), rotated.c_str(), strerror(err));
    rotation_failed_at_ = stored_at;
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
