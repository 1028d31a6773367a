#pragma once
// A remote function a module registered: its handler, code and name, counted by references.
// Thread-safety: the reference count and the inactive flag are atomic, so sessions look up,
// call and release the same function at once; the other fields are constant after
// registration. The manager holds one reference for as long as the function is registered.
#include <atomic>
#include <string>

class LumoConn;

class RPCFunc {
 public:
  using Handler = void (*)(LumoConn&);

  // Reference count 0, active.
  RPCFunc(Handler handler, int code, std::string name);
  // For a function that was never registered; a registered one goes through release().
  ~RPCFunc() = default;

  RPCFunc(const RPCFunc&) = delete;
  RPCFunc& operator=(const RPCFunc&) = delete;

  // Runs the handler, when there is one, on the caller's thread.
  void call(LumoConn& conn) const;
  // Count - 1; the function deletes itself when the count reaches 0.
  void release();
  void add_ref() { refs_.fetch_add(1, std::memory_order_relaxed); }

  Handler handler() const { return handler_; }
  int code() const { return code_; }
  const std::string& name() const { return name_; }
  int refs() const { return refs_.load(std::memory_order_relaxed); }
  const std::string& module_name() const { return module_; }
  void set_module_name(std::string module) { module_ = std::move(module); }

  // A module marks a function inactive; lookups then refuse it.
  bool inactive() const { return inactive_.load(std::memory_order_acquire); }
  void set_inactive(bool inactive) { inactive_.store(inactive, std::memory_order_release); }

 private:
  const Handler handler_;
  const int code_;
  const std::string name_;
  std::atomic<int> refs_{0};
  std::string module_;  // set once, at registration
  std::atomic<bool> inactive_{false};
};
