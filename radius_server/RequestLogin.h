#pragma once
// The login of a request as the auth and acct handlers both derive it from the User-Name:
// the callback number before a colon, the realm after an at-sign (an internal one dropped),
// then lower-cased octet by octet.
// Thread-safety: free functions; the cache's realm set takes its own lock.
#include <string>

class NameHolder;
class RadiusCache;

// "555:bob" -> login "bob", callback "555" (logged at level 7); without a colon the callback
// is empty and the login the whole text.
void split_callback(const NameHolder* source, const std::string& text, std::string* login, std::string* callback);

// The realm step: with an at-sign, logs "User <%s> with realm <%s> connecting" and drops an
// internal realm ("Realm %s is internal, dropping it"); without one logs no_realm_line (a
// format with one %s: "User <%s> connecting" or "Acct-Start: User <%s>"). The result keeps
// its case.
std::string drop_internal_realm(const NameHolder* source, const RadiusCache& cache, const std::string& login,
                                const char* no_realm_line);

// tolower octet by octet, as the cache keys its logins.
std::string lower_octets(std::string text);
