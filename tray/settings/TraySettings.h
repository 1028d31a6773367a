#pragma once
// The tray's settings record and where it lives: values under
// HKEY_CURRENT_USER\Software\Verno\<program name> in the sections Network, Other and MessageDlg,
// the password in its protected form, and the autostart entry named after the program.
// Not thread-safe: the tray's UI thread owns the one record.
#include <string>

#include "tray/lang/TextHelpers.h"

namespace tray {

class TraySettings {
 public:
  static constexpr int kDefaultPort = 11758;
  static constexpr int kMinRefreshTime = 120;
  static constexpr int kMaxRefreshTime = 1000;
  static constexpr int kMessageDlgWidth = 350;
  static constexpr int kMessageDlgHeight = 250;

  // program_name "" means the running executable's file name (without a directory).
  // The message dialog's rectangle starts centred on desktop.
  explicit TraySettings(std::string program_name = "", const TrayRect& desktop = TrayRect{0, 0, 1024, 768});

  // A 350 x 250 rectangle centred on desktop (integer division).
  static TrayRect DefaultMessageDlgRect(const TrayRect& desktop);

  // Reads the values in a fixed order and stops with false at the first required one that is
  // missing: absent, of another type, or (Password) empty or undecryptable. Values read before
  // it stay, later ones keep what they held. True sets valid.
  bool Load();
  // Writes every value (the password protected, never in the clear), then writes the
  // autostart entry when StartOnSystemLoad is on and removes it when off. False when a value
  // could not be written; the autostart entry failing does not fail the save.
  bool Save();

  const std::string& program_name() const { return program_name_; }
  // HKEY_CURRENT_USER\Software\Verno\<program name>
  const std::string& key() const { return key_; }

  TrayRect MessageDlgRect() const { return TrayRect{left, top, right, bottom}; }
  void SetMessageDlgRect(const TrayRect& r) {
    left = r.left;
    top = r.top;
    right = r.right;
    bottom = r.bottom;
  }

  // The record, in the order the values are kept.
  bool valid = false;  // loaded completely, or accepted in the settings dialog
  std::string address;
  std::string web_server_address;
  int port = kDefaultPort;
  std::string login;
  std::string password;  // clear text in memory only
  int left = 0;
  int right = 0;
  int top = 0;
  int bottom = 0;
  int last_message_check = 0;
  bool switch_internet_on_start = true;
  bool switch_internet_on_exit = true;
  bool start_on_system_load = false;
  bool save_entered_data = true;  // never stored: every run starts with it on
  int refresh_time = kMinRefreshTime;
  std::string language_suffix = "eng";
  std::string ca_file;  // Network\CAFile: the core's CA for verified TLS; "" = the system store

 private:
  std::string program_name_;  // constant after the constructor
  std::string key_;           // constant after the constructor
};

// The running executable's file name without its directory; "" when it cannot be read.
std::string DefaultProgramName();

}  // namespace tray
