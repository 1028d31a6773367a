#pragma once
// One database connection that runs one statement at a time with a bounded retry.
// Thread-safety: callers hold mutex() around each exec/select (DBAccess::run_exec_on_context does);
// release() may be called from any thread. Reference-counted: the last release deletes.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/data/pool/SQLResult.h"
#include "foundation/NameHolder.h"

class DBCtx : public NameHolder {
 public:
  // Reads database_reconnect_count, database_reconnect_sleep and database_timeout from the
  // registry's configuration; throws OBX::DBAGlukError "Unable to get config variables" without one.
  DBCtx();
  ~DBCtx() override = default;

  // 0, or throws OBX::DBASQLError. log_text, when given, is written to the log in place of
  // the statement (a statement that carries a password is logged masked).
  virtual int select(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) = 0;
  virtual int exec(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) = 0;

  // The last failed statement was sent but its reply never came, so it may have run.
  virtual bool last_reply_lost() const { return false; }
  // The server's id of the session now open; 0 for none.
  virtual unsigned long session_id() const { return 0; }

  // One reference less; the last one deletes the context. Returns the references left.
  int release();
  void add_ref();

  std::mutex& mutex() { return mu_; }

  // The transaction open on this connection. Only the thread that holds the transaction
  // (its DBTransaction or MoneyTransaction) touches it.
  struct Transaction {
    bool begun = false;
    // A statement failed inside it: only ROLLBACK may follow (anything else would run in
    // whatever the server left of it, or in autocommit on a new session).
    bool failed = false;
    // Cache changes made inside, undone in reverse order by ROLLBACK; side effects that wait
    // for COMMIT (rehash, bus posts). Both are dropped when the transaction ends.
    std::vector<std::function<void()>> undo;
    std::vector<std::function<void()>> after_commit;
    // Statements that go right before COMMIT, held with it (the charges' bookings of the
    // system's ledger accounts, so their rows are locked for the last round trip only). The
    // committer runs them; one that throws fails the commit.
    std::vector<std::function<void()>> before_commit;
    // What the charges inside booked on the special accounts, in order (written by a
    // before_commit action).
    struct Booking {
      int date = 0;
      double amount = 0;
      int64_t discount_transaction_id = 0;
      int special_account_id = 0;
      std::string discount_transaction_var;  // instead of the id, when that is left to the server
    };
    std::vector<Booking> bookings;
    // INSERTs held for the last round trip as one multi-row INSERT each: the head
    // ("INSERT INTO t(cols) VALUES") and its rows so far, in the order of first use. A row
    // held under a key is replaced by a later row of the same key (the row's final values).
    struct HeldRows {
      std::string head;
      std::vector<std::string> rows;
      std::map<std::string, size_t> keyed;
    };
    std::vector<HeldRows> held_rows;
    // The live IP-traffic counters rows of the classes (downloaded_id, tclass_id) that its
    // charges write, read for all of them in one round trip ahead (downloaded_id, tclass_id
    // a row).
    std::set<std::pair<int, int>> downloaded_asked;
    SQLResult downloaded_rows;
    // A SELECT that finds a row the transaction wrote: after a lost COMMIT reply it tells
    // whether the COMMIT went through.
    std::string commit_probe;
    // Charge rows whose ids are held in session variables (@obx5_dt_<n>) so far.
    int charge_vars = 0;

    // Runs the before-commit actions, in order, once.
    void run_before_commit();
    // The transaction is over: cleared, then the after-commit actions run (a failing one is
    // reported; what is committed stays) or the undos, in reverse order.
    void end(bool committed);
  };
  Transaction transaction;

  // Seconds a connect, read or write may take (database_timeout).
  int timeout() const { return timeout_; }

 protected:
  int retry_count_ = 5;
  int retry_sleep_ = 2;  // seconds
  int timeout_ = 30;     // seconds

 private:
  std::mutex mu_;
  std::mutex ref_mu_;
  int refs_ = 1;  // guarded by ref_mu_
};
