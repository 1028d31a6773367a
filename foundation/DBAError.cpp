/*
 * Logs errors at level 3 with the type name as source.
 */
#include "foundation/DBAError.h"

#include "foundation/Logger.h"

namespace OBX {

DBAError::DBAError(const std::string& type_name, const std::string& message)
    : message_(message), type_name_(type_name) {
  log();
}

// Passing the message through "%s" keeps its percent signs from acting as conversions.
void DBAError::log() const { log_message_src(3, type_name_.c_str(), "%s", message_.c_str()); }

void DBAError::report(const std::string& context) const {
  log_message_src(3, type_name_.c_str(), "[%s] %s", context.c_str(), message_.c_str());
}

}  // namespace OBX
