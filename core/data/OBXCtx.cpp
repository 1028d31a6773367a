#include "core/data/OBXCtx.h"

OBXCtx::OBXCtx() : Module("OBXCtx", "obxctx", 231) {}
