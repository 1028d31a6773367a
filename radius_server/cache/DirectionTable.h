#pragma once
// The telephony directions and their zones (codes 15 to 22); guarded by the cache's data_lock.
// Its patterns, zones and lookups come with the telephony pricing.
class DirectionTable {};
