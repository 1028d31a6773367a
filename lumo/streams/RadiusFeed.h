#pragma once
// Function 0x1003, the RADIUS server's feed, written and read here for both sides: the core
// keeps the call open and writes commands on it, each an int code and that command's items;
// the server writes nothing back.
#include <cstdint>

#include "lumo/LumoItems.h"

namespace radius_feed {

constexpr int32_t kFunction = 0x1003;

// The code of the next command; the reader throws what the item calls throw.
int32_t read_command(lumo::ItemReader& r);

}  // namespace radius_feed
