/*
 * Holds independent helpers that probe a path, repair UTF-8 and centre a rectangle; none keeps
 * state between calls.
 */
#include "tray/lang/TextHelpers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

namespace tray {

bool FileExists(const std::string& path) {
  if (path.empty()) return false;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  // A directory opens for reading too, and would then fail every load.
  const bool ok = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  return ok;
}

std::string Utf8ToText(std::string_view in) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    const auto b0 = static_cast<uint8_t>(in[i]);
    size_t len = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    }
    // A length of 0 marks a byte that cannot start a sequence. The size check comes first, so the
    // loop never reads past the end.
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<uint8_t>(in[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // The minimum for each length catches overlong forms: C0 AF decodes to 0x2F, below 0x80.
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Only one byte is skipped, so the next one is tried as a new start: E2 82 7A becomes two
      // replacements and then "z".
      ++i;
    }
  }
  return out;
}

TrayRect CenterOnDesktop(const TrayRect& window, const TrayRect& desktop) {
  const int w = window.right - window.left;
  const int h = window.bottom - window.top;
  TrayRect r;
  // Division truncates toward zero, so a window 101 wider than the desktop starts at -50, not -51.
  r.left = desktop.left + ((desktop.right - desktop.left) - w) / 2;
  r.top = desktop.top + ((desktop.bottom - desktop.top) - h) / 2;
  r.right = r.left + w;
  r.bottom = r.top + h;
  return r;
}

}  // namespace tray
