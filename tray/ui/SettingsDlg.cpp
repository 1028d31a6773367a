/*
 * Lets the user edit a TraySettings record without touching it until it is asked to. FillFrom
 * copies a record into the widgets, accept checks the two numbers and keeps them in port_ and
 * refresh_time_, and ReadInto writes everything back to a record. The numbers come from those
 * members and the rest straight from the widgets, so ReadInto belongs after an accepted OK, which
 * settingsAccepted announces. Language choices are gathered once, in the constructor, from files
 * found on disk.
 */
#include "tray/ui/SettingsDlg.h"

#include <QBoxLayout>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <strings.h>

#include "tray/lang/TextHelpers.h"
#include "tray/ui/MessageBoxes.h"
#include "tray/ui/UiText.h"
#include "tray/ui/UpDownButtons.h"

namespace tray {
namespace {

constexpr std::string_view kPrefix = "language_";
constexpr std::string_view kSuffix = ".msd";

// Uses the error_code forms of the directory calls, so a missing or unreadable folder ends the
// scan quietly instead of throwing, and what was found before stays. Sharing one set between calls
// drops a suffix that occurs in both folders.
void AddSuffixesIn(const std::filesystem::path& dir, std::set<std::string>* out) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test rejects an empty suffix and keeps the substr length below from wrapping. For
    // language_en.msd, 15 characters long, it takes 15 - 9 - 4 = 2 characters from position 9,
    // giving "en".
    if (name.size() <= kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
      continue;
    }
    const std::string suffix = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    const bool printable = std::none_of(suffix.begin(), suffix.end(), [](char c) {
      // The cast matters for UTF-8 bytes above 127: where char is signed they are negative, and
      // iscntrl is undefined for such values.
      return std::iscntrl(static_cast<unsigned char>(c)) != 0;
    });
    // A name that is not UTF-8 would be saved as another suffix than the file's.
    if (!printable || Utf8ToText(suffix) != suffix) continue;
    // Only what the language file lookup would open: a readable file, not a directory.
    if (FileExists(it->path().string())) out->insert(suffix);
  }
}

QLabel* Label(const char* name, int text, QWidget* buddy) {
  QLabel* label = new QLabel(LangText(text));
  label->setObjectName(name);
  if (buddy) label->setBuddy(buddy);
  return label;
}

template <class W>
W* Named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

// The validator lets only digits in, but also an empty field and numbers out of range; TakeInt
// catches those on OK. Nine digits still fit an int.
QLineEdit* DigitsEdit(const char* name) {
  QLineEdit* edit = Named(new QLineEdit, name);
  edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), edit));
  edit->setMaxLength(9);  // any more digits are past every range checked here
  return edit;
}

}  // namespace

std::vector<std::string> ListLanguageSuffixes(const std::string& folder) {
  std::set<std::string> found;
  AddSuffixesIn(".", &found);
  if (!folder.empty()) AddSuffixesIn(folder, &found);
  std::vector<std::string> out(found.begin(), found.end());
  // Suffixes that differ only in case compare equal here; the stable sort keeps them in the set's
  // byte order, "EN" before "en".
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
  return out;
}

// The fields are created without a parent. Adding them to the layouts below gives them one, so the
// dialog deletes them in the end through Qt's parent tree.
CSettingsDlg::CSettingsDlg(MessageBoxes& boxes, const MsdPathResolver& resolver, QWidget* parent)
    : QDialog(parent),
      boxes_(boxes),
      address_(Named(new QLineEdit, "id1001")),
      port_edit_(DigitsEdit("id1004")),
      login_(Named(new QLineEdit, "id1003")),
      password_(Named(new QLineEdit, "id1002")),
      refresh_edit_(DigitsEdit("id1013")),
      refresh_spin_(Named(new UpDownButtons(Qt::Vertical), "id1016")),
      web_server_(Named(new QLineEdit, "id1008")),
      switch_on_start_(Named(new QCheckBox(LangText(27)), "id1000")),
      switch_off_on_exit_(Named(new QCheckBox(LangText(28)), "id1006")),
      start_on_load_(Named(new QCheckBox(LangText(29)), "id1007")),
      save_entered_(Named(new QCheckBox(LangText(30)), "id1005")),
      language_(Named(new QComboBox, "id1012")) {
  setWindowTitle(LangText(42));
  password_->setEchoMode(QLineEdit::Password);
  // Ties each edit to the record member it stands for, so that FillFrom and ReadInto can both loop
  // over the same table and cannot disagree about the pairs.
  texts_ = {KeptText{address_, &TraySettings::address, {}},
            KeptText{web_server_, &TraySettings::web_server_address, {}},
            KeptText{login_, &TraySettings::login, {}},
            KeptText{password_, &TraySettings::password, {}}};
  refresh_edit_->installEventFilter(this);  // the arrow keys step it as the buttons do
  connect(refresh_spin_, &UpDownButtons::stepped, this, &CSettingsDlg::StepRefreshTime);

  QGroupBox* connection = Named(new QGroupBox(LangText(19)), "id1017");
  QGridLayout* grid = new QGridLayout(connection);
  QHBoxLayout* refresh_row = new QHBoxLayout;
  refresh_row->setSpacing(0);
  refresh_row->addWidget(refresh_edit_);
  refresh_row->addWidget(refresh_spin_);
  refresh_row->addStretch();
  QHBoxLayout* port_row = new QHBoxLayout;
  port_row->addWidget(port_edit_);
  port_row->addStretch();
  // Label, its text, the field it names, and the row the field sits in when it has company.
  const struct {
    const char* label;
    int text;
    QWidget* field;
    QLayout* row;
  } rows[] = {
      {"id1018", 20, address_, nullptr},
      {"id1019", 21, port_edit_, port_row},
      {"id1020", 22, login_, nullptr},
      {"id1021", 23, password_, nullptr},
      {"id1022", 24, refresh_edit_, refresh_row},
      {"id1024", 25, web_server_, nullptr},
  };
  for (int r = 0; r < static_cast<int>(std::size(rows)); ++r) {
    grid->addWidget(Label(rows[r].label, rows[r].text, rows[r].field), r, 0);
    if (rows[r].row) {
      grid->addLayout(rows[r].row, r, 1);
    } else {
      grid->addWidget(rows[r].field, r, 1);
    }
  }
  // Room for six digits and a little margin, enough for the five of 65535.
  const int digits_width = port_edit_->fontMetrics().horizontalAdvance(QStringLiteral("000000")) + 12;
  port_edit_->setFixedWidth(digits_width);
  refresh_edit_->setFixedWidth(digits_width);

  QGroupBox* other = Named(new QGroupBox(LangText(26)), "id1023");
  QVBoxLayout* other_box = new QVBoxLayout(other);
  other_box->addWidget(switch_on_start_);
  other_box->addWidget(switch_off_on_exit_);
  other_box->addWidget(start_on_load_);

  QHBoxLayout* language_row = new QHBoxLayout;
  language_row->addWidget(Label("id1011", 31, language_));
  language_row->addWidget(language_, 1);
  for (const std::string& suffix : ListLanguageSuffixes(resolver.folder())) {
    language_->addItem(QString::fromStdString(suffix));
  }
  // Filling selects the first entry; left so, OK would switch the language to it.
  language_->setCurrentIndex(-1);

  QVBoxLayout* right = new QVBoxLayout;
  right->addWidget(other);
  right->addWidget(save_entered_);
  right->addStretch();
  right->addLayout(language_row);

  QPushButton* ok = Named(new QPushButton(LangText(32)), "id1");
  QPushButton* cancel = Named(new QPushButton(LangText(33)), "id2");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &CSettingsDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CSettingsDlg::reject);
  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  buttons->addStretch();

  QHBoxLayout* columns = new QHBoxLayout;
  columns->addWidget(connection);
  columns->addLayout(right);
  QVBoxLayout* top = new QVBoxLayout(this);
  top->addLayout(columns);
  top->addLayout(buttons);
  // Ties the window to its layout's size hint, so longer language texts make it larger and the
  // user cannot resize it.
  top->setSizeConstraint(QLayout::SetFixedSize);

  // The dialog is still hidden and has no final size yet; the centring below needs the real width
  // and height.
  adjustSize();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect d = screen->geometry();
    const TrayRect r = CenterOnDesktop(TrayRect{0, 0, width(), height()},
                                       TrayRect{d.x(), d.y(), d.x() + d.width(), d.y() + d.height()});
    move(r.left, r.top);
  }
}

void CSettingsDlg::FillFrom(const TraySettings& settings) {
  for (KeptText& t : texts_) {
    // Keeps the record's own bytes beside the text on screen, because the conversion for display
    // may not be reversible.
    t.filled = settings.*t.field;
    t.edit->setText(QString::fromStdString(Utf8ToText(t.filled)));
  }
  port_ = settings.port;
  refresh_time_ = settings.refresh_time;
  port_edit_->setText(QString::number(port_));
  refresh_edit_->setText(QString::number(refresh_time_));
  switch_on_start_->setChecked(settings.switch_internet_on_start);
  switch_off_on_exit_->setChecked(settings.switch_internet_on_exit);
  start_on_load_->setChecked(settings.start_on_system_load);
  save_entered_->setChecked(settings.save_entered_data);
  const QString suffix = QString::fromStdString(Utf8ToText(settings.language_suffix));
  // MatchFixedString alone ignores case, so the second flag makes this an exact match. If the
  // record says "en" and the list has only "EN" and "en-GB", this finds nothing and the prefix
  // search takes "EN". An empty suffix skips that search, since every entry begins with it; the
  // index stays -1 and ReadInto then leaves the record's suffix alone.
  int index = language_->findText(suffix, Qt::MatchFixedString | Qt::MatchCaseSensitive);
  if (index < 0 && !suffix.isEmpty()) index = language_->findText(suffix, Qt::MatchStartsWith);
  language_->setCurrentIndex(index);
}

void CSettingsDlg::ReadInto(TraySettings& settings) const {
  for (const KeptText& t : texts_) {
    const QString text = t.edit->text();
    // Compares with the same conversion FillFrom displayed, so text that was changed and then
    // typed back also counts as untouched.
    settings.*t.field = text == QString::fromStdString(Utf8ToText(t.filled)) ? t.filled : text.toStdString();
  }
  // Takes the number accept approved, not the field's present text, which may be half typed or out
  // of range. Before any OK this is the value FillFrom stored.
  settings.port = port_;
  settings.switch_internet_on_exit = switch_off_on_exit_->isChecked();
  settings.switch_internet_on_start = switch_on_start_->isChecked();
  settings.save_entered_data = save_entered_->isChecked();
  settings.start_on_system_load = start_on_load_->isChecked();
  settings.refresh_time = refresh_time_;
  if (language_->currentIndex() >= 0) settings.language_suffix = language_->currentText().toStdString();
  settings.valid = true;
}

// On failure *value is left as it was. An empty field does not parse and gets the short message; a
// port of 0 parses but is out of range, so its message names 1 and 65535.
bool CSettingsDlg::TakeInt(QLineEdit* field, int low, int high, int* value) {
  bool ok = false;
  const int v = field->text().toInt(&ok);
  if (ok && v >= low && v <= high) {
    *value = v;
    return true;
  }
  const QString text = ok ? QStringLiteral("Enter a whole number from %1 to %2.").arg(low).arg(high)
                          : QStringLiteral("Enter a whole number.");
  boxes_.Show(this, text, BoxButtons::kOk);
  field->setFocus();
  field->selectAll();
  return false;
}

void CSettingsDlg::accept() {
  int port = 0;
  int refresh_time = 0;
  if (!TakeInt(port_edit_, 1, 65535, &port)) return;
  if (!TakeInt(refresh_edit_, TraySettings::kMinRefreshTime, TraySettings::kMaxRefreshTime, &refresh_time)) return;
  // Stored only after both checks pass, so a bad refresh time does not leave a new port behind,
  // and before the signal, so that a handler calling ReadInto gets the new numbers.
  port_ = port;
  refresh_time_ = refresh_time;
  emit settingsAccepted();
  QDialog::accept();
}

void CSettingsDlg::StepRefreshTime(int delta) {
  bool ok = false;
  int v = refresh_edit_->text().toInt(&ok);
  // Starts one step off the minimum so that adding delta lands exactly on it: with a minimum of
  // 120, up gives 119 + 1 and down 121 - 1. The clamp also pulls in a typed number: 5 stepped up
  // becomes 120, and 1000 stays 1000.
  if (!ok) v = TraySettings::kMinRefreshTime - delta;
  v = std::clamp(v + delta, TraySettings::kMinRefreshTime, TraySettings::kMaxRefreshTime);
  refresh_edit_->setText(QString::number(v));
}

bool CSettingsDlg::event(QEvent* e) {
  const bool handled = QDialog::event(e);
  // Runs at each activation of the window, not just the first, and after QDialog has handled the
  // event.
  if (e->type() == QEvent::WindowActivate) address_->setFocus();
  return handled;
}

bool CSettingsDlg::eventFilter(QObject* watched, QEvent* e) {
  if (watched == refresh_edit_ && e->type() == QEvent::KeyPress) {
    const int key = static_cast<QKeyEvent*>(e)->key();
    if (key == Qt::Key_Up || key == Qt::Key_Down) {
      StepRefreshTime(key == Qt::Key_Up ? 1 : -1);
      // Returning true consumes the key, so the line edit does not act on it as well.
      return true;
    }
  }
  return QDialog::eventFilter(watched, e);
}

}  // namespace tray
