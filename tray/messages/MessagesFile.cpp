/*
 * Encoding goes in two passes: put_string lays the records out raw, then the whole result is
 * translated. Decoding undoes the passes in reverse order, because the length fields count raw
 * bytes and can contain 0x0A themselves. get_string then takes strings off the front of the view
 * until a record does not complete.
 */
#include "tray/messages/MessagesFile.h"

#include <cstdint>

namespace tray {
namespace {

void put_string(std::string* out, const std::string& s) {
  const auto n = static_cast<uint32_t>(s.size());
  for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((n >> shift) & 0xFF));
  out->append(s);
}

// On false the view may already be past the length field, so the caller must stop, not retry.
bool get_string(std::string_view* in, std::string* s) {
  if (in->size() < 4) return false;
  uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>((*in)[static_cast<size_t>(i)]);
  in->remove_prefix(4);
  if (n > in->size()) return false;
  s->assign(in->substr(0, n));
  in->remove_prefix(n);
  return true;
}

}  // namespace

std::string EncodeMessagesFile(const std::vector<TrayMessage>& messages) {
  std::string raw;
  for (const TrayMessage& m : messages) {
    put_string(&raw, m.subject);
    put_string(&raw, m.body);
    put_string(&raw, m.time);
  }
  std::string out;
  out.reserve(raw.size() + raw.size() / 16);
  for (char c : raw) {
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

std::vector<TrayMessage> DecodeMessagesFile(std::string_view bytes) {
  std::string raw;
  raw.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Only the 0x0D directly before a 0x0A goes: 0D 0D 0A gives 0D 0A.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    raw.push_back(bytes[i]);
  }
  std::vector<TrayMessage> messages;
  std::string_view in = raw;
  for (;;) {
    TrayMessage m;
    if (!get_string(&in, &m.subject) || !get_string(&in, &m.body) || !get_string(&in, &m.time)) break;
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace tray
