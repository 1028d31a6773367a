#pragma once
// One movement of money as one database transaction. A MoneyTransaction joins the
// transaction already open for the data module on this thread (a TransactionDBA's, or an
// outer MoneyTransaction's) or opens its own on a pooled connection, to which this thread's
// statements of that data module then go until it ends.
//
// Cache changes made inside register how to undo them (on_rollback); what others may see or
// act on (rehash broadcasts, bus posts, aggregation sums) waits for COMMIT (after_commit).
// The opener commits; a joined one only says its part is done. Destroyed without commit,
// the opener rolls back and undoes the cache in reverse order.
//
// Thread-safety: one thread, which holds LockSet mask kLockCache from construction to the end, so no
// other thread sees a change before COMMIT or after ROLLBACK. Not copyable.
#include <functional>
#include <memory>
#include <string>

#include "core/data/pool/DBCtx.h"
#include "core/data/pool/SQLResult.h"

class DBAccess;
class PooledDBContext;

class MoneyTransaction {
 public:
  // Borrowing a connection blocks until one is free. The BEGIN is held for the transaction's
  // first round trip (a connection that holds nothing sends it at once; failing, it throws
  // OBX::DBASQLError).
  // read_committed: a transaction of its own runs at READ COMMITTED (record locks only, so
  // charges of other rows on other connections never wait for its gaps).
  explicit MoneyTransaction(DBAccess* dba, bool read_committed = false);
  ~MoneyTransaction();
  MoneyTransaction(const MoneyTransaction&) = delete;
  MoneyTransaction& operator=(const MoneyTransaction&) = delete;

  // The opener: COMMIT, then the after-commit actions. When the COMMIT's reply is lost, the
  // commit probe (a SELECT that finds a row the transaction wrote) tells what happened;
  // without one, or when it finds nothing, the failure is thrown and nothing is kept.
  void commit();
  bool opened() const { return opened_; }

  // For the transaction open on this thread: a SELECT that returns rows once it is
  // committed. The first one set stays.
  static void set_commit_probe(const std::string& select);
  // A statement of the transaction open on this thread whose result nobody reads: held on
  // its connection and sent in one round trip with the next statement there (the COMMIT at
  // the latest), never on its own; a failure of it fails that statement, and so the charge.
  // Nothing open: run at once.
  static void exec_later(DBAccess* dba, const std::string& stmt);
  // A row of an INSERT whose result nobody reads, for head ("INSERT INTO t(cols) VALUES")
  // and row ("(...)"): the rows of one head go together right before COMMIT, one statement
  // (a grouped transaction's charges cost the server one INSERT, not one each). Nothing
  // open: run at once. A row with a key replaces the held row of the same head and key (a
  // row written twice in one transaction is inserted once, with its last values).
  static void insert_later(DBAccess* dba, const std::string& head, const std::string& row,
                           const std::string& key = {});
  // A read held the same way: its rows reach *rows once the next statement there has run
  // (not before, so *rows is not read until then). Nothing open: run at once.
  static void select_later(DBAccess* dba, const std::string& stmt, SQLResult* rows);
  // Nothing open: the undo is dropped, the action runs at once.
  static void on_rollback(std::function<void()> undo);
  static void after_commit(std::function<void()> action);
  static bool active();
  // The transaction open on this thread (its bookings and before-commit actions), or null.
  static DBCtx::Transaction* open_transaction();

 private:
  void finish(bool committed);
  // Kills the connection's former server session (one a reconnect left behind) and waits
  // until the server has ended it.
  void end_session(unsigned long session);

  DBAccess* dba_;
  DBCtx* ctx_ = nullptr;
  std::unique_ptr<PooledDBContext> pooled_;
  bool opened_ = false;
  bool done_ = false;
  DBCtx::Transaction* outer_ = nullptr;  // the thread's open transaction before this one
  const DBAccess* outer_route_dba_ = nullptr;
  DBCtx* outer_route_ctx_ = nullptr;
};
