#include "core/engine/CoreAssembly.h"

#include "core/data/DBA.h"
#include "core/data/DBA_IPgroups.h"
#include "core/data/DBACtx.h"
#include "core/data/OBXCtx.h"
#include "foundation/DBAError.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

void assemble_core_modules(OBX::ModMap* registry, OBXConfig*) {
  // The crypto context before the database: stored passwords are decrypted while the
  // cache is filled. Its key file is named by the configuration already in the registry.
  auto* ctx = new OBXCtx();
  ctx->init("");
  registry->set_ctx(ctx);

  // The IP-group index is filled with the cache and bound to the IP-traffic links it loads.
  DBA_IPgroups::install_hooks();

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
