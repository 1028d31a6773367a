#pragma once
// Function 0x1004, the RADIUS server's requests to the core: the server keeps the call open
// and writes each request on it, an int code and its items, reading a reply where the request
// has one.
#include <cstdint>

namespace radius_upload {

constexpr int32_t kFunction = 0x1004;

}  // namespace radius_upload
