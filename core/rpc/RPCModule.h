#pragma once
// The record of a loaded function module, kept by RPCFMan under its name.
#include <string>
#include <vector>

class RPCFMan;

struct RPCModule {
  using InitFn = void (*)(RPCFMan*);
  using FiniFn = void (*)();

  std::string name;        // _lumo_module, else the file path
  std::string path;
  std::string version;     // _lumo_version, else "current"
  bool persistent = false;  // _lumo_persistent is exported
  void* handle = nullptr;  // dlopen's; never closed
  InitFn init = nullptr;
  FiniFn fini = nullptr;   // recorded, never called
  std::vector<int> codes;  // registered, in table order
};
