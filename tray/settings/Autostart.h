#pragma once
// Start on log-in: the desktop's autostart entry $XDG_CONFIG_HOME/autostart/<name>.desktop
// (XDG_CONFIG_HOME unset or not absolute: $HOME/.config) running the program by its absolute
// path.
#include <string>
#include <string_view>

namespace tray {

// "" when neither XDG_CONFIG_HOME nor HOME gives a path.
std::string autostart_entry_path(std::string_view name);
// The Exec= value that runs program and nothing else: one argument in double quotes with ",
// `, $ and \ escaped, % doubled, then the backslashes escaped again as a string value wants.
std::string desktop_exec_value(std::string_view program);
// Writes (replaces) the entry. EINVAL for a name that is empty, ".", "..", holds "/" or a
// control character, or a program path that is not absolute or holds a control character.
[[nodiscard]] int write_autostart_entry(std::string_view name, std::string_view program);
// 0 also when there is none.
[[nodiscard]] int remove_autostart_entry(std::string_view name);
// The running program's absolute path (/proc/self/exe); "" when it cannot be read.
std::string current_program_path();

}  // namespace tray
