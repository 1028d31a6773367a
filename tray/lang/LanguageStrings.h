#pragma once
// The 44 texts of the chosen language file, by index. One process-wide instance (Instance);
// tests may make their own. Load and Get may be called from any thread: mu_ guards the table.
#include <array>
#include <mutex>
#include <optional>
#include <string>

#include "tray/lang/MsdPathResolver.h"

namespace tray {

class LanguageStrings {
 public:
  static constexpr int kCount = 44;

  static LanguageStrings& Instance();

  // Reads the language file the resolver finds; false (the old table kept) when there is none
  // or it cannot be opened. Lines past the 44th are ignored, missing ones are empty, and the CR
  // of a CR LF line end is dropped.
  bool Load(const MsdPathResolver& resolver);

  // The text at index 0..43 once a table is loaded, else "".
  std::string Get(int index) const;

 private:
  mutable std::mutex mu_;
  std::optional<std::array<std::string, kCount>> table_;  // guarded by mu_
};

// The process-wide table's text at index, as the widgets show it.
std::string GetLanguageText(int index);

}  // namespace tray
