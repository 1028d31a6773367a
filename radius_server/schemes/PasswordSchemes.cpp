/*
 * Judges whether an Access-Request proves its login's password, and has the core create an unknown
 * card login. The PAP, CHAP and MS-CHAPv2 checks each finish in one call: the session goes to
 * state 128 first, so that an early return leaves it refused, and a proven password lifts it to
 * 129. EAP-MD5 needs two requests, so its progress lives in the session's EapState, which an input
 * step advances, an identity lookup fills with the password and an output step turns into the next
 * packet. The caller has to set the session's login and user beforehand; only the EAP path sets
 * the reply's code itself.
 */
#include "radius_server/schemes/PasswordSchemes.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include <array>
#include <utility>

#include "foundation/Logger.h"
#include "radius_server/RadiusServer.h"
#include "radius_server/RadiusSettings.h"
#include "radius_server/RequestLogin.h"
#include "radius_server/cache/RadiusCache.h"
#include "radius_server/codec/EapPacket.h"
#include "radius_server/codec/RadiusCrypto.h"
#include "radius_server/codec/RadiusWire.h"
#include "radius_server/schemes/MsChap.h"

namespace {

using radius::bytes_of;

constexpr int kStarted = AuthSession::kDiscardState;  // 128: discarded unless a round follows
// Above kDiscardState as well, so a session that has passed is not kept for another request.
constexpr int kPassed = 129;
// Below kDiscardState, so the session survives until the peer answers the EAP challenge.
constexpr int kNextRound = 8;

const char* verdict(bool ok) { return ok ? "Authorized" : "Rejected"; }

// Marks the session as checked by a one-round scheme; false when there is none to check.
bool start(AuthSession* session) {
  // Callers leave on false before they touch session->user or session->login, so a null session is
  // never dereferenced.
  if (!session) return false;
  session->state = kStarted;
  return true;
}

// MS-CHAPv2's line ends in a blank, the others' do not.
bool finish(const NameHolder* src, const char* scheme, AuthSession* session, bool ok) {
  // The string_view compares the text; a plain == on the two char pointers would compare
  // addresses.
  if (std::string_view(scheme) == "MS-CHAPv2")
    log_message(src, 7, "%s: %s user <%s> ", scheme, verdict(ok), session->login.c_str());
  else
    log_message(src, 7, "%s: %s user <%s>", scheme, verdict(ok), session->login.c_str());
  // On a refusal the state stays at the 128 that start() put there.
  if (ok) session->state = kPassed;
  return ok;
}

// The decoded User-Password; false while it is still the cipher text or absent.
bool pap_password(const RadiusPacket& request, std::vector<uint8_t>* out, int* error) {
  // EACCES tells a password that was never decoded from a missing one, for which get_bytes gives
  // its own error. card_autoadd prints either through strerror_r.
  if (request.password_hidden) {
    *error = EACCES;
    return false;
  }
  *error = request.get_bytes(radius::kVendorNone, radius::kUserPassword, out);
  return *error == 0;
}

// The stored hash is never printed, only its salt.
bool hashed_stored_password(const NameHolder* src, const std::string& stored) {
  // Each prefix is paired with the length of its salt: "{DES}abHASH" yields "ab", and
  // "{ExtDES}_salt9charEXT" yields the nine characters "_salt9cha".
  for (auto [prefix, salt_size] : {std::pair<std::string_view, size_t>{"{DES}", 2}, {"{ExtDES}", 9}}) {
    if (stored.compare(0, prefix.size(), prefix) != 0) continue;
    // The prefix has matched, so the start is at most stored.size() and substr cannot throw; a
    // value with fewer characters left just gives a shorter salt.
    const std::string salt = stored.substr(prefix.size(), salt_size);
    log_message(src, 7, "{DES}/{ExtDES} hash found in password <%s>. Using salt <%s>.", "*", salt.c_str());
    return true;
  }
  // The 12 characters take in the "$1$" mark, eight of salt and the closing "$":
  // "$1$saltsalt$md5..." is logged as "$1$saltsalt$".
  if (stored.compare(0, 3, "$1$") == 0) {
    const std::string salt = stored.substr(0, 12);
    log_message(src, 7, "MD5 hash found in password <%s>. Using salt <%s>.", "*", salt.c_str());
    return true;
  }
  return false;
}

}  // namespace

bool check_pap(const NameHolder* src, const RadiusPacket& request, RadiusPacket*, AuthSession* session) {
  if (!start(session)) return false;
  std::vector<uint8_t> given;
  int error = 0;
  // A request without a usable password, or a session without a user, ends here at state 128 and
  // with no verdict line in the log.
  if (!pap_password(request, &given, &error) || !session->user) return false;
  const std::string& stored = session->user->password;
  // The hash test comes first and settles the matter: a stored value with a hash prefix is refused
  // even when the peer sends exactly the same text, so a hash cannot serve as a password.
  // Otherwise the whole values are compared, so "secret123" fails against "secret12".
  const bool ok = !hashed_stored_password(src, stored) && radius::equal_bytes(given, bytes_of(stored));
  std::memset(given.data(), 0, given.size());
  return finish(src, "PAP", session, ok);
}

// Rebuilds the digest the peer should have sent, MD5 over identifier, password and challenge, and
// compares it with the one in CHAP-Password.
bool check_chap(const NameHolder* src, const RadiusPacket& request, RadiusPacket*, AuthSession* session) {
  // One identifier octet and a 16-octet digest make 17. A shorter value is refused before the
  // digest is read; octets after the 17th are ignored.
  constexpr size_t kChapPasswordSize = 1 + radius::kMd5Size;
  if (!start(session)) return false;
  std::vector<uint8_t> chap;
  if (request.get_bytes(radius::kVendorNone, radius::kChapPassword, &chap) != 0 || chap.size() < kChapPasswordSize ||
      !session->user)
    return false;
  std::vector<uint8_t> challenge;
  // CHAP-Challenge is optional. Without it the peer has used the Request Authenticator as its
  // challenge, so the same 16 octets go into the digest here.
  if (request.get_bytes(radius::kVendorNone, radius::kChapChallenge, &challenge) == 0) {
    log_message(src, 7, "%s: Challenge size: %d", "CHAP", static_cast<int>(challenge.size()));
  } else {
    log_message(src, 7, "%s: Using Authenticator as CHAP-Challenge", "CHAP");
    challenge.assign(request.authenticator, request.authenticator + radius::kAuthenticatorSize);
  }
  uint8_t expected[radius::kMd5Size];
  // The order of the three parts is fixed by CHAP, and a failing md5() counts as a wrong password
  // because expected would then hold nothing usable.
  const bool ok = radius::md5({{chap.data(), 1}, bytes_of(session->user->password), challenge}, expected) == 0 &&
                  radius::equal_bytes({chap.data() + 1, radius::kMd5Size}, expected);
  return finish(src, "CHAP", session, ok);
}

// Recomputes the NT-Response from the stored password and, if it matches, adds the server's own
// proof and, on request, the MPPE keys. All values are computed before the reply is touched, so a
// failure at any step leaves it without MS-CHAPv2 attributes.
bool check_mschapv2(const NameHolder* src, const RadiusPacket& request, RadiusPacket* reply, AuthSession* session,
                    uint32_t auth_flags) {
  // Ident (1), Flags (1), Peer-Challenge (16), Reserved (8), NT-Response (24).
  constexpr size_t kResponseSize = 50;
  constexpr size_t kPeerOffset = 2;
  // 2 + 16 + 8 = 26, and the 24 octets from there end at 50, the size required below. That check
  // is what keeps the peer and nt pointers inside the response.
  constexpr size_t kNtOffset = 26;
  constexpr uint8_t kSuccessIdent = 0x81;
  if (!start(session)) return false;
  std::vector<uint8_t> challenge;
  std::vector<uint8_t> response;
  if (request.get_bytes(radius::kVendorMicrosoft, radius::kMsChapChallenge, &challenge) != 0 ||
      challenge.size() != mschap::kChallengeSize ||
      request.get_bytes(radius::kVendorMicrosoft, radius::kMsChap2Response, &response) != 0 ||
      response.size() < kResponseSize || !session->user)
    return false;
  // The login goes into the hash octet by octet, so it has to be spelled as the peer spelled it: a
  // response made for "User" does not verify against "user".
  const std::string& user = session->login;
  const uint8_t* peer = response.data() + kPeerOffset;
  const uint8_t* nt = response.data() + kNtOffset;

  uint8_t hash[mschap::kHashSize];
  uint8_t expected[mschap::kNtResponseSize];
  // rc carries the first error through the chain, and each later step runs only while it is 0.
  int rc = mschap::nt_password_hash(session->user->password, hash);
  if (rc == 0) rc = mschap::nt_response(challenge.data(), peer, user, hash, expected);
  std::string success;
  // The server's proof is made only after the peer's response has matched. A mismatch becomes
  // EACCES and so takes the same way out as a failed primitive.
  if (rc == 0 && radius::equal_bytes({nt, mschap::kNtResponseSize}, expected))
    rc = mschap::authenticator_response(hash, nt, peer, challenge.data(), user, &success);
  else if (rc == 0)
    rc = EACCES;
  // Zeroed so that the wipes below act on defined memory when the keys were not asked for or an
  // earlier step failed.
  mschap::ServerKeys keys{};
  if (rc == 0 && (auth_flags & kAuthFlagMppe)) rc = mschap::server_keys(hash, nt, &keys);
  // The hash is all that is needed to answer a challenge in the password's place, so it is wiped
  // right after its last use, whatever rc says.
  OPENSSL_cleanse(hash, sizeof hash);
  if (rc == ENOSYS) log_message(src, 3, "%s: no MD4 or DES in this OpenSSL, unable to check", "MS-CHAPv2");
  if (rc != 0) {
    OPENSSL_cleanse(&keys, sizeof keys);
    return finish(src, "MS-CHAPv2", session, false);
  }

  // 1 + 42 = 43 octets: the ident, then the "S=" string. The cast to char selects the operator+
  // that puts one character before a string.
  const std::string value = static_cast<char>(kSuccessIdent) + success;
  reply->add_bytes(radius::kVendorMicrosoft, radius::kMsChap2Success, value.data(), value.size());
  finish(src, "MS-CHAPv2", session, true);
  if (auth_flags & kAuthFlagMppe) {
    log_message(src, 7, "%s: MPPE Keys send", "MS-CHAPv2");
    reply->add_bytes(radius::kVendorMicrosoft, radius::kMsMppeSendKey, keys.send, sizeof keys.send);
    reply->add_bytes(radius::kVendorMicrosoft, radius::kMsMppeRecvKey, keys.recv, sizeof keys.recv);
    reply->add_int(radius::kVendorMicrosoft, radius::kMsMppeEncryptionPolicy, 1);
    reply->add_int(radius::kVendorMicrosoft, radius::kMsMppeEncryptionTypes, 6);
  }
  OPENSSL_cleanse(&keys, sizeof keys);
  return true;
}

namespace {

constexpr const char* kEap = "EAP";
constexpr uint8_t kRefusalId = 254;
constexpr std::string_view kIdentityRequest = "EAP-Request/Identity";

// The Failure with identifier 254 that ends an exchange the server cannot go on with.
bool eap_refuse(RadiusPacket* reply, AuthSession* session) {
  // The two octets after the identifier are the packet's length, high octet first: 0 and 4, just
  // the header.
  const uint8_t failure[radius::kEapHeaderSize] = {radius::kEapFailure, kRefusalId, 0, radius::kEapHeaderSize};
  reply->add_bytes(radius::kVendorNone, radius::kEapMessage, failure, sizeof failure);
  reply->code = radius::kAccessReject;
  session->eap.phase = EapState::kFailed;
  session->state = kStarted;
  return false;
}

// The input step of the phase table.
void eap_input(const radius::EapPacket* in, EapState& eap) {
  if (!in) {
    eap.phase = EapState::kFailed;
    return;
  }
  switch (eap.phase) {
    case EapState::kStart:
    case EapState::kIdentityAsked:
    case EapState::kIdentityKnown:
      // Before the challenge, only a Response of type Identity is accepted; anything else, such as
      // an early Nak, fails.
      if (in->code == radius::kEapResponse && in->type == radius::kEapTypeIdentity) {
        eap.identity.assign(in->data.begin(), in->data.end());
        eap.phase = EapState::kIdentityKnown;
      } else {
        eap.phase = EapState::kFailed;
      }
      return;
    case 3:
    case 4:
    case 5: {
      // Failure is set first, so each way out of this case refuses except the one line that sets
      // kSucceeded after the digests match.
      eap.phase = EapState::kFailed;
      if (in->code != radius::kEapResponse) return;
      if (in->type == radius::kEapTypeNak) {
        if (!in->data.empty()) std::fprintf(stderr, "EAP: Nak got : %x\n", in->data[0]);
        return;
      }
      // The first data octet precedes the 16-octet digest, hence at least 17. A session without a
      // challenge or with an empty password cannot succeed.
      if (in->data.size() < 1 + radius::kMd5Size || !eap.challenge || eap.password.empty()) return;
      uint8_t expected[radius::kMd5Size];
      if (radius::md5({{&in->identifier, 1}, bytes_of(eap.password), {eap.challenge->data(), eap.challenge->size()}},
                      expected) == 0 &&
          radius::equal_bytes({in->data.data() + 1, radius::kMd5Size}, expected))
        eap.phase = EapState::kSucceeded;
      return;
    }
    default:
      return;
  }
}

// The output step: the packet to send, or false when none could be built.
bool eap_output(EapState& eap, radius::EapPacket* out) {
  switch (eap.phase) {
    case EapState::kStart:
      out->code = radius::kEapRequest;
      out->type = radius::kEapTypeIdentity;
      out->data.assign(kIdentityRequest.begin(), kIdentityRequest.end());
      eap.phase = EapState::kIdentityAsked;
      break;
    case EapState::kIdentityAsked:
    case EapState::kIdentityKnown:
      // The challenge is the only method on offer: with another eap.method a known identity still
      // ends in Failure.
      if (eap.phase == EapState::kIdentityKnown && eap.method == radius::kEapTypeMd5Challenge) {
        // 4 octets of the time, then 12 random ones.
        std::array<uint8_t, radius::kMd5Size> c{};
        radius::put32(c.data(), static_cast<uint32_t>(eap.time));
        if (radius::random_bytes(c.data() + 4, c.size() - 4) != 0) return false;
        // Kept in the session, since the answer comes in a later request and the input step hashes
        // these same octets again.
        eap.challenge = c;
        out->code = radius::kEapRequest;
        out->type = radius::kEapTypeMd5Challenge;
        // The data is the length octet 16 and then the challenge, 17 octets in all.
        out->data.assign(1, static_cast<uint8_t>(c.size()));
        out->data.insert(out->data.end(), c.begin(), c.end());
        eap.phase = EapState::kChallengeSent;
      } else {
        out->code = radius::kEapFailure;
        eap.phase = EapState::kFailed;
      }
      break;
    case EapState::kFailed:
      out->code = radius::kEapFailure;
      break;
    // The input step turns 3 to 5 into kFailed or kSucceeded, so of these only 130 arrives here. A
    // new input path that left the phase at 3 to 5 would send Success without proof.
    default:  // 3 to 5 and 130
      out->code = radius::kEapSuccess;
      break;
  }
  // Identifiers are one octet: 255 is followed by 0.
  eap.last_id = (eap.last_id + 1) & 0xFF;
  out->identifier = static_cast<uint8_t>(eap.last_id);
  return true;
}

}  // namespace

// Runs one EAP round. The first request brings the identity and gets a challenge, the second
// brings the digest and gets Success or Failure. False therefore means either "refused" or "not
// yet", which the caller tells apart by reply->code and session->state.
bool check_eap(const NameHolder* src, const RadiusPacket& request, RadiusPacket* reply, AuthSession* session,
               RadiusCache& cache, const std::string& login) {
  log_message(src, 3, "EAP is not fully supported now...");
  if (!session) {
    log_message(src, 7, "No EAP State found...");
    return false;
  }
  const RadiusPacket::Chain* messages = request.values(radius::kVendorNone, radius::kEapMessage);
  if (!messages || messages->empty()) return false;
  // Done before any packet is judged, so that refusals carry the attribute too. Its HMAC is
  // defined over the packet with zeroes in this place, hence the zero value.
  if (!reply->has(radius::kVendorNone, radius::kMessageAuthenticator)) {
    const uint8_t zero[radius::kMessageAuthenticatorSize] = {};
    reply->add_bytes(radius::kVendorNone, radius::kMessageAuthenticator, zero, sizeof zero);
  }
  EapState& eap = session->eap;
  log_message(src, 7, "%s: Current   state: %d", kEap, eap.phase);

  radius::EapPacket in;
  const std::vector<uint8_t>& first = messages->front();
  const bool parsed = in.parse(first.data(), first.size()) == 0;
  if (parsed) {
    log_message(src, 7, "EAP Dump: %d/%d of size %d (id %d)", in.code, in.type, static_cast<int>(in.data.size()),
                in.identifier);
    // The counter follows the peer upwards and the output step adds one: identity 7 is answered
    // with 8, and the answer 8 with 9.
    if (in.identifier > eap.last_id) eap.last_id = in.identifier;
  }
  // Has to be set before eap_output, which puts it into the challenge's first four octets.
  eap.time = time(nullptr);
  eap_input(parsed ? &in : nullptr, eap);
  log_message(src, 7, "%s: After In  state: %d", kEap, eap.phase);

  if (eap.phase == EapState::kIdentityKnown) {
    log_message(src, 7, "%s: Identity <%s> got", kEap, eap.identity.c_str());
    // The identity proves the password; User-Name picks who pays. They must be one login.
    const std::string identity = lower_octets(drop_internal_realm(src, cache, eap.identity, "EAP: Identity <%s>"));
    // Both sides have had the same steps, so "ALICE@inner" with "inner" as an internal realm
    // equals the login "alice".
    if (identity != login) {
      log_message(src, 4, "%s: Identity <%s> does not match User-Name <%s>", kEap, eap.identity.c_str(),
                  login.c_str());
      return eap_refuse(reply, session);
    }
    std::unique_ptr<RadiusUser> user = cache.find_login(identity);
    if (!user) {
      log_message(src, 7, "%s: No info for <%s> found", kEap, eap.identity.c_str());
      return eap_refuse(reply, session);
    }
    // The next round's input step reads only EapState, so the password has to travel there along
    // with the challenge.
    eap.password = user->password;
    session->user = std::move(user);
    // Provisional: if no challenge can be built, the code below puts the state back to 128.
    session->state = kNextRound;
  }

  radius::EapPacket out;
  std::vector<uint8_t> bytes;
  if (!eap_output(eap, &out) || out.encode(&bytes) != 0) {
    log_message(src, 7, "%s: Unable to build reply", kEap);
    return eap_refuse(reply, session);
  }
  log_message(src, 7, "%s: After Out state: %d", kEap, eap.phase);
  reply->add_bytes(radius::kVendorNone, radius::kEapMessage, bytes.data(), bytes.size());
  // A finished exchange is not kept: a stored success would pass the next request unchecked.
  switch (eap.phase) {
    case EapState::kFailed:
      reply->code = radius::kAccessReject;
      session->state = kStarted;
      return false;
    case EapState::kSucceeded:
      reply->code = radius::kAccessAccept;
      session->state = kPassed;
      return true;
    // The challenge is on its way: nothing is proven yet, so the result is false while the state
    // stays at 8.
    default:
      reply->code = radius::kAccessChallenge;
      return false;
  }
}

namespace {

// The override counts only as a whole decimal number from 0 to 1000: "50" gives 50 ms, while "",
// "50x", "-1" and "2000" fall back to one second.
std::chrono::milliseconds card_retry_wait() {
  if (const char* v = std::getenv("OBX5_CARD_RETRY_MS_FOR_TEST")) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (end != v && *end == '\0' && ms >= 0 && ms <= 1000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(1);
}

}  // namespace

// The core answers with a uid only; the login itself reaches the cache separately, so the function
// polls the cache for it after a successful answer.
std::unique_ptr<RadiusUser> card_autoadd(const NameHolder* src, const RadiusPacket& request,
                                         const std::string& login, RadiusCache& cache) {
  constexpr int kLooks = 3;
  log_message(src, 7, "Attempt to add new Card user: <%s>", login.c_str());
  if (!cache.settings() || !cache.settings()->card_autoadd) {
    log_message(src, 7, "Card Auto-add is disabled");
    return nullptr;
  }
  std::vector<uint8_t> password;
  int error = 0;
  if (!pap_password(request, &password, &error)) {
    char buf[128];
    // Uses the returned pointer and not buf, because the GNU strerror_r may return a static string
    // and leave buf unwritten.
    log_message(src, 4, "Unable to fetch PAP password: %s", strerror_r(error, buf, sizeof buf));
    return nullptr;
  }
  std::string text(password.begin(), password.end());
  std::memset(password.data(), 0, password.size());
  const int uid = cache.card_autoadd(login, text);
  OPENSSL_cleanse(text.data(), text.size());
  log_message(src, 7, "Got AutoAdd %d UID from core.", uid);
  // A negative uid means that no card was created, so there is nothing to wait for.
  if (uid < 0) return nullptr;
  const auto wait = card_retry_wait();
  for (int i = 0; i < kLooks; ++i) {
    log_message(src, 6, "Retry:%d to find user <%s>", i, login.c_str());
    if (std::unique_ptr<RadiusUser> user = cache.find_login(login)) {
      log_message(src, 6, "User <%s> added.", login.c_str());
      return user;
    }
    // Also waits after the last look, so a login that never arrives costs three waits, three
    // seconds by default.
    std::this_thread::sleep_for(wait);
  }
  log_message(src, 4, "Errors adding card <%s>. Rehash failed", login.c_str());
  return nullptr;
}
