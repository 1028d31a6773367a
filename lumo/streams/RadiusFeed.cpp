#include "lumo/streams/RadiusFeed.h"

namespace radius_feed {

int32_t read_command(lumo::ItemReader& r) { return r.get_int(); }

}  // namespace radius_feed
