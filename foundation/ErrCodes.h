#pragma once
// The codes that operations return, or throw as plain ints, outside the data layer.
#include <cerrno>

namespace ErrCodes {

enum error_codes : int {
  ok = 0,
  not_found = ENOENT,
  no_memory = ENOMEM,
  access_denied = EACCES,
  busy = EBUSY,
  invalid = EINVAL,
  broken_pipe = EPIPE,
  bad_message = EBADMSG,
  timed_out = ETIMEDOUT,
};

}  // namespace ErrCodes
