#pragma once
// Handles that tie a connection to a scope: DBContextRef holds a reference to the shared
// context; PooledDBContext borrows a free one (blocking until one is free) and gives it
// back; DBTransaction is a borrowed context with BEGIN at construction and ROLLBACK of
// what was not committed at destruction.
#include "foundation/NameHolder.h"

class DBCtx;
class DBACtx;

class DBContextRef : public NameHolder {
 public:
  // Throws OBX::DBASQLError when the pool or its shared context is missing.
  DBContextRef();
  ~DBContextRef() override;
  DBCtx* get();

 private:
  DBCtx* ctx_ = nullptr;
};

class PooledDBContext : public NameHolder {
 public:
  PooledDBContext();
  ~PooledDBContext() override;
  DBCtx* get_context();

 private:
  DBACtx* pool_ = nullptr;
  DBCtx* ctx_ = nullptr;
};

class DBTransaction : public PooledDBContext {
 public:
  DBTransaction();
  // Rolls back what was not committed; never throws.
  ~DBTransaction() override;

  int begin();
  int commit();
  int rollback();
  bool begun();
};
