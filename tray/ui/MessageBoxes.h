#pragma once
// Every message box of the tray goes through this interface: the program shows real ones
// (QtMessageBoxes), the tests record what would have been shown and answer for the user.
#include <QString>

class QWidget;

namespace tray {

enum class BoxButtons { kOk, kYesNo };
enum class BoxAnswer { kOk, kYes, kNo };

class MessageBoxes {
 public:
  virtual ~MessageBoxes() = default;
  // Modal until answered. The text is shown as it is, never read as markup: it may carry
  // what the core or a language file sent.
  virtual BoxAnswer Show(QWidget* parent, const QString& text, BoxButtons buttons) = 0;
};

// QMessageBox with Qt::PlainText; the title is the application's name.
class QtMessageBoxes final : public MessageBoxes {
 public:
  BoxAnswer Show(QWidget* parent, const QString& text, BoxButtons buttons) override;
};

}  // namespace tray
