// The about box: the cursor over the link and off it, a click inside and outside it, and only a
// web or mail address opens.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "tray/app/AboutDlg.h"
#include "tray/app/TrayTexts.h"
#include "tray/lang/LanguageStrings.h"
#include "tray/ui/UiText.h"
#include "tray/ui/tests/TrayUiTest.h"

namespace tray {
namespace {

// The language table with line 3 (text 2) replaced.
void LoadWithLink(const std::string& link) {
  test_support::TempDir dir("obx5_about");
  std::ifstream in(std::string(OBX5_TRAY_LANG_DIR) + "/language_eng.msd");
  std::ofstream out(dir.file("language_t.msd"));
  std::string line;
  for (int i = 0; std::getline(in, line); ++i) out << (i == 2 ? link : line) << "\n";
  out.close();
  ASSERT_TRUE(LanguageStrings::Instance().Load(MsdPathResolver(dir.path + "/", "t")));
}

size_t Opened() { return tray_test::OpenedLinks().size(); }

TEST(AboutDlg, CursorIsAHandOverTheLinkOnly) {
  LoadWithLink("https://www.example.net/");
  CAboutDlg dlg;
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  EXPECT_EQ(dlg.windowTitle(), LangText(17));
  EXPECT_EQ(dlg.findChild<QLabel*>("version")->text(), QString("Version ") + kAboutVersion);
  const QRect link = dlg.link_rect();
  ASSERT_FALSE(link.isEmpty());
  QTest::mouseMove(&dlg, link.center());
  EXPECT_EQ(dlg.cursor().shape(), Qt::PointingHandCursor);
  QTest::mouseMove(&dlg, QPoint(2, 2));
  EXPECT_EQ(dlg.cursor().shape(), Qt::ArrowCursor);
  QTest::mouseMove(&dlg, link.topLeft());
  EXPECT_EQ(dlg.cursor().shape(), Qt::PointingHandCursor);
  // Centred on the screen.
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_LE(std::abs(dlg.frameGeometry().center().x() - screen.center().x()), 1);
  EXPECT_LE(std::abs(dlg.frameGeometry().center().y() - screen.center().y()), 1);
  // OK hides.
  QTest::mouseClick(dlg.findChild<QPushButton*>("id1"), Qt::LeftButton);
  EXPECT_FALSE(dlg.isVisible());
}

TEST(AboutDlg, AClickOpensTheLinkOnlyInsideAndOnlyAWebOrMailAddress) {
  struct Row {
    const char* link;
    bool inside;
    bool opens;
  };
  const Row rows[] = {
      {"https://www.example.net/", true, true},   {"https://www.example.net/", false, false},
      {"mailto:help@example.net", true, true},     {"/usr/bin/xterm", true, false},
      {"file:///usr/bin/xterm", true, false},      {"xterm -e sh", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.link) + (r.inside ? " inside" : " outside"));
    LoadWithLink(r.link);
    CAboutDlg dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    const size_t before = Opened();
    QTest::mouseClick(&dlg, Qt::LeftButton, {}, r.inside ? dlg.link_rect().center() : QPoint(2, 2));
    if (r.opens) {
      ASSERT_TRUE(test_support::wait_until([&] { return Opened() == before + 1; }, std::chrono::seconds(5)));
      EXPECT_EQ(tray_test::OpenedLinks().back(), std::string("1:") + r.link);
    } else {
      // An opener would have been started by now.
      QTest::qWait(200);
      EXPECT_EQ(Opened(), before);
    }
  }
}

}  // namespace
}  // namespace tray
