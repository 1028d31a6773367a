#pragma once
// The data layer's exception family. Each error writes its own log line when constructed
// (copies stay silent), so a caller that swallows one still leaves a trace.
#include <string>

namespace OBX {

class DBAError {
 public:
  DBAError(const std::string& type_name, const std::string& message);
  DBAError(const DBAError&) = default;
  DBAError& operator=(const DBAError&) = default;
  virtual ~DBAError() = default;

  const std::string& message() const { return message_; }
  const std::string& type_name() const { return type_name_; }

  // One more line saying where the error was caught.
  void report(const std::string& context) const;

 private:
  void log() const;

  std::string message_;
  std::string type_name_;
};

class DBASQLError : public DBAError {
 public:
  explicit DBASQLError(const std::string& message) : DBAError("DBASQLError", message) {}
};

class DBAGlukError : public DBAError {
 public:
  explicit DBAGlukError(const std::string& message) : DBAError("DBAGlukError", message) {}
};

class DBAExistingError : public DBAError {
 public:
  explicit DBAExistingError(const std::string& message) : DBAError("DBAExistingError", message) {}
};

class DBANotError : public DBAError {
 public:
  explicit DBANotError(const std::string& message) : DBAError("DBANotError", message) {}
};

}  // namespace OBX
