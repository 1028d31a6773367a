#include "core/rpc/RPCFunc.h"

#include <utility>

RPCFunc::RPCFunc(Handler handler, int code, std::string name)
    : handler_(handler), code_(code), name_(std::move(name)) {}

void RPCFunc::call(LumoConn& conn) const {
  if (handler_) handler_(conn);
}

void RPCFunc::release() {
  // acq_rel: the last releaser sees every other thread's use before it deletes.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}
