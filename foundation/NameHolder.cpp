/*
 * Appends to a name, turning bad_alloc into ENOMEM.
 */
#include "foundation/NameHolder.h"

#include <cerrno>
#include <new>

int NameHolder::append(std::string_view text) {
  try {
    // Built aside: a failed allocation leaves name_ intact, and text may view name_ itself.
    std::string longer;
    longer.reserve(name_.size() + text.size());
    longer.append(name_).append(text);
    name_.swap(longer);
    return 0;
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}
