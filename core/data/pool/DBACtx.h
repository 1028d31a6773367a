#pragma once
// The connection pool: one shared (marked) context on which the data module runs all its
// SQL, and free contexts that a caller borrows for one transaction.
// Thread-safety: any thread; mu_ guards the free queue, get_free blocks until one is back.
#include <condition_variable>
#include <deque>
#include <mutex>

#include "foundation/Module.h"

class DBCtx;

class DBACtx : public Module {
 public:
  DBACtx();
  ~DBACtx() override;

  // The init hook: 0, ENOENT without module or configuration, EINVAL for another type
  // than "mysql" or a connection that cannot be opened.
  static int init(Module* m, OBX::ModMap* owner);

  // The first becomes the shared context, the others are free. Throws OBX::DBAError.
  int create_contexts(int n);

  // The shared context with one more reference; throws OBX::DBASQLError without one.
  DBCtx* get_marked();
  DBCtx* get_free();
  // A free context, or null at once when none is free.
  DBCtx* try_get_free();
  void put_back(DBCtx* ctx);

  size_t free_count();

  // BEGIN/COMMIT/ROLLBACK are sent only when db_transaction_enable is yes, on or true.
  static bool transactions_enabled();
  static void set_transactions_enabled_for_test(bool on);

 private:
  std::mutex mu_;
  std::condition_variable returned_;
  std::deque<DBCtx*> free_;  // guarded by mu_
  DBCtx* shared_ = nullptr;  // guarded by mu_
};
