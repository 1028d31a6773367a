/*
 * Offers a message to the handlers of both lists in turn and frees what they leave.
 */
#include "core/engine/bus/BusQ.h"

#include <cerrno>
#include <cxxabi.h>

#include "core/engine/bus/BusHandlers.h"
#include "core/engine/bus/BusMessage.h"

BusQ::BusQ() : NameHolder("BusQ") {
  add_handler(2, &hw_block_handler);
  add_handler(2, &ruh_block_handler);
}

void BusQ::add_handler(int list, Handler h) {
  if ((list == 1 || list == 2) && h) lists_[list - 1].push_back(h);
}

int BusQ::dispatch(BusMessage*& msg) {
  int result = 0;
  try {
    for (const std::vector<Handler>& list : lists_) {
      for (Handler h : list) {
        if (!msg) break;
        result = h(msg);
        // Leaves this list only: after a non-zero result in list 1, list 2 still runs.
        if (result != 0) break;
      }
    }
  } catch (const abi::__forced_unwind&) {
    // glibc unwinds a cancelled thread this way and aborts the process if it is swallowed.
    throw;
  } catch (...) {
    // Whatever a handler throws, the worker must go on with the next message.
    return EINVAL;
  }
  delete msg;
  msg = nullptr;
  return result;
}
