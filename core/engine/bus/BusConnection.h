#pragma once
// The data layer's bus seam over this process's bus parts: the data operations and the
// charging post their messages on the attached BusLogic's normal queue, a link deletion, a
// re-fill or a period close charges the attached classifier's pending traffic first, and a
// change that moves a timed event asks the attached scheduler to rebuild its queue.
// Attach before other threads use the data layer, detach (attach null) before deleting a
// part; the pointers are read with acquire.
#include <atomic>

#include "core/data/DataSeams.h"

class BusClassif;
class BusLogic;
class BusPeriodic;

class BusConnection : public BusSeam {
 public:
  void attach(BusLogic* logic) { logic_.store(logic, std::memory_order_release); }
  void attach(BusClassif* classif) { classif_.store(classif, std::memory_order_release); }
  void attach(BusPeriodic* periodic) { periodic_.store(periodic, std::memory_order_release); }
  BusLogic* logic() const { return logic_.load(std::memory_order_acquire); }

  // BusSeam
  int post_block(int code, int user_id, int account_id, int slink_id, int block_type, int unabon,
                 int unprepay) override;
  int post(BusMessage* msg) override;
  void charge_pending_traffic(DBAccess& dba, int slink_id) override;
  void rehash_periodic() override;

 private:
  std::atomic<BusLogic*> logic_{nullptr};
  std::atomic<BusClassif*> classif_{nullptr};
  std::atomic<BusPeriodic*> periodic_{nullptr};
};

// The core's connection: install_data_seams installs it, BusMod attaches its parts to it.
BusConnection& core_bus_connection();
