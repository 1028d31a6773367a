#pragma once
// The tray notifier's one session with the core: it logs in as the subscriber over verified
// TLS, checks that the core speaks our version, and makes the six user calls
// (lumo/streams/SubscriberCalls).
//
// Connect may run on a worker thread and the calls on the UI thread, never two at once: the
// session takes no lock. Every wait has a limit (about 10 s to connect and log in, about 30 s
// per reply), so a silent core cannot hang the caller; an expired wait fails the exchange.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumo/streams/SubscriberCalls.h"

class LumoClient;

namespace tray {

class MessageStore;

using AccountInfo = subscriber_calls::AccountInfo;
using ServiceLine = subscriber_calls::ServiceLine;

// Connect's results.
enum ConnectResult : int {
  kConnected = 0,
  kConnectMissingParameter = 2,  // empty host, login or password, or port 0
  kConnectUnresolved = 3,        // the host does not resolve
  kConnectFailed = 4,  // refused, rejected, no TLS (or a plain grant), bad certificate, CA file, time limit
  kConnectNoVersion = 5,     // logged in, but the version call failed: closed again
  kConnectOtherVersion = 6,  // logged in, the core speaks another version: still connected
};

// The results of the five calls after the login.
enum CallResult : int {
  kCallDone = 0,
  kCallNotConnected = 1,  // nothing sent
  kCallFailed = 7,        // the exchange failed; the session is closed
};

class TraySession {
 public:
  static constexpr const char* kClientVersion = "5.1.10";
  static constexpr int kConnectTimeLimitMs = 10000;
  static constexpr int kReplyTimeLimitMs = 30000;

  TraySession();
  ~TraySession();
  TraySession(const TraySession&) = delete;
  TraySession& operator=(const TraySession&) = delete;

  // Of port only the low 16 bits count; 0 counts as missing.
  void SetServer(std::string host, int port);
  void SetCredentials(std::string login, std::string password);
  void SetClientVersion(std::string text) { client_version_ = std::move(text); }
  // The core's CA (PEM) for the certificate check; "" trusts the system store. The TLS
  // context is made once per process, at the first Connect: later changes need a restart.
  void SetCaFile(std::string path) { ca_file_ = std::move(path); }
  // Not owned; may be null (messages are then not kept).
  void SetMessageStore(MessageStore* store) { store_ = store; }
  // The waits' limits (0: none); the defaults above.
  void SetTimeLimits(int connect_ms, int reply_ms) {
    connect_ms_ = connect_ms;
    reply_ms_ = reply_ms;
  }

  // A ConnectResult.
  int Connect();
  void Disconnect();

  // get_server_version: true when the exchange succeeded. VersionMatches: it succeeded and the
  // core's version (its text before the first "-") equals ours byte for byte.
  bool FetchServerVersion();
  bool VersionMatches();
  std::string ServerVersion() const { return server_version_; }

  // CallResults.
  int SwitchInternet();
  int SetSwitchOffOnExit(bool on);
  int GetInternetState();
  // Asks for the messages after *last_message_check. Only a complete reply counts: then
  // *last_message_check takes the core's value, the messages are appended to the store and
  // the store is saved (also when none came), and *arrived tells whether any came. A failed
  // exchange changes neither the value nor the store.
  int GetNewMessages(int* last_message_check, bool* arrived);
  // A complete reply replaces the account list and the divisor; a failed one keeps both. Not
  // connected: the list is emptied.
  int GetUserInfo();

  bool connected() const { return connected_; }
  int internet_state() const { return internet_state_; }
  double balance() const { return balance_; }
  int divisor() const { return divisor_; }
  const std::vector<AccountInfo>& accounts() const { return accounts_; }

 private:
  // One call: code, then body (puts, flush, gets), then the end of the call. A CallResult;
  // any failure closes the session.
  template <typename Body>
  int Exchange(int32_t code, Body&& body);

  std::unique_ptr<LumoClient> client_;  // only while connected
  bool connected_ = false;
  std::string host_;
  int port_ = 0;
  std::string login_;
  std::string password_;
  std::string ca_file_;
  std::string client_version_ = kClientVersion;
  std::string server_version_;
  int connect_ms_ = kConnectTimeLimitMs;
  int reply_ms_ = kReplyTimeLimitMs;
  int divisor_ = subscriber_calls::kCostDivisor;
  double balance_ = 0;
  int internet_state_ = 0;
  std::vector<AccountInfo> accounts_;
  MessageStore* store_ = nullptr;
};

}  // namespace tray
