#include "core/engine/CoreAssembly.h"

#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

void assemble_core_modules(OBX::ModMap*, OBXConfig*) {
  // The core has no modules of its own yet beyond the configuration, the logger and the
  // rehash manager, which CoreMain inserts.
}
