#pragma once
// What a test module records of its load, read back by the tests through dlsym.
#include <string>

#include "core/rpc/LumoModuleAbi.h"

namespace {
std::string g_events;
ModuleGlobals g_globals{};
}  // namespace

extern "C" {
const char* test_events() { return g_events.c_str(); }
const ModuleGlobals* test_globals() { return &g_globals; }
}
