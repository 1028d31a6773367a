/*
 * Checks the settings record from its constructed defaults through Load and Save to the autostart
 * entry. Most load tests write a registry file by hand from kComplete, with one line dropped or
 * replaced, and then compare the fields with what the file or the defaults hold. The save tests
 * read the written file as text and also load it into a new record, so both the stored form and
 * the round trip are covered. The fixture keeps the registry, the password key and the autostart
 * entry in a temp directory.
 */
#include "tray/settings/TraySettings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/RegistryStore.h"
#include "tray/settings/Autostart.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using tray::TraySettings;

constexpr const char* kName = "OBX5_traybox";
// kComplete is built from this string. Objects like these are initialised in the order they are
// defined in the file, so kKey has to stay above it.
const std::string kKey = std::string("HKEY_CURRENT_USER\\Software\\Verno\\") + kName;

// A complete registry in the order Load reads it; a case drops or spoils one line.
const std::vector<std::string> kComplete = {
    "[" + kKey + "\\Network]",
    "Address=core.example",
    "WebServerAddress=www.example",
    "CAFile=/etc/obx5/ca.pem",
    "Port=dword:00002dee",
    "RefreshTime=dword:0000012c",
    "Login=traffic",
    "Password=9e9d9c",
    "[" + kKey + "\\Other]",
    "SwitchInternetOnStart=dword:00000000",
    "SwitchInternetOnExit=dword:00000001",
    "StartOnSystemLoad=dword:00000000",
    "LanguageSuffix=rus",
    "[" + kKey + "\\MessageDlg]",
    "Left=dword:ffffffff",
    "Right=dword:0000015d",
    "Top=dword:00000014",
    "Bottom=dword:0000010e",
    "LastMessageCheck=dword:0000004d",
};

// A missing file gives 0, so a match with 0600 also shows that the file is there.
mode_t mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class TraySettingsTest : public ::testing::Test {
 protected:
  // The data directory is needed as well as the config one, because saving a password creates its
  // key there.
  void SetUp() override {
    ASSERT_EQ(setenv("XDG_DATA_HOME", dir_.file("data").c_str(), 1), 0);
    ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir_.file("config").c_str(), 1), 0);
    ASSERT_EQ(unsetenv("OBX5_USER_REGISTRY_FILE"), 0);
    registry_ = dir_.file("config/obx5/registry");
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }

  // kComplete with the line starting with `drop` left out, or replaced by `with`.
  void write_registry(const std::string& drop = "", const std::string& with = "") {
    // The registry file is written directly here, so its directory has to be made first.
    std::filesystem::create_directories(dir_.file("config/obx5"));
    std::string text;
    for (const std::string& line : kComplete) {
      // Searching back from position 0 matches only at the start of the line, so "Address=" does
      // not also hit "WebServerAddress=".
      if (!drop.empty() && line.rfind(drop, 0) == 0) {
        // A replacement goes in at the same place, which keeps it in the right section.
        if (!with.empty()) text += with + "\n";
        continue;
      }
      text += line + "\n";
    }
    test_support::write_file(registry_, text);
  }

  TempDir dir_{"obx5_tray_settings_test"};
  std::string registry_;
};

TEST(TraySettingsDefaults, ConstructedWithTheDefaultsAndTheKeyOfItsName) {
  const TraySettings s(kName, tray::TrayRect{0, 0, 1280, 1024});
  EXPECT_EQ(s.key(), kKey);
  EXPECT_FALSE(s.valid);
  EXPECT_EQ(s.port, 11758);
  EXPECT_EQ(s.refresh_time, 120);
  EXPECT_EQ(s.language_suffix, "eng");
  EXPECT_TRUE(s.switch_internet_on_start);
  EXPECT_TRUE(s.switch_internet_on_exit);
  EXPECT_FALSE(s.start_on_system_load);
  EXPECT_TRUE(s.save_entered_data);
  EXPECT_EQ(s.last_message_check, 0);
  // (1280 - 350) / 2 = 465 and (1024 - 250) / 2 = 387. On the second desktop the spare width is
  // 1001 - 350 = 651, half of which truncates to 325, so left is -1001 + 325 = -676. The spare
  // height of 1 halves to 0, so top stays at 10.
  EXPECT_EQ(s.MessageDlgRect(), (tray::TrayRect{465, 387, 815, 637}));
  // Integer division on a desktop that does not start at 0.
  EXPECT_EQ(TraySettings::DefaultMessageDlgRect({-1001, 10, 0, 261}), (tray::TrayRect{-676, 10, -326, 260}));
  // Without a name the program's own file name.
  EXPECT_EQ(TraySettings().program_name(), "obx5_tray_settings_tests");
}

TEST_F(TraySettingsTest, ACompleteRegistryLoadsEveryValue) {
  write_registry();
  TraySettings s(kName);
  ASSERT_TRUE(s.Load());
  EXPECT_TRUE(s.valid);
  EXPECT_EQ(s.address, "core.example");
  EXPECT_EQ(s.web_server_address, "www.example");
  EXPECT_EQ(s.ca_file, "/etc/obx5/ca.pem");
  EXPECT_EQ(s.port, 11758);
  // 0x12c is 300, which lies inside the 120 to 1000 range and so passes the clamp unchanged.
  EXPECT_EQ(s.refresh_time, 300);
  EXPECT_EQ(s.login, "traffic");
  EXPECT_EQ(s.password, "abc");  // the older form
  EXPECT_FALSE(s.switch_internet_on_start);
  EXPECT_TRUE(s.switch_internet_on_exit);
  EXPECT_FALSE(s.start_on_system_load);
  EXPECT_EQ(s.language_suffix, "rus");
  // -1 is a value like any other, not a missing one.
  EXPECT_EQ(s.MessageDlgRect(), (tray::TrayRect{-1, 20, 349, 270}));
  EXPECT_EQ(s.last_message_check, 77);
}

// A required value missing, of another type, or (the password) unreadable stops the load
// there: what came before it is filled in, what comes after keeps its default.
TEST_F(TraySettingsTest, AMissingRequiredValueStopsTheLoadThere) {
  struct Case {
    const char* line;
    const char* with;  // "" drops the line
    const char* last_read;  // the last value that must have been filled in
  };
  // The cases follow the order of Load, each stopping it a little later. The hex password has the
  // right header and the smallest possible length, 5 + 12 + 16 = 33 bytes, but no key in this
  // test's directory opens it. "StartOnSystemLoad=1" has no dword prefix, so it is a string and
  // not a number.
  const Case cases[] = {
      {"Port=", "", "Address"},
      {"Port=", "Port=11758", "Address"},  // a string where a number belongs
      {"RefreshTime=", "RefreshTime=hex:01", "Port"},
      {"Login=", "Login=", "RefreshTime"},
      {"Password=", "", "Login"},
      {"Password=", "Password=hex:4f,42,58,50,31,00,01,02,03,04,05,06,07,08,09,0a,0b,00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff",
       "Login"},  // a blob this user's key did not make
      {"SwitchInternetOnStart=", "", "Password"},
      {"StartOnSystemLoad=", "StartOnSystemLoad=1", "SwitchInternetOnExit"},
      {"Bottom=", "", "Top"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " -> '" + c.with + "'");
    write_registry(c.line, c.with);
    // Both records use the same desktop, so untouched fields compare equal. Centring on 1000 x
    // 1000 gives top 375 and bottom 625, unlike the stored 20 and 270, so a field that was filled
    // can be told from one that was not.
    TraySettings s(kName, tray::TrayRect{0, 0, 1000, 1000});
    const TraySettings defaults(kName, tray::TrayRect{0, 0, 1000, 1000});
    EXPECT_FALSE(s.Load());
    EXPECT_FALSE(s.valid);
    const std::string last = c.last_read;
    // Checkpoints in load order, not the full list of values. A name counts as filled when it
    // stands at or before last_read: with "Login" at index 3, Port at 1 is filled and Password at
    // 4 is not.
    const std::vector<std::string> order = {"Address", "Port", "RefreshTime", "Login", "Password",
                                            "SwitchInternetOnExit", "Top"};
    const size_t reached = std::find(order.begin(), order.end(), last) - order.begin();
    auto filled = [&](const char* name) {
      return static_cast<size_t>(std::find(order.begin(), order.end(), name) - order.begin()) <= reached;
    };
    // Address is read before the first required value, so it is filled in every case.
    EXPECT_EQ(s.address, "core.example");
    EXPECT_EQ(s.port, filled("Port") ? 11758 : defaults.port);
    EXPECT_EQ(s.refresh_time, filled("RefreshTime") ? 300 : defaults.refresh_time);
    EXPECT_EQ(s.login, filled("Login") ? "traffic" : "");
    EXPECT_EQ(s.password, filled("Password") ? "abc" : "");
    // Judged by SwitchInternetOnExit, which is read right after this flag; no case stops between
    // the two.
    EXPECT_EQ(s.switch_internet_on_start, filled("SwitchInternetOnExit") ? false : defaults.switch_internet_on_start);
    // LanguageSuffix is read after the three flags and before the dialog's values, so the only
    // case that reaches it is the one that also reaches Top.
    EXPECT_EQ(s.language_suffix, filled("Top") ? "rus" : "eng");
    EXPECT_EQ(s.top, filled("Top") ? 20 : defaults.top);
    // Bottom is the last required value and the last case stops at it, so no case fills it.
    EXPECT_EQ(s.bottom, defaults.bottom);
    // Read last: a failed load never re-fetches from an old mark.
    EXPECT_EQ(s.last_message_check, 0);
  }
}

TEST_F(TraySettingsTest, OptionalValuesAndTheRefreshTimeRange) {
  struct Case {
    const char* line;
    const char* with;
    int refresh_time;
    const char* language;
    int last_message_check;
  };
  // An empty LanguageSuffix and an absent one both leave the constructor's "eng".
  // "LastMessageCheck=77" is a string, so it reads as missing and gives 0, not 77.
  const Case cases[] = {
      {"RefreshTime=", "RefreshTime=dword:0000003c", 120, "rus", 77},   // 60
      {"RefreshTime=", "RefreshTime=dword:00001388", 1000, "rus", 77},  // 5000
      {"RefreshTime=", "RefreshTime=dword:ffffffff", 120, "rus", 77},   // -1 clamps as any low value
      {"LanguageSuffix=", "LanguageSuffix=", 300, "eng", 77},
      {"LanguageSuffix=", "", 300, "eng", 77},
      {"LastMessageCheck=", "", 300, "rus", 0},
      {"LastMessageCheck=", "LastMessageCheck=77", 300, "rus", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.line) + " -> '" + c.with + "'");
    write_registry(c.line, c.with);
    TraySettings s(kName);
    EXPECT_TRUE(s.Load());
    EXPECT_EQ(s.refresh_time, c.refresh_time);
    EXPECT_EQ(s.language_suffix, c.language);
    EXPECT_EQ(s.last_message_check, c.last_message_check);
  }
  // Address and WebServerAddress may be missing.
  write_registry("Address=");
  TraySettings s(kName);
  EXPECT_TRUE(s.Load());
  EXPECT_EQ(s.address, "");
}

TEST_F(TraySettingsTest, SaveWritesEveryValueOnceAndNeverThePassword) {
  TraySettings s(kName);
  s.address = "127.0.0.1";
  s.port = 4242;
  s.login = "traffic";
  s.password = "traffic-secret-pw";
  s.last_message_check = 77;
  // The rectangle keeps the usual 350 x 250 size but starts left of 0, so that a negative
  // coordinate goes through the file: -5 is stored as fffffffb.
  s.SetMessageDlgRect({-5, 10, 345, 260});
  ASSERT_TRUE(s.Save());
  const std::string text = read_file(registry_);
  EXPECT_EQ(mode_of(registry_), 0600u);
  EXPECT_EQ(text.find("traffic-secret-pw"), std::string::npos) << text;
  // The five bytes are the header of the protected form, so the password was stored that way and
  // not merely left out.
  EXPECT_NE(text.find("\nPassword=hex:4f,42,58,50,31,"), std::string::npos) << text;
  EXPECT_NE(text.find("\nLastMessageCheck=dword:0000004d\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nLeft=dword:fffffffb\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("save"), std::string::npos) << "the save-entered-data flag is never stored";

  // A new record starts from the defaults, so the address, port and rectangle checked below can
  // only have come from the file.
  TraySettings back(kName);
  ASSERT_TRUE(back.Load());
  EXPECT_EQ(back.address, s.address);
  EXPECT_EQ(back.port, 4242);
  EXPECT_EQ(back.password, s.password);
  EXPECT_EQ(back.MessageDlgRect(), s.MessageDlgRect());
  EXPECT_EQ(back.last_message_check, 77);
  EXPECT_EQ(back.refresh_time, s.refresh_time);
  EXPECT_EQ(back.switch_internet_on_start, s.switch_internet_on_start);

  // The older password form is replaced by the protected one at the next save.
  write_registry();
  // The rewritten file holds the password in its older form. Loading and saving it converts the
  // value, and a third record then shows that the new form still opens.
  TraySettings old(kName);
  ASSERT_TRUE(old.Load());
  ASSERT_TRUE(old.Save());
  EXPECT_EQ(read_file(registry_).find("9e9d9c"), std::string::npos);
  TraySettings again(kName);
  ASSERT_TRUE(again.Load());
  EXPECT_EQ(again.password, "abc");
}

// One record is saved three times: with the flag on, then off, then off again. Save builds the
// entry's path from the same program name and XDG_CONFIG_HOME, so the path taken at the start
// stays right throughout.
TEST_F(TraySettingsTest, TheAutostartEntryFollowsTheFlagAtEverySave) {
  const std::string entry = tray::autostart_entry_path(kName);
  TraySettings s(kName);
  s.login = "traffic";
  s.password = "pw";
  s.start_on_system_load = true;
  ASSERT_TRUE(s.Save());
  // The entry has to start the running program, here the test itself, with its path quoted as
  // desktop_exec_value does it.
  EXPECT_NE(read_file(entry).find("Exec=" + tray::desktop_exec_value(tray::current_program_path())), std::string::npos);
  s.start_on_system_load = false;
  ASSERT_TRUE(s.Save());
  EXPECT_FALSE(std::filesystem::exists(entry));
  ASSERT_TRUE(s.Save());  // none there: still a clean save
}

}  // namespace
