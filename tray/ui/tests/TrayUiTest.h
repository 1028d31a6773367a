#pragma once
// What the window tests share: the temp home TrayUiTestMain made, what the fake xdg-open in
// it recorded, and the message boxes the dialogs would have shown.
#include <QString>
#include <string>
#include <vector>

#include "tray/ui/MessageBoxes.h"

namespace tray_test {

// The temp directory of this test process: config/, data/, runtime/ (XDG_*), bin/xdg-open.
const std::string& TestRoot();
// One line per start of the fake xdg-open: its argument count, ':', its first argument.
std::vector<std::string> OpenedLinks();

// Records each box and answers with `answer` (kOk for an OK box).
class RecordingMessageBoxes final : public tray::MessageBoxes {
 public:
  struct Shown {
    QString text;
    tray::BoxButtons buttons;
  };
  tray::BoxAnswer Show(QWidget*, const QString& text, tray::BoxButtons buttons) override {
    shown.push_back(Shown{text, buttons});
    return buttons == tray::BoxButtons::kOk ? tray::BoxAnswer::kOk : answer;
  }
  std::vector<Shown> shown;
  tray::BoxAnswer answer = tray::BoxAnswer::kYes;
};

}  // namespace tray_test
