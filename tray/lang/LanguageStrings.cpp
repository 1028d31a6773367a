/*
 * Turns the lines of a language file into a table indexed by line number, and answers with empty
 * text when there is nothing at an index.
 */
#include "tray/lang/LanguageStrings.h"

#include <fstream>

#include "tray/lang/TextHelpers.h"

namespace tray {

LanguageStrings& LanguageStrings::Instance() {
  static LanguageStrings instance;
  return instance;
}

bool LanguageStrings::Load(const MsdPathResolver& resolver) {
  const std::string path = resolver.Resolve(MsdFile::kLanguage);
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  // Filled before the lock is taken, so readers never wait for the disk.
  std::array<std::string, kCount> table;
  for (std::string& text : table) {
    if (!std::getline(in, text)) break;
    if (!text.empty() && text.back() == '\r') text.pop_back();
  }
  std::lock_guard<std::mutex> lock(mu_);
  table_ = std::move(table);
  return true;
}

std::string LanguageStrings::Get(int index) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!table_ || index < 0 || index >= kCount) return "";
  return (*table_)[static_cast<size_t>(index)];
}

// The table keeps the file's raw bytes; bad UTF-8 is replaced only here, on each call.
std::string GetLanguageText(int index) { return Utf8ToText(LanguageStrings::Instance().Get(index)); }

}  // namespace tray
