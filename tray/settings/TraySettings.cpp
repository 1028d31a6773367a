/*
 * Keeps the tray's settings record in per-user registry values. The constructor fixes the program
 * name and key and centres the dialog, Load fills the public fields section by section, and Save
 * writes them back. The small readers turn a failed registry read into false or "", and Load
 * decides which values are required and which may be missing. Load stops at the first missing
 * required value, while Save attempts every write and reports one result for them all.
 */
#include "tray/settings/TraySettings.h"

#include <algorithm>
#include <cstdint>

#include "platform/RegistryStore.h"
#include "tray/settings/Autostart.h"
#include "tray/settings/PasswordProtection.h"

namespace tray {
namespace {

// A value of another type reads as missing, as an absent one does.
bool read_dword(const std::string& key, const char* name, int* out) {
  // Read into a local so a failed read leaves *out alone, which lets Load keep a field's earlier
  // value. The cast brings negatives back: 0xffffffff becomes -1.
  uint32_t v = 0;
  if (platform::registry_read_dword(key, name, &v) != 0) return false;
  *out = static_cast<int>(v);
  return true;
}

// Any nonzero number counts as on, so a stored 2 reads as true and the next Save writes it as 1.
bool read_flag(const std::string& key, const char* name, bool* out) {
  int v = 0;
  if (!read_dword(key, name, &v)) return false;
  *out = v != 0;
  return true;
}

// "" when missing.
std::string read_text(const std::string& key, const char* name) {
  std::string v;
  if (platform::registry_read_string(key, name, &v) != 0) return "";
  return v;
}

}  // namespace

// "/usr/bin/x" gives "x"; a path without a slash, the empty one included, comes back whole.
std::string DefaultProgramName() {
  const std::string path = current_program_path();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// program_name_ is declared before key_ and so is initialised first. key_ has to use the member,
// because the parameter may already have been moved from.
TraySettings::TraySettings(std::string program_name, const TrayRect& desktop)
    : program_name_(program_name.empty() ? DefaultProgramName() : std::move(program_name)),
      key_("HKEY_CURRENT_USER\\Software\\Verno\\" + program_name_) {
  SetMessageDlgRect(DefaultMessageDlgRect(desktop));
}

// On the default 1024 x 768 desktop, left is (1024 - 350) / 2 = 337 and top (768 - 250) / 2 = 259.
// A desktop smaller than the dialog gives a rectangle that overhangs it on both sides.
TrayRect TraySettings::DefaultMessageDlgRect(const TrayRect& desktop) {
  TrayRect r;
  r.left = desktop.left + (desktop.right - desktop.left - kMessageDlgWidth) / 2;
  r.top = desktop.top + (desktop.bottom - desktop.top - kMessageDlgHeight) / 2;
  r.right = r.left + kMessageDlgWidth;
  r.bottom = r.top + kMessageDlgHeight;
  return r;
}

bool TraySettings::Load() {
  const std::string net = key_ + "\\Network";
  const std::string other = key_ + "\\Other";
  const std::string dlg = key_ + "\\MessageDlg";

  // These three are optional and assigned directly, so a missing one clears the field.
  address = read_text(net, "Address");
  web_server_address = read_text(net, "WebServerAddress");
  ca_file = read_text(net, "CAFile");
  if (!read_dword(net, "Port", &port)) return false;
  if (!read_dword(net, "RefreshTime", &refresh_time)) return false;
  refresh_time = std::clamp(refresh_time, kMinRefreshTime, kMaxRefreshTime);
  // Held in a local so that an empty login stops the load without wiping the login already in the
  // record.
  std::string text = read_text(net, "Login");
  if (text.empty()) return false;
  login = std::move(text);
  if (!load_password(net, &password)) return false;

  if (!read_flag(other, "SwitchInternetOnStart", &switch_internet_on_start)) return false;
  if (!read_flag(other, "SwitchInternetOnExit", &switch_internet_on_exit)) return false;
  if (!read_flag(other, "StartOnSystemLoad", &start_on_system_load)) return false;
  if (text = read_text(other, "LanguageSuffix"); !text.empty()) language_suffix = std::move(text);

  if (!read_dword(dlg, "Left", &left) || !read_dword(dlg, "Right", &right) || !read_dword(dlg, "Top", &top) ||
      !read_dword(dlg, "Bottom", &bottom))
    return false;
  if (!read_dword(dlg, "LastMessageCheck", &last_message_check)) last_message_check = 0;
  valid = true;
  return true;
}

bool TraySettings::Save() {
  const std::string net = key_ + "\\Network";
  const std::string other = key_ + "\\Other";
  const std::string dlg = key_ + "\\MessageDlg";
  // Negative coordinates wrap, -5 to 0xfffffffb, and read_dword reverses it.
  auto dword = [](int v) { return static_cast<uint32_t>(v); };

  int err = 0;
  // Holds on to the first error without stopping, so one failed write doesn't keep the later
  // values from being written.
  auto keep = [&err](int e) {
    if (err == 0) err = e;
  };
  keep(platform::registry_write_string(net, "Address", address));
  keep(platform::registry_write_string(net, "WebServerAddress", web_server_address));
  keep(platform::registry_write_string(net, "CAFile", ca_file));
  keep(platform::registry_write_dword(net, "Port", dword(port)));
  keep(platform::registry_write_dword(net, "RefreshTime", dword(refresh_time)));
  keep(platform::registry_write_string(net, "Login", login));
  keep(save_password(net, password));
  keep(platform::registry_write_dword(other, "SwitchInternetOnStart", switch_internet_on_start ? 1 : 0));
  keep(platform::registry_write_dword(other, "SwitchInternetOnExit", switch_internet_on_exit ? 1 : 0));
  keep(platform::registry_write_dword(other, "StartOnSystemLoad", start_on_system_load ? 1 : 0));
  keep(platform::registry_write_string(other, "LanguageSuffix", language_suffix));
  keep(platform::registry_write_dword(dlg, "Left", dword(left)));
  keep(platform::registry_write_dword(dlg, "Right", dword(right)));
  keep(platform::registry_write_dword(dlg, "Top", dword(top)));
  keep(platform::registry_write_dword(dlg, "Bottom", dword(bottom)));
  keep(platform::registry_write_dword(dlg, "LastMessageCheck", dword(last_message_check)));

  // The autostart entry follows the flag at every save; its failure leaves the rest standing.
  if (start_on_system_load) {
    // With no path to start, an existing entry is left as it is.
    const std::string program = current_program_path();
    if (!program.empty()) (void)write_autostart_entry(program_name_, program);
  } else {
    (void)remove_autostart_entry(program_name_);
  }
  return err == 0;
}

}  // namespace tray
