#pragma once
// A pair of arrow buttons that step something else: up and down beside a number, or left and
// right through a list.
#include <QWidget>

class QToolButton;

namespace tray {

class UpDownButtons : public QWidget {
  Q_OBJECT

 public:
  // Vertical: up steps +1, down -1 (objects "up", "down"). Horizontal: left -1, right +1
  // (objects "previous", "next").
  explicit UpDownButtons(Qt::Orientation orientation, QWidget* parent = nullptr);

  QToolButton* lower() const { return lower_; }
  QToolButton* higher() const { return higher_; }

 signals:
  void stepped(int delta);

 private:
  QToolButton* lower_;
  QToolButton* higher_;
};

}  // namespace tray
