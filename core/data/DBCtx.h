#pragma once
// One database connection that runs one statement at a time with a bounded retry.
// Thread-safety: callers hold mutex() around each exec/select (DBA::run_on_context does);
// release() may be called from any thread. Reference-counted: the last release deletes.
#include <mutex>
#include <string>

#include "core/data/SQLResult.h"
#include "foundation/NameHolder.h"

class DBCtx : public NameHolder {
 public:
  // Reads database_reconnect_count and database_reconnect_sleep from the registry's
  // configuration; throws OBX::DBAGlukError "Unable to get config variables" without one.
  DBCtx();
  ~DBCtx() override = default;

  // 0, or throws OBX::DBASQLError. log_text, when given, is written to the log in place of
  // the statement (a statement that carries a password is logged masked).
  virtual int select(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) = 0;
  virtual int exec(const std::string& stmt, SQLResult* result, const char* log_text = nullptr) = 0;

  // One reference less; the last one deletes the context. Returns the references left.
  int release();
  void add_ref();

  std::mutex& mutex() { return mu_; }

  // A transaction is open on this connection: a reconnect would lose it, so it ends the
  // retries. Guarded by mutex().
  bool transaction_begun = false;

 protected:
  int retry_count_ = 5;
  int retry_sleep_ = 2;  // seconds

 private:
  std::mutex mu_;
  std::mutex ref_mu_;
  int refs_ = 1;  // guarded by ref_mu_
};
