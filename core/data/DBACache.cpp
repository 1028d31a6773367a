#include "core/data/DBACache.h"

#include <new>

#include "foundation/DBAError.h"

DBACache* DBACache::instance() {
  // Never destroyed: function modules and detached threads hold raw pointers to it.
  static DBACache* cache = new (std::nothrow) DBACache();
  if (!cache) throw OBX::DBAGlukError("No DBACache found");
  return cache;
}
