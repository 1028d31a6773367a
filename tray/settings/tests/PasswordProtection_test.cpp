/*
 * Checks the protected form of the password, the key file behind it and the older stored form.
 * Some tests call protect_password and unprotect_password directly; others go through the registry
 * with save_password and load_password. The fixture sends both the key file and the registry to a
 * temp directory, so each test starts with no key and the first protect_password call makes one.
 * Refusal tests preset the output to "untouched" to show that a failed call leaves it alone.
 */
#include "tray/settings/PasswordProtection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/RegistryStore.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::read_file;
using test_support::TempDir;

constexpr const char* kNetwork = "HKEY_CURRENT_USER\\Software\\Verno\\OBX5_traybox\\Network";

// Returns 0 for a file that can't be read, so comparing with 0600 also proves the file exists, and
// comparing with 0 is used as a check that it is missing.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class PasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1), 0);
    // An inherited value is cleared because the tests expect the registry at registry_, under
    // XDG_CONFIG_HOME.
    ASSERT_EQ(unsetenv("OBX5_USER_REGISTRY_FILE"), 0);
    key_path_ = dir_.file("data/obx5-traybox/key");
    registry_ = dir_.file("config/obx5/registry");
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }

  // Uses EXPECT because the fatal ASSERT macros work only in functions that return void.
  std::vector<uint8_t> protect(const std::string& password) {
    std::vector<uint8_t> blob;
    EXPECT_EQ(tray::protect_password(password, &blob), 0);
    return blob;
  }

  TempDir dir_{"obx5_tray_password_test"};
  std::string key_path_, registry_;
};

TEST_F(PasswordTest, ProtectMakesTheKeyOnceAndRoundTrips) {
  EXPECT_EQ(tray::password_key_path(), key_path_);
  const std::string password = "s3cret password";
  const std::vector<uint8_t> blob = protect(password);
  // The blob is a 5-byte header, a 12-byte nonce, a ciphertext as long as the password and a
  // 16-byte tag: 5 + 12 + 15 + 16 = 48 bytes here.
  ASSERT_EQ(blob.size(), 5 + 12 + password.size() + 16);
  EXPECT_EQ(std::string(blob.begin(), blob.begin() + 5), "OBXP1");
  EXPECT_EQ(std::string(blob.begin(), blob.end()).find(password), std::string::npos);

  EXPECT_EQ(mode_of(key_path_), 0600u);
  EXPECT_EQ(mode_of(dir_.file("data/obx5-traybox")), 0700u);
  const std::string key = read_file(key_path_);
  EXPECT_EQ(key.size(), 32u);

  // The same key again, a fresh nonce each time.
  const std::vector<uint8_t> again = protect(password);
  EXPECT_EQ(read_file(key_path_), key);
  EXPECT_NE(again, blob);

  for (const auto& b : {blob, again}) {
    std::string got;
    ASSERT_TRUE(tray::unprotect_password(b, &got));
    EXPECT_EQ(got, password);
  }
  // Starting from "x" shows that the empty result was really written. At this level an empty
  // password is valid; load_password is the one that treats it as missing.
  std::string empty = "x";
  ASSERT_TRUE(tray::unprotect_password(protect(""), &empty));
  EXPECT_EQ(empty, "");
}

// If two threads each kept a key of their own, the blob made under the key that lost could not be
// opened afterwards.
TEST_F(PasswordTest, FirstUsesAtOnceAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::vector<uint8_t>> blobs(kThreads);
  // Both vectors get their full size before the threads start, so each thread writes its own slot
  // without a lock. The -1 makes a result that was never set fail the check.
  std::vector<int> results(kThreads, -1);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { results[i] = tray::protect_password("abc", &blobs[i]); });
    for (std::thread& t : threads) t.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(results[i], 0);
    std::string got;
    EXPECT_TRUE(tray::unprotect_password(blobs[i], &got));  // each made under the one key that stayed
  }
  std::vector<std::string> left;  // no temp key behind
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("data/obx5-traybox")))
    left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"key"});
}

TEST_F(PasswordTest, UnprotectRefusesWhatItDidNotMake) {
  const std::vector<uint8_t> blob = protect("abc");
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>*)> spoil;
  };
  // The offsets follow the layout: byte 4 ends the header, 5 starts the nonce, 17 starts the
  // ciphertext and the last byte belongs to the tag. Header, nonce and tag alone take 5 + 12 + 16
  // = 33 bytes, so 32 is one too few.
  const std::vector<Case> cases = {
      {"header", [](std::vector<uint8_t>* b) { (*b)[4] = '2'; }},
      {"nonce", [](std::vector<uint8_t>* b) { (*b)[5] ^= 1; }},
      {"ciphertext", [](std::vector<uint8_t>* b) { (*b)[17] ^= 0x80; }},
      {"tag", [](std::vector<uint8_t>* b) { b->back() ^= 1; }},
      {"a byte cut off", [](std::vector<uint8_t>* b) { b->pop_back(); }},
      {"a byte added", [](std::vector<uint8_t>* b) { b->push_back(0); }},
      {"shorter than header, nonce and tag", [](std::vector<uint8_t>* b) { b->resize(32); }},
      {"empty", [](std::vector<uint8_t>* b) { b->clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a fresh copy, so the changes don't add up.
    std::vector<uint8_t> spoiled = blob;
    c.spoil(&spoiled);
    std::string got = "untouched";
    EXPECT_FALSE(tray::unprotect_password(spoiled, &got));
    EXPECT_EQ(got, "untouched");
  }

  // Another user's key (here: a new one) cannot open it, and a missing key is not made by a read.
  ASSERT_EQ(unlink(key_path_.c_str()), 0);
  std::string got;
  EXPECT_FALSE(tray::unprotect_password(blob, &got));
  EXPECT_EQ(mode_of(key_path_), 0u);
  // This call makes a new key in place of the deleted one, so the old blob now meets a key that is
  // present but different.
  protect("other");
  EXPECT_FALSE(tray::unprotect_password(blob, &got));

  // A key file of the wrong length is refused, not used in part or replaced.
  test_support::write_file(key_path_, std::string(31, 'k'));
  std::vector<uint8_t> none;
  EXPECT_EQ(tray::protect_password("abc", &none), EINVAL);
  EXPECT_EQ(read_file(key_path_), std::string(31, 'k'));
}

// Each pair of digits is one byte with its bits inverted: "9e" is 0x9e, whose complement 0x61 is
// 'a'. An odd number of digits gives "(none)". For "FF" the sum is 16 * -17 - 17 = -289, which is
// 223 modulo 256, and its complement is 32, a space.
TEST(DecodePasswordTest, OlderForm) {
  struct Case {
    std::string stored, expect;
  };
  const std::vector<Case> cases = {
      {"9e9d9c", "abc"},
      {"", ""},
      {"9e9d9", "(none)"},
      {"ff00", std::string("\x00\xff", 2)},
      {"cfcfcf", "000"},
      // Other characters count as their code minus 87, modulo 256: 'F' is -17.
      {"FF", std::string(1, static_cast<char>(~((16 * -17 - 17) & 0xff) & 0xff))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(tray::DecodePassword(c.stored), c.expect);
  }
}

TEST_F(PasswordTest, OlderFormIsReadAndWrittenBackProtected) {
  ASSERT_EQ(platform::registry_write_string(kNetwork, "Password", "9e9d9c"), 0);
  std::string password;
  ASSERT_TRUE(tray::load_password(kNetwork, &password));
  EXPECT_EQ(password, "abc");

  ASSERT_EQ(tray::save_password(kNetwork, password), 0);
  const std::string text = read_file(registry_);
  // These five bytes are the header "OBXP1" in hex. The bytes are written as comma-separated
  // pairs, so the two searches below can't match inside them by chance.
  EXPECT_NE(text.find("Password=hex:4f,42,58,50,31,"), std::string::npos) << text;
  EXPECT_EQ(text.find("9e9d9c"), std::string::npos) << text;
  EXPECT_EQ(text.find("abc"), std::string::npos) << text;
  EXPECT_EQ(mode_of(registry_), 0600u);

  // Cleared first, so the value checked below must come from the second load.
  password.clear();
  ASSERT_TRUE(tray::load_password(kNetwork, &password));
  EXPECT_EQ(password, "abc");
}

// Covers a value of the wrong type, an empty one and one that doesn't open. The last case opens
// correctly, but to an empty password, and that counts as missing too.
TEST_F(PasswordTest, LoadCountsAnythingButAPasswordAsMissing) {
  std::vector<uint8_t> spoiled = protect("abc");
  spoiled.back() ^= 1;
  struct Case {
    const char* name;
    std::function<int()> store;
  };
  const std::vector<Case> cases = {
      {"none stored", [] { return 0; }},
      {"a dword", [] { return platform::registry_write_dword(kNetwork, "Password", 1); }},
      {"an empty string", [] { return platform::registry_write_string(kNetwork, "Password", ""); }},
      {"no bytes", [] { return platform::registry_write_binary(kNetwork, "Password", {}); }},
      {"a blob that does not open", [&] { return platform::registry_write_binary(kNetwork, "Password", spoiled); }},
      {"a protected empty password", [&] { return platform::registry_write_binary(kNetwork, "Password", protect("")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes what the previous case stored. The result is ignored because there is no file yet
    // before the first case.
    unlink(registry_.c_str());
    ASSERT_EQ(c.store(), 0);
    std::string got = "untouched";
    EXPECT_FALSE(tray::load_password(kNetwork, &got));
    EXPECT_EQ(got, "untouched");
  }
}

}  // namespace
