// The RADIUS server's function module: 0x1003 (radius_feed) keeps the call open while the
// core pushes its state and changes; 0x1004 (radius_upload) takes the server's requests.
// The streams: lumo/streams/RadiusFeed.h and RadiusUpload.h; the work: ModRadius.
#include "core/engine/radius/ModRadius.h"
#include "core/rpc/LumoModuleAbi.h"
#include "foundation/Logger.h"
#include "lumo/LumoConn.h"
#include "lumo/streams/RadiusFeed.h"
#include "lumo/streams/RadiusUpload.h"

namespace {

void radius_feed_call(LumoConn& conn) {
  if (ModRadius* m = ModRadius::install()) m->serve_feed(conn);
}

void radius_upload_call(LumoConn& conn) {
  if (ModRadius* m = ModRadius::install()) m->serve_requests(conn);
}

}  // namespace

extern "C" {
const lumo_symtab_entry _lumo_symtab[] = {{radius_feed::kFunction, radius_feed_call, "radius_feed"},
                                          {radius_upload::kFunction, radius_upload_call, "radius_upload"},
                                          {0, nullptr, nullptr}};
const char* _lumo_module = "lumo_radius";
const char* _lumo_version = "1.0";

void _lumo_init(RPCFMan*) { (void)ModRadius::install(); }
}
