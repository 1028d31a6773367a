// The decryption context: Blowfish-CBC hex values against ciphertexts made with the openssl
// command line, the key file named by ctx_init_file, and the pass-through of values that do
// not decrypt.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/data/OBXCtx.h"
#include "core/data/tests/DataTestSupport.h"
#include "foundation/ModMap.h"
#include "foundation/OBXConfig.h"

namespace {

using data_test::LogCapture;
using data_test::registry;
using data_test::TempDir;

// The key material that bf_key_new gets as raw characters with strlen as the length: 16
// characters, so a 16-byte key. The ciphertexts below hold only for this exact value; changing it
// means making them all again.
constexpr const char* kPassword = "Kx0lW7lK3zS3eZ4e";
// The same 16 bytes as 32 hex digits. Only expect_no_secret uses it, so that a key logged in hex
// is caught as well as one logged as text.
constexpr const char* kPasswordHex = "4b67b743ba7e6d18eba5bb96536e61f9";

// Made once, each with
//   printf '<plaintext>' |
//   openssl enc -bf-cbc -K 4b78377051326d4e39765234744c3877 -iv 0000000000000000 -nopad
//     -provider legacy -provider default | xxd -p -c 256
// (the key is the hex of kPassword). Every plaintext starts with the 12 bytes
// "obx5-fixture", then the little-endian data length, the data and zero padding.
// 'obx5-fixture\x08\x00\x00\x00Pa55w0rd' + 8 x '\x00'
const std::string kLen8 = "5257d2e2ec93be668ee0f7784c5394c0e754d0431d9a4487924d295cfac66c11";
// 'obx5-fixture\x09\x00\x00\x00Pa55w0rd!' + 7 x '\x00'
const std::string kLen9 = "5257d2e2ec93be66e44492392d9b625faccc89e9c9d6f2b4ff1ac85714139a50";
// 'obx5-fixture\xff\xff\xff\xffPa55w0rd' + 8 x '\x00'
const std::string kLenMinus1 = "5257d2e2ec93be662f8bce120fb745ab80874c5510af8bd5f305e0e57102ec86";
// 'obx5-fixture\x00\x00\x00\x00'
const std::string kLen0 = "5257d2e2ec93be6600218b444985da08";

std::string upper(std::string s) {
  // The lambda takes unsigned char because toupper is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(toupper(c)); });
  return s;
}

// Puts the path in place of the first "%s" only; a text without one comes back unchanged, so the
// tables can mix both kinds.
std::string format_path(const char* text, const std::string& path) {
  std::string s = text;
  const size_t at = s.find("%s");
  if (at != std::string::npos) s.replace(at, 2, path);
  return s;
}

TEST(BfDecryptHex, LengthsKeyAndHeaderBounds) {
  struct Case {
    const char* name;
    std::string hex;
    // Kept apart from hex because the function takes a pointer and a count: one case passes 40 of
    // a 64-character text and must be judged by the 40.
    size_t length;         // characters passed
    const char* password;  // key made from it; null: no key
    // The data length on success, which may be 0, and a negative code on failure.
    int rc;
    const char* data;  // on success
  };
  // Two hex characters make a byte and only whole 8-byte blocks count, so 47 characters give 16
  // bytes and 72 give 32. The first 16 plaintext bytes are the fixture text and the length,
  // leaving n - 16 for data. With 48 characters n is 24 and 8 bytes are left: a length of 8 just
  // fits, 9 gives -74. With 32 characters nothing is left, so a length of 8 fails while a length
  // of 0 succeeds with empty data.
  const Case cases[] = {
      {"empty text", "", 0, kPassword, -22, nullptr},
      {"31 characters", kLen8.substr(0, 31), 31, kPassword, -22, nullptr},
      {"too short is told before a missing key", kLen8.substr(0, 31), 31, nullptr, -22, nullptr},
      {"no key", kLen8, 64, nullptr, -2, nullptr},
      {"32 characters: 16 bytes hold no room for 8", kLen8.substr(0, 32), 32, kPassword, -74, nullptr},
      {"47 characters use 32", kLen8.substr(0, 47), 47, kPassword, -74, nullptr},
      {"header length n - 16 exactly", kLen8.substr(0, 48), 48, kPassword, 8, "Pa55w0rd"},
      {"header length n - 15", kLen9.substr(0, 48), 48, kPassword, -74, nullptr},
      {"padding after the data is dropped", kLen8, 64, kPassword, 8, "Pa55w0rd"},
      {"nine bytes", kLen9, 64, kPassword, 9, "Pa55w0rd!"},
      {"upper-case hex", upper(kLen8), 64, kPassword, 8, "Pa55w0rd"},
      {"72 characters use 64", kLen8 + "0123abcd", 72, kPassword, 8, "Pa55w0rd"},
      {"the length given, not the text's", kLen8, 40, kPassword, -74, nullptr},
      {"negative header length", kLenMinus1, 64, kPassword, -74, nullptr},
      {"empty data", kLen0, 32, kPassword, 0, ""},
      {"another key", kLen8, 64, "Wrong-Password-1", -74, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a password passes a null key, which has to give an error code and not a
    // crash.
    bf_key_object* key = c.password ? bf_key_new(c.password, strlen(c.password)) : nullptr;
    char* data = reinterpret_cast<char*>(1);  // must be reset on every path
    const int rc = bf_decrypt_hex(key, c.hex.data(), c.length, &data);
    EXPECT_EQ(rc, c.rc);
    if (c.data) {
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(strlen(data), strlen(c.data));  // NUL right after the data
      EXPECT_STREQ(data, c.data);
    } else {
      // A failed call must leave null and not the marker value set above, so a caller can't
      // mistake it for a buffer.
      EXPECT_EQ(data, nullptr);
    }
    // Tested on rc and not on its being positive: a result of 0 still comes with a non-null buffer
    // that has to be given back, along with its length.
    if (rc >= 0) bf_free_data(data, rc);
    bf_key_free(key);
  }
}

// Gives each test its own directory and log, and empties the registry afterwards so that no
// configuration or context reaches the next test.
class CtxTest : public ::testing::Test {
 protected:
  void TearDown() override { OBX::ModMap::destroy(); }

  // Replaces any earlier content. The stream is a temporary that closes at the end of its
  // statement, so the text is in the file before the path is returned.
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_.path + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    return path;
  }

  // The core's configuration in the registry.
  void configure(const std::string& text) { registry()->set_config(new OBXConfig(write("core.cfg", text))); }

  // Looks for the password, its hex form and the decrypted value; the tests call it after their
  // log-producing steps.
  void expect_no_secret() {
    const std::string text = log_.text();
    EXPECT_EQ(text.find(kPassword), std::string::npos) << text;
    EXPECT_EQ(text.find(kPasswordHex), std::string::npos) << text;
    EXPECT_EQ(text.find("Pa55w0rd"), std::string::npos) << text;
  }

  // Must stay declared before log_, whose initializer reads dir_.path.
  TempDir dir_;
  LogCapture log_{dir_.path + "/debug.log"};
};

TEST_F(CtxTest, InitFromTheKeyFile) {
  struct Line {
    int level;
    const char* text;  // %s: the key file's path
  };
  struct Case {
    const char* name;
    bool registry_config;
    bool names_key_file;       // ctx_init_file in the core's configuration
    const char* key_file;      // its content; null: no such file
    bool explicit_path;        // init is given the path
    std::vector<Line> lines;   // every level 3, 5 and 6 line of OBXCtx
    bool keyed;
  };
  // Starts with a comment line, so the successful cases also show that such a line doesn't disturb
  // reading the key. The cases keep its c_str(), so it has to outlive them unchanged.
  const std::string good = std::string("# the key\nctx_password = ") + kPassword + "\n";
  const Case cases[] = {
      {"no configuration in the registry", false, false, nullptr, false,
       {{3, "Failed to init ctx: OBXConfig not found"}}, false},
      {"no ctx_init_file", true, false, good.c_str(), false,
       {{6, "ctx_init_file not specified. Database encription not enabled ..."}}, false},
      {"key file missing", true, true, nullptr, false, {{3, "Failed to process config file: %s"}}, false},
      {"no ctx_password", true, true, "other = 1\n", false,
       {{3, "Failed to init ctx: ctx_password not specified"}, {5, "Ctx initialized from <%s> with errors"}}, false},
      {"empty ctx_password", true, true, "ctx_password =\n", false,
       {{3, "Failed to init ctx: ctx_password not specified"}, {5, "Ctx initialized from <%s> with errors"}}, false},
      {"key from ctx_init_file", true, true, good.c_str(), false, {{5, "Ctx initialized from <%s>"}}, true},
      {"path given, no configuration needed", false, false, good.c_str(), true,
       {{5, "Ctx initialized from <%s>"}}, true},
  };
  const std::string key_path = dir_.path + "/ctx.key";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registry and key file are cleared for each case; otherwise a key file left by one case would
    // hide the "key file missing" outcome of another.
    OBX::ModMap::destroy();
    std::filesystem::remove(key_path);
    if (c.key_file) write("ctx.key", c.key_file);
    if (c.registry_config) configure(c.names_key_file ? "ctx_init_file = " + key_path + "\n" : "log_level = 3\n");
    // Placed after the setup, so that the lines counted below come from the context and not from
    // building the configuration.
    log_.mark();

    OBXCtx ctx;
    ctx.init(c.explicit_path ? key_path : "");
    // The total over levels 3, 5 and 6 has to equal the number of expected lines, and each
    // expected line must then occur once. Together these rule out extra messages, though not a
    // different order.
    size_t seen = 0;
    for (int level : {3, 5, 6}) seen += data_test::texts(log_.lines(), level, "OBXCtx").size();
    EXPECT_EQ(seen, c.lines.size()) << log_.text();
    for (const Line& l : c.lines)
      EXPECT_EQ(log_.count(l.level, "OBXCtx", format_path(l.text, key_path)), 1) << l.text << "\n" << log_.text();

    EXPECT_EQ(ctx.has_key(), c.keyed);
    // Without a key the stored text comes back unchanged, so the outcome of init shows in the
    // value as well as in has_key.
    EXPECT_EQ(ctx.decrypt(kLen8), c.keyed ? "Pa55w0rd" : kLen8);
    expect_no_secret();
  }
}

// A second init on the same object replaces the key only when it reads a new password. A missing
// file or an empty password leaves the first key working; after another password kLen8 no longer
// decrypts and is returned as stored.
TEST_F(CtxTest, ALaterInitKeepsTheKeyUnlessItBringsANewOne) {
  struct Case {
    const char* name;
    const char* second;  // the key file at the second init; null: gone
    bool still_decrypts;
  };
  const Case cases[] = {
      {"key file gone", nullptr, true},
      {"empty ctx_password", "ctx_password =\n", true},
      {"another password", "ctx_password = Wrong-Password-1\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = write("ctx.key", std::string("ctx_password = ") + kPassword + "\n");
    OBXCtx ctx;
    ctx.init(path);
    // Proves that the first key works; without this a still_decrypts result of false could come
    // from a failed first init.
    ASSERT_EQ(ctx.decrypt(kLen8), "Pa55w0rd");
    // Removed before the optional rewrite, so a null second leaves no file at all.
    std::filesystem::remove(path);
    if (c.second) write("ctx.key", c.second);
    ctx.init(path);
    EXPECT_EQ(ctx.decrypt(kLen8), c.still_decrypts ? "Pa55w0rd" : kLen8);
  }
  expect_no_secret();
}

TEST_F(CtxTest, UndecryptableValuesPassAsStoredAndCountAsErrors) {
  struct Case {
    const char* name;
    bool keyed;
    std::string value;
    std::string result;
    std::vector<std::pair<int, const char*>> lines;  // every OBXCtx line at levels 3 to 6
  };
  // kLen0 differs here from the bf_decrypt_hex table: there its empty data is a success with 0,
  // while decrypt reports a failure and hands back the ciphertext.
  const Case cases[] = {
      {"decrypted", true, kLen8, "Pa55w0rd", {}},
      {"plain password", true, "plain-pass", "plain-pass",
       {{3, "Failed to decrypt message"}, {4, "Unencrypted message passed!"}}},
      {"encrypted empty value", true, kLen0, kLen0,
       {{3, "Failed to decrypt message"}, {4, "Unencrypted message passed!"}}},
      {"header out of range", true, kLenMinus1, kLenMinus1,
       {{3, "Failed to decrypt message"}, {4, "Unencrypted message passed!"}}},
      {"no key", false, kLen8, kLen8, {{6, "Decrypt: No ctx found"}, {4, "Unencrypted message passed!"}}},
      {"no key, empty value", false, "", "", {{6, "Decrypt: No ctx found"}, {4, "Unencrypted message passed!"}}},
  };
  const std::string path = write("ctx.key", std::string("ctx_password = ") + kPassword + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OBXCtx ctx;
    if (c.keyed) ctx.init(path);
    // Set after init, whose own level 5 line would otherwise be among those compared.
    log_.mark();
    EXPECT_EQ(ctx.decrypt(c.value), c.result);

    std::vector<std::pair<int, std::string>> seen;
    for (const data_test::LogLine& l : log_.lines())
      if (l.source == "OBXCtx" && l.level >= 3 && l.level <= 6) seen.emplace_back(l.level, l.text);
    // The expected texts are copied into std::string so that the comparison is by content; pairs
    // of const char* would compare addresses. Comparing whole vectors also checks the order of the
    // lines.
    std::vector<std::pair<int, std::string>> want;
    for (const auto& [level, text] : c.lines) want.emplace_back(level, text);
    EXPECT_EQ(seen, want);

    const StatObject::Counters n = ctx.counters();
    // Each case decrypts once on a fresh context, so success gives one event and no error, and
    // failure the reverse. An empty lines list marks the successful case.
    EXPECT_EQ(n.events_since, c.lines.empty() ? 1 : 0);
    EXPECT_EQ(n.errors_since, c.lines.empty() ? 0 : 1);
  }
}

TEST_F(CtxTest, DecryptDbValueGoesThroughTheRegistrysContext) {
  const std::string plain = "plain-pass";
  // No context: a copy, and nothing is logged about it.
  log_.mark();
  EXPECT_EQ(decrypt_db_value(kLen8), kLen8);
  EXPECT_EQ(decrypt_db_value(plain), plain);
  EXPECT_EQ(log_.contains("OBXCtx"), 0) << log_.text();

  configure("ctx_init_file = " + write("ctx.key", std::string("ctx_password = ") + kPassword + "\n") + "\n");
  auto* ctx = new OBXCtx();
  // Has to follow configure, because init is given no path here and finds the key file through
  // ctx_init_file in the registry's configuration.
  ctx->init("");
  log_.mark();
  ASSERT_EQ(registry()->set_ctx(ctx), 0);
  // The mark stands directly before set_ctx, so this line comes from the registration and not from
  // init.
  EXPECT_EQ(log_.count(7, "OBXCtx", "Initialization started..."), 1) << log_.text();
  EXPECT_EQ(registry()->find("obxctx"), ctx);
  EXPECT_EQ(decrypt_db_value(kLen8), "Pa55w0rd");
  EXPECT_EQ(decrypt_db_value(plain), plain);
  // Of the two values passed since the mark only the plain one fails, hence exactly one message.
  EXPECT_EQ(log_.count(3, "OBXCtx", "Failed to decrypt message"), 1);
  expect_no_secret();
}

}  // namespace
