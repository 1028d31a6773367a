// Any bytes as the packets of a peer, through each reader of the streams: a reader returns a
// record or throws one of the item calls' errors, and a record it returns writes and reads
// back the same.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "lumo/streams/FirewallStream.h"
#include "lumo/streams/PacketItems.h"
#include "lumo/streams/RadiusFeed.h"
#include "lumo/streams/RadiusUpload.h"
#include "lumo/streams/SubscriberCalls.h"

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

template <typename Write>
std::vector<uint8_t> written(Write&& write) {
  lumo::PacketItemWriter w;
  write(w);
  if (w.flush() != 0) abort();
  return w.bytes();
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

void radius_feed_stream(std::span<const uint8_t> bytes) {
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    // As CoreFeed's loop: whole commands until the packets fail.
    for (;;) {
      const radius_feed::Command c = radius_feed::read_next(r);
      // Compared as written bytes: a double read may be a NaN.
      const std::vector<uint8_t> once = written([&](lumo::ItemWriter& w) { radius_feed::write(w, c); });
      round_trip([&](lumo::ItemWriter& w) { radius_feed::write(w, c); },
                 [&](lumo::ItemReader& in) {
                   const radius_feed::Command back = radius_feed::read_next(in);
                   if (written([&](lumo::ItemWriter& w) { radius_feed::write(w, back); }) != once) abort();
                 });
    }
  });
}

// The core reads a value as the text the server wrote, so what comes back is the text.
void as_text(std::vector<radius_upload::Attr>& attrs) {
  for (radius_upload::Attr& a : attrs) {
    const std::string text = radius_upload::attribute_text(a.value);
    a.value.assign(text.begin(), text.end());
  }
}

void radius_upload_stream(std::span<const uint8_t> bytes) {
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    for (;;) {
      const radius_upload::Request req = radius_upload::read_request(r);
      radius_upload::Request want = req;
      if (auto* s = std::get_if<radius_upload::AcctSession>(&want.data)) as_text(s->attributes);
      if (auto* a = std::get_if<radius_upload::AuthLogRecord>(&want.data)) as_text(a->attributes);
      const std::vector<uint8_t> once = written([&](lumo::ItemWriter& w) { radius_upload::write_request(w, want); });
      round_trip([&](lumo::ItemWriter& w) { radius_upload::write_request(w, req); },
                 [&](lumo::ItemReader& in) {
                   const radius_upload::Request back = radius_upload::read_request(in);
                   if (written([&](lumo::ItemWriter& w) { radius_upload::write_request(w, back); }) != once) abort();
                 });
    }
  });
}

// Each of the tray's readers over the same bytes; what one returns writes and reads back equal
// (the balance compared as its written bytes: it may be a NaN).
void subscriber_calls_stream(std::span<const uint8_t> bytes) {
  namespace sc = subscriber_calls;
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    const std::string v = sc::read_version(r);
    round_trip([&](lumo::ItemWriter& w) { sc::write_version(w, v); },
               [&](lumo::ItemReader& in) {
                 if (sc::read_version(in) != v) abort();
               });
  });
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    const int32_t first = sc::read_messages_args(r);
    round_trip([&](lumo::ItemWriter& w) { sc::write_messages_args(w, first); },
               [&](lumo::ItemReader& in) {
                 if (sc::read_messages_args(in) != first) abort();
               });
  });
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    const sc::InternetState s = sc::read_internet_state(r);
    const std::vector<uint8_t> once = written([&](lumo::ItemWriter& w) { sc::write_internet_state(w, s); });
    round_trip([&](lumo::ItemWriter& w) { sc::write_internet_state(w, s); },
               [&](lumo::ItemReader& in) {
                 const sc::InternetState back = sc::read_internet_state(in);
                 if (written([&](lumo::ItemWriter& w) { sc::write_internet_state(w, back); }) != once) abort();
               });
  });
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    const sc::NewMessages m = sc::read_new_messages(r);
    round_trip([&](lumo::ItemWriter& w) { sc::write_new_messages(w, m); },
               [&](lumo::ItemReader& in) {
                 if (!(sc::read_new_messages(in) == m)) abort();
               });
  });
  guarded([&] {
    lumo::PacketItemReader r(bytes);
    const sc::UserInfo info = sc::read_user_info(r);
    round_trip([&](lumo::ItemWriter& w) { sc::write_user_info(w, info); },
               [&](lumo::ItemReader& in) {
                 if (!(sc::read_user_info(in) == info)) abort();
               });
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  firewall_stream({data, size});
  radius_feed_stream({data, size});
  radius_upload_stream({data, size});
  subscriber_calls_stream({data, size});
  return 0;
}
