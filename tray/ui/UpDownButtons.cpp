/*
 * Pairs two tool buttons in a box without margins and reports their clicks as one signal, stepped,
 * carrying -1 or +1.
 */
#include "tray/ui/UpDownButtons.h"

#include <QBoxLayout>
#include <QToolButton>

namespace tray {

UpDownButtons::UpDownButtons(Qt::Orientation orientation, QWidget* parent)
    : QWidget(parent), lower_(new QToolButton(this)), higher_(new QToolButton(this)) {
  const bool vertical = orientation == Qt::Vertical;
  // lower_ is added first in both cases, so BottomToTop puts it below and LeftToRight puts it on
  // the left.
  QBoxLayout* box = new QBoxLayout(vertical ? QBoxLayout::BottomToTop : QBoxLayout::LeftToRight, this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  lower_->setObjectName(vertical ? "down" : "previous");
  higher_->setObjectName(vertical ? "up" : "next");
  lower_->setArrowType(vertical ? Qt::DownArrow : Qt::LeftArrow);
  higher_->setArrowType(vertical ? Qt::UpArrow : Qt::RightArrow);
  for (QToolButton* b : {lower_, higher_}) {
    // Holding a button down repeats clicked, and so stepped. Without focus of their own, the
    // buttons leave the keyboard in the field beside them.
    b->setAutoRepeat(true);
    b->setFocusPolicy(Qt::NoFocus);
    box->addWidget(b);
  }
  connect(lower_, &QToolButton::clicked, this, [this] { emit stepped(-1); });
  connect(higher_, &QToolButton::clicked, this, [this] { emit stepped(1); });
}

}  // namespace tray
