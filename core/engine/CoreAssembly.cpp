#include "core/engine/CoreAssembly.h"

#include "core/data/DBA.h"
#include "core/data/DBA_IPgroups.h"
#include "core/data/DBACtx.h"
#include "core/data/OBXCtx.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/dtagg/DTAgg.h"
#include "foundation/DBAError.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

void assemble_core_modules(OBX::ModMap* registry, OBXConfig*) {
  // The crypto context before the database: stored passwords are decrypted while the
  // cache is filled. Its key file is named by the configuration already in the registry.
  auto* ctx = new OBXCtx();
  ctx->init("");
  registry->set_ctx(ctx);

  // The IP-group index and the aggregation tables are filled with the cache; payments
  // charge through the engine's charging code.
  DBA_IPgroups::install_hooks();
  DTAgg::install_hooks();
  install_charging_hooks();

  // The pool next: the data module's init hook fills the cache over its shared connection.
  registry->set_dbactx(new DBACtx());
  DBA* dba;
  try {
    dba = new SharedCtxDBA();
  } catch (const OBX::DBAError&) {
    // Logged where it was raised; the start cannot go on without the data module.
    throw OBX::ModMap::initException("dba");
  }
  registry->set_dba(dba);
}
