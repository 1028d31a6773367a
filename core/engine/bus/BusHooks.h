#pragma once
// Connects the data layer's block seam (DBAccess::hooks().post_block) to a bus: the data
// operations then queue their block messages on that bus's normal queue.
// Call before other threads use the data layer; null disconnects.
class BusLogic;

void install_bus_hooks(BusLogic* bus);
// The bus installed last, or null: the data operations post their other messages on it.
BusLogic* installed_bus();
