#pragma once
// The language file's texts as the widgets take them.
#include <QString>

#include "tray/lang/LanguageStrings.h"

namespace tray {

inline QString LangText(int index) { return QString::fromStdString(GetLanguageText(index)); }

}  // namespace tray
