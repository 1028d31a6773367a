/*
 * Runs the tray program from its start to the hand-over at its end. InitInstance builds the
 * objects in the order they need each other and starts a connect; after that the timer and the
 * window's events drive the session, and UpdateTray turns its state into icon, tip and balloon.
 * busy_, turn_ and posted_turn_ settle who may touch the session: the worker during Connect, the
 * UI thread once OnWorkerResult takes over. Suspend closes the session, and ExitInstance, meant
 * for after the event loop, names the program that replaces this one, if any.
 */
#include "tray/app/TrayApp.h"

#include <mutex>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include "tray/app/AboutDlg.h"
#include "tray/app/EndSignals.h"
#include "tray/app/IconWnd.h"
#include "tray/app/PowerWatch.h"
#include "tray/app/TrayTexts.h"
#include "tray/lang/LanguageStrings.h"
#include "tray/messages/MessageStore.h"
#include "tray/session/TraySession.h"
#include "tray/settings/TraySettings.h"
#include "tray/ui/MessageBoxes.h"
#include "tray/ui/MessageDlg.h"
#include "tray/ui/SettingsDlg.h"
#include "tray/ui/UiText.h"

namespace tray {
namespace {

// The window the signal watcher posts to; null once the application is gone.
std::mutex signal_window_mu;
QObject* signal_window = nullptr;  // guarded by signal_window_mu

void OnEndSignal(int) {
  // Held over the post as well: the destructor clears the pointer under the same mutex, so the
  // window cannot go away between the test and the post.
  std::lock_guard<std::mutex> lock(signal_window_mu);
  if (signal_window) PostEndSession(signal_window);
}

TrayRect DesktopRect() {
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return TrayRect{0, 0, 1024, 768};
  const QRect g = screen->geometry();
  // Right and bottom lie one past the last pixel: a screen 1920 wide at 0 gives 1920, where
  // QRect::right() would give 1919.
  return TrayRect{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

void Present(QWidget* w) {
  if (!w->isVisible()) w->show();
  w->raise();
  w->activateWindow();
}

}  // namespace

void PostEndSession(QObject* window) { QCoreApplication::postEvent(window, new WindowEvent(kEndSessionEvent)); }

// options is moved from first, so name_ and folder_ read options_, which must stay declared before
// them in the class.
CTrayApp::CTrayApp(MessageBoxes& boxes, TrayAppOptions options)
    : boxes_(boxes),
      options_(std::move(options)),
      name_(options_.program_name.empty() ? DefaultProgramName() : options_.program_name),
      folder_(options_.program_folder.empty() ? MsdPathResolver::ProgramFolder() : options_.program_folder) {
  QObject::connect(&timer_, &QTimer::timeout, [this] { OnTimerTick(); });
}

CTrayApp::~CTrayApp() {
  {
    std::lock_guard<std::mutex> lock(signal_window_mu);
    if (icon_ && signal_window == icon_->window()) signal_window = nullptr;
  }
  timer_.stop();
  // The worker uses session_ and icon_, so it has to end before the members are destroyed;
  // destroying a joinable std::thread would also terminate the program.
  if (worker_.joinable()) worker_.join();
}

bool CTrayApp::InitInstance() {
  // Dialogs are the only windows: closing one must not end the program.
  QApplication::setQuitOnLastWindowClosed(false);
  // A second copy ends quietly.
  if (!lock_.Acquire(name_)) {
    start_status_ = 0;
    return false;
  }
  settings_ = std::make_unique<TraySettings>(name_, DesktopRect());
  const bool loaded = settings_->Load();
  // The language suffix comes from the settings, so they are loaded before the resolver and the
  // strings.
  resolver_ = MsdPathResolver(folder_, settings_->language_suffix);
  if (!LanguageStrings::Instance().Load(resolver_)) {
    boxes_.Show(nullptr, QStringLiteral("Strings file not found"), BoxButtons::kOk);
    lock_.Release();
    start_status_ = 1;
    return false;
  }
  IgnoreSigpipe();

  icon_ = std::make_unique<TrayIcon>(*this, options_.host);
  CIconWnd* window = icon_->window();
  if (options_.end_on_signals) {
    {
      std::lock_guard<std::mutex> lock(signal_window_mu);
      signal_window = window;
    }
    (void)WatchEndSignals(OnEndSignal);  // EBUSY: a watcher is there
  }
  if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    QObject::connect(gui, &QGuiApplication::commitDataRequest, window, [this] { OnEndSession(); });
  }
  if (options_.watch_power) power_ = std::make_unique<PowerWatch>(window);

  settings_dlg_ = std::make_unique<CSettingsDlg>(boxes_, resolver_, window);
  QObject::connect(settings_dlg_.get(), &CSettingsDlg::settingsAccepted, window, [window] {
    WindowEvent e(kSettingsAppliedEvent);
    QCoreApplication::sendEvent(window, &e);
  });
  about_dlg_ = std::make_unique<CAboutDlg>(window);
  // The dialog does not block here: start-up goes on behind it, and its OK later arrives as an
  // event.
  if (!loaded) ShowSettings();

  store_ = std::make_unique<MessageStore>(resolver_);
  session_ = std::make_unique<TraySession>();
  session_->SetMessageStore(store_.get());
  session_->SetTimeLimits(options_.connect_ms, options_.reply_ms);
  message_dlg_ = std::make_unique<CMessageDlg>(*settings_, *store_, window);

  icon_->Show();  // no tray host: 1, and the program runs on
  user_info_stale_ = true;
  dialogs_created_ = true;
  // Comes after icon_ and session_ are made, since the worker uses both.
  StartWorker();
  ResetRefreshTimer();
  return true;
}

ExitPlan CTrayApp::ExitInstance() {
  timer_.stop();
  if (dialogs_created_) {
    if (message_dlg_->isVisible()) message_dlg_->close();  // keeps its rectangle
    settings_dlg_->hide();
    about_dlg_->hide();
  }
  Suspend();
  icon_->Hide();
  // Released before the plan is returned, so that a copy started from it can take the lock.
  lock_.Release();

  ExitPlan plan;
  // Absolute paths in the program's folder, never the current directory's files; no folder
  // known (no /proc), no exec.
  if (folder_.empty() || folder_[0] != '/') return plan;
  // A version difference wins over a changed language: the updater runs, not a plain restart.
  if (version_differs_) {
    plan.path = folder_ + kUpdater;
    plan.argv = {plan.path, session_->ServerVersion()};
  } else if (language_changed_) {
    plan.path = folder_ + name_;
    plan.argv = {plan.path};
  }
  return plan;
}

// busy_ stays true while a result is being handled; handing_over_ lets the UI thread use the
// session during that time.
bool CTrayApp::SessionReady() const { return (!busy_.load() || handing_over_) && session_->connected(); }

void CTrayApp::StartWorker() {
  // exchange returns the old value: true means a turn is running or its result is still unhandled,
  // and the call does nothing.
  if (busy_.exchange(true)) return;
  if (session_->connected()) {
    busy_.store(false);
    return;
  }
  if (worker_.joinable()) worker_.join();  // the last turn is over: it is ending
  // The worker's own copy: the settings dialog may change the record meanwhile.
  Connection c{settings_->address, settings_->port, settings_->login, settings_->password, settings_->ca_file};
  worker_ = std::thread(&CTrayApp::Worker, this, std::move(c), ++turn_);
}

void CTrayApp::Worker(Connection c, unsigned long turn) {
  session_->SetServer(c.address, c.port);
  session_->SetCredentials(c.login, c.password);
  session_->SetClientVersion(kWireVersion);
  session_->SetCaFile(c.ca_file);
  const int r = session_->Connect();
  if (session_->connected()) {
    // The UI thread ends the turn once it has handled the result.
    posted_turn_.store(turn, std::memory_order_release);
    // A nonzero r on a live connection is reported as a version difference.
    QCoreApplication::postEvent(icon_->window(), new WindowEvent(kWorkerResultEvent, r != 0 ? 1 : 0, turn));
    return;
  }
  // With no connection nothing is posted; the turn ends here and the next timer tick tries again.
  busy_.store(false);
}

void CTrayApp::WaitForWorker() {
  if (!worker_.joinable()) return;
  worker_.join();
  ++turn_;  // a result still queued is not handled
  busy_.store(false);
}

void CTrayApp::OnWorkerResult(long param, unsigned long turn) {
  // Drops results of ended turns: if turn 3 posted and WaitForWorker then raised turn_ to 4, the
  // queued event still carries 3 and is ignored.
  if (posted_turn_.load(std::memory_order_acquire) != turn || turn != turn_ || !busy_.load()) return;
  handing_over_ = true;
  if (session_->connected()) {
    if (param == 1) {
      OnVersionDiffers();
    } else {
      OnConnected();
    }
  }
  handing_over_ = false;
  busy_.store(false);
}

void CTrayApp::OnConnected() {
  session_->GetInternetState();
  bool arrived = false;
  session_->GetNewMessages(&settings_->last_message_check, &arrived);
  // SwitchInternet toggles, so it is called only when the state just read is 0. connected() is
  // asked again because the calls above may have lost the session.
  if (first_connect_ && settings_->switch_internet_on_start && session_->connected() &&
      session_->internet_state() == 0) {
    session_->SwitchInternet();
    session_->GetInternetState();
  }
  session_->SetSwitchOffOnExit(settings_->switch_internet_on_exit);
  if (user_info_stale_) {
    user_info_stale_ = false;
    session_->GetUserInfo();
  }
  UpdateTray(arrived);
  // Later reconnects leave the Internet as the user has set it.
  first_connect_ = false;
}

void CTrayApp::OnVersionDiffers() {
  const std::string text = FillTwoStrings(GetLanguageText(38), session_->ServerVersion(), kWireVersion);
  boxes_.Show(icon_->window(), QString::fromStdString(Utf8ToText(text)), BoxButtons::kOk);
  version_differs_ = true;
  Quit();
}

void CTrayApp::OnSettingsApplied() {
  // The calls below touch the session, so a running worker has to end first.
  WaitForWorker();
  const std::string old_suffix = settings_->language_suffix;
  settings_dlg_->ReadInto(*settings_);
  session_->SetSwitchOffOnExit(settings_->switch_internet_on_exit);
  if (settings_->save_entered_data) settings_->Save();
  if (settings_->language_suffix != old_suffix) {
    // Yes or No: the new language needs a new start either way.
    boxes_.Show(icon_->window(), LangText(43), BoxButtons::kYesNo);
    language_changed_ = true;
    Quit();
    return;
  }
  // StartWorker does nothing while the session is connected, so without this the new settings
  // would not be used.
  session_->Disconnect();
  StartWorker();
}

void CTrayApp::OnTimerTick() {
  if (SessionReady()) {
    session_->GetInternetState();
    bool arrived = false;
    session_->GetNewMessages(&settings_->last_message_check, &arrived);
    UpdateTray(arrived);
  } else {
    StartWorker();
  }
  // Marks the account list for a new fetch by RefreshUserInfoIfStale, not on the tick itself.
  user_info_stale_ = true;
}

void CTrayApp::UpdateTray(bool messages_arrived) {
  if (SessionReady()) {
    icon_->SetIcon(session_->internet_state() != 0 ? TrayIcon::kIconInternetOn : TrayIcon::kIconInternetOff);
    icon_->SetTip(QString::fromStdString(BalanceTip(GetLanguageText(13), session_->balance())));
  } else {
    icon_->SetIcon(TrayIcon::kIconNotConnected);
    icon_->SetTip(QString());
  }
  if (messages_arrived) icon_->ShowBalloon(LangText(39), LangText(40));
}

void CTrayApp::Suspend() {
  WaitForWorker();
  if (settings_->valid && settings_->save_entered_data) settings_->Save();
  if (settings_->switch_internet_on_exit && session_->connected()) {
    // The state is read afresh before the toggle: acting on an old value could switch the Internet
    // on instead of off.
    session_->GetInternetState();
    if (session_->connected() && session_->internet_state() != 0) session_->SwitchInternet();
  }
  session_->Disconnect();
}

void CTrayApp::ToggleInternet() {
  if (SessionReady()) {
    session_->SwitchInternet();
    session_->GetInternetState();
  }
  UpdateTray(false);
}

void CTrayApp::RefreshUserInfoIfStale() {
  // While the worker holds the session the list stays as it is, and stale.
  if (!user_info_stale_ || (busy_.load() && !handing_over_)) return;
  user_info_stale_ = false;
  session_->GetUserInfo();
}

QString CTrayApp::WebPageUrl() const {
  return QStringLiteral("https://") + QString::fromStdString(settings_->web_server_address) + LangText(3);
}

void CTrayApp::ShowSettings() {
  // An open dialog is only raised; filling it again would overwrite what the user has typed.
  if (!settings_dlg_->isVisible()) settings_dlg_->FillFrom(*settings_);
  Present(settings_dlg_.get());
}

void CTrayApp::ShowAbout() { Present(about_dlg_.get()); }

void CTrayApp::ShowMessages() {
  if (store_->IsEmpty()) return;
  Present(message_dlg_.get());
}

void CTrayApp::ResetRefreshTimer() {
  timer_.stop();
  // refresh_time is in seconds: 60 gives 60000 ms.
  timer_.start(settings_->refresh_time * 1000);
}

void CTrayApp::OnPowerEvent(long code) {
  if (code == kPowerSuspend) {
    icon_->Hide();
    Suspend();
  } else if (code == kPowerResumeCritical || code == kPowerResume) {
    icon_->Show();
    // Suspend has closed the session, so a resume has to connect anew.
    StartWorker();
  }
}

void CTrayApp::OnEndSession() {
  // Done at once, not left to ExitInstance, as the desktop may end the process before the loop
  // returns; the later second Suspend finds the session closed.
  Suspend();
  Quit();
}

void CTrayApp::Quit() {
  quit_requested_ = true;
  // Only asks the event loop to return; the closing work is ExitInstance's.
  QCoreApplication::exit(0);
}

}  // namespace tray
