// The messages dialog: where its controls go, its rectangle kept without growing, a body that
// loads nothing from anywhere, links opened outside by the fake xdg-open (web and mail ones
// only, once each, the document kept), and paging and deleting through the store.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
#include <chrono>
#include <set>
#include <thread>

#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "tests/support/WaitUntil.h"
#include "tray/ui/MessageDlg.h"
#include "tray/ui/UpDownButtons.h"
#include "tray/ui/tests/TrayUiTest.h"

namespace {

using namespace std::chrono_literals;
using tray::CMessageDlg;
using tray::MessageDlgLayout;
using tray::MessageDlgSizes;
using tray::MessageStore;
using tray::TraySettings;

// One client size with the control sizes that go in and the rectangles that must come out,
// compared exactly.
struct LayoutCase {
  int w, h;
  MessageDlgSizes sizes;
  MessageDlgLayout expected;
};

TEST(LayoutControlsTest, PlacesEachControlFromTheClientSize) {
  const MessageDlgSizes usual{QSize(100, 20), QSize(75, 24), QSize(80, 26), QSize(40, 22)};
  // The expected rectangles share one arithmetic. With a as the truncated share of w - 6, subject
  // starts at 3 and time at a + 6. The body's height is h less the heights of subject and del and
  // another 15: 300 - 20 - 24 - 15 = 241 in the first case. The bottom controls end 3 above the
  // lower edge, and del starts 6 to the right of the arrows. At width 4, a is int(-2 x 0.6) = -1,
  // which still puts time at 5, while the sizes that would go negative are held at 0.
  const LayoutCase cases[] = {
      // a = int(394 x 0.6) = 236
      {400, 300, usual,
       {QRect(3, 3, 236, 20), QRect(242, 3, 155, 20), QRect(3, 26, 394, 241), QRect(317, 271, 80, 26),
        QRect(3, 275, 40, 22), QRect(49, 273, 75, 24)}},
      // the smallest window: a = int(226 x 0.6) = 135
      {232, 178, usual,
       {QRect(3, 3, 135, 20), QRect(141, 3, 88, 20), QRect(3, 26, 226, 119), QRect(149, 149, 80, 26),
        QRect(3, 153, 40, 22), QRect(49, 151, 75, 24)}},
      // (w - 6) x 0.6 = 3 exactly: no rounding down below it
      {11, 40, {QSize(1, 10), QSize(5, 10), QSize(5, 10), QSize(4, 10)},
       {QRect(3, 3, 3, 10), QRect(9, 3, 0, 10), QRect(3, 16, 5, 5), QRect(3, 27, 5, 10), QRect(3, 27, 4, 10),
        QRect(13, 27, 5, 10)}},
      // too small for the controls: no negative size
      {4, 10, usual,
       {QRect(3, 3, 0, 20), QRect(5, 3, 0, 20), QRect(3, 26, 0, 0), QRect(-79, -19, 80, 26), QRect(3, -15, 40, 22),
        QRect(49, -17, 75, 24)}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const MessageDlgLayout got = tray::LayoutControls(c.w, c.h, c.sizes);
    EXPECT_EQ(got.subject, c.expected.subject);
    EXPECT_EQ(got.time, c.expected.time);
    EXPECT_EQ(got.body, c.expected.body);
    EXPECT_EQ(got.close, c.expected.close);
    EXPECT_EQ(got.arrows, c.expected.arrows);
    EXPECT_EQ(got.del, c.expected.del);
  }
}

// Each test gets its own directory, settings object and store, so paging, deleting or saving in
// one test does not reach the next.
class MessageDlgTest : public testing::Test {
 protected:
  // The four numbers are left, top, right and bottom edges, not a size: this dialog is 400 wide
  // and 300 high.
  MessageDlgTest() { settings_.SetMessageDlgRect(tray::TrayRect{100, 120, 500, 420}); }

  // A store over its own file with these subjects (body "<p>body of S</p>").
  void Fill(std::initializer_list<const char*> subjects) {
    for (const char* s : subjects) store_.Append(s, std::string("<p>body of ") + s + "</p>", "18.12.2026 00:00:00");
    // Saved to disk as well as kept in memory, so a test that rereads the file after a delete
    // starts from a file that had the message.
    ASSERT_TRUE(store_.Persist(tray::PersistMode::kSave));
  }

  // Looks a control up by both type and object name. The check does not stop the test and callers
  // use the result at once, so the name has to exist with that type. The dialog still owns the
  // control.
  template <class W>
  W* Child(QWidget* dlg, const char* name) {
    W* w = dlg->findChild<W*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  QString Subject(CMessageDlg& dlg) { return Child<QLineEdit>(&dlg, "id1036")->text(); }

  // Has to stay above store_, whose path is taken from it: members are built in the order they are
  // declared.
  test_support::TempDir dir_{"obx5_tray_msgdlg"};
  TraySettings settings_{"OBX5_traybox"};
  MessageStore store_{dir_.file("messages.msd")};
};

TEST_F(MessageDlgTest, ControlsFollowTheSizeAndTheMinimumHolds) {
  Fill({"one"});
  CMessageDlg dlg(settings_, store_);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  // The second size is below the minimum, so the dialog must come out larger than asked. That is
  // why the expected layout is computed from the size it really has, not from this one.
  for (const QSize size : {QSize(500, 400), QSize(100, 60)}) {
    dlg.resize(size);
    QApplication::processEvents();
    EXPECT_GE(dlg.width(), CMessageDlg::kMinWidth);
    EXPECT_GE(dlg.height(), CMessageDlg::kMinHeight);
    const auto* subject = Child<QLineEdit>(&dlg, "id1036");
    // The heights and button sizes depend on font and style, so they are read from the live
    // controls. Passing the subject's already stretched width does no harm: in the table above a
    // width of 100 goes in and 236 comes out.
    const MessageDlgLayout want = tray::LayoutControls(
        dlg.width(), dlg.height(),
        MessageDlgSizes{subject->size(), Child<QPushButton>(&dlg, "id1032")->size(),
                        Child<QPushButton>(&dlg, "id1")->size(), Child<QWidget>(&dlg, "id1033")->size()});
    EXPECT_EQ(subject->geometry(), want.subject);
    EXPECT_EQ(Child<QLineEdit>(&dlg, "id1037")->geometry(), want.time);
    EXPECT_EQ(Child<QWidget>(&dlg, "id1027")->geometry(), want.body);
    EXPECT_EQ(Child<QPushButton>(&dlg, "id1")->geometry(), want.close);
    EXPECT_EQ(Child<QWidget>(&dlg, "id1033")->geometry(), want.arrows);
    EXPECT_EQ(Child<QPushButton>(&dlg, "id1032")->geometry(), want.del);
  }
}

TEST_F(MessageDlgTest, SaveRectRoundTripsWithoutGrowing) {
  Fill({"one"});
  // Each round opens a new dialog from the rectangle the previous one saved. An error of even a
  // pixel, or a frame counted in, would change the settings and fail the comparison.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    CMessageDlg dlg(settings_, store_);
    dlg.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
    // Close by the button, then by the window's close box.
    if (round % 2 == 0) {
      Child<QPushButton>(&dlg, "id1")->click();
    } else {
      dlg.close();
    }
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(settings_.MessageDlgRect(), (tray::TrayRect{100, 120, 500, 420}));
  }

  CMessageDlg dlg(settings_, store_);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  dlg.setGeometry(50, 60, 300, 200);
  QApplication::processEvents();
  dlg.close();
  // Position plus size gives the edges: 50 + 300 = 350 and 60 + 200 = 260. QRect::right() and
  // bottom() would give one less each, and the dialog would shrink at every save.
  EXPECT_EQ(settings_.MessageDlgRect(), (tray::TrayRect{50, 60, 350, 260}));
}

TEST_F(MessageDlgTest, PagesThroughTheStoreAndDeletesForGood) {
  Fill({"one", "two", "\xd0\xbf\xd1\x80\xd0\xb8"});  // the newest in Cyrillic
  CMessageDlg dlg(settings_, store_);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  auto* arrows = Child<tray::UpDownButtons>(&dlg, "id1033");
  EXPECT_EQ(Subject(dlg), QString::fromUtf8("\xd0\xbf\xd1\x80\xd0\xb8"));  // the newest first
  EXPECT_EQ(Child<QLineEdit>(&dlg, "id1037")->text(), "18.12.2026 00:00:00");

  const struct {
    QToolButton* button;
    const char* subject;
  } steps[] = {
      {arrows->lower(), "two"}, {arrows->lower(), "one"}, {arrows->lower(), "one"},  // stays on the oldest
      {arrows->higher(), "two"},
  };
  for (const auto& step : steps) {
    step.button->click();
    EXPECT_EQ(Subject(dlg), step.subject);
    EXPECT_EQ(dlg.view()->toPlainText(), QString("body of ") + step.subject);
  }
  // The steps above ended on "two", so the first click reaches the newest message and the second
  // has nowhere to go. Positions count from the oldest at 0, which makes the newest of three
  // number 2.
  arrows->higher()->click();
  arrows->higher()->click();  // stays on the newest
  EXPECT_EQ(store_.cursor(), 2u);

  // Deleting the newest shows the new newest, and the file no longer has it.
  Child<QPushButton>(&dlg, "id1032")->click();
  EXPECT_EQ(Subject(dlg), "two");
  {
    // A second store over the same path sees only what was written to disk, so this proves the
    // delete was saved and not just made in memory.
    MessageStore reread(store_.path());
    ASSERT_EQ(reread.size(), 2u);
    EXPECT_EQ(reread.Current()->subject, "two");
  }
  arrows->lower()->click();
  Child<QPushButton>(&dlg, "id1032")->click();  // "one": the following message is shown
  EXPECT_EQ(Subject(dlg), "two");
  EXPECT_TRUE(dlg.isVisible());
  Child<QPushButton>(&dlg, "id1032")->click();  // the last one: the dialog goes
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(MessageStore(store_.path()).size(), 0u);

  // An empty store is not shown at all.
  dlg.show();
  EXPECT_FALSE(dlg.isVisible());
}

// The names of the files in dir opened since the last call.
std::set<std::string> Opened(int fd) {
  // A set, because one file may be opened several times while it is loaded and only its name
  // matters here.
  std::set<std::string> names;
  // Events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buf[4096];
  // The descriptor is non-blocking: once the queue is empty read returns -1 and the loop ends.
  // With a blocking one this would hang when nothing was opened.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // An event about the watched directory itself carries no name and is skipped.
      if (ev->len > 0) names.insert(ev->name);
      // Events vary in length: len counts the name with its padding, and the next header follows
      // directly.
      p += sizeof(inotify_event) + ev->len;
    }
  }
  return names;
}

TEST_F(MessageDlgTest, TheBodyReadsNoLocalFile) {
  const std::string files = dir_.file("files");
  ASSERT_EQ(mkdir(files.c_str(), 0700), 0);
  QImage picture(7, 5, QImage::Format_RGB32);
  picture.fill(Qt::red);
  for (const char* name : {"a.png", "b.png", "c.png", "d.png"}) {
    ASSERT_TRUE(picture.save(QString::fromStdString(files + "/" + name)));
  }
  test_support::write_file(files + "/s.css", "p { color: red }");
  ASSERT_EQ(chdir(files.c_str()), 0);  // for the relative one
  // Five ways to name a local file: a stylesheet link, a table background, and pictures by file
  // URL, by absolute path and by relative path.
  const std::string body = "<html><head><link rel=\"stylesheet\" type=\"text/css\" href=\"file://" + files +
                           "/s.css\"></head><body><table background=\"file://" + files +
                           "/d.png\"><tr><td>cell</td></tr></table><p>x<img src=\"file://" + files +
                           "/a.png\"><img src=\"" + files + "/b.png\"><img src=\"c.png\">y</p></body></html>";

  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The watch starts only after the files are written, otherwise creating them would count as
  // opening them.
  ASSERT_GE(inotify_add_watch(fd, files.c_str(), IN_OPEN), 0);
  const auto show_in = [&](QTextBrowser* view) {
    view->resize(300, 200);
    view->setHtml(QString::fromStdString(body));
    view->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(view));
    (void)view->grab();  // lays out and paints every picture
    QApplication::processEvents();
  };

  // A plain browser opens them all: the fixture sees the fault.
  {
    QTextBrowser plain;
    show_in(&plain);
    // Reading the events also empties the queue, so the check after the dialog sees only what the
    // dialog opened.
    EXPECT_EQ(Opened(fd), (std::set<std::string>{"a.png", "b.png", "c.png", "d.png", "s.css"}));
  }

  store_.Append("pictures", body, "");
  CMessageDlg dlg(settings_, store_);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  (void)dlg.view()->grab();
  QApplication::processEvents();
  // The three pictures still hold their places between x and y, so the body was really laid out
  // and an empty list of opened files is not due to a blank page.
  EXPECT_EQ(dlg.view()->toPlainText().simplified(), QString::fromUtf8("cell x\xef\xbf\xbc\xef\xbf\xbc\xef\xbf\xbcy"));
  EXPECT_EQ(Opened(fd), std::set<std::string>{});
  close(fd);
  (void)chdir("/");
}

// A link as written in the HTML, and the outcome of clicking it.
struct LinkCase {
  const char* href;
  const char* opened;  // what xdg-open got ("argc:argv[1]"), or nullptr
};

TEST_F(MessageDlgTest, LinksOpenOutsideOnceAndOnlyForWebAndMail) {
  // The opener gets the parsed address: &amp; becomes &, %20 stays encoded, and scheme and host
  // turn to lower case while the path keeps its case.
  const LinkCase cases[] = {
      {"https://example.org/a?b=1&amp;c=%20d", "1:https://example.org/a?b=1&c=%20d"},
      {"http://example.org/", "1:http://example.org/"},
      {"mailto:help@example.org", "1:mailto:help@example.org"},
      {"HTTPS://Example.ORG/Up", "1:https://example.org/Up"},
      {"file:///usr/bin/xterm", nullptr},
      {"/usr/bin/xterm", nullptr},
      {"xterm", nullptr},
      {"javascript:alert(1)", nullptr},
      {"ftp://example.org/", nullptr},
      {"#top", nullptr},
      {"http:///no-host", nullptr},
      {"mailto:", nullptr},
  };
  // Gives "#top" a real target, so that link is refused even though it could be followed inside
  // the document.
  std::string body = "<a name=\"top\"></a>";
  for (size_t i = 0; i < std::size(cases); ++i) {
    body += "<p><a href=\"" + std::string(cases[i].href) + "\">link" + std::to_string(i) + "</a></p>";
  }
  store_.Append("links", body, "");
  CMessageDlg dlg(settings_, store_);
  dlg.resize(400, 700);
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QTextBrowser* view = dlg.view();
  const QString text = view->toPlainText();

  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].href);
    // find returns the first match. "link1" also begins "link10" and "link11", but those come
    // later in the text, so the right link is found.
    const QTextCursor found = view->document()->find(QString("link%1").arg(i));
    ASSERT_FALSE(found.isNull());
    QTextCursor inside(view->document());
    // Two characters in, the click lands within the word and not on its edge.
    inside.setPosition(found.selectionStart() + 2);
    view->setTextCursor(inside);
    view->ensureCursorVisible();  // whatever the font, the link is in view
    // cursorRect is in viewport coordinates, so the click has to go to the viewport and not to the
    // view.
    const QPoint at = view->cursorRect(inside).center();
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    if (cases[i].opened) {
      want.push_back(cases[i].opened);
      // The opener is a separate process, so its line may come late. A refused link has nothing to
      // wait for; if it were opened after all, the final comparison would show the extra line.
      EXPECT_TRUE(test_support::wait_until([&] { return tray_test::OpenedLinks().size() >= want.size(); }, 5000ms));
    }
    EXPECT_EQ(view->toPlainText(), text);
    EXPECT_TRUE(view->source().isEmpty());
    EXPECT_EQ(Subject(dlg), "links");
  }
  std::this_thread::sleep_for(300ms);  // a second start of any of them would show by now
  std::vector<std::string> got = tray_test::OpenedLinks();
  // Order is not part of the check, but counts are: a link opened twice leaves one line too many.
  // The record is not cleared here, so links opened by an earlier test in the same process would
  // count too.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

}  // namespace
