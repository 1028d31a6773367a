// The icon's results for each state, the cuts of its texts, and the ONOFF text that follows
// the icon also while it is hidden.
#include <gtest/gtest.h>

#include <QAction>
#include <QImage>
#include <QString>

#include "tray/app/IconWnd.h"
#include "tray/app/TrayApp.h"
#include "tray/app/TrayIcon.h"
#include "tray/lang/LanguageStrings.h"
#include "tray/ui/UiText.h"
#include "tray/ui/tests/TrayUiTest.h"

namespace tray {
namespace {

// Members are destroyed in reverse order, so the icon goes before the app, and the app before the
// message boxes it was built with.
class TrayIconTest : public testing::Test {
 protected:
  // This body runs after app_ is built, but before any icon exists, because icons come only from
  // Make.
  TrayIconTest() {
    LanguageStrings::Instance().Load(MsdPathResolver(std::string(OBX5_TRAY_LANG_DIR) + "/", "eng"));
  }
  // The new icon is built before the old one is destroyed, and a reference from an earlier call
  // dangles after the next one.
  TrayIcon& Make(bool host, bool balloons) {
    icon_ = std::make_unique<TrayIcon>(app_, TrayHost{[host] { return host; }, [balloons] { return balloons; }});
    return *icon_;
  }
  tray_test::RecordingMessageBoxes boxes_;
  CTrayApp app_{boxes_, TrayAppOptions{}};
  std::unique_ptr<TrayIcon> icon_;
};

TEST_F(TrayIconTest, ResultsInEachState) {
  TrayIcon& hidden = Make(true, true);
  EXPECT_EQ(hidden.SetTip("t"), kTrayNotShown);
  EXPECT_EQ(hidden.ShowBalloon("t", "b"), kTrayNotShown);
  EXPECT_EQ(hidden.Hide(), kTrayNotShown);
  EXPECT_EQ(hidden.Show(), kTrayDone);
  EXPECT_EQ(hidden.Show(), kTrayAlreadyShown);
  EXPECT_EQ(hidden.SetTip("t"), kTrayDone);
  EXPECT_EQ(hidden.ShowBalloon("t", "b"), kTrayDone);
  EXPECT_EQ(hidden.Hide(), kTrayDone);
  EXPECT_EQ(hidden.Hide(), kTrayNotShown);

  TrayIcon& no_host = Make(false, false);
  // A refused Show leaves the icon hidden, so the SetTip below answers kTrayNotShown and not
  // kTrayRefused.
  EXPECT_EQ(no_host.Show(), kTrayRefused);
  EXPECT_FALSE(no_host.shown());
  EXPECT_EQ(no_host.SetTip("t"), kTrayNotShown);

  TrayIcon& no_balloons = Make(true, false);
  EXPECT_EQ(no_balloons.Show(), kTrayDone);
  // The icon is shown here, so the refusal comes from the balloon answer alone.
  EXPECT_EQ(no_balloons.ShowBalloon("t", "b"), kTrayRefused);
}

TEST_F(TrayIconTest, TextsAreCutInCharactersNeverInsideOne) {
  struct Row {
    QString unit;
    int n;
  };
  // ASCII, two-byte UTF-8, a character outside the BMP (two UTF-16 units).
  const Row rows[] = {{"a", 127}, {QString::fromUtf8("\xd0\xaf"), 255}, {QString::fromUtf8("\xf0\x9f\x98\x80"), 63}};
  // Limits count code points, not UTF-16 units: 63 of the four-byte characters are 126 units, yet
  // none may be cut. Adding "x" checks that a different trailing character is dropped too.
  for (const Row& r : rows) {
    const QString exact = r.unit.repeated(r.n);
    EXPECT_EQ(CutChars(exact, r.n), exact);
    EXPECT_EQ(CutChars(exact + r.unit, r.n), exact);
    EXPECT_EQ(CutChars(exact + "x", r.n).toUcs4().size(), r.n);
  }
  TrayIcon& icon = Make(true, true);
  icon.Show();
  const QString ya = QString::fromUtf8("\xd0\xaf");
  icon.SetTip(ya.repeated(200));
  // Holds only while kTipChars is at most 200, the length of the text set above.
  EXPECT_EQ(icon.tip(), ya.repeated(TrayIcon::kTipChars));
}

TEST(TrayIcons, FlatCentresAScreenshotTellsApart) {
  const struct {
    int id;
    QRgb centre;
  } rows[] = {{130, qRgb(0x80, 0x80, 0x80)}, {132, qRgb(0xc0, 0x00, 0x00)}, {133, qRgb(0x00, 0xa0, 0x00)}};
  for (const auto& r : rows) {
    const QImage image(IconResource(r.id));
    ASSERT_FALSE(image.isNull()) << r.id;
    // The middle third is one colour, so a scaled-down icon shows it too.
    for (int y = image.height() / 3; y < image.height() * 2 / 3; ++y) {
      // Integer division sets the bounds: a 16-pixel side gives 16 / 3 = 5 and 32 / 3 = 10, so
      // pixels 5 to 9 are checked.
      for (int x = image.width() / 3; x < image.width() * 2 / 3; ++x) {
        ASSERT_EQ(image.pixel(x, y), r.centre) << r.id << " at " << x << "," << y;
      }
    }
  }
  EXPECT_FALSE(QImage(IconResource(TrayIcon::kIconProgram)).isNull());
}

TEST_F(TrayIconTest, OnOffTextFollowsTheIconAlsoWhileHidden) {
  TrayIcon& icon = Make(true, true);
  // The pointer is fetched once and read after each icon change, so the same action must be
  // updated in place.
  QAction* onoff = icon.window()->command(kCmdOnOff);
  EXPECT_EQ(onoff->text(), LangText(12));  // made with 130
  const struct {
    int id;
    int text;
  } rows[] = {{133, 11}, {132, 12}, {133, 11}, {130, 12}};
  // Starting from text 12, each row switches to the other text, so a step that did nothing would
  // fail.
  for (const auto& r : rows) {
    icon.SetIcon(r.id);
    EXPECT_EQ(icon.icon_id(), r.id);
    EXPECT_EQ(onoff->text(), LangText(r.text)) << r.id;
  }
  EXPECT_FALSE(icon.shown());
  EXPECT_EQ(icon.window()->windowTitle(), LangText(0));
}

}  // namespace
}  // namespace tray
