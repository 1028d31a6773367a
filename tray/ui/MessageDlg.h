#pragma once
// The messages dialog: one message of the store at a time, subject and time above, the HTML
// body in a browser that loads nothing and opens web and mail links outside, ◀ and ▶ through
// the messages, Delete, Close. Made hidden at start-up; its rectangle lives in the settings.
#include <QDialog>
#include <QRect>
#include <QSize>
#include <QTextBrowser>

#include "tray/messages/MessageStore.h"
#include "tray/settings/TraySettings.h"

class QLineEdit;
class QPushButton;

namespace tray {

class UpDownButtons;

// The sizes LayoutControls keeps: only the heights of the subject and of Delete matter of the
// first two, the whole size of Close and of the arrows.
struct MessageDlgSizes {
  QSize subject;  // id1036
  QSize del;      // id1032
  QSize close;    // id1
  QSize arrows;   // id1033
};

struct MessageDlgLayout {
  QRect subject;  // id1036
  QRect time;     // id1037
  QRect body;     // id1027
  QRect close;    // id1
  QRect arrows;   // id1033
  QRect del;      // id1032
  bool operator==(const MessageDlgLayout&) const = default;
};

// Where the controls go in a client area of w x h: subject and time share the top row 60:40,
// the body fills the middle, the arrows and Delete sit bottom left, Close bottom right, 3
// pixels from the edges. A size that would come out negative is 0.
MessageDlgLayout LayoutControls(int w, int h, const MessageDlgSizes& sizes);

// A text browser for HTML from outside: it fetches nothing (no picture, no style sheet, local
// or not), and a link never changes what it shows.
class MessageView : public QTextBrowser {
  Q_OBJECT

 public:
  explicit MessageView(QWidget* parent = nullptr);
  // A blank 1-pixel picture for images, empty for the rest. Not "nothing": given no value,
  // Qt reads the file behind the URL itself, and given a non-picture, the path in src.
  QVariant loadResource(int type, const QUrl& name) override;
};

class CMessageDlg : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kMinWidth = 232;
  static constexpr int kMinHeight = 178;

  // Both outlive the dialog. The window takes the settings' rectangle.
  CMessageDlg(TraySettings& settings, MessageStore& store, QWidget* parent = nullptr);

  // The message under the cursor into the fields; an empty store hides the dialog.
  void ShowCurrent();
  // The window's rectangle (without the frame, so that taking it back does not grow it) into
  // the settings.
  void SaveRect();
  void LayoutControls();

  // An empty store is never shown; otherwise the current message is, each time.
  void setVisible(bool visible) override;
  // Every way of closing it keeps its rectangle.
  void done(int result) override;

  MessageView* view() const { return view_; }

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Step(int delta);
  void DeleteCurrent();

  TraySettings& settings_;
  MessageStore& store_;
  QLineEdit* subject_;     // id1036
  QLineEdit* time_;        // id1037
  MessageView* view_;      // id1027
  UpDownButtons* arrows_;  // id1033
  QPushButton* delete_;    // id1032
  QPushButton* close_;     // id1
};

}  // namespace tray
