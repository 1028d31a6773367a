/*
 * Keeps what a connection needs whatever its database: retry and timeout settings, the reference
 * count and the end of a transaction. The committer calls run_before_commit, sends COMMIT, then
 * calls end(true); a rollback calls end(false).
 */
#include "core/data/pool/DBCtx.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "foundation/DBAError.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

DBCtx::DBCtx() : NameHolder("DBCtx") {
  OBXConfig* cfg = OBX::ModMap::instance()->config();
  if (!cfg) throw OBX::DBAGlukError("Unable to get config variables");
  const std::string count = cfg->get("database_reconnect_count");
  const std::string sleep = cfg->get("database_reconnect_sleep");
  const std::string timeout = cfg->get("database_timeout");
  if (!count.empty()) retry_count_ = atoi(count.c_str());
  if (!sleep.empty()) retry_sleep_ = atoi(sleep.c_str());
  // A silent server must fail the call, not hold the cache lock forever.
  if (!timeout.empty() && atoi(timeout.c_str()) > 0) timeout_ = atoi(timeout.c_str());
}

void DBCtx::Transaction::run_before_commit() {
  // Moved out first, so an action that queues another does not disturb the loop, and a second call
  // repeats nothing.
  std::vector<std::function<void()>> actions = std::move(before_commit);
  before_commit.clear();
  for (auto& action : actions) action();
}

void DBCtx::Transaction::end(bool committed) {
  // Saved before the reset below clears them; the callbacks then see no open transaction.
  std::vector<std::function<void()>> undos = std::move(undo);
  std::vector<std::function<void()>> actions = std::move(after_commit);
  *this = Transaction{};
  if (!committed) {
    // Newest first: after changes 1 to 2 and 2 to 3, the undos restore 2, then 1.
    for (auto it = undos.rbegin(); it != undos.rend(); ++it) (*it)();
    return;
  }
  for (auto& action : actions) {
    try {
      action();
    } catch (const OBX::DBAError& e) {
      e.report("after commit");
    }
  }
}

int DBCtx::release() {
  int left;
  {
    std::lock_guard<std::mutex> g(ref_mu_);
    left = --refs_;
  }
  // Unlocked first: the mutex dies with the context.
  if (left <= 0) {
    delete this;
    return 0;
  }
  return left;
}

void DBCtx::add_ref() {
  std::lock_guard<std::mutex> g(ref_mu_);
  ++refs_;
}
