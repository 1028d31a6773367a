// The loader with real modules built beside the tests: the records and their defaults, the
// load order, codes two modules share, the failures and their lines, registration and
// lookups with their counts, a call, and lookups from other threads during a load.
#include "core/rpc/RPCFMan.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/data/DBACache.h"
#include "core/data/DBA_IPgroups.h"
#include "foundation/Logger.h"
#include "foundation/ModMap.h"
#include "lumo/LumoConn.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::LogCapture;
using test_support::TempDir;

const std::string kFull = LUMO_TEST_FULL_MODULE;
const std::string kBare = LUMO_TEST_BARE_MODULE;
const std::string kEmpty = LUMO_TEST_EMPTY_MODULE;
const std::string kNoSymtab = LUMO_TEST_NOSYMTAB_MODULE;

// A symbol of a module the manager loaded already.
void* module_symbol(const std::string& path, const char* name) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* sym = dlsym(h, name);
  dlclose(h);  // drops only the reference taken here
  return sym;
}

std::string events(const std::string& path) {
  auto fn = reinterpret_cast<const char* (*)()>(module_symbol(path, "test_events"));
  return fn ? fn() : "<no test_events>";
}

void* handler_of(const std::string& path, const char* name) { return module_symbol(path, name); }

class RPCFManTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logger::instance()->set_level(10);
    log_.mark();
  }

  int count(int level, const std::string& text) const { return log_.count(level, "RPCFMan", text); }

  TempDir dir_{"obx5_rpcfman_test"};
  LogCapture log_{dir_.file("debug.log")};
  RPCFMan fman_;
};

TEST_F(RPCFManTest, ModuleWithEveryExport) {
  ASSERT_EQ(fman_.load_module(kFull), 0);

  const RPCModule& m = fman_.module_record("full");
  EXPECT_EQ(m.name, "full");
  EXPECT_EQ(m.path, kFull);
  EXPECT_EQ(m.version, "2.1");
  EXPECT_TRUE(m.persistent);
  EXPECT_NE(m.handle, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(m.init), module_symbol(kFull, "_lumo_init"));
  EXPECT_EQ(reinterpret_cast<void*>(m.fini), module_symbol(kFull, "_lumo_fini"));
  EXPECT_EQ(m.codes, (std::vector<int>{0x1003, -0x45}));

  // initglobals, then _lumo_init (before its functions are registered), never _lumo_fini.
  EXPECT_EQ(events(kFull), "initglobals;init;");
  EXPECT_EQ(log_.count(6, "full_module", "init"), 1);

  EXPECT_EQ(count(6, "Loading RPC Functions from " + kFull), 1);
  EXPECT_EQ(count(7, "<full>: initializing globals [win32]"), 1);
  EXPECT_EQ(count(7, "(+) Function registered: 0x1003"), 1);
  EXPECT_EQ(count(7, "(+) Function registered: 0xffffffbb"), 1);

  RPCFunc* f = fman_.lookup(-0x45);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(reinterpret_cast<void*>(f->handler()), handler_of(kFull, "full_user"));
  EXPECT_EQ(f->name(), "user");
  EXPECT_EQ(f->module_name(), "full");
  EXPECT_EQ(f->refs(), 2);
  f->release();
  EXPECT_EQ(f->refs(), 1);
}

TEST_F(RPCFManTest, ModuleWithTheTableOnlyTakesTheDefaults) {
  ASSERT_EQ(fman_.load_module(kBare), 0);
  const RPCModule& m = fman_.module_record(kBare);
  EXPECT_EQ(m.name, kBare);
  EXPECT_EQ(m.version, "current");
  EXPECT_FALSE(m.persistent);
  EXPECT_EQ(m.init, nullptr);
  EXPECT_EQ(m.fini, nullptr);
  EXPECT_EQ(m.codes, (std::vector<int>{0x1003, 0x1010}));
  EXPECT_EQ(count(4, "<" + kBare + ">: initglobals not defined [win32]"), 1);
  RPCFunc* f = fman_.lookup(0x1010);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->module_name(), kBare);
  f->release();
}

// The record, initglobals and _lumo_init still happen; nothing is registered.
TEST_F(RPCFManTest, TableStartingWithTheEndEntry) {
  ASSERT_EQ(fman_.load_module(kEmpty), 0);
  EXPECT_EQ(events(kEmpty), "initglobals;init;");
  const RPCModule& m = fman_.module_record("empty");
  EXPECT_EQ(m.path, kEmpty);
  EXPECT_TRUE(m.codes.empty());
  std::map<int, bool> permitted;
  fman_.fill_permitted(permitted);
  EXPECT_TRUE(permitted.empty());
}

// Whichever module loads first serves the code both export; the second keeps its others.
TEST_F(RPCFManTest, SharedCodeStaysWithTheFirstModule) {
  struct Case {
    std::string first, second, first_name, first_handler, bare_name;
    std::vector<int> bare_codes;
  };
  const Case cases[] = {
      {kFull, kBare, "full", "full_feed", kBare, {0x1010}},
      {kBare, kFull, kBare, "bare_feed", kBare, {0x1003, 0x1010}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first_name);
    RPCFMan fman;
    ASSERT_EQ(fman.load_module(c.first), 0);
    ASSERT_EQ(fman.load_module(c.second), 0);
    RPCFunc* f = fman.lookup(0x1003);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(f->handler()), handler_of(c.first, c.first_handler.c_str()));
    EXPECT_EQ(f->module_name(), c.first_name);
    f->release();
    EXPECT_EQ(fman.module_record(c.bare_name).codes, c.bare_codes);
  }
}

TEST_F(RPCFManTest, LoadFailuresAreLoggedAndSkipped) {
  const std::string missing = dir_.file("no_such_module.so");
  struct Case {
    std::string path, line_prefix, dlerror_part;
    bool text_in_first;  // the loader's text in the first line too: dlopen sets no errno
  };
  const Case cases[] = {
      {missing, "Error loading library " + missing + ", error ", "cannot open shared object file", true},
      {kNoSymtab, "<" + kNoSymtab + ">: Unable to load '_lumo_symtab': ", "_lumo_symtab", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    log_.mark();
    EXPECT_EQ(fman_.load_module(c.path), EINVAL);
    std::vector<std::string> errors;
    for (const auto& l : log_.lines())
      if (l.level == 3 && l.source == "RPCFMan") errors.push_back(l.text);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].starts_with(c.line_prefix)) << errors[0];
    EXPECT_NE(errors[1].find(c.dlerror_part), std::string::npos) << errors[1];
    if (c.text_in_first) {
      EXPECT_NE(errors[0].find(": " + c.dlerror_part), std::string::npos) << errors[0];
    }
    EXPECT_EQ(log_.contains("Loading RPC Functions"), 0);
  }
  // The library without a table was unloaded, and nothing of it stayed.
  EXPECT_EQ(dlopen(kNoSymtab.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
  std::map<int, bool> permitted;
  fman_.fill_permitted(permitted);
  EXPECT_TRUE(permitted.empty());
  // Start-up goes on: the next module loads.
  EXPECT_EQ(fman_.load_module(kBare), 0);
}

TEST_F(RPCFManTest, RegistrationAndLookups) {
  fman_.module_record("m");
  auto handler = [](LumoConn&) {};
  auto* first = new RPCFunc(handler, 0x20, "first");
  EXPECT_EQ(fman_.register_function(nullptr, "m"), EINVAL);

  RPCFunc orphan(handler, 0x21, "orphan");
  EXPECT_EQ(fman_.register_function(&orphan, "no_such_module"), ENOENT);
  EXPECT_EQ(count(3, "Sym[0x0021]: Undefined library <no_such_module>. NOT REGISTRED"), 1);

  ASSERT_EQ(fman_.register_function(first, "m"), 0);
  EXPECT_EQ(first->refs(), 1);
  EXPECT_EQ(first->module_name(), "m");
  RPCFunc second(handler, 0x20, "second");
  EXPECT_EQ(fman_.register_function(&second, "m"), EBUSY);

  RPCFunc* f = fman_.lookup(0x20);
  EXPECT_EQ(f, first);
  EXPECT_EQ(first->refs(), 2);
  f->release();
  EXPECT_EQ(fman_.lookup(0x22), nullptr);

  // An inactive function is refused, and found again once active.
  first->set_inactive(true);
  EXPECT_EQ(fman_.lookup(0x20), nullptr);
  EXPECT_EQ(count(4, "Sym[0x0020]: Access to inactive function"), 1);
  EXPECT_EQ(first->refs(), 1);
  first->set_inactive(false);
  f = fman_.lookup(0x20);
  EXPECT_EQ(f, first);
  f->release();

  // Every registered code, not allowed, over what the set held.
  std::map<int, bool> permitted{{0x20, true}, {0x30, true}};
  fman_.fill_permitted(permitted);
  EXPECT_EQ(permitted, (std::map<int, bool>{{0x20, false}, {0x30, true}}));
}

LumoConn* g_called_with = nullptr;
bool g_had_session = true;
void record_call(LumoConn& conn) {
  g_called_with = &conn;
  g_had_session = lumo_session(conn) != nullptr;
}

// The handler runs with the session's connection; a function without one does nothing. A call
// that no session runs finds no session.
TEST_F(RPCFManTest, CallRunsTheHandlerWhenThereIsOne) {
  LumoConn conn;
  RPCFunc(record_call, 0x50, "f").call(conn);
  EXPECT_EQ(g_called_with, &conn);
  EXPECT_FALSE(g_had_session);
  g_called_with = nullptr;
  RPCFunc(nullptr, 0x51, "none").call(conn);
  EXPECT_EQ(g_called_with, nullptr);
}

// A function frees itself with its last reference (the sanitizers see a leak or a double free).
TEST_F(RPCFManTest, LastReleaseFreesTheFunction) {
  auto* f = new RPCFunc(nullptr, 0x40, "f");
  f->add_ref();
  f->add_ref();
  f->release();
  EXPECT_EQ(f->refs(), 1);
  f->release();
}

TEST_F(RPCFManTest, ModuleGlobalsInTheirOrder) {
  static int aggregation_tables;
  fman_.set_aggregation_tables(&aggregation_tables);
  ASSERT_EQ(fman_.load_module(kFull), 0);
  auto fn = reinterpret_cast<const ModuleGlobals* (*)()>(module_symbol(kFull, "test_globals"));
  ASSERT_NE(fn, nullptr);
  const ModuleGlobals& g = *fn();
  OBX::ModMap* registry = OBX::ModMap::instance();
  const void* want[kModuleGlobalsCount] = {registry,
                                           registry->dba(),
                                           Logger::instance(),
                                           registry->busmod(),
                                           nullptr,
                                           DBA_IPgroups::instance(),
                                           &aggregation_tables,
                                           DBACache::instance()};
  for (int i = 0; i < kModuleGlobalsCount; ++i) EXPECT_EQ(g.ptr[i], want[i]) << "slot " << i;
}

// Sessions look functions up while modules load (the sanitizers watch the maps).
TEST_F(RPCFManTest, LookupsDuringALoad) {
  std::atomic<bool> done{false};
  std::atomic<int> found{0};
  std::vector<std::thread> sessions;
  for (int i = 0; i < 4; ++i)
    sessions.emplace_back([&] {
      while (!done.load()) {
        if (RPCFunc* f = fman_.lookup(0x1010)) {
          ++found;
          f->release();
        }
        std::map<int, bool> permitted;
        fman_.fill_permitted(permitted);
      }
    });
  EXPECT_EQ(fman_.load_module(kFull), 0);
  EXPECT_EQ(fman_.load_module(kBare), 0);
  EXPECT_EQ(fman_.load_module(kEmpty), 0);
  while (found.load() == 0) std::this_thread::yield();
  done = true;
  for (auto& t : sessions) t.join();
  RPCFunc* f = fman_.lookup(0x1010);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->refs(), 2);
  f->release();
}

}  // namespace
