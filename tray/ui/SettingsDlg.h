#pragma once
// The settings dialog: made hidden at start-up, filled from the settings each time before it
// is shown. OK checks the two numbers, then tells the application (settingsAccepted, handled
// before OK returns, the dialog still visible) and hides; Cancel only hides.
#include <QDialog>
#include <array>
#include <string>
#include <vector>

#include "tray/lang/MsdPathResolver.h"
#include "tray/settings/TraySettings.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace tray {

class MessageBoxes;
class UpDownButtons;

// The suffixes of the language files (language_<suffix>.msd, regular files) in the current
// directory and in folder ("" or ending in '/'), each once, sorted as the list shows them
// (case-insensitively). Empty suffixes and ones with control characters or not in UTF-8 are
// left out.
std::vector<std::string> ListLanguageSuffixes(const std::string& folder);

class CSettingsDlg : public QDialog {
  Q_OBJECT

 public:
  // resolver: its folder is the program's, the second place the language files are listed
  // from. The range messages go through boxes.
  CSettingsDlg(MessageBoxes& boxes, const MsdPathResolver& resolver, QWidget* parent = nullptr);

  // The record's values into the fields; the language entry equal to LanguageSuffix, else the
  // first that begins with it (case-insensitively), else none.
  void FillFrom(const TraySettings& settings);
  // The fields as OK took them into the record, and valid set. LanguageSuffix changes only
  // when an entry is selected. A text field left as filled gives back the record's bytes, even
  // those it could not show (a password of the older form need not be UTF-8).
  void ReadInto(TraySettings& settings) const;

  // OK: a port of 1..65535 and a refresh time of 120..1000, else a message, the field gets
  // the focus and nothing is applied.
  void accept() override;

 signals:
  void settingsAccepted();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The field's whole number within [low, high] into *value, else the message and the focus.
  bool TakeInt(QLineEdit* field, int low, int high, int* value);
  void StepRefreshTime(int delta);

  // A text field and the record's value it was filled with.
  struct KeptText {
    QLineEdit* edit;
    std::string TraySettings::*field;
    std::string filled;
  };

  MessageBoxes& boxes_;
  std::array<KeptText, 4> texts_;  // address, web server, login, password
  int port_ = TraySettings::kDefaultPort;               // as OK took it
  int refresh_time_ = TraySettings::kMinRefreshTime;    // as OK took it

  QLineEdit* address_;         // id1001
  QLineEdit* port_edit_;       // id1004
  QLineEdit* login_;           // id1003
  QLineEdit* password_;        // id1002
  QLineEdit* refresh_edit_;    // id1013
  UpDownButtons* refresh_spin_;  // id1016
  QLineEdit* web_server_;      // id1008
  QCheckBox* switch_on_start_;   // id1000
  QCheckBox* switch_off_on_exit_;  // id1006
  QCheckBox* start_on_load_;   // id1007
  QCheckBox* save_entered_;    // id1005
  QComboBox* language_;        // id1012
};

}  // namespace tray
