// Any bytes as the packets of a peer, through each reader of the streams: a reader returns a
// record or throws one of the item calls' errors, and a record it returns writes and reads
// back the same.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "lumo/streams/FirewallStream.h"
#include "lumo/streams/PacketItems.h"

namespace {

// Runs f, which reads from packets; an error other than the item calls' ends the run.
template <typename F>
void guarded(F&& f) {
  try {
    f();
  } catch (int e) {
    if (e != EINVAL && e != ENOENT && e != EBADMSG) abort();
  }
}

// What w wrote, read back by read, must equal what came in.
template <typename Write, typename Read>
void round_trip(Write&& write, Read&& read) {
  lumo::PacketItemWriter w;
  try {
    write(w);
  } catch (int) {
    abort();  // a record read from packets fits in packets
  }
  if (w.flush() != 0) abort();
  lumo::PacketItemReader r(w.bytes());
  try {
    read(r);
  } catch (int) {
    abort();
  }
  if (!r.at_end()) abort();
}

void firewall_stream(std::span<const uint8_t> bytes) {
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    const fw_stream::CallArgs args = fw_stream::read_call(r);
    round_trip([&](lumo::ItemWriter& w) { fw_stream::write_call(w, args); },
               [&](lumo::ItemReader& in) {
                 const fw_stream::CallArgs back = fw_stream::read_call(in);
                 if (back.resync != args.resync || back.name != args.name) abort();
               });
  });
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    // As the agent's loop: one command after another until the packets fail.
    for (;;) {
      const int32_t code = fw_stream::read_command(r);
      if (code == fw_stream::kExec) {
        const fw_stream::Exec e = fw_stream::read_exec(r);
        round_trip([&](lumo::ItemWriter& w) { fw_stream::write_exec(w, e); },
                   [&](lumo::ItemReader& in) {
                     if (fw_stream::read_command(in) != fw_stream::kExec) abort();
                     const fw_stream::Exec back = fw_stream::read_exec(in);
                     if (back.rule != e.rule || back.login != e.login || back.password != e.password) abort();
                   });
      } else if (code == fw_stream::kError) {
        const std::string message = fw_stream::read_error(r);
        round_trip([&](lumo::ItemWriter& w) { fw_stream::write_error(w, message); },
                   [&](lumo::ItemReader& in) {
                     if (fw_stream::read_command(in) != fw_stream::kError) abort();
                     if (fw_stream::read_error(in) != message) abort();
                   });
      }
    }
  });
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    fw_stream::read_ping_reply(r);
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  firewall_stream({data, size});
  return 0;
}
