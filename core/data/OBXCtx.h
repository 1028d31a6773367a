#pragma once
// Decrypts the passwords that the database stores encrypted.
#include "foundation/Module.h"

class OBXCtx : public Module {
 public:
  OBXCtx();
};
