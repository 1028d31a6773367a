/*
 * Turns tray icon clicks, menu choices and events posted to this window into calls on the
 * application object. The window stays off the screen: it owns the popup menu and receives the
 * events. Fixed menu entries are built once and found again by their command id, while the
 * accounts submenu and the enabled states are renewed each time the menu is about to show.
 * PrepareMenu uses the application's session and store without a null check, so both must exist by
 * then.
 */
#include "tray/app/IconWnd.h"

#include <QCursor>
#include <QMenu>
#include <QUrl>

#include "tray/app/TrayApp.h"
#include "tray/app/TrayTexts.h"
#include "tray/messages/MessageStore.h"
#include "tray/session/TraySession.h"
#include "tray/ui/OutsideLinks.h"
#include "tray/ui/UiText.h"

namespace tray {

CIconWnd::CIconWnd(CTrayApp& app) : app_(app), menu_(new QMenu(this)) {
  setObjectName("IconWnd");
  setWindowTitle(LangText(0));
  setAttribute(Qt::WA_DontShowOnScreen);
  // The template's order; SetMenuTexts' texts.
  const struct {
    MenuCommand id;
    int text;
  } items[] = {{kCmdOnOff, 12}, {kCmdWebPage, 15}, {kCmdMessages, 34}, {kCmdSettings, 16}, {kCmdAbout, 17}, {kCmdExit, 18}};
  for (const auto& item : items) {
    // The separators make three groups: on/off, web page and messages; settings and about; exit.
    if (item.id == kCmdSettings || item.id == kCmdExit) menu_->addSeparator();
    QAction* a = menu_->addAction(LangText(item.text));
    // The id in decimal is the key command() searches by, so it must be unique among the menu's
    // direct children.
    a->setObjectName(QString::number(item.id));
    const int id = item.id;
    connect(a, &QAction::triggered, this, [this, id] { OnMenuCommand(id); });
  }
  connect(menu_, &QMenu::aboutToShow, this, &CIconWnd::PrepareMenu);
}

CIconWnd::~CIconWnd() = default;

// Gives null for an id that is not in the constructor's table; the callers here use the result
// unchecked, so the commands they name must stay in it.
QAction* CIconWnd::command(MenuCommand id) const {
  return menu_->findChild<QAction*>(QString::number(id), Qt::FindDirectChildrenOnly);
}

// Any icon other than kIconInternetOn gives text 12, the same one the constructor starts with.
void CIconWnd::SetOnOffText(int icon_id) {
  command(kCmdOnOff)->setText(LangText(icon_id == TrayIcon::kIconInternetOn ? 11 : 12));
}

void CIconWnd::OnMenuCommand(int id) {
  switch (id) {
    case kCmdOnOff:
      app_.ToggleInternet();
      break;
    case kCmdWebPage:
      // A URL for the desktop's handler, never a command line.
      OpenOutside(QUrl(app_.WebPageUrl()));
      break;
    case kCmdMessages:
      app_.ShowMessages();
      break;
    case kCmdSettings:
      app_.ShowSettings();
      break;
    case kCmdAbout:
      app_.ShowAbout();
      break;
    case kCmdExit:
      app_.Quit();
      break;
    default:
      break;
  }
}

void CIconWnd::PrepareMenu() {
  // Asked for first, so that the states and account lines below are read after it.
  app_.RefreshUserInfoIfStale();
  command(kCmdOnOff)->setEnabled(app_.SessionReady());

  const TraySession& session = *app_.session();
  const AccountMenuTexts texts{GetLanguageText(6), GetLanguageText(7),  GetLanguageText(8), GetLanguageText(41),
                               GetLanguageText(9), GetLanguageText(10), GetLanguageText(14)};
  if (accounts_) {
    menu_->removeAction(accounts_);
    // The submenu owns its menuAction, so deleting the menu also destroys accounts_. That is why
    // the action is taken out of menu_ first and the pointer cleared after.
    delete accounts_->menu();
    accounts_ = nullptr;
  }
  QMenu* sub = new QMenu(LangText(5), menu_);
  sub->setObjectName("accounts");
  for (const std::string& line : AccountLines(session.accounts(), session.divisor(), texts)) {
    if (line.empty()) {
      sub->addSeparator();
    } else {
      // Account lines are there to be read, not chosen, so they are disabled; an empty line stands
      // for a separator.
      sub->addAction(QString::fromStdString(line))->setEnabled(false);
    }
  }
  accounts_ = sub->menuAction();
  accounts_->setEnabled(!session.accounts().empty());
  // With the old submenu removed, index 1 is the web page entry, so the new one lands between
  // on/off and web page. Were the old one still there, index 1 would be that submenu.
  menu_->insertAction(menu_->actions().value(1), accounts_);

  command(kCmdMessages)->setEnabled(!app_.store()->IsEmpty());
}

void CIconWnd::OnTrayNotify(long code) {
  switch (code) {
    case kTrayContextMenu:
    case kTrayRightClick:
      // PrepareMenu runs as the menu is about to show.
      menu_->popup(QCursor::pos());
      break;
    case kTrayLeftClick:
      app_.StartWorker();
      break;
    case kTrayBalloonClick:
      // A click on the balloon takes the same path as the menu's messages entry.
      OnMenuCommand(kCmdMessages);
      break;
    default:
      break;
  }
}

bool CIconWnd::event(QEvent* e) {
  const int type = e->type();
  // The range check is what permits the cast below: an event type added between these two bounds
  // must be carried by a WindowEvent. Types outside the range go to QWidget untouched.
  if (type < kTrayNotifyEvent || type > kEndSessionEvent) return QWidget::event(e);
  const auto* we = static_cast<WindowEvent*>(e);
  const long param = we->param();
  switch (type) {
    case kTrayNotifyEvent:
      OnTrayNotify(param);
      break;
    case kSettingsAppliedEvent:
      app_.OnSettingsApplied();
      break;
    case kWorkerResultEvent:
      app_.OnWorkerResult(param, we->tag());
      break;
    case kPowerEvent:
      app_.OnPowerEvent(param);
      break;
    case kEndSessionEvent:
      app_.OnEndSession();
      break;
    default:
      break;
  }
  // Everything in the range counts as handled, even a type the switch does not name.
  return true;
}

}  // namespace tray
