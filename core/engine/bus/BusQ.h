#pragma once
// The dispatcher every bus message passes through: two ordered lists of handlers.
// A handler takes the message pointer by reference and may take the message over by
// clearing it; a non-zero result stops its list. Runs on the bus worker only; handlers are
// registered before the worker starts.
#include <vector>

#include "foundation/NameHolder.h"

class BusMessage;

class BusQ : public NameHolder {
 public:
  using Handler = int (*)(BusMessage*& msg);

  // Registers the core's handlers in list 2: hw_block_handler, then ruh_block_handler
  // (BusHandlers.h).
  BusQ();

  // list is 1 or 2.
  void add_handler(int list, Handler h);

  // Runs list 1, then list 2, while the message is held; deletes it and clears the pointer
  // when the handlers are done and returns the last handler's result. A handler that
  // throws stops the dispatch: EINVAL, and the message stays with the caller.
  int dispatch(BusMessage*& msg);

 private:
  std::vector<Handler> lists_[2];
};
