#include "tray/session/TraySession.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <utility>

#include "lumo/LumoClient.h"
#include "lumo/LumoSsl.h"
#include "lumo/packet/LumoWire.h"
#include "tray/messages/MessageStore.h"
#include "tray/messages/TrayMessage.h"

namespace tray {

namespace sc = subscriber_calls;

namespace {

// Raised inside an exchange for a failure that is a result code rather than a throw.
struct ExchangeError {
  bool after_call;  // the core had accepted the call: its end may still be on the way
};

void wipe(std::string* s) {
  OPENSSL_cleanse(s->data(), s->size());
  s->clear();
}

}  // namespace

TraySession::TraySession() = default;

TraySession::~TraySession() {
  Disconnect();
  wipe(&password_);
}

void TraySession::SetServer(std::string host, int port) {
  host_ = std::move(host);
  port_ = port & 0xFFFF;
}

void TraySession::SetCredentials(std::string login, std::string password) {
  login_ = std::move(login);
  wipe(&password_);
  password_ = std::move(password);
}

int TraySession::Connect() {
  Disconnect();
  if (host_.empty() || login_.empty() || password_.empty() || port_ == 0) return kConnectMissingParameter;
  std::unique_ptr<LumoClient> client;
  try {
    client = std::make_unique<LumoClient>();
  } catch (const std::bad_alloc&) {
    return kConnectFailed;
  }
  client->set_login(login_, password_);
  if (client->set_address(host_, port_) != 0) return kConnectUnresolved;
  // The process's one client context: the CA file of the first Connect that loads it.
  if (lumo_ssl_init_client(ca_file_) != 0) return kConnectFailed;
  client->set_ssl_mode(lumo::kSslMode2);
  // The login's waits are held to the connect limit; the calls later get the reply limit.
  client->set_time_limits(connect_ms_, connect_ms_);
  if (client->open_session() != 0) return kConnectFailed;
  // A grant that leaves the connection plain would let a man in the middle strip TLS.
  if (client->active_ssl_mode() == lumo::kSslNone) {
    (void)client->close_session();
    return kConnectFailed;
  }
  client->set_time_limits(connect_ms_, reply_ms_);
  client_ = std::move(client);
  connected_ = true;
  if (VersionMatches()) return kConnected;
  return connected_ ? kConnectOtherVersion : kConnectNoVersion;
}

void TraySession::Disconnect() {
  if (!connected_) return;
  (void)client_->close_session();
  client_.reset();
  connected_ = false;
}

template <typename Body>
int TraySession::Exchange(int32_t code, Body&& body) {
  if (!connected_) return kCallNotConnected;
  bool after_call = false;
  try {
    if (client_->call(code) != 0) throw ExchangeError{false};
    after_call = true;
    body(client_->conn());
    if (client_->wait_end_of_call() != 0) throw ExchangeError{false};
    return kCallDone;
  } catch (const ExchangeError& e) {
    after_call = e.after_call;
  } catch (int) {
    // A get or put: the connection's error code.
  } catch (const std::bad_alloc&) {
  }
  // A reply the core finished sending (a wrong-sized item, say) ends politely; a broken
  // connection or a refused call has nothing more to wait for.
  if (after_call && !client_->conn().broken()) (void)client_->wait_end_of_call();
  Disconnect();
  return kCallFailed;
}

namespace {

// A flush that could not send (the packet too long) fails the exchange like a throw.
void flush(LumoConn& c) {
  if (c.flush() != 0) throw int{ENOMEM};
}

}  // namespace

bool TraySession::FetchServerVersion() {
  std::string version;
  const int rc = Exchange(sc::kGetServerVersion, [&](LumoConn& c) {
    version = sc::read_version(c);
    version.resize(std::min(version.size(), version.find('-')));
  });
  if (rc != kCallDone) return false;
  server_version_.swap(version);
  return true;
}

bool TraySession::VersionMatches() { return FetchServerVersion() && server_version_ == client_version_; }

int TraySession::SwitchInternet() {
  return Exchange(sc::kSwitchInternet, [](LumoConn& c) {
    sc::write_switch_args(c);
    flush(c);
  });
}

int TraySession::SetSwitchOffOnExit(bool on) {
  return Exchange(sc::kSetSwitchOffOnExit, [on](LumoConn& c) {
    sc::write_switch_off_on_exit(c, on);
    flush(c);
  });
}

int TraySession::GetInternetState() {
  sc::InternetState s;
  const int rc = Exchange(sc::kGetInternetState, [&](LumoConn& c) { s = sc::read_internet_state(c); });
  if (rc == kCallDone) {
    internet_state_ = s.state;
    balance_ = s.balance;
  }
  return rc;
}

int TraySession::GetNewMessages(int* last_message_check, bool* arrived) {
  *arrived = false;
  // One past the last, wrapping as the core's int does rather than overflowing.
  const auto first = static_cast<int32_t>(static_cast<uint32_t>(*last_message_check) + 1u);
  sc::NewMessages m;
  const int rc = Exchange(sc::kGetNewMessages, [&](LumoConn& c) {
    sc::write_messages_args(c, first);
    flush(c);
    m = sc::read_new_messages(c);
  });
  if (rc != kCallDone) return rc;
  // Only now, with the whole reply in hand: a cut reply must not move the mark past messages
  // that never arrived.
  try {
    if (store_) {
      for (sc::Message& msg : m.messages)
        store_->Append(std::move(msg.subject), std::move(msg.body), FormatMessageTime(msg.time));
    }
  } catch (const std::bad_alloc&) {
    Disconnect();
    return kCallFailed;
  }
  *last_message_check = m.last;
  *arrived = !m.messages.empty();
  try {
    if (store_) (void)store_->Persist(PersistMode::kSave);
  } catch (const std::bad_alloc&) {
    // The messages are in the store: its next save writes them.
  }
  return kCallDone;
}

int TraySession::GetUserInfo() {
  if (!connected_) {
    accounts_.clear();
    return kCallNotConnected;
  }
  sc::UserInfo info;
  const int rc = Exchange(sc::kGetUserInfo, [&](LumoConn& c) { info = sc::read_user_info(c); });
  if (rc == kCallDone) {
    divisor_ = info.divisor;
    accounts_ = std::move(info.accounts);
  }
  return rc;
}

}  // namespace tray
