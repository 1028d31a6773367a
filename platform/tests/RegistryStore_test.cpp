/*
 * Checks a registry kept in text files: sections named by key in brackets, followed by name=value
 * lines. Environment variables choose the machine file and the user file, and the fixtures point
 * them into a temporary directory, so the tests share process-wide state that each has to set
 * before calling the store. Writes are checked both by reading values back and by comparing the
 * file's text, mode and directory. The typed encodings are tested first as plain text conversions
 * and then through the files.
 */
#include "platform/RegistryStore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

// A key outside HKEY_CURRENT_USER, so it is looked up in the file named by OBX5_REGISTRY_FILE.
constexpr const char* kObx = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5";

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Gives an empty list when the directory can't be opened. The tests use it to show that a write
// left no extra file behind, or created nothing at all.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Gives each test its own directory and points the machine registry at a path in it. The file
// itself is not created, so a test starts without a registry until it writes one.
class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("registry");
    ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", path_.c_str(), 1), 0);
  }

  // The value, or none for ENOENT; any other result fails the test.
  std::optional<std::string> read(std::string_view key, std::string_view name) {
    // The marker shows that a missing value leaves the caller's string alone, which an empty
    // string could not tell from a value that was read as empty.
    std::string value = "untouched";
    const int err = platform::registry_read_string(key, name, &value);
    if (err == ENOENT) {
      EXPECT_EQ(value, "untouched");
      return std::nullopt;
    }
    EXPECT_EQ(err, 0);
    return value;
  }

  TempDir dir_{"obx5_registry_test"};
  std::string path_;
};

TEST(RegistryFilePathTest, EnvironmentOrDefault) {
  ASSERT_EQ(unsetenv("OBX5_REGISTRY_FILE"), 0);
  EXPECT_EQ(platform::registry_file_path(), "/etc/obx5/registry");
  // A variable that is set but empty counts as not set, so the default path applies again.
  ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", "", 1), 0);
  EXPECT_EQ(platform::registry_file_path(), "/etc/obx5/registry");
  ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", "/tmp/elsewhere", 1), 0);
  EXPECT_EQ(platform::registry_file_path(), "/tmp/elsewhere");
}

// The section wanted stands between two others, and the one before it also has a BasePath. A
// reader that ignored sections, or ran on past the end of its own, would return /other or find
// Later. The header is in lower case with blanks around it and must still match.
TEST_F(RegistryStoreTest, Read) {
  write_file(path_,
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
             "BasePath=/other\n"
             "Only=other\n"
             "\n"
             "  [hkey_local_machine\\software\\verno\\obx5]  \n"
             "BasePath=/opt/obx5\n"
             "Url=http://host/?a=b\n"
             "  Spaced  =v\n"
             "Crlf=w\r\n"
             "Empty=\n"
             "no equals sign\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Later]\n"
             "Later=1\n");
  struct Case {
    const char* name;
    std::string value_name;
    // No value here stands for ENOENT, which is different from an empty string: "Empty=" is
    // present and reads as "".
    std::optional<std::string> expect;
  };
  const std::vector<Case> cases = {
      {"section and value in other case", "BASEPATH", "/opt/obx5"},
      {"split at the first =", "Url", "http://host/?a=b"},
      {"blanks around the name", "Spaced", "v"},
      {"CR of a CRLF line dropped", "crlf", "w"},
      {"empty value", "Empty", ""},
      {"value of another section", "Only", std::nullopt},
      {"value of a later section", "Later", std::nullopt},
      {"missing value", "Missing", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(kObx, c.value_name), c.expect);
  }
  // An absent section and a mere prefix of an existing key both read as missing: a parent key
  // doesn't see the values of the keys below it.
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing", "BasePath"), std::nullopt);
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE", "BasePath"), std::nullopt);
}

TEST_F(RegistryStoreTest, MissingFileIsENOENT) {
  std::string value;
  EXPECT_EQ(platform::registry_read_string(kObx, "BasePath", &value), ENOENT);
}

TEST_F(RegistryStoreTest, WriteCreatesFileAndSection) {
  ASSERT_EQ(platform::registry_write_string(kObx, "BasePath", "/opt/obx5"), 0);
  EXPECT_EQ(read(kObx, "BasePath"), "/opt/obx5");
  // Compares the whole text, so an extra blank line or a missing final newline would show up too.
  EXPECT_EQ(read_file(path_), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/opt/obx5\n");

  // The same value name under a second key must get a section of its own and leave the first one's
  // value as it was.
  ASSERT_EQ(platform::registry_write_string("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "BasePath", "/b"), 0);
  EXPECT_EQ(read(kObx, "BasePath"), "/opt/obx5");
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "BasePath"), "/b");
}

TEST_F(RegistryStoreTest, WriteKeepsOtherValuesAndSections) {
  write_file(path_,
             "; kept comment\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\n"
             "basepath=/old\n"
             "Version=5\n"
             "\n"
             "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]\n"
             "BasePath=/other\n");
  ASSERT_EQ(platform::registry_write_string(kObx, "BasePath", "/new"), 0);  // replaces, whatever its case
  ASSERT_EQ(platform::registry_write_string(kObx, "Added", "x=y"), 0);      // new value in its own section
  // Writing an empty string keeps the value with nothing after the "="; it does not delete it.
  ASSERT_EQ(platform::registry_write_string(kObx, "Version", ""), 0);

  EXPECT_EQ(read(kObx, "BasePath"), "/new");
  EXPECT_EQ(read(kObx, "Added"), "x=y");
  EXPECT_EQ(read(kObx, "Version"), "");
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "BasePath"), "/other");
  // Added went into the OBX5 section, which is not the last one; appending the line at the end of
  // the file would have put it in Other.
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "Added"), std::nullopt);

  const std::string text = read_file(path_);
  EXPECT_TRUE(text.starts_with("; kept comment\n")) << text;
  // The old line was spelled basepath. It has to be replaced, not left next to a new BasePath line
  // that differs only in case.
  EXPECT_EQ(text.find("/old"), std::string::npos) << text;
  size_t count = 0;
  // Each search starts one character after the last hit, so a second copy of the line would be
  // counted.
  for (size_t at = text.find("BasePath=/new"); at != std::string::npos; at = text.find("BasePath=/new", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
}

TEST_F(RegistryStoreTest, WriteReplacesTheFileAndKeepsItsMode) {
  write_file(path_, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/old\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  struct stat before;
  // The inode number taken here is compared after the write to tell a replaced file from one
  // rewritten in place.
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  ASSERT_EQ(platform::registry_write_string(kObx, "BasePath", "/new"), 0);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  // st_mode also holds the file type; the mask leaves the permission bits. The new file must take
  // over 0600 from the old one.
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // A new file renamed over the old one: a reader never sees half a file.
  EXPECT_NE(after.st_ino, before.st_ino);
  // Only the registry remains, so a file used on the way to the rename must not stay behind.
  EXPECT_EQ(dir_entries(dir_.path), std::vector<std::string>{"registry"});
}

// A value is one line of text, so characters that would end the line, move the "=" or open a
// section have to be refused. For example, the newline case would otherwise add a section of its
// own to the file.
TEST_F(RegistryStoreTest, WriteRejectsWhatTheFileCannotHold) {
  struct Case {
    const char* name;
    std::string key, value_name, value;
  };
  const std::vector<Case> cases = {
      {"= in the name", kObx, "a=b", "v"},
      {"newline in the name", kObx, "a\nb", "v"},
      {"newline in the value", kObx, "Name", "v\n[HKEY_LOCAL_MACHINE\\X]"},
      {"CR in the value", kObx, "Name", "v\r"},
      {"bracket in the key", "HKEY]\n[X", "Name", "v"},
      // Written, these would not read back: the reader strips a name's blanks and takes "[X=Y]" for a section.
      {"blank before the name", kObx, " BasePath", "v"},
      {"tab after the name", kObx, "BasePath\t", "v"},
      {"a line that reads as a section", kObx, "[X", "Y]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::registry_write_string(c.key, c.value_name, c.value), EINVAL);
  }
  // The arguments are refused before anything reaches the disk: not even an empty registry
  // appears.
  EXPECT_TRUE(dir_entries(dir_.path).empty());
}

// For the machine file the parent directories must exist already; a write does not create them.
// The user's file differs here.
TEST_F(RegistryStoreTest, WriteIntoAMissingDirectoryFails) {
  const std::string path = dir_.file("no/such/registry");
  ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", path.c_str(), 1), 0);
  EXPECT_EQ(platform::registry_write_string(kObx, "BasePath", "/x"), ENOENT);
  EXPECT_TRUE(dir_entries(dir_.path).empty());
}

constexpr const char* kUserKey = "HKEY_CURRENT_USER\\Software\\Verno\\OBX5_traybox\\Network";

// Converts each case in both directions. A string that would read as another type is stored behind
// "sz:", so "dword:0000004d" as a string becomes "sz:dword:0000004d", while the same text without
// the prefix is the number 77.
TEST(RegistryValueTest, EncodingsRoundTrip) {
  struct Case {
    const char* name;
    std::string text;  // the value's text on its line
    // Exactly one of these three is set in a case; it names the type that must accept the text.
    std::optional<std::string> string;
    std::optional<uint32_t> dword;
    std::optional<std::vector<uint8_t>> binary;
  };
  const std::vector<Case> cases = {
      {"plain string", "abc", "abc", {}, {}},
      {"empty string", "", "", {}, {}},
      {"string that looks like a dword", "sz:dword:0000004d", "dword:0000004d", {}, {}},
      {"string that looks like bytes", "sz:hex:01", "hex:01", {}, {}},
      {"string that starts with the escape", "sz:sz:x", "sz:x", {}, {}},
      {"near misses stay plain", "DWORD:1 hex 0 sz", "DWORD:1 hex 0 sz", {}, {}},
      {"dword", "dword:0000004d", {}, 0x4du, {}},
      {"dword zero", "dword:00000000", {}, 0u, {}},
      {"dword all ones", "dword:ffffffff", {}, 0xffffffffu, {}},
      {"one byte", "hex:4f", {}, {}, std::vector<uint8_t>{0x4f}},
      {"bytes", "hex:00,ff,0a,b0", {}, {}, std::vector<uint8_t>{0x00, 0xff, 0x0a, 0xb0}},
      {"no bytes", "hex:", {}, {}, std::vector<uint8_t>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string s;
    uint32_t d = 0;
    std::vector<uint8_t> b;
    const int rs = platform::registry_decode_string(c.text, &s);
    const int rd = platform::registry_decode_dword(c.text, &d);
    const int rb = platform::registry_decode_binary(c.text, &b);
    // Exactly one type reads it; the others count it as missing.
    EXPECT_EQ(rs, c.string ? 0 : ENOENT);
    EXPECT_EQ(rd, c.dword ? 0 : ENOENT);
    EXPECT_EQ(rb, c.binary ? 0 : ENOENT);
    if (c.string) {
      EXPECT_EQ(s, *c.string);
      // Encoding must give back the very text that was decoded, so each value has one spelling in
      // the file.
      EXPECT_EQ(platform::registry_encode_string(*c.string), c.text);
    }
    if (c.dword) {
      EXPECT_EQ(d, *c.dword);
      EXPECT_EQ(platform::registry_encode_dword(*c.dword), c.text);
    }
    if (c.binary) {
      EXPECT_EQ(b, *c.binary);
      EXPECT_EQ(platform::registry_encode_binary(*c.binary), c.text);
    }
  }
}

// A dword needs exactly eight lower-case hex digits, and bytes need two lower-case digits each
// with single commas between them and no blanks. Text that starts like a typed value but breaks
// this must not be passed off as a plain string either: all three decoders report ENOENT.
TEST(RegistryValueTest, MalformedTypedValuesReadAsMissing) {
  for (const char* text : {"dword:4d", "dword:0000004D", "dword:0000004d0", "dword: 0000004", "dword:-0000001",
                           "hex:4", "hex:4F", "hex:4f,", "hex:,4f", "hex:4f,,00", "hex:4f 00", "hex:4f,0", "hex:0g"}) {
    SCOPED_TRACE(text);
    std::string s;
    uint32_t d = 0;
    std::vector<uint8_t> b;
    EXPECT_EQ(platform::registry_decode_string(text, &s), ENOENT);
    EXPECT_EQ(platform::registry_decode_dword(text, &d), ENOENT);
    EXPECT_EQ(platform::registry_decode_binary(text, &b), ENOENT);
  }
}

TEST(RegistryUserFilePathTest, OverrideThenXdgThenHome) {
  const char* old_home = getenv("HOME");
  // Copied before the first setenv, since the pointer from getenv may no longer give the old text
  // afterwards.
  const std::string home = old_home ? old_home : "";
  ASSERT_EQ(setenv("HOME", "/home/sub", 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", "/xdg/config", 1), 0);
  ASSERT_EQ(setenv("OBX5_USER_REGISTRY_FILE", "/tmp/user-registry", 1), 0);
  EXPECT_EQ(platform::registry_user_file_path(), "/tmp/user-registry");
  // An empty override is skipped like an unset one, and the next source in the order is used.
  ASSERT_EQ(setenv("OBX5_USER_REGISTRY_FILE", "", 1), 0);
  EXPECT_EQ(platform::registry_user_file_path(), "/xdg/config/obx5/registry");
  // Only an absolute XDG_CONFIG_HOME counts; a relative one falls back to .config under HOME.
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", "relative/config", 1), 0);
  EXPECT_EQ(platform::registry_user_file_path(), "/home/sub/.config/obx5/registry");
  ASSERT_EQ(unsetenv("XDG_CONFIG_HOME"), 0);
  EXPECT_EQ(platform::registry_user_file_path(), "/home/sub/.config/obx5/registry");
  ASSERT_EQ(unsetenv("OBX5_USER_REGISTRY_FILE"), 0);
  // The environment belongs to the whole test process, so HOME goes back to what it was, including
  // not being set.
  if (old_home) setenv("HOME", home.c_str(), 1);
  else unsetenv("HOME");
}

// Sets up separate machine and user files in one temporary directory, so a test can see which of
// the two a key was sent to. Neither file exists at the start, nor do the directories above the
// user's one.
class UserRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = dir_.file("machine");
    ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", machine_.c_str(), 1), 0);
    // The override would win over XDG_CONFIG_HOME and send the writes somewhere other than user_.
    ASSERT_EQ(unsetenv("OBX5_USER_REGISTRY_FILE"), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1), 0);
    user_ = dir_.file("config/obx5/registry");
  }
  void TearDown() override { unsetenv("XDG_CONFIG_HOME"); }

  // Returns 0 for a path that doesn't exist, so a comparison with 0 also serves as a check that
  // nothing was created.
  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  TempDir dir_{"obx5_user_registry_test"};
  std::string machine_, user_;
};

TEST_F(UserRegistryTest, UserKeysGoToTheUsersFileOnly) {
  ASSERT_EQ(platform::registry_write_string(kUserKey, "Login", "traffic"), 0);
  ASSERT_EQ(platform::registry_write_dword(kUserKey, "Port", 11758), 0);
  ASSERT_EQ(platform::registry_write_binary(kUserKey, "Password", {0x4f, 0x42}), 0);
  ASSERT_EQ(platform::registry_write_string(kObx, "BasePath", "/opt/obx5"), 0);

  // Values stay in the order they were written. The port 11758 is 0x2dee, padded to eight digits,
  // and the bytes 0x4f and 0x42 are joined by a comma.
  EXPECT_EQ(read_file(user_),
            "[HKEY_CURRENT_USER\\Software\\Verno\\OBX5_traybox\\Network]\n"
            "Login=traffic\n"
            "Port=dword:00002dee\n"
            "Password=hex:4f,42\n");
  EXPECT_EQ(read_file(machine_), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/opt/obx5\n");

  // A user section in the machine file is not the user's value, nor the other way round.
  write_file(machine_, std::string("[") + kUserKey + "]\nLogin=machine\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/m\n");
  std::string login;
  ASSERT_EQ(platform::registry_read_string(kUserKey, "Login", &login), 0);
  EXPECT_EQ(login, "traffic");
  std::string base;
  // The root is matched without regard to case too, so this spelling must still lead to the user's
  // file.
  EXPECT_EQ(platform::registry_read_string("hkey_current_user\\software\\verno\\obx5_traybox\\network", "login", &base), 0);
  EXPECT_EQ(base, "traffic");
  EXPECT_EQ(platform::registry_read_string(kObx, "BasePath", &base), 0);
  EXPECT_EQ(base, "/m");
  // Only the root itself and keys below it are the user's: a look-alike root is the machine's.
  ASSERT_EQ(platform::registry_write_string("HKEY_CURRENT_USERX\\Software", "A", "b"), 0);
  EXPECT_NE(read_file(machine_).find("HKEY_CURRENT_USERX"), std::string::npos);
  EXPECT_EQ(read_file(user_).find("HKEY_CURRENT_USERX"), std::string::npos);
}

TEST_F(UserRegistryTest, TypedReadsAndAWrongTypeIsMissing) {
  // The text begins like a byte value but is a string; it has to come back as the same string and
  // must not be taken for bytes.
  ASSERT_EQ(platform::registry_write_string(kUserKey, "Address", "hex:not bytes"), 0);
  ASSERT_EQ(platform::registry_write_dword(kUserKey, "Left", 0xffffffffu), 0);
  ASSERT_EQ(platform::registry_write_binary(kUserKey, "Password", {0, 1, 0xfe}), 0);

  std::string s;
  uint32_t d = 0;
  std::vector<uint8_t> b;
  ASSERT_EQ(platform::registry_read_string(kUserKey, "Address", &s), 0);
  EXPECT_EQ(s, "hex:not bytes");
  ASSERT_EQ(platform::registry_read_dword(kUserKey, "Left", &d), 0);
  EXPECT_EQ(d, 0xffffffffu);
  ASSERT_EQ(platform::registry_read_binary(kUserKey, "Password", &b), 0);
  EXPECT_EQ(b, (std::vector<uint8_t>{0, 1, 0xfe}));

  // These markers must survive the failed reads below: asking for the wrong type reports ENOENT
  // and leaves the output alone.
  s = "untouched";
  d = 7;
  b = {7};
  EXPECT_EQ(platform::registry_read_dword(kUserKey, "Address", &d), ENOENT);
  EXPECT_EQ(platform::registry_read_binary(kUserKey, "Left", &b), ENOENT);
  EXPECT_EQ(platform::registry_read_string(kUserKey, "Password", &s), ENOENT);
  EXPECT_EQ(platform::registry_read_string(kUserKey, "Left", &s), ENOENT);
  EXPECT_EQ(s, "untouched");
  EXPECT_EQ(d, 7u);
  EXPECT_EQ(b, std::vector<uint8_t>{7});
}

TEST_F(UserRegistryTest, FileIs0600InA0700Directory) {
  ASSERT_EQ(platform::registry_write_string(kUserKey, "Login", "traffic"), 0);
  EXPECT_EQ(mode_of(user_), 0600u);
  EXPECT_EQ(mode_of(dir_.file("config/obx5")), 0700u);
  // The 0700 mode applies to each directory the write had to create, not just to the innermost
  // one.
  EXPECT_EQ(mode_of(dir_.file("config")), 0700u);

  // A file someone widened is narrowed again at the next write.
  ASSERT_EQ(chmod(user_.c_str(), 0644), 0);
  ASSERT_EQ(platform::registry_write_dword(kUserKey, "Port", 1), 0);
  EXPECT_EQ(mode_of(user_), 0600u);
  EXPECT_EQ(dir_entries(dir_.file("config/obx5")), std::vector<std::string>{"registry"});
}

TEST_F(UserRegistryTest, OverrideFileIsUsedAndMissingFileReadsAsENOENT) {
  const std::string path = dir_.file("elsewhere/user-registry");
  ASSERT_EQ(setenv("OBX5_USER_REGISTRY_FILE", path.c_str(), 1), 0);
  uint32_t d = 0;
  // Even the directory is missing at this point; a read reports that as ENOENT, and the write that
  // follows creates it.
  EXPECT_EQ(platform::registry_read_dword(kUserKey, "Port", &d), ENOENT);
  ASSERT_EQ(platform::registry_write_dword(kUserKey, "Port", 11758), 0);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(dir_.file("elsewhere")), 0700u);
  EXPECT_EQ(mode_of(user_), 0u);  // nothing in the XDG place
  // Left set, the variable would take precedence over the XDG path in code that runs later.
  ASSERT_EQ(unsetenv("OBX5_USER_REGISTRY_FILE"), 0);
}

}  // namespace
