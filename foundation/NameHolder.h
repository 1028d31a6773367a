#pragma once
// The name of a log source: every line an object writes carries it.
#include <string>
#include <string_view>

class NameHolder {
 public:
  explicit NameHolder(std::string_view name) : name_(name) {}
  virtual ~NameHolder() = default;

  NameHolder(const NameHolder&) = delete;
  NameHolder& operator=(const NameHolder&) = delete;

  const std::string& name() const { return name_; }

  // name := name + text; ENOMEM keeps the old name.
  [[nodiscard]] int append(std::string_view text);

 private:
  std::string name_;
};
