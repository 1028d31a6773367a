/*
 * Drives MessageStore through real files in a temporary tree and checks what reached the disk by
 * reading the bytes or by building a second store on the same path. Input files come from
 * EncodeMessagesFile, so these cases rest on the codec. The fixture points the environment and the
 * current directory into the tree first, because the search for messages.msd depends on both. The
 * last case checks FormatMessageTime alone.
 */
#include "tray/messages/MessageStore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tray/messages/MessagesFile.h"

namespace tray {
namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A temp XDG_DATA_HOME and current directory, TZ=UTC; each case runs in its own process.
class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", (root_.path + "/data").c_str(), 1);
    setenv("TZ", "UTC", 1);
    // localtime_r is not required to look at TZ again by itself, so a changed TZ is sure to count
    // only after tzset.
    tzset();
    ASSERT_EQ(mkdir(cwd().c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder().c_str(), 0700), 0);
    ASSERT_EQ(chdir(cwd().c_str()), 0);
  }
  std::string cwd() const { return root_.path + "/cwd"; }
  std::string folder() const { return root_.path + "/program/"; }
  std::string user_file() const { return root_.path + "/data/obx5-traybox/messages.msd"; }
  // Lies outside both searched folders, for the cases that hand the path to the store directly.
  std::string file() const { return root_.file("messages.msd"); }

  TempDir root_{"obx5_tray_messages"};
};

// Each step removes the file that won the previous search, so the next place is reached. The
// subject tells which file was loaded.
TEST_F(MessageStoreTest, FindsTheFileInTheCurrentDirectoryThenTheProgramFolderThenTheUsersData) {
  const MsdPathResolver resolver(folder(), "eng");
  write_file(folder() + "messages.msd", EncodeMessagesFile({{"folder", "", ""}}));
  write_file(cwd() + "/messages.msd", EncodeMessagesFile({{"cwd", "", ""}}));
  EXPECT_EQ(MessageStore(resolver).Current()->subject, "cwd");

  ASSERT_EQ(unlink((cwd() + "/messages.msd").c_str()), 0);
  EXPECT_EQ(MessageStore(resolver).Current()->subject, "folder");
  EXPECT_FALSE(std::filesystem::exists(user_file()));  // found elsewhere: nothing made

  ASSERT_EQ(unlink((folder() + "messages.msd").c_str()), 0);
  MessageStore store(resolver);
  EXPECT_TRUE(store.IsEmpty());
  EXPECT_EQ(store.path(), user_file());
  struct stat st;
  ASSERT_EQ(stat(user_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(stat((root_.path + "/data/obx5-traybox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The made file is the one kept and found again.
  store.Append("kept", "", "");
  ASSERT_TRUE(store.Persist(PersistMode::kSave));
  EXPECT_EQ(MessageStore(resolver).Current()->subject, "kept");
}

// The first path needs two missing levels, a and b. HOME is set before XDG_DATA_HOME turns
// relative, so the fallback stays inside the temp tree and does not touch the real home.
TEST_F(MessageStoreTest, UserFileFallsBackToHomeAndMakesMissingFolders) {
  setenv("XDG_DATA_HOME", (root_.path + "/a/b").c_str(), 1);
  EXPECT_EQ(UserMessagesPath(), root_.path + "/a/b/obx5-traybox/messages.msd");

  setenv("HOME", root_.path.c_str(), 1);
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  EXPECT_EQ(UserMessagesPath(), root_.path + "/.local/share/obx5-traybox/messages.msd");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(UserMessagesPath(), root_.path + "/.local/share/obx5-traybox/messages.msd");
  EXPECT_TRUE(std::filesystem::exists(root_.path + "/.local/share/obx5-traybox/messages.msd"));
}

TEST_F(MessageStoreTest, LoadsWithTheCursorOnTheNewestAndMovesWithinTheEnds) {
  write_file(file(), EncodeMessagesFile({{"a", "", ""}, {"b", "", ""}, {"c", "", ""}}));
  MessageStore store(file());
  ASSERT_EQ(store.size(), 3u);
  EXPECT_EQ(store.Current()->subject, "c");
  store.Next();
  EXPECT_EQ(store.Current()->subject, "c");
  // From c at index 2, two calls reach a at 0 and the third must stay there: the cursor is a
  // size_t and would wrap below zero.
  store.Previous();
  store.Previous();
  store.Previous();
  EXPECT_EQ(store.Current()->subject, "a");
  store.Next();
  EXPECT_EQ(store.Current()->subject, "b");
  // The cursor is on b here, so finding d current shows that Append moves it from the middle too.
  store.Append("d", "body", "time");
  EXPECT_EQ(store.Current(), (TrayMessage{"d", "body", "time"}));
}

// By index: deleting b at 1 leaves a, c and index 1 is now c. Deleting c leaves only a, index 1 is
// past the end, and the cursor must step back to 0.
TEST_F(MessageStoreTest, DeleteMovesTheCursorAndReachesTheFile) {
  write_file(file(), EncodeMessagesFile({{"a", "", ""}, {"b", "", ""}, {"c", "", ""}}));
  MessageStore store(file());
  store.Previous();
  ASSERT_TRUE(store.DeleteCurrent());  // b: the following message comes next
  EXPECT_EQ(store.Current()->subject, "c");
  EXPECT_EQ(MessageStore(file()).size(), 2u);  // saved at once, not at the next fetch

  ASSERT_TRUE(store.DeleteCurrent());  // c, the newest: the new newest
  EXPECT_EQ(store.Current()->subject, "a");
  ASSERT_TRUE(store.DeleteCurrent());
  EXPECT_TRUE(store.IsEmpty());
  EXPECT_FALSE(store.Current());
  EXPECT_TRUE(store.DeleteCurrent());  // nothing to delete
  store.Next();
  store.Previous();
  EXPECT_TRUE(store.IsEmpty());
  EXPECT_TRUE(MessageStore(file()).IsEmpty());
  // The format has no header, so an empty list is a file of zero bytes.
  EXPECT_EQ(read_file(file()), "");
}

TEST_F(MessageStoreTest, ADamagedFileKeepsTheMessagesBeforeTheDamage) {
  // The count of 5 keeps the zero bytes, at which the literal would otherwise end. The length
  // field says 9 but one byte follows, so no third record can be read.
  write_file(file(), EncodeMessagesFile({{"a", "", ""}, {"b", "", ""}}) + std::string("\x09\x00\x00\x00x", 5));
  MessageStore store(file());
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.Current()->subject, "b");
}

TEST_F(MessageStoreTest, AnUnreadableFileLeavesTheStoreAsItWas) {
  write_file(file(), EncodeMessagesFile({{"a", "", ""}}));
  MessageStore store(file());
  // b exists only in memory, so a load that cleared the list before opening the file would lose
  // it.
  store.Append("b", "", "");
  ASSERT_EQ(unlink(file().c_str()), 0);
  EXPECT_FALSE(store.Persist(PersistMode::kLoad));
  EXPECT_EQ(store.size(), 2u);

  MessageStore nowhere{std::string()};
  nowhere.Append("run only", "", "");
  EXPECT_FALSE(nowhere.Persist(PersistMode::kSave));
  EXPECT_EQ(nowhere.size(), 1u);
}

// Crossing the size limit raises SIGXFSZ, which by default ends the process; with the signal
// ignored the write returns an error that Persist can report. The 64 KiB body is far over the 4096
// bytes allowed.
TEST_F(MessageStoreTest, AFailedSaveKeepsTheOldFile) {
  const std::string old = EncodeMessagesFile({{"old", "body", "time"}});
  write_file(file(), old);
  MessageStore store(file());
  store.Append("new", std::string(64 * 1024, 'x'), "");

  // A file-size limit makes the write itself fail, as a full disk would (root passes modes).
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered: an unprivileged process cannot raise a lowered hard limit
  // again.
  rlimit small = saved;
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked after the limit is restored, since the limit holds for every
  // file the process writes.
  const bool saved_ok = store.Persist(PersistMode::kSave);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_FALSE(saved_ok);
  EXPECT_EQ(read_file(file()), old);
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_.path)) entries += e.is_regular_file();
  EXPECT_EQ(entries, 1u);  // no temp file left behind
}

TEST_F(MessageStoreTest, TimeTextIsLocalTimeWithFixedFields) {
  EXPECT_EQ(FormatMessageTime(1078495629), "05.03.2004 14:07:09");
  EXPECT_EQ(FormatMessageTime(0), "01.01.1970 00:00:00");
  // In TZ a positive offset lies west of UTC, so -3 puts the clock ahead: 14:07:09 becomes
  // 17:07:09.
  setenv("TZ", "XYZ-3", 1);  // three hours east, no zone files needed
  tzset();
  EXPECT_EQ(FormatMessageTime(1078495629), "05.03.2004 17:07:09");
  // The UI toolkit sets the user's locale; the text stays the same.
  setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(FormatMessageTime(1078495629), "05.03.2004 17:07:09");
  setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace tray
