/*
 * Checks how language files are found, split into texts and read back by index, mostly with small
 * files written for the test. Most cases run with one temporary directory as the current one and a
 * second standing in for the program's folder, so they control both places the resolver searches.
 * The shipped files are then checked for the shape the table expects, and the last case goes
 * through the process-wide instance.
 */
#include "tray/lang/LanguageStrings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tray/lang/MsdPathResolver.h"
#include "tray/lang/TextHelpers.h"

namespace tray {
namespace {

using test_support::TempDir;
using test_support::write_file;

// Every line gets the ending, the last included: lines(2, "\n") is "text 0\ntext 1\n".
std::string lines(int n, const char* end) {
  std::string text;
  for (int i = 0; i < n; ++i) text += "text " + std::to_string(i) + end;
  return text;
}

// Each case runs in a process of its own (ctest), so moving the current directory stays here.
class InTempCwd : public ::testing::Test {
 protected:
  // The new current directory starts empty, so a bare file name is found only after a test creates
  // it there.
  void SetUp() override { ASSERT_EQ(chdir(cwd_.path.c_str()), 0); }
  TempDir cwd_{"obx5_tray_cwd"};
  TempDir folder_{"obx5_tray_folder"};
  std::string folder() const { return folder_.path + "/"; }
};

TEST_F(InTempCwd, LoadsFilesOfEveryShape) {
  struct Case {
    const char* name;
    std::string text;
    int index;
    const char* want;
  };
  const Case cases[] = {
      {"LF line ends", lines(44, "\n"), 43, "text 43"},
      {"CR LF line ends lose the CR", lines(44, "\r\n"), 0, "text 0"},
      {"CR LF, the last line too", lines(44, "\r\n"), 43, "text 43"},
      {"last line without a line end", "a\nb", 1, "b"},
      {"40 lines leave text 40 empty", lines(40, "\n"), 40, ""},
      {"40 lines keep text 39", lines(40, "\n"), 39, "text 39"},
      {"a 45th line is not read", lines(45, "\n"), 43, "text 43"},
      {"a lone CR inside a text stays", "a\rb\n", 0, "a\rb"},
      {"an empty file loads empty texts", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folder() + "language_eng.msd", c.text);
    // A fresh object for each case, so no text can be left over from the table of the case before.
    LanguageStrings strings;
    ASSERT_TRUE(strings.Load(MsdPathResolver(folder(), "eng")));
    EXPECT_EQ(strings.Get(c.index), c.want);
  }
}

TEST_F(InTempCwd, MissingFileFailsAndKeepsTheOldTable) {
  LanguageStrings strings;
  EXPECT_FALSE(strings.Load(MsdPathResolver(folder(), "eng")));
  EXPECT_EQ(strings.Get(0), "");

  write_file(folder() + "language_eng.msd", lines(44, "\n"));
  ASSERT_TRUE(strings.Load(MsdPathResolver(folder(), "eng")));
  // No "rus" file exists, so Resolve gives "" and Load returns before it touches the table that is
  // already there.
  EXPECT_FALSE(strings.Load(MsdPathResolver(folder(), "rus")));
  EXPECT_EQ(strings.Get(5), "text 5");
}

TEST_F(InTempCwd, IndexOutsideTheTableIsEmpty) {
  write_file("language_eng.msd", lines(44, "\n"));
  LanguageStrings strings;
  // With an empty folder only the current directory is searched, which is where the file was
  // written.
  ASSERT_TRUE(strings.Load(MsdPathResolver("", "eng")));
  // Both edges are covered: -1 is just below the first index and 44 just past the last.
  for (int index : {-1, 44, 1000, -1000}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(strings.Get(index), "");
  }
  EXPECT_EQ(strings.Get(0), "text 0");
}

TEST_F(InTempCwd, ResolvesTheCurrentDirectoryFirstThenTheProgramFolder) {
  // One resolver serves all three stages: no file, a file in the folder only, then one in both
  // places. It remembers no earlier result, so the later file in the current directory wins.
  const MsdPathResolver resolver(folder(), "rus");
  EXPECT_EQ(resolver.Resolve(MsdFile::kLanguage), "");
  EXPECT_EQ(resolver.Resolve(MsdFile::kMessages), "");

  write_file(folder() + "language_rus.msd", "folder\n");
  write_file(folder() + "messages.msd", "");
  EXPECT_EQ(resolver.Resolve(MsdFile::kLanguage), folder() + "language_rus.msd");
  EXPECT_EQ(resolver.Resolve(MsdFile::kMessages), folder() + "messages.msd");
  LanguageStrings strings;
  ASSERT_TRUE(strings.Load(resolver));
  EXPECT_EQ(strings.Get(0), "folder");

  write_file("language_rus.msd", "cwd\n");
  EXPECT_EQ(resolver.Resolve(MsdFile::kLanguage), "language_rus.msd");
  // Loading again replaces the whole table, so text 0 changes from "folder" to "cwd".
  ASSERT_TRUE(strings.Load(resolver));
  EXPECT_EQ(strings.Get(0), "cwd");

  // Another suffix's file is not this language's.
  EXPECT_EQ(MsdPathResolver(folder(), "eng").Resolve(MsdFile::kLanguage), "");
}

TEST_F(InTempCwd, ADirectoryOfTheFilesNameIsPassedOver) {
  // The directory sits in the current directory, which is searched first, so the search must
  // reject it and go on to the folder.
  ASSERT_EQ(mkdir("messages.msd", 0700), 0);
  write_file(folder() + "messages.msd", "");
  EXPECT_EQ(MsdPathResolver(folder(), "eng").Resolve(MsdFile::kMessages), folder() + "messages.msd");
}

TEST(MsdPathResolver, ProgramFolderIsTheRunningProgramsDirectory) {
  const std::string folder = MsdPathResolver::ProgramFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Ties the test to its executable's name: renaming the test program breaks this line.
  EXPECT_TRUE(FileExists(folder + "obx5_tray_lang_tests"));
  MsdPathResolver resolver;
  resolver.Init("eng");
  EXPECT_EQ(resolver.folder(), folder);
}

TEST(LanguageStrings, TheShippedFilesHoldEveryText) {
  const std::string dir = std::string(OBX5_TRAY_LANG_DIR) + "/";
  for (const char* suffix : {"eng", "rus"}) {
    SCOPED_TRACE(suffix);
    const std::string text = test_support::read_file(dir + "language_" + suffix + ".msd");
    // Counts line ends, so the last text needs one too, although Load would accept it without.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), LanguageStrings::kCount);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(Utf8ToText(text), text);  // valid UTF-8 throughout

    LanguageStrings strings;
    ASSERT_TRUE(strings.Load(MsdPathResolver(dir, suffix)));
    for (int i = 0; i < LanguageStrings::kCount; ++i) {
      if (i == 1 || i == 37) continue;  // the two unused texts
      EXPECT_FALSE(strings.Get(i).empty()) << "text " << i;
    }
    // The version message is a format with exactly two %s and no other directive.
    const std::string version = strings.Get(38);
    size_t directives = 0;
    // Moving on by 2 skips the character after the percent sign, so "%%" is one directive and
    // fails the 's' check. In "%s, %s" the signs are at 0 and 4.
    for (size_t at = version.find('%'); at != std::string::npos; at = version.find('%', at + 2)) {
      ASSERT_LT(at + 1, version.size());
      EXPECT_EQ(version[at + 1], 's');
      ++directives;
    }
    EXPECT_EQ(directives, 2u);
  }
}

TEST_F(InTempCwd, GetLanguageTextReadsTheProcessTable) {
  // Holds only while nothing in this process has loaded the shared instance, so the case relies on
  // having its own process.
  EXPECT_EQ(GetLanguageText(0), "");
  write_file("language_rus.msd", "\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA\n\xFF\n");
  ASSERT_TRUE(LanguageStrings::Instance().Load(MsdPathResolver("", "rus")));
  EXPECT_EQ(GetLanguageText(0), "\xD0\x9F\xD1\x83\xD1\x81\xD0\xBA");
  // The second line is the single byte FF, which is stored as it is and replaced when read through
  // GetLanguageText.
  EXPECT_EQ(GetLanguageText(1), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tray
