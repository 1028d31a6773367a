#pragma once
// Builds the core's modules in their fixed order and hands each to the registry, whose
// insertion runs the module's init hook; an init failure throws OBX::ModMap::initException.
namespace OBX {
class ModMap;
}
class OBXConfig;

// The engine's implementations of the data layer's seams (charging, the aggregation tables,
// the bus) and the function modules' view of the aggregation tables, installed before the
// data module is made. Idempotent.
void install_data_seams();

void assemble_core_modules(OBX::ModMap* registry, OBXConfig* config);

// The first part of the orderly stop, before the registry goes: the LUMO listeners stop and
// their sessions end, the raw traffic store is committed, the classifier charges what it
// aggregated and stops, then the collector, the timed events and the bus worker stop.
// Nothing of the engine when the assembly did not get that far.
void stop_core_traffic();

// After the registry is gone: what the assembly made but the registry does not own (a first
// LUMO listener that listens nowhere).
void delete_unregistered_modules();
