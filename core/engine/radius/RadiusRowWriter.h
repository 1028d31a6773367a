#pragma once
// The rows the RADIUS server's requests leave: the authorisation log and the accounting
// sessions, written by a thread of their own in multi-row statements, so a request's thread
// never waits for the database. A session's rows taken together are written as its last one.
// Thread-safety: the add calls may come from any thread. The queue is bounded: an add that
// finds it full waits up to a few seconds for room, then drops its row (counted, logged).
// A statement that fails is tried again after a second, then its rows are dropped (counted);
// once the stop has begun, so are the rows of the statements after it.
// Ownership: the writer uses the data module it is given; stop() before that module goes.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lumo/streams/RadiusUpload.h"

class DBAccess;

class RadiusRowWriter {
 public:
  struct Limits {
    size_t max_queued = 200000;          // rows of both kinds
    size_t batch_bytes = 4 * 1024 * 1024;  // the VALUES of one statement
    int wait_full_ms = 5000;
  };

  RadiusRowWriter(DBAccess* dba, Limits limits);
  explicit RadiusRowWriter(DBAccess* dba) : RadiusRowWriter(dba, Limits{}) {}
  ~RadiusRowWriter();
  RadiusRowWriter(const RadiusRowWriter&) = delete;
  RadiusRowWriter& operator=(const RadiusRowWriter&) = delete;

  // False when the row was dropped (the queue stayed full, or the writer is stopped).
  bool add_auth_log(const radius_upload::AuthLogRecord& rec);
  // The session's row under the handle, inserted or replaced whole.
  bool add_session(int32_t handle, const radius_upload::AcctSession& s);

  // Returns once every row added before the call was written or dropped.
  void drain();
  // Writes what is queued and ends the thread; once a statement has failed every try, the
  // rows after it are dropped. Idempotent; one thread calls it.
  void stop();

  uint64_t rows_written() const { return written_.load(); }
  uint64_t rows_dropped() const { return dropped_.load(); }

  // The attribute list as it is stored: "vendor:attribute=text" lines, the values that carry
  // a password or a challenge (User-Password, CHAP, MS-CHAP, EAP and the like) left out.
  static std::string stored_attributes(const std::vector<radius_upload::Attr>& attrs);
  static bool secret_attribute(int32_t vendor, int32_t attribute);

 private:
  bool add(std::string row, bool session, int32_t handle = 0);
  // Of the rows of one handle the last kept, in order; the number left out.
  static size_t keep_last_rows(std::vector<std::string>& rows, const std::vector<int32_t>& handles);
  void run();
  // One statement per kind from the taken rows; false when it failed every try.
  bool write(const std::string& head, const std::string& tail, std::vector<std::string>& rows, const char* what);

  DBAccess* dba_;
  const Limits limits_;
  std::mutex mu_;
  std::condition_variable wake_;   // the thread: rows or stop
  std::condition_variable room_;   // adders and drainers
  std::vector<std::string> auth_rows_;     // guarded by mu_
  std::vector<std::string> session_rows_;  // guarded by mu_
  std::vector<int32_t> session_handles_;   // guarded by mu_: each session row's handle
  uint64_t added_ = 0;                     // guarded by mu_
  uint64_t done_ = 0;                      // guarded by mu_: rows written or dropped
  bool stopping_ = false;                  // guarded by mu_
  bool giving_up_ = false;  // the writer's thread: a statement failed after the stop began
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};
