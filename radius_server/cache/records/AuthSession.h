#pragma once
// One login's state across the Access-Requests of a multi-round password scheme. Stored in
// its NAS's NASCache between requests, held by the request being served while it runs.
#include <array>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "radius_server/cache/records/RadiusUser.h"

struct EapState {
  enum Phase : int { kStart = 0, kIdentityAsked = 1, kIdentityKnown = 2, kChallengeSent = 3, kFailed = 129,
                     kSucceeded = 130 };

  int phase = kStart;
  int last_id = 0;  // the highest EAP identifier seen or used
  int method = 4;   // MD5-Challenge
  time_t time = 0;  // last EAP activity
  std::optional<std::array<uint8_t, 16>> challenge;
  std::string identity;
  std::string password;
};

struct AuthSession {
  // A session made or reset longer ago than this starts over at its next request.
  static constexpr int kTimeout = 30;
  // From this state on the request handler discards the session after the request.
  static constexpr int kDiscardState = 128;

  AuthSession(int nas, std::string session_key, time_t now) : key(std::move(session_key)), nas_id(nas), since(now) {}

  bool timed_out(time_t now) const { return now - since > kTimeout; }
  // Back to a fresh session under the same key and NAS.
  void reset(time_t now) {
    since = now;
    state = 0;
    login.clear();
    user.reset();
    eap = EapState{};
  }

  std::string key;  // the login as received: realm included, case kept
  int nas_id = 0;
  time_t since = 0;  // made or last reset
  int state = 0;
  std::string login;  // before lower-casing
  std::unique_ptr<RadiusUser> user;
  EapState eap;
};
