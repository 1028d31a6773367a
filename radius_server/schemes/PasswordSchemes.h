#pragma once
// The checks that prove a login's password in an Access-Request, called by the auth handler
// once it has the user and the authentication session: PAP, CHAP, MS-CHAPv2 (with MPPE keys),
// EAP-MD5, and the card auto-add that creates an unknown PAP login at the core. Every check
// compares in constant time and writes no password to the log.
// Thread-safety: re-entrant; each request owns its packets and session, the cache locks itself.
#include <cstdint>
#include <memory>
#include <string>

#include "radius_server/cache/records/AuthSession.h"
#include "radius_server/cache/records/RadiusUser.h"
#include "radius_server/codec/RadiusPacket.h"

class NameHolder;
class RadiusCache;

// Each: true on success; null session -> false. The request's User-Password is already decoded for PAP.
bool check_pap(const NameHolder* src, const RadiusPacket& request, RadiusPacket* reply, AuthSession* session);
bool check_chap(const NameHolder* src, const RadiusPacket& request, RadiusPacket* reply, AuthSession* session);
// auth_flags & kAuthFlagMppe: MS-MPPE-Send/Recv-Key added in clear (the auth handler salt-encrypts them),
// policy 1, types 6. Without MD4 or DES in this OpenSSL: false and a level 3 line.
bool check_mschapv2(const NameHolder* src, const RadiusPacket& request, RadiusPacket* reply, AuthSession* session,
                    uint32_t auth_flags);
// login: the request's final login (realm step applied, lower-cased). The EAP identity, after the same steps,
// must equal it (else Failure id 254, state 128, level 4 "EAP: Identity <%s> does not match User-Name <%s>").
// An exchange that ends, in Success or Failure, leaves the session to be discarded.
bool check_eap(const NameHolder* src, const RadiusPacket& request, RadiusPacket* reply, AuthSession* session,
               RadiusCache& cache, const std::string& login);
// PAP only; null when disabled, refused, or not pushed after 3 looks a second apart
// (OBX5_CARD_RETRY_MS_FOR_TEST: the wait in milliseconds instead).
std::unique_ptr<RadiusUser> card_autoadd(const NameHolder* src, const RadiusPacket& request,
                                         const std::string& login, RadiusCache& cache);
