/*
 * Passes RfwMain and rfw_shutdown to program_entry, whose result is the exit code.
 */
#include "foundation/ServiceWrapper.h"
#include "rfw/RfwMain.h"

int main(int argc, char** argv) {
  static const ServiceProgram program = {"obx5_rfw", "OBX5 RFW Service", "obx5_rfw", RfwMain, rfw_shutdown};
  return program_entry(program, argc, argv);
}
