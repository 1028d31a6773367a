#pragma once
// The login digest: MD5 over the 16 challenge bytes followed by the password's bytes. The
// client sends it in its login packet and the core's session checks it. Pure functions: no
// socket, no lock, no log; the password never leaves the arguments.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lumo/packet/LumoWire.h"

class LumoPacket;

constexpr std::size_t kLumoDigestSize = 16;

using LumoChallenge = std::array<std::uint8_t, lumo::kChallengeSize>;
using LumoDigest = std::array<std::uint8_t, kLumoDigestSize>;

// *out = MD5(challenge || password). EINVAL when the digest cannot be computed (MD5 is
// unavailable, as under a FIPS-only provider); *out is then zeroed and must not be used.
[[nodiscard]] int lumo_digest(std::span<const std::uint8_t, lumo::kChallengeSize> challenge, std::string_view password,
                              LumoDigest* out);

// Adds attribute 9 = lumo_digest(challenge, password) and attribute 8 = challenge to a login
// packet. A failure (an attribute already there, no digest) leaves that attribute out: the
// server then refuses the login.
void put_digest(LumoPacket& packet, std::span<const std::uint8_t, lumo::kChallengeSize> challenge,
                std::string_view password);

// True when attribute 9 is present, exactly 16 bytes, and equal to lumo_digest(challenge,
// password). The comparison takes the same time wherever the bytes differ.
[[nodiscard]] bool check_login_digest(const LumoPacket& packet, std::string_view password,
                                      std::span<const std::uint8_t, lumo::kChallengeSize> challenge);
