// The settings dialog: OK's checks, what OK hands over and when, the refresh time's arrows,
// and the language list from both folders (a selection only where the setting matches).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tray/ui/SettingsDlg.h"
#include "tray/ui/UpDownButtons.h"
#include "tray/ui/tests/TrayUiTest.h"

namespace {

using tray::CSettingsDlg;
using tray::TraySettings;
using tray_test::RecordingMessageBoxes;

template <class W>
W* Child(QWidget* dlg, const char* name) {
  W* w = dlg->findChild<W*>(name);
  EXPECT_NE(w, nullptr) << name;
  return w;
}

// Types into the field as a user would: the digits-only fields drop other characters.
void Type(QWidget* dlg, const char* name, const QString& text) {
  QLineEdit* edit = Child<QLineEdit>(dlg, name);
  edit->clear();
  QTest::keyClicks(edit, text);
}

TraySettings Filled() {
  TraySettings s("OBX5_traybox");
  s.address = "core.example.net";
  s.web_server_address = "www.example.net";
  s.port = 11758;
  s.login = "traffic";
  s.password = "pä<ss>";
  s.refresh_time = 300;
  s.switch_internet_on_start = false;
  s.switch_internet_on_exit = true;
  s.start_on_system_load = true;
  s.language_suffix = "eng";
  return s;
}

struct OkCase {
  const char* port;     // typed
  const char* refresh;  // typed
  const char* message;  // shown, or nullptr when OK goes through
  const char* focus;    // the field that gets the focus when refused
};

TEST(SettingsDlgTest, OkChecksPortAndRefreshTimeBeforeAnythingIsApplied) {
  const OkCase cases[] = {
      {"", "120", "Enter a whole number.", "id1004"},
      {"0", "120", "Enter a whole number from 1 to 65535.", "id1004"},
      {"65536", "120", "Enter a whole number from 1 to 65535.", "id1004"},
      {"1", "119", "Enter a whole number from 120 to 1000.", "id1013"},
      {"1", "1001", "Enter a whole number from 120 to 1000.", "id1013"},
      {"11758", "", "Enter a whole number.", "id1013"},
      {"0", "5", "Enter a whole number from 1 to 65535.", "id1004"},  // the first check only
      {"1", "120", nullptr, nullptr},
      {"65535", "1000", nullptr, nullptr},
      {"8o8-0", "12x0", nullptr, nullptr},  // letters never reach the field: 880 and 120
  };
  for (const OkCase& c : cases) {
    SCOPED_TRACE(std::string(c.port) + " / " + c.refresh);
    RecordingMessageBoxes boxes;
    CSettingsDlg dlg(boxes, tray::MsdPathResolver("", "eng"));
    TraySettings settings = Filled();
    dlg.FillFrom(settings);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    Type(&dlg, "id1004", c.port);
    Type(&dlg, "id1013", c.refresh);
    Type(&dlg, "id1001", "10.0.0.7");

    TraySettings applied("OBX5_traybox");
    int accepted = 0;
    bool visible_in_handler = false;
    QObject::connect(&dlg, &CSettingsDlg::settingsAccepted, [&] {
      ++accepted;
      visible_in_handler = dlg.isVisible();
      dlg.ReadInto(applied);
    });
    Child<QPushButton>(&dlg, "id1")->click();

    if (c.message) {
      ASSERT_EQ(boxes.shown.size(), 1u);
      EXPECT_EQ(boxes.shown[0].text, c.message);
      EXPECT_EQ(boxes.shown[0].buttons, tray::BoxButtons::kOk);
      EXPECT_EQ(accepted, 0);
      EXPECT_TRUE(dlg.isVisible());
      EXPECT_EQ(QApplication::focusWidget(), Child<QLineEdit>(&dlg, c.focus));
      // A later ReadInto still gives the values of the last accepted state.
      dlg.ReadInto(applied);
      EXPECT_EQ(applied.port, 11758);
      EXPECT_EQ(applied.refresh_time, 300);
    } else {
      EXPECT_TRUE(boxes.shown.empty());
      EXPECT_EQ(accepted, 1);
      EXPECT_TRUE(visible_in_handler);
      EXPECT_FALSE(dlg.isVisible());
      EXPECT_TRUE(applied.valid);
      EXPECT_EQ(applied.port, Child<QLineEdit>(&dlg, "id1004")->text().toInt());
      EXPECT_EQ(applied.refresh_time, Child<QLineEdit>(&dlg, "id1013")->text().toInt());
      EXPECT_EQ(applied.address, "10.0.0.7");
    }
  }
}

TEST(SettingsDlgTest, FillFromAndReadIntoCarryEveryField) {
  RecordingMessageBoxes boxes;
  CSettingsDlg dlg(boxes, tray::MsdPathResolver("", "eng"));
  TraySettings in = Filled();
  in.password = "\xe0\xe1\xe2 1251";  // an older password need not be UTF-8
  dlg.FillFrom(in);
  EXPECT_EQ(Child<QLineEdit>(&dlg, "id1002")->echoMode(), QLineEdit::Password);
  Child<QCheckBox>(&dlg, "id1005")->setChecked(false);

  TraySettings out("OBX5_traybox");
  out.language_suffix = "rus";
  dlg.ReadInto(out);
  EXPECT_EQ(out.address, in.address);
  EXPECT_EQ(out.web_server_address, in.web_server_address);
  EXPECT_EQ(out.login, in.login);
  EXPECT_EQ(out.password, in.password);
  EXPECT_EQ(out.port, in.port);
  EXPECT_EQ(out.refresh_time, in.refresh_time);
  EXPECT_EQ(out.switch_internet_on_start, in.switch_internet_on_start);
  EXPECT_EQ(out.switch_internet_on_exit, in.switch_internet_on_exit);
  EXPECT_EQ(out.start_on_system_load, in.start_on_system_load);
  EXPECT_FALSE(out.save_entered_data);
  EXPECT_EQ(out.language_suffix, "rus");  // no language file here: no entry, no change
  EXPECT_TRUE(out.valid);

  // What the user types replaces it.
  Child<QLineEdit>(&dlg, "id1002")->setText(QString::fromUtf8("\xd0\xbf\xd1\x8c"));
  dlg.ReadInto(out);
  EXPECT_EQ(out.password, "\xd0\xbf\xd1\x8c");
}

TEST(SettingsDlgTest, RefreshTimeArrowsStepWithinTheRange) {
  RecordingMessageBoxes boxes;
  CSettingsDlg dlg(boxes, tray::MsdPathResolver("", "eng"));
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QLineEdit* refresh = Child<QLineEdit>(&dlg, "id1013");
  tray::UpDownButtons* spin = Child<tray::UpDownButtons>(&dlg, "id1016");

  refresh->setText("999");
  spin->higher()->click();
  spin->higher()->click();
  EXPECT_EQ(refresh->text(), "1000");
  refresh->setText("121");
  QTest::keyClick(refresh, Qt::Key_Down);
  QTest::keyClick(refresh, Qt::Key_Down);
  EXPECT_EQ(refresh->text(), "120");
  QTest::keyClick(refresh, Qt::Key_Up);
  EXPECT_EQ(refresh->text(), "121");
  refresh->clear();
  spin->lower()->click();
  EXPECT_EQ(refresh->text(), "120");
}

// The list is made at construction from the current directory and the program folder.
class LanguageListTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(cwd_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(folder_.c_str(), 0700), 0);
    ASSERT_EQ(chdir(cwd_.c_str()), 0);
  }
  void TearDown() override { (void)chdir("/"); }

  void Put(const std::string& dir, const std::string& name) { test_support::write_file(dir + name, "x\n"); }

  QStringList Entries(QComboBox* combo) {
    QStringList out;
    for (int i = 0; i < combo->count(); ++i) out << combo->itemText(i);
    return out;
  }

  test_support::TempDir root_{"obx5_tray_lang"};
  const std::string cwd_ = root_.file("cwd/");
  const std::string folder_ = root_.file("program/");
};

TEST_F(LanguageListTest, ListsBothFoldersOnceAndSortedOnlyLanguageFiles) {
  Put(cwd_, "language_rus.msd");
  Put(cwd_, "language_eng.msd");
  Put(folder_, "language_rus.msd");
  Put(folder_, "language_Deu.msd");
  Put(folder_, "language_.msd");         // no suffix
  Put(folder_, "language_fra.msd.bak");  // not a language file
  Put(folder_, "Language_ita.msd");      // the lookup would not find it
  Put(folder_, "language_\xff.msd");     // not UTF-8
  ASSERT_EQ(mkdir((folder_ + "language_dir.msd").c_str(), 0700), 0);

  RecordingMessageBoxes boxes;
  CSettingsDlg dlg(boxes, tray::MsdPathResolver(folder_, "eng"));
  QComboBox* combo = Child<QComboBox>(&dlg, "id1012");
  EXPECT_EQ(Entries(combo), (QStringList{"Deu", "eng", "rus"}));
  EXPECT_EQ(combo->currentIndex(), -1);
}

struct SelectCase {
  const char* stored;       // LanguageSuffix before
  int selected;             // the entry FillFrom selects
  const char* after_ok;     // LanguageSuffix after OK
};

TEST_F(LanguageListTest, OkKeepsTheLanguageUnlessAnEntryMatchesOrIsChosen) {
  Put(folder_, "language_eng.msd");  // started from elsewhere: only the program folder has them
  Put(folder_, "language_rus.msd");
  Put(folder_, "language_rusx.msd");
  Put(folder_, "language_RUS.msd");
  const SelectCase cases[] = {
      {"rus", 2, "rus"},    // the exact entry, not the first one starting with it in any case
      {"Rusx", 3, "rusx"},  // no exact entry: the first beginning with it, any case
      {"fra", -1, "fra"},   // none: nothing selected, so OK does not switch to "eng"
      {"", -1, ""},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.stored);
    RecordingMessageBoxes boxes;
    CSettingsDlg dlg(boxes, tray::MsdPathResolver(folder_, "eng"));
    ASSERT_EQ(Entries(Child<QComboBox>(&dlg, "id1012")), (QStringList{"eng", "RUS", "rus", "rusx"}));
    TraySettings s = Filled();
    s.language_suffix = c.stored;
    dlg.FillFrom(s);
    EXPECT_EQ(Child<QComboBox>(&dlg, "id1012")->currentIndex(), c.selected);
    QObject::connect(&dlg, &CSettingsDlg::settingsAccepted, [&] { dlg.ReadInto(s); });
    dlg.show();
    Child<QPushButton>(&dlg, "id1")->click();
    EXPECT_EQ(s.language_suffix, c.after_ok);
  }

  // Choosing an entry is what changes it.
  RecordingMessageBoxes boxes;
  CSettingsDlg dlg(boxes, tray::MsdPathResolver(folder_, "eng"));
  TraySettings s = Filled();
  dlg.FillFrom(s);
  Child<QComboBox>(&dlg, "id1012")->setCurrentIndex(1);
  dlg.ReadInto(s);
  EXPECT_EQ(s.language_suffix, "RUS");
}

TEST_F(LanguageListTest, EmptyFoldersGiveAnEmptyListAndOkKeepsTheLanguage) {
  RecordingMessageBoxes boxes;
  CSettingsDlg dlg(boxes, tray::MsdPathResolver(folder_, "eng"));
  EXPECT_EQ(Child<QComboBox>(&dlg, "id1012")->count(), 0);
  TraySettings s = Filled();
  s.language_suffix = "rus";
  dlg.FillFrom(s);
  dlg.ReadInto(s);
  EXPECT_EQ(s.language_suffix, "rus");
}

}  // namespace
