/*
 * Builds a fresh QMessageBox for each question or notice, runs it modally and turns the pressed
 * button into a BoxAnswer.
 */
#include "tray/ui/MessageBoxes.h"

#include <QCoreApplication>
#include <QMessageBox>

namespace tray {

BoxAnswer QtMessageBoxes::Show(QWidget* parent, const QString& text, BoxButtons buttons) {
  QMessageBox box(parent);
  box.setWindowTitle(QCoreApplication::applicationName());
  box.setTextFormat(Qt::PlainText);
  box.setText(text);
  if (buttons == BoxButtons::kYesNo) {
    box.setIcon(QMessageBox::Question);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
  } else {
    box.setIcon(QMessageBox::Information);
    box.setStandardButtons(QMessageBox::Ok);
  }
  const int result = box.exec();
  if (buttons == BoxButtons::kOk) return BoxAnswer::kOk;
  // Escape or closing the window gives No, so whatever is not Yes counts as a refusal.
  return result == QMessageBox::Yes ? BoxAnswer::kYes : BoxAnswer::kNo;
}

}  // namespace tray
