#include "platform/RegistryStore.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

constexpr const char* kObx = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5";

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

class RegistryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("registry");
    ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", path_.c_str(), 1), 0);
  }

  // The value, or none for ENOENT; any other result fails the test.
  std::optional<std::string> read(std::string_view key, std::string_view name) {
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
  ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", "", 1), 0);
  EXPECT_EQ(platform::registry_file_path(), "/etc/obx5/registry");
  ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", "/tmp/elsewhere", 1), 0);
  EXPECT_EQ(platform::registry_file_path(), "/tmp/elsewhere");
}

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
  EXPECT_EQ(read_file(path_), "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/opt/obx5\n");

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
  ASSERT_EQ(platform::registry_write_string(kObx, "Version", ""), 0);

  EXPECT_EQ(read(kObx, "BasePath"), "/new");
  EXPECT_EQ(read(kObx, "Added"), "x=y");
  EXPECT_EQ(read(kObx, "Version"), "");
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "BasePath"), "/other");
  EXPECT_EQ(read("HKEY_LOCAL_MACHINE\\SOFTWARE\\Other", "Added"), std::nullopt);

  const std::string text = read_file(path_);
  EXPECT_TRUE(text.starts_with("; kept comment\n")) << text;
  EXPECT_EQ(text.find("/old"), std::string::npos) << text;
  size_t count = 0;
  for (size_t at = text.find("BasePath=/new"); at != std::string::npos; at = text.find("BasePath=/new", at + 1)) ++count;
  EXPECT_EQ(count, 1u) << text;
}

TEST_F(RegistryStoreTest, WriteReplacesTheFileAndKeepsItsMode) {
  write_file(path_, "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Verno\\OBX5]\nBasePath=/old\n");
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  struct stat before;
  ASSERT_EQ(stat(path_.c_str(), &before), 0);

  ASSERT_EQ(platform::registry_write_string(kObx, "BasePath", "/new"), 0);
  struct stat after;
  ASSERT_EQ(stat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  // A new file renamed over the old one: a reader never sees half a file.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(dir_entries(dir_.path), std::vector<std::string>{"registry"});
}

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
  EXPECT_TRUE(dir_entries(dir_.path).empty());
}

TEST_F(RegistryStoreTest, WriteIntoAMissingDirectoryFails) {
  const std::string path = dir_.file("no/such/registry");
  ASSERT_EQ(setenv("OBX5_REGISTRY_FILE", path.c_str(), 1), 0);
  EXPECT_EQ(platform::registry_write_string(kObx, "BasePath", "/x"), ENOENT);
  EXPECT_TRUE(dir_entries(dir_.path).empty());
}

}  // namespace
