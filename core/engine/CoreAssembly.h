#pragma once
// Builds the core's modules in their fixed order and hands each to the registry, whose
// insertion runs the module's init hook; an init failure throws OBX::ModMap::initException.
namespace OBX {
class ModMap;
}
class OBXConfig;

void assemble_core_modules(OBX::ModMap* registry, OBXConfig* config);
