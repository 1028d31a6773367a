/*
 * Cuts a login text at its first colon and at its first at-sign and folds its case; the steps are
 * separate, so the caller picks their order.
 */
#include "radius_server/RequestLogin.h"

#include <cctype>

#include "foundation/Logger.h"
#include "radius_server/cache/RadiusCache.h"

void split_callback(const NameHolder* source, const std::string& text, std::string* login, std::string* callback) {
  // text may be the same string as *login, as accounting passes it, so the callback is cut out
  // before *login is overwritten.
  const size_t colon = text.find(':');
  if (colon == std::string::npos) {
    callback->clear();
    *login = text;
    return;
  }
  *callback = text.substr(0, colon);
  *login = text.substr(colon + 1);
  log_message(source, 7, "Callback check. login contains delimiter! callback number <%s> login <%s>",
              callback->c_str(), login->c_str());
}

std::string drop_internal_realm(const NameHolder* source, const RadiusCache& cache, const std::string& login,
                                const char* no_realm_line) {
  const size_t at = login.find('@');
  if (at == std::string::npos) {
    log_message(source, 7, no_realm_line, login.c_str());
    return login;
  }
  const std::string user = login.substr(0, at);
  const std::string realm = login.substr(at + 1);
  log_message(source, 7, "User <%s> with realm <%s> connecting", user.c_str(), realm.c_str());
  if (!cache.is_internal_realm(realm)) return login;
  log_message(source, 7, "Realm %s is internal, dropping it", realm.c_str());
  return user;
}

std::string lower_octets(std::string text) {
  // tolower is undefined for negative values other than EOF, so octets above 127 go in as
  // unsigned.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}
