#pragma once
// The XDG base directories the tray's files go under, and how they are made.
#include <string>
#include <string_view>

namespace tray {

// The directory in the environment variable env when it is absolute (a relative one is to be
// ignored), else $HOME/home_relative; "" when neither gives one.
std::string xdg_dir(const char* env, std::string_view home_relative);
// Makes dir and its missing parents, each new one 0700. 0 or an errno value.
[[nodiscard]] int make_private_dirs(const std::string& dir);

}  // namespace tray
