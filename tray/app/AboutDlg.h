#pragma once
// The about box: the program's icon, its title and version, the owner's line and a link to
// the provider's web address (language text 2). The cursor is a hand over the link, an arrow
// elsewhere; a click on it opens text 2 when it is a web or mail link, nothing else.
#include <QDialog>
#include <QRect>

class QLabel;

namespace tray {

class CAboutDlg : public QDialog {
  Q_OBJECT

 public:
  explicit CAboutDlg(QWidget* parent = nullptr);

  // The link's rectangle in the dialog's coordinates.
  QRect link_rect() const;
  QLabel* link() const { return link_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  QLabel* link_;  // id1011
};

}  // namespace tray
