/*
 * Hands the core's entry and shutdown functions to the service wrapper, whose result becomes the
 * exit code.
 */
#include "core/engine/CoreMain.h"
#include "foundation/ServiceWrapper.h"

int main(int argc, char** argv) {
  static const ServiceProgram program = {"obx5_core", "OBX5 Core Service", "obx5_core", CoreMain, core_shutdown};
  return program_entry(program, argc, argv);
}
