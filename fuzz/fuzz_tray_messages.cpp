// Any bytes as a messages.msd. The messages read back never hold more bytes than the file,
// and written again they read back as the same messages.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "tray/messages/MessagesFile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<tray::TrayMessage> messages = tray::DecodeMessagesFile(bytes);
  size_t held = 0;
  for (const tray::TrayMessage& m : messages) held += 12 + m.subject.size() + m.body.size() + m.time.size();
  if (held > size) abort();
  if (tray::DecodeMessagesFile(tray::EncodeMessagesFile(messages)) != messages) abort();
  return 0;
}
