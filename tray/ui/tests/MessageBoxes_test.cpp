// The real message box: the text shown literally, the buttons asked for, the answer read back.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include "tray/ui/MessageBoxes.h"

namespace {

using tray::BoxAnswer;
using tray::BoxButtons;

struct BoxCase {
  BoxButtons buttons;
  QMessageBox::StandardButton press;
  QMessageBox::StandardButtons offered;
  BoxAnswer answer;
};

TEST(QtMessageBoxesTest, ShowsPlainTextAndReturnsThePressedButton) {
  // A server version or a language text with markup in it must not be rendered.
  const QString text = QStringLiteral("<b>5.1.11</b> & <a href=\"file:///bin/sh\">x</a> %s");
  const BoxCase cases[] = {
      {BoxButtons::kOk, QMessageBox::Ok, QMessageBox::Ok, BoxAnswer::kOk},
      {BoxButtons::kYesNo, QMessageBox::Yes, QMessageBox::Yes | QMessageBox::No, BoxAnswer::kYes},
      {BoxButtons::kYesNo, QMessageBox::No, QMessageBox::Yes | QMessageBox::No, BoxAnswer::kNo},
  };
  for (const BoxCase& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.press));
    QString seen_text;
    Qt::TextFormat seen_format = Qt::AutoText;
    QMessageBox::StandardButtons seen_buttons;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      ASSERT_NE(box, nullptr);
      seen_text = box->text();
      seen_format = box->textFormat();
      seen_buttons = box->standardButtons();
      box->button(c.press)->click();
    });
    tray::QtMessageBoxes boxes;
    EXPECT_EQ(boxes.Show(nullptr, text, c.buttons), c.answer);
    EXPECT_EQ(seen_text, text);
    EXPECT_EQ(seen_format, Qt::PlainText);
    EXPECT_EQ(seen_buttons, c.offered);
  }
}

}  // namespace
