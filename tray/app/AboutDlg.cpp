/*
 * Builds the about box and handles its link by hand instead of through a link label. The labels
 * let mouse events through, so the dialog itself compares the pointer with the link's laid-out
 * rectangle, both to choose the cursor and to accept a click. Each time it is shown, the dialog is
 * centred on the primary screen's available area.
 */
#include "tray/app/AboutDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QUrl>

#include "tray/app/TrayIcon.h"
#include "tray/app/TrayTexts.h"
#include "tray/lang/TextHelpers.h"
#include "tray/ui/OutsideLinks.h"
#include "tray/ui/UiText.h"

namespace tray {

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent), link_(new QLabel(LangText(2))) {
  setObjectName("AboutDlg");
  setWindowTitle(LangText(17));
  // Without tracking, move events come only while a button is held, and the hand cursor would not
  // appear on hovering.
  setMouseTracking(true);

  QLabel* icon = new QLabel;
  icon->setPixmap(QIcon(IconResource(TrayIcon::kIconProgram)).pixmap(48, 48));
  QLabel* title = new QLabel(QStringLiteral("OBX5 traybox"));
  QLabel* version = new QLabel(QStringLiteral("Version %1").arg(kAboutVersion));
  version->setObjectName("version");
  version->setAlignment(Qt::AlignRight);
  QLabel* owner = new QLabel(QStringLiteral("Your provider's notifier for the OBX5 billing system."));
  link_->setObjectName("id1011");
  link_->setAlignment(Qt::AlignRight);
  // Plain text keeps markup in the language file from being interpreted.
  link_->setTextFormat(Qt::PlainText);
  QFont f = link_->font();
  f.setUnderline(true);
  link_->setFont(f);
  link_->setStyleSheet("color: #0000c0");
  // The dialog takes the mouse over the link itself.
  for (QLabel* l : {icon, title, version, owner, link_}) l->setAttribute(Qt::WA_TransparentForMouseEvents);

  QPushButton* ok = new QPushButton(QStringLiteral("OK"));
  ok->setObjectName("id1");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  // The labels and the button were made without a parent; adding them to this layout makes the
  // dialog their owner.
  QGridLayout* grid = new QGridLayout(this);
  grid->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
  grid->addWidget(title, 0, 1);
  grid->addWidget(version, 1, 1);
  grid->addWidget(owner, 2, 0, 1, 2);
  // The alignment keeps the label at its own width instead of filling both columns, so link_rect()
  // covers the text and not the whole row.
  grid->addWidget(link_, 3, 0, 1, 2, Qt::AlignRight);
  grid->addWidget(ok, 4, 0, 1, 2, Qt::AlignHCenter);
  // The dialog keeps the size its contents ask for and cannot be resized.
  grid->setSizeConstraint(QLayout::SetFixedSize);
}

QRect CAboutDlg::link_rect() const { return link_->geometry(); }

void CAboutDlg::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect d = screen->availableGeometry();
  const QRect w = frameGeometry();
  // The edges are built as left + width because QRect::right() is one less: left 0 and width 1920
  // give 1920 here, where right() gives 1919.
  const TrayRect c = CenterOnDesktop(TrayRect{w.left(), w.top(), w.left() + w.width(), w.top() + w.height()},
                                     TrayRect{d.left(), d.top(), d.left() + d.width(), d.top() + d.height()});
  // move() places the frame's corner, which matches the frameGeometry() measured above.
  move(c.left, c.top);
}

void CAboutDlg::mouseMoveEvent(QMouseEvent* e) {
  setCursor(link_rect().contains(e->position().toPoint()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
  QDialog::mouseMoveEvent(e);
}

// The click counts where the left button is released, so moving off the link before letting go
// cancels it.
void CAboutDlg::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && link_rect().contains(e->position().toPoint())) {
    // Only a web or mail link: a path in the language file never runs.
    OpenOutside(QUrl(LangText(2)));
  }
  QDialog::mouseReleaseEvent(e);
}

}  // namespace tray
