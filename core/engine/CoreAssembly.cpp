#include "core/engine/CoreAssembly.h"

#include <sys/stat.h>

#include <charconv>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/data/DBA.h"
#include "core/data/DataSeams.h"
#include "core/data/OBXCtx.h"
#include "core/data/pool/DBACtx.h"
#include "core/engine/bus/BusConnection.h"
#include "core/engine/bus/BusLogic.h"
#include "core/engine/bus/BusMod.h"
#include "core/engine/charging/Charging.h"
#include "core/engine/classif/BusClassif.h"
#include "core/engine/dtagg/DTAgg.h"
#include "core/engine/firewall/ModFWMan.h"
#include "core/engine/invoices/InvoiceDoc.h"
#include "core/engine/netflow/NFBuffer.h"
#include "core/engine/periodic/BusPeriodic.h"
#include "core/engine/rawstore/DBAGiga.h"
#include "core/rpc/RPCFMan.h"
#include "core/rpc/RPCServer.h"
#include "foundation/DBAError.h"
#include "foundation/LockSet.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "foundation/NameHolder.h"
#include "foundation/OBXConfig.h"

namespace {

ChargingSeam g_charging_seam;
DTAggSeam g_aggregation_seam;

// The first LUMO listener owns the function manager and the session store even when it
// listens nowhere; then the registry does not own it and the shutdown deletes it.
RPCServer* g_unregistered_listener = nullptr;

// A whole decimal number above 0.
bool parse_positive(const std::string& text, long long* out) {
  const char* end = text.data() + text.size();
  const auto [stop, ec] = std::from_chars(text.data(), end, *out);
  return ec == std::errc() && stop == end && *out > 0;
}

// The collector accepting the nfbuffer_exporter senders, queueing up to nfbuffer_queue_max
// records, with a socket receive buffer of nfbuffer_rcvbuf bytes. It listens only at the end
// of start-up (listen_for_netflow).
NFBuffer* make_collector(OBXConfig* config) {
  auto* nf = new NFBuffer();
  const std::vector<std::string> exporters = config ? config->get_all("nfbuffer_exporter") : std::vector<std::string>{};
  if (nf->set_exporters(exporters) != 0)
    log_message(nf, 2, "Unusable nfbuffer_exporter value: no NetFlow exporter accepted");
  const std::string max_text = config ? config->get("nfbuffer_queue_max") : "";
  if (!max_text.empty()) {
    long long max = 0;
    if (!parse_positive(max_text, &max))
      log_message(nf, 2, "nfbuffer_queue_max '%s' unusable: keeping %zu records", max_text.c_str(),
                  FlowQueue::kDefaultMax);
    else
      nf->queue()->set_max(static_cast<size_t>(max));
  }
  const std::string rcvbuf_text = config ? config->get("nfbuffer_rcvbuf") : "";
  if (!rcvbuf_text.empty()) {
    long long bytes = 0;
    if (!parse_positive(rcvbuf_text, &bytes) || bytes > INT_MAX)
      log_message(nf, 2, "nfbuffer_rcvbuf '%s' unusable: keeping %d bytes", rcvbuf_text.c_str(),
                  NFBuffer::kDefaultReceiveBuffer);
    else
      nf->set_receive_buffer(static_cast<int>(bytes));
  }
  return nf;
}

// The collector on nfbuffer_host:nfbuffer_port (every address, port 9997 by default), and its
// receiver thread.
void listen_for_netflow(NFBuffer* nf, OBXConfig* config) {
  const std::string port_text = config ? config->get("nfbuffer_port") : "";
  const int port = port_text.empty() ? NFBuffer::kDefaultPort : atoi(port_text.c_str());
  std::string host = config ? config->get("nfbuffer_host") : "";
  if (host.empty()) host = "0.0.0.0";
  if (nf->set_address(host, port) != 0)
    log_message(nf, 2, "nfbuffer_host '%s' or nfbuffer_port %i unusable: listening on every address, port %i",
                host.c_str(), port, NFBuffer::kDefaultPort);
  if (const int r = nf->start(); r != 0) log_message(nf, 2, "Unable to start the NetFlow receiver: %i", r);
}

// The logger's mail sink (critical lines) takes its relay, greeting and addresses from the
// settings; one without a value keeps the sink's own. The relay is always on port 25.
void set_mail_sink(DBA* dba, Logger* logger, const NameHolder* log_source) {
  struct Setting {
    const char* name;
    int (Logger::*apply)(const std::string&);
  };
  static constexpr Setting kSettings[] = {{"smtp_relay", &Logger::set_mail_relay},
                                          {"smtp_fqdn", &Logger::set_mail_fqdn},
                                          {"smtp_recipient", &Logger::set_mail_recipient},
                                          {"smtp_sender", &Logger::set_mail_sender}};
  for (const Setting& s : kSettings) {
    std::string value;
    try {
      LockGuard g(kLockCache);
      if (!dba->get_first_setting(s.name, &value)) continue;
    } catch (const OBX::DBAError&) {
      continue;  // logged where raised; the sink keeps its own
    }
    if (const int r = (logger->*s.apply)(value); r != 0)
      log_message(log_source, 3, "%s '%s' unusable for the critical mail: %d", s.name, value.c_str(), r);
  }
}

// classif_threads threads classify the flows (default: half the hardware threads, 1 to 4).
size_t classif_threads(OBXConfig* config, const NameHolder* log_source) {
  size_t threads = BusClassif::default_threads();
  const std::string text = config ? config->get("classif_threads") : "";
  long long n = 0;
  if (!text.empty()) {
    if (!parse_positive(text, &n) || n > static_cast<long long>(BusClassif::kMaxThreads))
      log_message(log_source, 2, "classif_threads '%s' unusable: classifying on %zu threads", text.c_str(), threads);
    else
      threads = static_cast<size_t>(n);
  }
  log_message(log_source, 6, "%zu classifying threads", threads);
  return threads;
}

// The raw traffic store's folder (raw_prefix, "db/" under the working directory by
// default) is the installation's: made here when missing, so a fresh installation stores
// from the first flow. Only the last level is made.
void make_raw_folder(DBA* dba, const NameHolder* log_source) {
  std::string prefix = DBAGiga::kDefaultPrefix;
  try {
    LockGuard g(kLockCache);
    std::string value;
    if (dba->get_first_setting("raw_prefix", &value) && !value.empty()) prefix = value;
  } catch (const OBX::DBAError&) {
    // Logged where raised; the store reports its own trouble.
  }
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (mkdir(prefix.c_str(), 0750) == 0) log_message(log_source, 6, "Created the raw traffic folder %s", prefix.c_str());
}

// lumo_bind_port, else 11758.
int lumo_port(OBXConfig* config, const NameHolder* log_source) {
  const std::string text = config ? config->get("lumo_bind_port") : "";
  if (text.empty()) return RPCServer::kDefaultPort;
  long long port = 0;
  if (!parse_positive(text, &port) || port > 65535) {
    log_message(log_source, 3, "lumo_bind_port '%s' unusable: listening on port %d", text.c_str(),
                RPCServer::kDefaultPort);
    return RPCServer::kDefaultPort;
  }
  return static_cast<int>(port);
}

// One listener per lumo_bind_host, all sharing the first one's function manager and session
// store; then the function modules of lumo_lib_file. A host that is not an IPv4 address or is
// listed twice gets no listener; start-up goes on.
void start_lumo(OBX::ModMap* registry, OBXConfig* config) {
  auto* first = new RPCServer();
  first->set_bus(registry->busmod());
  bool first_registered = false;
  const int port = lumo_port(config, first);
  const std::vector<std::string> hosts = config ? config->get_all("lumo_bind_host") : std::vector<std::string>{};
  for (size_t i = 0; i < hosts.size(); ++i) {
    const std::string& host = hosts[i];
    if (host.empty()) continue;
    RPCServer* listener = i == 0 ? first : new RPCServer(first);
    const auto drop = [&] {
      if (listener != first) delete listener;
    };
    if (listener->set_address(host, port) != 0) {
      log_message(first, 3, "lumo_bind_host '%s' is not an IPv4 address: not listening there", host.c_str());
      drop();
      continue;
    }
    // A key already taken is logged by the registry.
    if (registry->insert(listener) != 0) {
      drop();
      continue;
    }
    if (listener == first) first_registered = true;
    if (const int r = listener->start(); r != 0)
      log_message(listener, 2, "Unable to start the LUMO listener: %d", r);
  }
  if (!first_registered) g_unregistered_listener = first;
  // The cache is filled by now, and with it the aggregation tables, which a re-fill reloads
  // in place.
  first->fman()->set_aggregation_tables(DTAgg::instance());
  const std::vector<std::string> libs = config ? config->get_all("lumo_lib_file") : std::vector<std::string>{};
  for (const std::string& lib : libs)
    if (!lib.empty()) (void)first->load_module(lib);
}

}  // namespace

void install_data_seams() {
  DataSeams::install(&g_charging_seam);
  DataSeams::install(&g_aggregation_seam);
  DataSeams::install(&core_bus_connection());
}

void assemble_core_modules(OBX::ModMap* registry, OBXConfig* config) {
  // The crypto context before the database: stored passwords are decrypted while the
  // cache is filled. Its key file is named by the configuration already in the registry.
  auto* ctx = new OBXCtx();
  ctx->init("");
  registry->set_ctx(ctx);

  // The aggregation tables are filled with the cache; payments charge through the engine's
  // charging code.
  install_data_seams();

  // The pool next: the data module's init hook fills the cache over its shared connection.
  registry->set_dbactx(new DBACtx());
  DBA* dba;
  try {
    dba = new SharedCtxDBA();
  } catch (const OBX::DBAError&) {
    // Logged where it was raised; the start cannot go on without the data module.
    throw OBX::ModMap::initException("dba");
  }
  registry->set_dba(dba);

  const NameHolder core_log("OBX5 Core");
  set_mail_sink(dba, Logger::instance(), &core_log);

  // The bus: its worker, the classifier of the collector's flows (which stores them raw) and
  // the timed events.
  NFBuffer* nf = make_collector(config);
  make_raw_folder(dba, &core_log);
  BusMod* bus = BusMod::instance();
  if (!bus) throw OBX::ModMap::initException("busmod");
  bus->busclassif()->set_threads(classif_threads(config, bus->busclassif()));
  bus->set_flow_queue(nf->queue());
  // Invoices that a full mail queue refused are offered again once it has room.
  bus->buslogic()->mailer().set_refill([dba] { InvoiceDoc::mail_unmailed_invoices(dba); });
  bus->start();
  registry->set_nfbuffer(nf);
  registry->set_busmod(bus);
  // What a stop or a relay that was down left unmailed goes now.
  InvoiceDoc::mail_unmailed_invoices(dba);

  // The firewall manager before the listeners: the agents' sessions register with it.
  registry->set_fw(new ModFWMan());
  start_lumo(registry, config);

  // Flows come in last, once everything that charges and blocks for them is up.
  listen_for_netflow(nf, config);
}

void stop_core_traffic() {
  // Called while the registry, which owns the bus and the collector, still stands. The
  // sessions go first: their handlers use the data module and the bus. One still in its
  // handler after the drain keeps every module in place until it is done; a second stop
  // signal ends the process at once meanwhile.
  if (!RPCServer::stop_all()) log_message_src(5, "OBX5 Core", "The last LUMO session has ended");
  OBX::ModMap* registry = OBX::ModMap::instance();
  BusMod* bus = registry->busmod();
  if (bus) {
    bus->busclassif()->giga_commit();
    bus->busclassif()->stop();
  }
  if (NFBuffer* nf = registry->nfbuffer()) nf->stop();
  if (bus) {
    bus->busperiodic()->stop();
    bus->buslogic()->stop(1);
  }
}

void delete_unregistered_modules() {
  delete g_unregistered_listener;
  g_unregistered_listener = nullptr;
}
