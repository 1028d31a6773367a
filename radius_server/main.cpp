/*
 * Starts the RADIUS service by handing its names and RadiusMain to program_entry.
 */
#include "foundation/ServiceWrapper.h"
#include "radius_server/RadiusMain.h"

int main(int argc, char** argv) {
  static const ServiceProgram program = {"obx5_radius", "OBX5 Radius Service", "obx5_radius", RadiusMain, nullptr};
  return program_entry(program, argc, argv);
}
