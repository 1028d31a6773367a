/*
 * Shows the store's current message and places the controls by plain arithmetic instead of a Qt
 * layout. Stepping and deleting change the store first and then go through ShowCurrent, which
 * reads the message again or closes the dialog when there is none. The store therefore holds the
 * position, and the dialog keeps no copy of it. The window's rectangle is read from the settings
 * in the constructor and written back by done.
 */
#include "tray/ui/MessageDlg.h"

#include <QBuffer>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTextDocument>
#include <algorithm>

#include "tray/lang/TextHelpers.h"
#include "tray/ui/OutsideLinks.h"
#include "tray/ui/UiText.h"
#include "tray/ui/UpDownButtons.h"

namespace tray {
namespace {

// The PNG is encoded on the first call and kept in a function-local static, so later images reuse
// the same bytes.
QByteArray BlankPicture() {
  static const QByteArray png = [] {
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
  }();
  return png;
}

QString Shown(const std::string& utf8) { return QString::fromStdString(Utf8ToText(utf8)); }

}  // namespace

// With w = 232, a is 226 * 3 / 5 = 135: the subject covers 3 to 138, the time starts at 141 and is
// 232 - 135 - 9 = 88 wide, ending at 229, 3 pixels from the right edge.
MessageDlgLayout LayoutControls(int w, int h, const MessageDlgSizes& s) {
  const auto size = [](int v) { return std::max(v, 0); };
  const int hs = s.subject.height();
  const int hd = s.del.height();
  // The integer part of (w - 6) x 0.6, without floating point.
  const int a = (w - 6) * 3 / 5;
  MessageDlgLayout out;
  out.subject = QRect(3, 3, size(a), hs);
  out.time = QRect(a + 6, 3, size(w - a - 9), hs);
  // The body ends at h - hd - 9, which leaves 6 pixels above Delete, whose top is at h - hd - 3.
  out.body = QRect(3, hs + 6, size(w - 6), size(h - hd - hs - 15));
  out.close = QRect(QPoint(w - s.close.width() - 3, h - s.close.height() - 3), s.close);
  out.arrows = QRect(QPoint(3, h - s.arrows.height() - 3), s.arrows);
  out.del = QRect(QPoint(s.arrows.width() + 9, h - hd - 3), s.del);
  return out;
}

MessageView::MessageView(QWidget* parent) : QTextBrowser(parent) {
  // With link opening off, a click only emits anchorClicked, and the handler below passes the URL
  // to OpenOutside.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setContextMenuPolicy(Qt::NoContextMenu);
  connect(this, &QTextBrowser::anchorClicked, this, [](const QUrl& url) { OpenOutside(url); });
}

QVariant MessageView::loadResource(int type, const QUrl&) {
  if (type == QTextDocument::ImageResource) return BlankPicture();
  return QByteArray("");
}

CMessageDlg::CMessageDlg(TraySettings& settings, MessageStore& store, QWidget* parent)
    : QDialog(parent),
      settings_(settings),
      store_(store),
      subject_(new QLineEdit(this)),
      time_(new QLineEdit(this)),
      view_(new MessageView(this)),
      arrows_(new UpDownButtons(Qt::Horizontal, this)),
      delete_(new QPushButton(LangText(36), this)),
      close_(new QPushButton(LangText(35), this)) {
  subject_->setObjectName("id1036");
  time_->setObjectName("id1037");
  view_->setObjectName("id1027");
  arrows_->setObjectName("id1033");
  delete_->setObjectName("id1032");
  close_->setObjectName("id1");
  setWindowTitle(LangText(34));
  subject_->setReadOnly(true);
  time_->setReadOnly(true);
  time_->setAlignment(Qt::AlignRight);
  close_->setDefault(true);
  // LayoutControls reads these four sizes back from the widgets, so they must be set before its
  // first call. The time and the body are left out because their whole rectangles are computed.
  for (QWidget* w : {static_cast<QWidget*>(subject_), static_cast<QWidget*>(delete_), static_cast<QWidget*>(close_),
                     static_cast<QWidget*>(arrows_)}) {
    w->resize(w->sizeHint());
  }
  connect(arrows_, &UpDownButtons::stepped, this, &CMessageDlg::Step);
  connect(delete_, &QPushButton::clicked, this, &CMessageDlg::DeleteCurrent);
  connect(close_, &QPushButton::clicked, this, &CMessageDlg::accept);
  setMinimumSize(kMinWidth, kMinHeight);
  const TrayRect r = settings_.MessageDlgRect();
  // TrayRect stores edges, with right and bottom one past the last pixel, so a plain difference
  // gives the size.
  setGeometry(r.left, r.top, r.right - r.left, r.bottom - r.top);
  LayoutControls();
}

void CMessageDlg::ShowCurrent() {
  const std::optional<TrayMessage> m = store_.Current();
  // Reached with the dialog open when the last message has been deleted; done then also saves the
  // rectangle.
  if (!m) {
    done(Accepted);
    return;
  }
  subject_->setText(Shown(m->subject));
  time_->setText(Shown(m->time));
  view_->setHtml(Shown(m->body));
  // setText leaves the cursor at the end, so a long subject would show its tail instead of its
  // beginning.
  subject_->setCursorPosition(0);
  time_->setCursorPosition(0);
}

void CMessageDlg::SaveRect() {
  const QRect g = geometry();
  // Adds the width to x because QRect::right() is one pixel less, and the window would shrink by a
  // pixel at each save and restore.
  settings_.SetMessageDlgRect(TrayRect{g.x(), g.y(), g.x() + g.width(), g.y() + g.height()});
}

void CMessageDlg::LayoutControls() {
  // The tray:: is needed: inside the class the member of the same name hides the free function.
  const MessageDlgLayout l =
      tray::LayoutControls(width(), height(), MessageDlgSizes{subject_->size(), delete_->size(), close_->size(),
                                                              arrows_->size()});
  subject_->setGeometry(l.subject);
  time_->setGeometry(l.time);
  view_->setGeometry(l.body);
  close_->setGeometry(l.close);
  arrows_->setGeometry(l.arrows);
  delete_->setGeometry(l.del);
}

void CMessageDlg::setVisible(bool visible) {
  if (visible) {
    if (store_.IsEmpty()) return;
    ShowCurrent();
  }
  QDialog::setVisible(visible);
}

void CMessageDlg::done(int result) {
  // Must come before QDialog::done, which hides the window. Calling done on a hidden dialog leaves
  // the saved rectangle alone.
  if (isVisible()) SaveRect();
  QDialog::done(result);
}

void CMessageDlg::resizeEvent(QResizeEvent* e) {
  QDialog::resizeEvent(e);
  LayoutControls();
}

void CMessageDlg::Step(int delta) {
  if (delta < 0) {
    store_.Previous();
  } else {
    store_.Next();
  }
  ShowCurrent();
}

void CMessageDlg::DeleteCurrent() {
  store_.DeleteCurrent();  // saved at once, so it does not come back at the next start
  ShowCurrent();
}

}  // namespace tray
