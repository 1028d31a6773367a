#pragma once
// Finds the tray notifier's data files: first in the current directory, then in the program's
// folder. Constant after construction; any thread may call Resolve.
#include <string>
#include <string_view>
#include <utility>

namespace tray {

enum class MsdFile { kLanguage, kMessages };

class MsdPathResolver {
 public:
  MsdPathResolver() = default;
  // For tests and callers that know the folder: folder ends in '/' or is empty.
  MsdPathResolver(std::string folder, std::string language_suffix)
      : folder_(std::move(folder)), suffix_(std::move(language_suffix)) {}

  // The folder becomes the running program's; the suffix is the LanguageSuffix setting.
  void Init(std::string_view language_suffix);

  // The name when it is in the current directory, else folder + name when there, else "".
  std::string Resolve(MsdFile file) const;

  const std::string& folder() const { return folder_; }

  // dirname of /proc/self/exe with its trailing '/', or "" when the link cannot be read.
  static std::string ProgramFolder();

 private:
  std::string folder_;
  std::string suffix_;
};

}  // namespace tray
