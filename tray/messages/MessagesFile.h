#pragma once
// The bytes of messages.msd, read and written by the same two functions.
//
// Each message is three strings in order (subject, body, time text); each string is a 4-byte
// little-endian length and that many bytes; nothing else. The whole file then carries a text
// line-end translation, length fields included: every 0x0A is stored as 0x0D 0x0A, and on
// reading every 0x0D 0x0A is 0x0A again (a lone 0x0D stays). Files written earlier have it,
// so it stays; it round-trips every byte sequence.
#include <string>
#include <string_view>
#include <vector>

#include "tray/messages/TrayMessage.h"

namespace tray {

// The file's bytes for these messages.
std::string EncodeMessagesFile(const std::vector<TrayMessage>& messages);

// The whole messages at the front of the file: a short length field, a length past the end or
// an incomplete record ends the list, and what came before it stays.
std::vector<TrayMessage> DecodeMessagesFile(std::string_view bytes);

}  // namespace tray
