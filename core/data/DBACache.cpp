#include "core/data/DBACache.h"

#include <new>

#include "foundation/DBAError.h"

DBACache* DBACache::instance() {
  // Never destroyed: function modules and detached threads hold raw pointers to it.
  static DBACache* cache = new (std::nothrow) DBACache();
  if (!cache) throw OBX::DBAGlukError("No DBACache found");
  return cache;
}

void decode_block_state(int flags, bool* blocked, bool* unabon, bool* unprepay, int* block_type) {
  int base;
  if (flags & 0x100) {
    base = 8;
    *block_type = 2;
  } else if (flags & 0x10) {
    base = 4;
    *block_type = 1;
  } else if (flags & 0x1) {
    base = 0;
    *block_type = 0;
  } else {
    *blocked = false;
    return;
  }
  *blocked = true;
  *unabon = flags & (1 << (base + 1));
  *unprepay = flags & (1 << (base + 2));
}
