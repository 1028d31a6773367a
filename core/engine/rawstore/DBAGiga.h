#pragma once
// The raw traffic store: every saved flow record, in SQLite files that rotate by size.
// The live file is <prefix>iptraffic_raw.dbs; past raw_max_size it is renamed to
// <prefix>iptraffic_raw_<unix time>.dbs, a fresh live file is started and the oldest
// rotated files are deleted so that about raw_max_files remain.
// A store only queues its rows, stamped with the time of the call. Rows come in segments of
// kSegmentRows: the stager threads encode each into a table of an in-memory database of their
// own, and the writer thread copies those tables whole into the live file (the copy moves the
// encoded records, so the writer does a fraction of an insert's work), in order, in large
// transactions. A segment near the size limit, a segment a stager could not encode, and the
// rows queued while the writer has nothing staged are inserted row by row instead. A
// checkpointer thread copies the log into the file on a connection of its own while the writer
// goes on, so the writer's own checkpoints, and the one before a rotation, find little left.
// Thread-safety: any thread may call in. Rows wait in a bounded queue (q_mu_); a caller that
// finds it full waits for room, so no row is lost to a full queue. The open database, its
// bookkeeping and the settings it reads are guarded by db_mu_: the writer holds it for a
// batch, and commit, close, migration, settings loads and a store without a database hold it
// in the caller's thread, each first writing what is queued, so rows keep their order. Settings
// changes also hold LockSet mask 4 (the writer never takes it, so a held cache lock does not
// stall the writes). A caller must not hold mask 4 (or 231, which contains it) when calling in.
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/data/records/FlowRecord.h"
#include "foundation/LockSet.h"
#include "foundation/Module.h"
#include "foundation/RehashManager.h"
#include "foundation/ThreadHolder.h"

struct sqlite3;
struct sqlite3_stmt;

class DBAGiga : public Module, public RehashListener {
 public:
  static constexpr int kLockMask = kLockRawStore;
  // Rows a transaction takes before it is committed (at the end of the segment or call that
  // reaches it).
  static constexpr int kCommitEvery = 16384;
  // Rows queued and not yet written before a store waits for the writer.
  static constexpr size_t kQueueRows = 65536;
  // Rows a stager encodes at once.
  static constexpr size_t kSegmentRows = 4096;
  // Stager threads: each encodes at about two thirds of the rate at which the writer copies, so
  // the writer's rate needs two and more stagers only take the writer's share of a busy machine.
  static constexpr int kMaxStagers = 8;
  static constexpr const char* kDefaultPrefix = "db/";  // under the working directory

  // Reads the settings, opens the live file (without it every store tries again) and starts
  // the checkpointer, the stagers and the writer. stagers 0: the configuration key raw_stagers,
  // else default_stagers(); at most kMaxStagers.
  explicit DBAGiga(int stagers = 0);
  // Half the hardware threads, 2 to 4: one stager encodes about 1.5 M rows/s, four keep up
  // with the writer's copies (4 M rows/s and more).
  static int default_stagers();
  // Stops the writer once it has written the queue, then the stagers, closes, and stops the
  // checkpointer.
  ~DBAGiga() override;

  DBAGiga(const DBAGiga&) = delete;
  DBAGiga& operator=(const DBAGiga&) = delete;

  // raw_prefix, raw_max_size, raw_max_files, raw_max_age from the registry's data module
  // (defaults without one), then opens the live file. 0, or EINVAL when it cannot be opened.
  int load_settings();

  // Queues rows; waits while the queue is full. 0 once queued; a row the writer cannot store
  // later is logged and dropped. With no database open the call writes the rows itself:
  // ENOENT when the live file cannot be opened (each row tries once, and is dropped), EIO
  // when an insert failed.
  int store_raw(const FlowRecord& flow);
  int store_raw(const FlowRecord* flows, size_t n);
  // Writes what was queued before the call and commits it. 0.
  int giga_commit();
  // Writes the queue, commits and closes; no side file is left next to the live file.
  void close();

  // The rotated files of the prefix folder by their time. 0, or EINVAL. These two take no lock:
  // the rotation calls them under db_mu_, others while no store runs.
  int list_raw_files(std::map<int, std::string>* files);
  // Deletes the oldest rotated files beyond raw_max_files (one more than the excess).
  void prune();

  // Settings (kRehashSetting, kRehashChanged or kRehashAdded): raw_prefix moves the store (what
  // was queued before goes to the old file), raw_max_size and raw_max_files change the limits,
  // all under mask 4: at once when the mask is free, else (the sender holds mask kLockCache, or
  // a settings change runs) at the start of the next store or commit. Always 0.
  int on_rehash(int target, int action, void* ptr) override;

  // For tests and tools. is_open may be read at any time; the others only while no settings
  // change runs.
  bool is_open() const { return open_.load(std::memory_order_acquire); }
  const std::string& path() const { return path_; }
  const std::string& prefix() const { return prefix_; }
  int64_t raw_max_size() const { return raw_max_size_; }
  int raw_max_files() const { return raw_max_files_; }
  int raw_max_age() const { return raw_max_age_; }
  // The stager threads running.
  int stagers() const { return static_cast<int>(stagers_.size()); }

  // Holds the writer off (and any other use of the database) while the lock lives.
  std::unique_lock<std::mutex> hold_writer_for_test() { return std::unique_lock<std::mutex>(db_mu_); }
  size_t queued_rows_for_test();
  // Rows written by copying a stager's table whole.
  int64_t rows_copied_for_test() {
    std::lock_guard<std::mutex> g(db_mu_);
    return rows_copied_;
  }

 private:
  struct Db {
    sqlite3* conn = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* insert_many = nullptr;  // kRowsPerInsert rows in one statement
    sqlite3_stmt* page_count = nullptr;
    sqlite3_stmt* transfer = nullptr;     // the staged table into the live one
    int64_t page_size = 0;
  };
  // A row as queued: the flow and the time it was handed in.
  struct QueuedRow {
    FlowRecord flow;
    int stored_at;
  };
  // Rows cut from the queue, in order. kWaiting for a stager, kStaging while one encodes it,
  // kStaged once encoded (image null when it could not be), kDirect to be inserted row by row.
  struct Segment {
    enum State { kWaiting, kStaging, kStaged, kDirect };
    State state = kWaiting;
    std::vector<QueuedRow> rows;
    unsigned char* image = nullptr;  // a serialized database holding the rows; sqlite3_free
    int64_t image_size = 0;
    ~Segment();
  };
  // A stager's thread and its in-memory database.
  struct Stager {
    DBAGiga* giga = nullptr;
    ThreadHolder holder;
    sqlite3* conn = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* insert_many = nullptr;
    sqlite3_stmt* clear = nullptr;
    ~Stager();
    void close();
  };

  static void writer_thread(void* self);
  static void wake_writer(void* self);
  void write_loop();
  static void checkpointer_thread(void* self);
  static void wake_checkpointer(void* self);
  void checkpoint_loop();
  // After each commit of the live file: asks for a background checkpoint, or makes one itself
  // when the log has grown past what the checkpointer should have left.
  static int on_wal_commit(void* self, sqlite3* conn, const char* schema, int frames);
  // The checkpointer's connection to the live file, or none (the writer then checkpoints alone).
  void attach_checkpointer(const std::string& path);
  void detach_checkpointer();
  static void stager_thread(void* self);
  static void wake_stager(void* self);
  void stage_loop(Stager& stager);
  // The segment's rows as a database image in seg->image; false, with no image, on failure.
  bool encode(Stager& stager, Segment* seg);
  bool open_stager(Stager& stager);
  // raw_stagers from the configuration, else default_stagers().
  int configured_stagers();

  // Opens (creating) the file, its table and the prepared statements, and begins a
  // transaction. Null on failure, logged.
  Db* open_db(const std::string& path);
  // The rest: caller holds db_mu_.
  void set_db_locked(Db* db);
  // Writes what is queued, in order: the segments, then the rest, waiting for a segment a
  // stager encodes.
  void drain_locked();
  // Writes the head of the queue if it needs no stager now: a segment or, with none left, the
  // rows queued so far. False when nothing could be written without waiting.
  bool write_ready_locked();
  // Inserts a segment: its image copied whole when it fits under the size check, else row by row.
  void write_segment_locked(Segment& seg);
  // The image copied into the live table; false (nothing copied) when it cannot be.
  bool transfer_locked(Segment& seg);
  // Caller holds q_mu_: whether the head of the queue can be written without waiting.
  bool head_ready_locked() const;
  // Caller holds q_mu_: the queued rows become a segment of the given state at the tail.
  void cut_locked(Segment::State state);
  // Caller holds q_mu_: a written segment's row buffer back for reuse.
  void recycle_locked(std::unique_ptr<Segment> seg);
  // Counts rows written (the module's statistics).
  void count_written(int64_t n);
  // 0, or ENOENT when a row was dropped without a database, EIO when an insert failed.
  int write_rows_locked(const QueuedRow* rows, size_t n);
  // n rows bound to st (a one-row or kRowsPerInsert-row insert) and stepped; false when it failed.
  static bool step_rows(sqlite3_stmt* st, const QueuedRow* rows, size_t n);
  // The same into the live file, the failure logged for one row.
  bool insert_locked(sqlite3_stmt* st, const QueuedRow* rows, size_t n);
  // Commits the open transaction, if any (a failure logged); begin_locked opens one unless
  // one is open. commit_locked is both.
  void end_transaction_locked();
  void begin_locked();
  void commit_locked();
  void close_locked();
  // Commits and copies the whole log into the file, so that the file alone holds its rows
  // once renamed; false, the file still open as it was, when a reader kept part of the log.
  bool settle_log_locked();
  void rotate_locked(int64_t size, int stored_at);
  // Compares the size with the limit, rotating past it (the file named by the last row's
  // time), and sets how many rows may follow before it must be asked again.
  void check_size_locked(int stored_at);
  // Whether the rows written since the last check may have passed the limit, or a rotation put
  // off until a later row can go now.
  bool size_check_due_locked() const;
  int64_t db_size_locked();
  // Caller holds mask 4 and db_mu_.
  void apply_pending_locked();
  // Takes mask 4 and db_mu_ when a change waits.
  void apply_pending();

  std::mutex db_mu_;
  Db* db_ = nullptr;                     // guarded by db_mu_
  std::atomic<bool> open_{false};        // db_ != nullptr, written under db_mu_
  int64_t raw_max_size_ = 100000000;     // guarded by db_mu_, changed under mask 4 too
  int raw_max_files_ = 10;               // guarded by db_mu_, changed under mask 4 too
  int raw_max_age_ = 0;                  // read, not applied
  std::string prefix_ = kDefaultPrefix;  // guarded by db_mu_, changed under mask 4 too
  std::string path_;                     // guarded by db_mu_, changed under mask 4 too
  int uncommitted_ = 0;                  // guarded by db_mu_: rows in the open transaction
  int64_t unchecked_ = 0;                // guarded by db_mu_: rows since the size was asked
  int64_t unchecked_allowed_ = 0;        // guarded by db_mu_: rows that cannot reach the limit
  int last_stored_at_ = 0;               // guarded by db_mu_: the time of the last row written
  int64_t rows_copied_ = 0;              // guarded by db_mu_: rows written by transfer_locked
  int rotation_failed_at_ = INT_MIN;     // guarded by db_mu_: the time of the last failed rotation
  bool rotation_deferred_ = false;       // guarded by db_mu_: past the limit, waiting for a later row
  std::vector<QueuedRow> batch_;         // guarded by db_mu_: what the drain took

  std::mutex q_mu_;
  std::condition_variable work_cv_;   // rows queued, a segment encoded, or a stop
  std::condition_variable room_cv_;   // rows were taken for writing
  std::condition_variable stage_cv_;  // a segment waits for a stager, or a stop
  std::vector<QueuedRow> queue_;      // guarded by q_mu_: rows not yet in a segment
  std::deque<std::unique_ptr<Segment>> segments_;               // guarded by q_mu_, oldest first
  std::vector<std::vector<QueuedRow>> spare_rows_;              // guarded by q_mu_
  size_t pending_rows_ = 0;           // guarded by q_mu_: queue_ and segments_ together
  bool writer_waits_ = false;         // guarded by q_mu_
  bool stagers_run_ = false;          // guarded by q_mu_: segments go to stagers

  // Settings changes not yet applied.
  struct Pending {
    std::optional<std::string> prefix;
    std::optional<int64_t> max_size;
    std::optional<int> max_files;
  };
  std::mutex pending_mu_;
  Pending pending_;                        // guarded by pending_mu_
  std::atomic<bool> has_pending_{false};   // written under pending_mu_

  // The background checkpoints of the live file.
  std::mutex ckpt_mu_;
  std::condition_variable ckpt_cv_;
  sqlite3* ckpt_conn_ = nullptr;  // guarded by ckpt_mu_; closed only while no checkpoint runs
  bool ckpt_due_ = false;         // guarded by ckpt_mu_
  bool ckpt_running_ = false;     // guarded by ckpt_mu_: the checkpointer uses ckpt_conn_
  ThreadHolder checkpointer_;

  // Last, so they are stopped before the rest goes; the writer first, as it waits for the
  // stagers. Constant after the constructor: whether the writer runs.
  std::vector<std::unique_ptr<Stager>> stagers_;
  ThreadHolder writer_;
  bool threaded_ = false;
};
