#pragma once
// The module that holds the bus: the message worker (BusLogic), the flow classifier
// (BusClassif) and the timed-event scheduler (BusPeriodic), made together on first use. It
// connects them to the data layer through the core's bus connection and disconnects them
// before they go. Its period hook stops the bus, reloads the cache and starts it again.
// Thread-safety: start, stop and the period hook are serialised by one mutex and must not
// be called with LockSet mask kLockCache held; the getters are plain reads of pointers set
// by the constructor.
#include <memory>
#include <mutex>

#include "foundation/Module.h"

class BusClassif;
class BusLogic;
class BusPeriodic;
class FlowQueue;

class BusMod : public Module {
 public:
  // The singleton, made on the first call (null when it cannot be made). The classifier
  // registers its raw store, so the registry must have its data module by then.
  static BusMod* instance();
  // Stops what runs, disconnects the parts from the data layer, then deletes the scheduler,
  // the classifier and the worker.
  ~BusMod() override;

  BusLogic* buslogic() const { return logic_.get(); }
  BusClassif* busclassif() const { return classif_.get(); }
  BusPeriodic* busperiodic() const { return periodic_.get(); }

  // The collector's queue for the classifier; before start, or its flow thread ends at once.
  int set_flow_queue(FlowQueue* queue);
  // The worker, the classifier and the scheduler, which rebuilds its queue. Returns 0.
  int start();
  // The worker (joined), the classifier (which charges what it holds), the scheduler.
  // Idempotent; returns the scheduler's result.
  int stop();

  // The registry's period report: unless the registry is shutting down, stop, reload the
  // cache, start. A reload that fails is logged and the bus runs on the cache it has.
  static int period_hook(StatObject* so);

  BusMod(const BusMod&) = delete;
  BusMod& operator=(const BusMod&) = delete;

 private:
  BusMod();
  int start_locked();
  int stop_locked();

  std::mutex mu_;  // start, stop and the hook, so two reloads never start two workers
  std::unique_ptr<BusLogic> logic_;
  std::unique_ptr<BusClassif> classif_;
  std::unique_ptr<BusPeriodic> periodic_;
};
