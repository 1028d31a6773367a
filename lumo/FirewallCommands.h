#pragma once
// The firewall agents' LUMO call and the commands the core writes on it: one definition for
// the core's firewall manager and the agent obx5_rfw.
#include <cstdint>

namespace rfw_cmd {
// The agent's call: {int resync (1: send every rule now), string name}, then kept open.
constexpr int32_t kFunction = 0xA0;
// Core to agent: the code, then the items named.
constexpr int32_t kPing = 1;   // none; the agent answers the int 1
constexpr int32_t kExec = 2;   // string rule, string login, string password
constexpr int32_t kStop = 3;   // none; the agent's process ends
constexpr int32_t kFlush = 4;  // none; nothing is done
constexpr int32_t kError = -1; // string message; the agent pauses, then logs in again
}  // namespace rfw_cmd
