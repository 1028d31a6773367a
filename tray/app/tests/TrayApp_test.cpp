// The application against the fake core, in process: start-up, the worker, ticks the test
// drives, the menu, the settings dialog's OK, power events and the end.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QSystemTrayIcon>

#include <algorithm>
#include <filesystem>

#include "tests/support/WaitUntil.h"
#include "tray/app/IconWnd.h"
#include "tray/app/TrayTexts.h"
#include "tray/app/tests/TrayAppTest.h"
#include "tray/lang/LanguageStrings.h"
#include "tray/messages/MessageStore.h"
#include "tray/session/TraySession.h"
#include "tray/settings/TraySettings.h"
#include "tray/ui/MessageDlg.h"
#include "tray/ui/SettingsDlg.h"

namespace tray_test {
namespace {

using tray::CTrayApp;
using tray::TrayIcon;
using Lines = std::vector<std::string>;

void PostToWindow(CTrayApp& app, tray::WindowEventType type, long param = 0) {
  QCoreApplication::postEvent(app.icon()->window(), new tray::WindowEvent(type, param));
}

std::string Tip(double balance) { return tray::GetLanguageText(13) + ": " + tray::Fixed2(balance); }

}  // namespace

TEST_F(TrayAppTest, EmptyRegistryShowsTheSettingsAndTheIconStaysGrey) {
  CTrayApp& app = StartApp();
  EXPECT_TRUE(app.settings_dlg()->isVisible());
  ASSERT_TRUE(PumpUntilIdle());  // the worker ran: a missing parameter, no session
  EXPECT_FALSE(app.session()->connected());
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconNotConnected);
  EXPECT_TRUE(app.icon()->shown());
  EXPECT_EQ(app.icon()->tip(), "");
  EXPECT_TRUE(boxes_.shown.empty());
  // Not valid: the exit writes nothing.
  app.ExitInstance();
  EXPECT_EQ(RegistryText(), "");
}

TEST_F(TrayAppTest, FirstConnectSwitchesOnThenTheExitSwitchesOffAndSaves) {
  FakeCore core(log_);
  CTrayApp& app = StartConnected(core);
  ASSERT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOn);
  EXPECT_EQ(core.log(), (Lines{"accept", "login traffic ssl=2", Call(kGetVersion), Call(kState), Call(kNewMessages, 1),
                               Call(kSwitch, 0), Call(kState), Call(kOffOnExit, 1), Call(kUserInfo)}));
  EXPECT_EQ(app.icon()->tip().toStdString(), Tip(-12.5));
  EXPECT_EQ(app.store()->size(), 2u);
  EXPECT_EQ(app.settings()->last_message_check, 77);
  EXPECT_FALSE(app.settings_dlg()->isVisible());

  const size_t seen = core.log().size();
  const tray::ExitPlan plan = app.ExitInstance();
  EXPECT_TRUE(plan.path.empty());
  EXPECT_EQ(LogToTerminate(core, seen), (Lines{Call(kState), Call(kSwitch, 0), "terminate"}));
  EXPECT_NE(RegistryText().find("LastMessageCheck=dword:0000004d"), std::string::npos);
  EXPECT_FALSE(app.icon()->shown());
}

TEST_F(TrayAppTest, OnlyTheFirstConnectOfARunSwitchesOn) {
  FakeCore core(log_);
  CTrayApp& app = StartConnected(core);
  ASSERT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOn);
  // Off by the menu, the session lost; the tick's reconnect finds it off and leaves it so.
  app.icon()->window()->OnMenuCommand(tray::kCmdOnOff);
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOff);
  app.session()->Disconnect();
  const size_t seen = LogToTerminate(core, 0).size();
  app.OnTimerTick();
  ASSERT_TRUE(Pump([&] { return !app.worker_busy() && core.log().size() >= seen + 7; }));
  EXPECT_EQ(core.log_from(seen), (Lines{"accept", "login traffic ssl=2", Call(kGetVersion), Call(kState),
                                        Call(kNewMessages, 78), Call(kOffOnExit, 1), Call(kUserInfo)}));
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOff);
}

TEST_F(TrayAppTest, ATickWhileTheWorkerWaitsMakesNoSecondConnection) {
  FakeCore core(log_, {"--mode", "silent"});
  WriteSettings(core.port());
  options_.connect_ms = 1500;
  CTrayApp& app = StartApp();
  ASSERT_TRUE(Pump([&] { return core.log() == Lines{"accept"}; }));
  for (int i = 0; i < 3; ++i) {
    app.OnTimerTick();
    app.icon()->window()->OnMenuCommand(tray::kCmdOnOff);  // treated as not connected
    app.icon()->window()->PrepareMenu();
  }
  EXPECT_TRUE(app.worker_busy());
  EXPECT_FALSE(app.icon()->window()->command(tray::kCmdOnOff)->isEnabled());
  ASSERT_TRUE(PumpUntilIdle());
  EXPECT_EQ(core.log(), Lines{"accept"});
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconNotConnected);
  // The next tick tries again.
  app.OnTimerTick();
  ASSERT_TRUE(Pump([&] { return core.log().size() == 2; }));
}

TEST_F(TrayAppTest, SettingsOkWhileTheWorkerWaitsWaitsThenConnectsWithTheNewValues) {
  FakeCore silent(log_ + ".silent", {"--mode", "silent"});
  FakeCore core(log_);
  WriteSettings(silent.port());
  options_.connect_ms = 1500;
  CTrayApp& app = StartApp();
  ASSERT_TRUE(Pump([&] { return silent.log() == Lines{"accept"}; }));
  app.ShowSettings();
  app.settings_dlg()->findChild<QLineEdit*>("id1004")->setText(QString::number(core.port()));
  app.settings_dlg()->accept();  // waits for the worker's limit, then starts one on the new port
  ASSERT_TRUE(PumpUntilConnected());
  EXPECT_EQ(core.log().at(1), "login traffic ssl=2");
  EXPECT_EQ(silent.log(), Lines{"accept"});
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOn);
}

TEST_F(TrayAppTest, AnExitWithTheWorkersResultQueuedEndsAndDropsIt) {
  FakeCore core(log_);
  WriteSettings(core.port());
  CTrayApp& app = StartApp();
  // The core has answered the version call; the loop does not run, so whatever the worker posts
  // stays queued. The exit waits for the worker, which must not wait for the loop.
  ASSERT_TRUE(test_support::wait_until([&] { return core.log().size() == 3; }, std::chrono::seconds(8)));
  app.ExitInstance();
  EXPECT_FALSE(app.worker_busy());
  Pump([] { return false; }, std::chrono::milliseconds(200));  // the queued result: dropped
  EXPECT_EQ(LogToTerminate(core, 0),
            (Lines{"accept", "login traffic ssl=2", Call(kGetVersion), Call(kState), "terminate"}));
}

TEST_F(TrayAppTest, AFailedCallInARefreshShowsGreyAndTheNextTickReconnects) {
  FakeCore core(log_, {"--mode", "cut-reply"});
  WriteSettings(core.port());
  CTrayApp& app = StartApp();
  ASSERT_TRUE(Pump([&] { return !app.worker_busy() && core.log().size() >= 5; }));
  EXPECT_FALSE(app.session()->connected());
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconNotConnected);
  EXPECT_EQ(app.icon()->tip(), "");
  app.OnTimerTick();
  ASSERT_TRUE(Pump([&] {
    const Lines log = core.log();
    return std::count(log.begin(), log.end(), std::string("accept")) == 2;
  }));
}

TEST_F(TrayAppTest, SettingsOkRestartsForANewLanguageWhateverTheAnswer) {
  for (tray::BoxAnswer answer : {tray::BoxAnswer::kYes, tray::BoxAnswer::kNo}) {
    SCOPED_TRACE(answer == tray::BoxAnswer::kYes ? "Yes" : "No");
    FreshHome(answer == tray::BoxAnswer::kYes ? "yes" : "no");
    WriteSettings(ClosedPort(), 0, true, 300);
    boxes_.shown.clear();
    boxes_.answer = answer;
    CTrayApp& app = StartApp();
    EXPECT_EQ(app.timer().interval(), 300000);
    app.ShowSettings();
    app.settings_dlg()->findChild<QLineEdit*>("id1013")->setText("500");
    QComboBox* lang = app.settings_dlg()->findChild<QComboBox*>("id1012");
    lang->setCurrentIndex(lang->findText("rus"));
    app.settings_dlg()->accept();
    ASSERT_EQ(boxes_.shown.size(), 1u);
    EXPECT_EQ(boxes_.shown[0].buttons, tray::BoxButtons::kYesNo);
    EXPECT_TRUE(app.quit_requested());
    EXPECT_EQ(app.timer().interval(), 300000);  // a new refresh time counts from the next start
    EXPECT_NE(RegistryText().find("LanguageSuffix=rus"), std::string::npos);
    const tray::ExitPlan plan = app.ExitInstance();
    EXPECT_EQ(plan.path, folder_ + kProgramName);
    EXPECT_EQ(plan.argv, Lines{folder_ + kProgramName});
    app_.reset();
  }
}

TEST_F(TrayAppTest, SaveEnteredDataOffWritesNothingLastMessageCheckIncluded) {
  FakeCore core(log_);
  WriteSettings(core.port());
  const std::string before = RegistryText();
  CTrayApp& app = StartApp();
  ASSERT_TRUE(PumpUntilConnected());
  EXPECT_EQ(app.settings()->last_message_check, 77);
  app.ShowSettings();
  app.settings_dlg()->findChild<QCheckBox*>("id1005")->setChecked(false);
  app.settings_dlg()->accept();
  EXPECT_TRUE(boxes_.shown.empty());
  ASSERT_TRUE(PumpUntilConnected());  // reconnected with the new values
  app.ExitInstance();
  EXPECT_EQ(RegistryText(), before);
}

TEST_F(TrayAppTest, OtherVersionShowsBothVersionsAndHandsOverToTheFoldersUpdater) {
  FakeCore core(log_, {"--version", "5.1.11-rc"});
  WriteSettings(core.port());
  CTrayApp& app = StartApp();
  ASSERT_TRUE(Pump([&] { return app.quit_requested(); }));
  ASSERT_EQ(boxes_.shown.size(), 1u);
  const std::string text = boxes_.shown[0].text.toStdString();
  EXPECT_EQ(text, tray::FillTwoStrings(tray::GetLanguageText(38), "5.1.11", "5.1.10"));
  EXPECT_NE(text.find("5.1.11"), std::string::npos);
  const tray::ExitPlan plan = app.ExitInstance();
  EXPECT_EQ(plan.path, folder_ + "updater");
  EXPECT_EQ(plan.argv, (Lines{folder_ + "updater", "5.1.11"}));
  EXPECT_EQ(LogToTerminate(core, 0).back(), "terminate");
}

// Connected or not x accounts or none x messages or none.
TEST_F(TrayAppTest, MenuStateFollowsSessionAccountsAndMessages) {
  struct Row {
    bool connected, accounts, messages;
  };
  const Row rows[] = {{true, true, true},  {true, true, false},  {true, false, true},  {true, false, false},
                      {false, true, true}, {false, true, false}, {false, false, true}, {false, false, false}};
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "connected " << r.connected << " accounts " << r.accounts << " messages "
                                    << r.messages);
    FreshHome(std::to_string(n++));
    FakeCore core(log_ + std::to_string(n), r.accounts ? Lines{} : Lines{"--no-accounts"});
    CTrayApp& app = StartConnected(core, r.messages ? 0 : 77);
    if (!r.connected) app.session()->Disconnect();
    tray::CIconWnd* w = app.icon()->window();
    w->PrepareMenu();
    EXPECT_EQ(w->command(tray::kCmdOnOff)->isEnabled(), r.connected);
    ASSERT_NE(w->accounts_item(), nullptr);
    EXPECT_EQ(w->menu()->actions().value(1), w->accounts_item());
    EXPECT_EQ(w->accounts_item()->isEnabled(), r.accounts);
    EXPECT_EQ(w->accounts_item()->menu()->actions().size(), r.accounts ? 6 : 0);
    EXPECT_EQ(w->command(tray::kCmdMessages)->isEnabled(), r.messages);
    // Opened once more, the menu has one accounts item still.
    w->PrepareMenu();
    EXPECT_EQ(w->menu()->actions().size(), 9);
    app_.reset();
  }
}

TEST_F(TrayAppTest, ARightClickAfterATickFetchesTheAccountsAgain) {
  FakeCore core(log_);
  CTrayApp& app = StartConnected(core);
  QMenu* menu = app.icon()->window()->menu();
  PostToWindow(app, tray::kTrayNotifyEvent, tray::kTrayRightClick);
  ASSERT_TRUE(Pump([&] { return menu->isVisible(); }));
  menu->hide();
  auto user_infos = [&] {
    const Lines log = core.log();
    return std::count(log.begin(), log.end(), Call(kUserInfo));
  };
  EXPECT_EQ(user_infos(), 1);  // not stale: fetched at the connect
  app.OnTimerTick();
  PostToWindow(app, tray::kTrayNotifyEvent, tray::kTrayRightClick);
  ASSERT_TRUE(Pump([&] { return menu->isVisible(); }));
  menu->hide();
  EXPECT_EQ(user_infos(), 2);
  const QList<QAction*> lines = app.icon()->window()->accounts_item()->menu()->actions();
  ASSERT_EQ(lines.size(), 6);
  EXPECT_TRUE(lines[2]->text().contains("Monthly (20)")) << lines[2]->text().toStdString();
  EXPECT_TRUE(lines[2]->text().contains(": 15.00 ")) << lines[2]->text().toStdString();
  EXPECT_TRUE(lines[4]->text().contains(": -2.50 ")) << lines[4]->text().toStdString();
}

TEST_F(TrayAppTest, BalloonClickOpensTheMessages) {
  FakeCore core(log_);
  CTrayApp& app = StartConnected(core);
  ASSERT_EQ(app.store()->size(), 2u);
  EXPECT_FALSE(app.message_dlg()->isVisible());
  emit app.icon()->tray()->messageClicked();
  EXPECT_TRUE(app.message_dlg()->isVisible());
  // A right click on the icon while the balloon shows: the menu opened, the messages do not.
  app.message_dlg()->hide();
  QMenu* menu = app.icon()->window()->menu();
  menu->popup(QPoint(10, 10));
  emit app.icon()->tray()->messageClicked();
  EXPECT_FALSE(app.message_dlg()->isVisible());
  EXPECT_TRUE(menu->isVisible());
  menu->hide();
}

TEST_F(TrayAppTest, SuspendHidesSwitchesOffAndResumeShowsTheOldIconThenReconnects) {
  FakeCore core(log_);
  CTrayApp& app = StartConnected(core);
  ASSERT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOn);
  const QString tip = app.icon()->tip();
  size_t seen = core.log().size();
  PostToWindow(app, tray::kPowerEvent, tray::kPowerSuspend);
  ASSERT_TRUE(Pump([&] { return !app.icon()->shown(); }));
  EXPECT_FALSE(app.session()->connected());
  EXPECT_EQ(LogToTerminate(core, seen), (Lines{Call(kState), Call(kSwitch, 0), "terminate"}));

  seen = core.log().size();
  PostToWindow(app, tray::kPowerEvent, tray::kPowerResume);
  ASSERT_TRUE(Pump([&] { return app.icon()->shown(); }));
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOn);
  EXPECT_EQ(app.icon()->tip(), tip);
  ASSERT_TRUE(PumpUntilConnected());
  EXPECT_EQ(core.log_from(seen)[1], "login traffic ssl=2");
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOff);  // switched off, and on only at the first connect
}

TEST_F(TrayAppTest, EndOfSessionSuspendsThenQuits) {
  FakeCore core(log_);
  CTrayApp& app = StartConnected(core);
  const size_t seen = core.log().size();
  PostToWindow(app, tray::kEndSessionEvent);
  ASSERT_TRUE(Pump([&] { return app.quit_requested(); }));
  EXPECT_EQ(LogToTerminate(core, seen), (Lines{Call(kState), Call(kSwitch, 0), "terminate"}));
}

TEST_F(TrayAppTest, ASecondCopyEndsQuietlyAndTheFirstRunsOn) {
  WriteSettings(ClosedPort());
  CTrayApp& first = StartApp();
  CTrayApp second(boxes_, options_);
  EXPECT_FALSE(second.InitInstance());
  EXPECT_EQ(second.start_status(), 0);
  EXPECT_EQ(second.icon(), nullptr);
  EXPECT_TRUE(boxes_.shown.empty());
  EXPECT_TRUE(first.icon()->shown());
}

TEST_F(TrayAppTest, NoLanguageFileEndsWithStatusOneAndOneBox) {
  std::filesystem::remove(folder_ + "language_eng.msd");
  WriteSettings(ClosedPort());
  CTrayApp app(boxes_, options_);
  EXPECT_FALSE(app.InitInstance());
  EXPECT_EQ(app.start_status(), 1);
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_EQ(boxes_.shown[0].text, "Strings file not found");
  EXPECT_EQ(app.icon(), nullptr);
  // The lock is let go: a start after it runs.
  std::filesystem::copy_file(std::string(OBX5_TRAY_LANG_DIR) + "/language_eng.msd", folder_ + "language_eng.msd");
  EXPECT_TRUE(StartApp().icon()->shown());
}

TEST_F(TrayAppTest, NoTrayHostLeavesTheProgramRunning) {
  FakeCore core(log_);
  WriteSettings(core.port());
  CTrayApp& app = StartApp(tray::TrayHost{[] { return false; }, [] { return false; }});
  EXPECT_FALSE(app.icon()->shown());
  EXPECT_EQ(app.icon()->Show(), tray::kTrayRefused);
  ASSERT_TRUE(PumpUntilConnected());  // connected all the same
  EXPECT_EQ(app.icon()->icon_id(), TrayIcon::kIconInternetOn);
}

TEST_F(TrayAppTest, WebPageGoesToTheDesktopsHandlerAsAUrl) {
  WriteSettings(ClosedPort());
  CTrayApp& app = StartApp();
  const size_t before = OpenedLinks().size();
  app.icon()->window()->OnMenuCommand(tray::kCmdWebPage);
  ASSERT_TRUE(test_support::wait_until([&] { return OpenedLinks().size() > before; }, std::chrono::seconds(5)));
  EXPECT_EQ(OpenedLinks().back(), "1:https://portal.example.net" + tray::GetLanguageText(3));
}

}  // namespace tray_test
