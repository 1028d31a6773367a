// Values may be passwords: a parse must leave no copy of one in freed memory. This program
// replaces free() and, while armed, searches every block freed for a distinctive value, so
// it runs on its own (and not under the sanitizers, which replace free() themselves).
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/OBXConfig.h"
#include "tests/support/TempDir.h"

extern "C" void __libc_free(void* p);

namespace {

// Only ever in read-only data and on the stack, so no stale heap copy can fool the search.
constexpr char kSecret[] = "Zx9#Lq2!vW";
constexpr int kSecretLen = sizeof kSecret - 1;
std::atomic<bool> g_armed{false};
std::atomic<int> g_found{0};

}  // namespace

extern "C" void free(void* p) noexcept {
  if (p && g_armed.load(std::memory_order_relaxed) &&
      memmem(p, malloc_usable_size(p), kSecret, kSecretLen) != nullptr)
    g_found.fetch_add(1, std::memory_order_relaxed);
  __libc_free(p);
}

namespace {

void wipe(std::string& s) {
  s.resize(s.capacity());
  explicit_bzero(s.data(), s.size());
}

class ConfigWipeTest : public ::testing::Test {
 protected:
  // The file's text is built on the stack and written with write(2): no heap copy of it.
  void write_config(const char* text, size_t len) {
    const int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, len), static_cast<ssize_t>(len));
    close(fd);
  }

  test_support::TempDir dir_{"obx5_config_wipe_test"};
  const std::string path_ = dir_.file("obx5.cfg");
};

TEST_F(ConfigWipeTest, NoValueIsLeftInFreedMemory) {
  struct Case {
    const char* name;
    const char* before;  // text before the secret
    const char* after;   // text after it
    int pad;             // 'x' characters between before and the secret
    const char* key;     // the key whose values must hold the secret
    size_t index;        // at this position
    const char* suffix;  // what the stored value has after the secret
  };
  const Case cases[] = {
      {"short value, inside the string", "ctx_password = ", "  \r\n", 0, "ctx_password", 0, ""},
      {"long value, on the heap", "ctx_password=", "-and-some-more-to-leave-the-string-object\n", 0,
       "ctx_password", 0, "-and-some-more-to-leave-the-string-object"},
      {"short values moved as the list grows", "k = a\nk = b\nk = ", "\nk = c\nk = d\nk = e\n", 0, "k", 2, ""},
      {"line without =", "", "\n", 0, nullptr, 0, ""},
      {"comment", "# ", "\n", 0, nullptr, 0, ""},
      {"line of 4095 characters", "a=", "b=c\n", 4095 - 2 - kSecretLen, nullptr, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char text[8192];
    const int len = snprintf(text, sizeof text, "%s%.*s%s%s", c.before, c.pad,
                             std::string(4096, 'x').c_str(), kSecret, c.after);
    ASSERT_LT(len, static_cast<int>(sizeof text));
    write_config(text, static_cast<size_t>(len));
    explicit_bzero(text, sizeof text);

    g_found = 0;
    g_armed = true;
    auto config = std::make_unique<OBXConfig>(path_);
    g_armed = false;
    EXPECT_FALSE(config->load_failed());
    if (c.key) {
      // The copies handed out are ours to wipe.
      std::vector<std::string> values = config->get_all(c.key);
      ASSERT_GT(values.size(), c.index);
      char want[128];
      snprintf(want, sizeof want, "%s%s", kSecret, c.suffix);
      EXPECT_TRUE(values[c.index] == want) << "the value is not as in the file";
      explicit_bzero(want, sizeof want);
      for (std::string& v : values) wipe(v);
    }
    EXPECT_EQ(g_found.load(), 0) << "freed while parsing";
    g_found = 0;
    g_armed = true;
    config.reset();
    g_armed = false;
    EXPECT_EQ(g_found.load(), 0) << "freed with the config";
  }
}

// The search itself works: a value freed unwiped is found. Last, as it leaves one behind.
TEST(ConfigWipeHookTest, FindsAnUnwipedValue) {
  g_found = 0;
  g_armed = true;
  {
    std::string s(kSecret);
    s += std::string(40, 'y');
  }
  g_armed = false;
  EXPECT_EQ(g_found.load(), 1);
}

}  // namespace
