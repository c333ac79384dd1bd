/*
 * Checks the app's main window. Table tests pin down the pure helpers for centring, client size
 * and conversion to code page 936, and fixture tests check the window's look, controls and focus.
 * MainWindowTest builds the window against a ScriptedService and finds the edit box and button by
 * object name. ClickTest adds real clicks, with TMPDIR pointed at a temporary directory to show
 * that no files are left behind. WarmUpTest runs windows against loopback servers, to count
 * connections and to time how fast the window's thread answers while a warm-up hangs.
 */
#include "app/main_window.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/access_token.h"
#include "app/media_player.h"
#include "app/qt_text.h"
#include "tests/app/scripted_service.h"
#include "tests/support/loopback_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tone_mp3.h"

namespace sonavel {
namespace {

using test::LoopbackConnection;
using test::LoopbackServer;
using test::QueryValue;
using test::ScriptedService;
using test::TempDir;
using ::testing::IsEmpty;

// With the outer size 364 x 179, a 1024 x 768 screen gives (1024 - 364) / 2 = 330 and (768 - 179)
// / 2 = 294.5, truncated to 294. A second screen at x 1920 gives 1920 + 458 = 2378.
TEST(CentredTopLeft, HalvesTheSpareRoomTowardZero) {
  struct Case {
    QRect screen;
    QPoint want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 1024, 768}, {330, 294}},
      {{0, 0, 1366, 768}, {501, 294}},
      {{0, 0, 1025, 769}, {330, 295}},       // 661 / 2 and 590 / 2, truncated
      {{1920, 0, 1280, 1024}, {2378, 422}},  // a second screen to the right
      {{0, 0, 364, 179}, {0, 0}},
      {{0, 0, 300, 100}, {-32, -39}},  // -64 / 2 and -79 / 2: toward zero, not down
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screen.width());
    EXPECT_EQ(CentredTopLeft(c.screen, kOuterSize), c.want);
  }
}

// Each side of the frame comes off 364 x 179: {3, 26, 3, 3} gives 364 - 6 = 358 and 179 - 29 =
// 150. The floor of 328 x 120 is where the controls end: the box's right edge is 16 + 312 and the
// button's bottom is 88 + 32.
TEST(ClientSizeFor, LeavesTheOuterSizeAt364By179) {
  struct Case {
    QMargins frame;
    QSize want;
  };
  const std::vector<Case> cases = {
      {{0, 0, 0, 0}, {364, 179}},     {{3, 26, 3, 3}, {358, 150}},  // a fixed dialog frame
      {{1, 24, 1, 1}, {362, 154}},    {{4, 30, 4, 4}, {356, 145}},
      {{30, 80, 30, 30}, {328, 120}},  // never smaller than the controls need
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame.top());
    EXPECT_EQ(ClientSizeFor(c.frame), c.want);
  }
}

// A character outside code page 936 becomes a single '?', even one outside the BMP, which a
// QString holds as two UTF-16 units.
TEST(ToAnsiText, ConvertsTheBoxContentToCodePage936) {
  struct Case {
    QString box;
    Text want;
  };
  const std::vector<Case> cases = {
      {QString(), ""},
      {QStringLiteral("abc"), "abc"},
      {QStringLiteral("   "), "   "},
      {QStringLiteral("你好"), "\xC4\xE3\xBA\xC3"},
      {QStringLiteral("请输入您想播放的内容"), kEmptyBoxPrompt},
      {QStringLiteral("a\u0E01b"), "a?b"},      // a Thai letter: not in code page 936
      {QStringLiteral("x\U0001F600y"), "x?y"},  // one character outside the BMP
      {QStringLiteral("\u3000"), "\xA1\xA1"},   // the full-width space
      {QStringLiteral("€"), "\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.box.toStdString());
    EXPECT_EQ(ToAnsiText(c.box), c.want);
  }
}

class MainWindowTest : public ::testing::Test {
 protected:
  // service_ is declared before window_, so it is built first and its endpoints exist when the
  // window is constructed. findChild gives nullptr for a missing name, which is why the tests
  // assert the pointers first.
  MainWindowTest() : window_(service_.Endpoints()) {
    box_ = window_.findChild<QLineEdit*>(QStringLiteral("编辑框1"));
    button_ = window_.findChild<QPushButton*>(QStringLiteral("按钮1"));
  }

  ScriptedService service_;
  MainWindow window_;
  QLineEdit* box_ = nullptr;
  QPushButton* button_ = nullptr;
};

TEST_F(MainWindowTest, IsAFixedWindowTitledSonavelCentredOnTheScreen) {
  window_.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  EXPECT_EQ(window_.windowTitle(), QStringLiteral("SonavelV1.0"));
  EXPECT_EQ(window_.objectName(), QStringLiteral("MainWindow"));

  const Qt::WindowFlags flags = window_.windowFlags();
  EXPECT_TRUE(window_.isWindow());
  for (const Qt::WindowType wanted : {Qt::WindowTitleHint, Qt::WindowSystemMenuHint,
                                      Qt::WindowMinimizeButtonHint, Qt::WindowCloseButtonHint}) {
    EXPECT_TRUE(flags.testFlag(wanted)) << wanted;
  }
  for (const Qt::WindowType unwanted :
       {Qt::WindowMaximizeButtonHint, Qt::WindowStaysOnTopHint, Qt::FramelessWindowHint,
        Qt::WindowContextHelpButtonHint, Qt::Tool}) {
    EXPECT_FALSE(flags.testFlag(unwanted)) << unwanted;
  }
  EXPECT_EQ(window_.minimumSize(), window_.maximumSize());
  EXPECT_EQ(window_.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
  EXPECT_EQ(window_.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

  // The outer size is 364 x 179 whatever the frame (the offscreen platform
  // reports one of 2 pixels a side); the client area is what is left.
  const QRect outer = window_.frameGeometry();
  const QRect inner = window_.geometry();
  // QRect's right() and bottom() are inclusive, so outer minus inner on each side gives the
  // frame's width on that side.
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                       outer.right() - inner.right(), outer.bottom() - inner.bottom());
  EXPECT_EQ(outer.size(), QSize(364, 179));
  EXPECT_EQ(window_.size(), ClientSizeFor(frame));
  EXPECT_EQ(window_.minimumSize(), ClientSizeFor(frame));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(outer.topLeft(), CentredTopLeft(screen, QSize(364, 179)));

  // Trying to resize changes nothing; moving keeps the size.
  const QSize client = window_.size();
  // The minimum and maximum sizes are equal, so resize has nothing to change.
  window_.resize(500, 400);
  EXPECT_EQ(window_.size(), client);
  window_.move(10, 20);
  // Gives the window system time to apply the move before frameGeometry is read.
  QTest::qWait(20);
  EXPECT_EQ(window_.frameGeometry(), QRect(10, 20, 364, 179));

  EXPECT_EQ(window_.findChild<QMenuBar*>(), nullptr);
  // Neither attribute is set, so the window uses the platform's own palette and font.
  EXPECT_FALSE(window_.testAttribute(Qt::WA_SetPalette));
  EXPECT_FALSE(window_.testAttribute(Qt::WA_SetFont));
}

TEST_F(MainWindowTest, HoldsTheThreeControlsByName) {
  ASSERT_NE(box_, nullptr);
  ASSERT_NE(button_, nullptr);
  EXPECT_EQ(box_->geometry(), QRect(16, 40, 312, 32));
  EXPECT_EQ(button_->geometry(), QRect(80, 88, 152, 32));

  QObject* player = window_.findChild<QObject*>(QStringLiteral("媒体播放1"));
  ASSERT_NE(player, nullptr);
  EXPECT_NE(qobject_cast<MediaPlayer*>(player), nullptr);
  // The player is a QObject child of the window but not a widget, so it is not counted below and
  // cannot take focus.
  EXPECT_EQ(qobject_cast<QWidget*>(player), nullptr);  // no surface, no focus
  EXPECT_EQ(player->parent(), &window_);

  // Nothing but the two controls draws in the window.
  EXPECT_EQ(window_.findChildren<QWidget*>().size(), 2);
}

TEST_F(MainWindowTest, TheEditBoxIsOneFramedLineWithTheGreetingAndTheCaretAtTheStart) {
  ASSERT_NE(box_, nullptr);
  EXPECT_EQ(box_->text(), QString::fromUtf8(kGreeting));
  EXPECT_FALSE(box_->text().contains(QLatin1Char('\n')));
  EXPECT_EQ(ToAnsiText(box_->text()).find('?'), std::string::npos);  // code page 936 holds it
  EXPECT_EQ(box_->cursorPosition(), 0);
  EXPECT_FALSE(box_->hasSelectedText());
  EXPECT_TRUE(box_->hasFrame());
  EXPECT_EQ(box_->maxLength(), std::numeric_limits<int>::max());
  EXPECT_EQ(box_->echoMode(), QLineEdit::Normal);
  EXPECT_FALSE(box_->isReadOnly());
  EXPECT_TRUE(box_->inputMask().isEmpty());
  EXPECT_EQ(box_->validator(), nullptr);
  EXPECT_TRUE(box_->alignment().testFlag(Qt::AlignLeft));
  EXPECT_EQ(box_->focusPolicy(), Qt::StrongFocus);

  // Longer than Qt's own default limit of 32767 characters, and it scrolls.
  const QString longText(40000, QLatin1Char('x'));
  box_->setText(longText);
  EXPECT_EQ(box_->text().size(), 40000);
}

TEST_F(MainWindowTest, TheButtonIsAnOrdinaryPushButtonCaptioned按钮) {
  ASSERT_NE(button_, nullptr);
  EXPECT_EQ(button_->text(), QStringLiteral("按钮"));
  EXPECT_FALSE(button_->isDefault());
  EXPECT_FALSE(button_->autoDefault());
  EXPECT_FALSE(button_->isCheckable());
  EXPECT_FALSE(button_->isFlat());
  EXPECT_TRUE(button_->icon().isNull());
  EXPECT_EQ(button_->focusPolicy(), Qt::StrongFocus);
}

TEST_F(MainWindowTest, FocusStartsInTheBoxAndTheSelectionGoesWithIt) {
  window_.show();
  window_.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  ASSERT_NE(box_, nullptr);
  EXPECT_EQ(QApplication::focusWidget(), box_);
  EXPECT_FALSE(box_->hasSelectedText());

  box_->selectAll();
  EXPECT_TRUE(box_->hasSelectedText());
  QTest::keyClick(&window_, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), button_);
  EXPECT_FALSE(box_->hasSelectedText());      // not shown while the box has no focus
  // No speech request is recorded, so pressing Return on the focused button does not click it.
  QTest::keyClick(&window_, Qt::Key_Return);  // not a default button: Return does not click
  EXPECT_TRUE(service_.SpeechRequests().empty());
}

// Clicking 按钮1 with the real window, player and an HTTPS service on loopback.
class ClickTest : public MainWindowTest {
 protected:
  void SetUp() override {
    // The old TMPDIR is saved so TearDown can restore it, or unset it if there was none. The
    // player's temporary files would land in temp_, which each test checks is empty.
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", temp_.Path().c_str(), 1);
    // By default each click is answered with a 0.3 s tone.
    service_.SetSpeechAnswer({200, "audio/mp3", test::ToneMp3(0.3), {}});
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }
  void TearDown() override {
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

  // Clicks the button and returns the tex value of the speech request it made.
  std::string Click() {
    // Returns a marker text unless the click made exactly one more request, so a missing or
    // doubled request shows up as a mismatch on tex.
    const std::size_t before = service_.SpeechRequests().size();
    QTest::mouseClick(button_, Qt::LeftButton);
    const auto speech = service_.SpeechRequests();
    if (speech.size() != before + 1) return "(no request)";
    EXPECT_EQ(QueryValue(speech.back().target, "per"), "4");
    return QueryValue(speech.back().target, "tex");
  }

  TempDir temp_;
  std::optional<std::string> saved_;
};

// The cases run in order on the same window. The first case leaves the box as it starts, so the
// greeting is sent; an empty box sends the prompt. Every byte of tex is percent-encoded, ASCII
// included, so "abc" becomes %61%62%63. The Thai letter arrives as %3F, the '?' that ToAnsiText
// puts in its place.
TEST_F(ClickTest, SpeaksTheBoxContentOrThePromptWithVoice4) {
  ASSERT_NE(button_, nullptr);
  struct Case {
    const char* name;
    std::optional<QString> box;  // nullopt: as the window starts
    std::string tex;
  };
  const std::vector<Case> cases = {
      {"greeting", std::nullopt,
       "%E4%BD%A0%E5%A5%BD%EF%BC%81%E8%AF%B7%E5%9C%A8%E8%BF%99%E9%87%8C%E8%BE%93%E5%85%A5%E6%83%B3"
       "%E8%A6%81%E6%9C%97%E8%AF%BB%E7%9A%84%E6%96%87%E5%AD%97%E3%80%82"},
      {"empty", QString(),
       "%E8%AF%B7%E8%BE%93%E5%85%A5%E6%82%A8%E6%83%B3%E6%92%AD%E6%94%BE%E7%9A%84%E5%86%85%E5%AE%"
       "B9"},
      {"blanks", QStringLiteral("  "), "%20%20"},
      {"full-width blank", QStringLiteral("\u3000"), "%E3%80%80"},
      {"abc", QStringLiteral("abc"), "%61%62%63"},
      {"outside code page 936", QStringLiteral("a\u0E01"), "%61%3F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.box) box_->setText(*c.box);
    EXPECT_EQ(Click(), c.tex);
    EXPECT_THAT(temp_.Files(), IsEmpty());
  }
  // Each click fetches its own token: six clicks give six token requests, and AccessToken ends as
  // the sixth one handed out.
  EXPECT_EQ(service_.TokenRequests().size(), cases.size());
  EXPECT_EQ(AccessToken, "tok-" + std::to_string(cases.size()));
}

TEST_F(ClickTest, NothingTheServiceSendsChangesTheWindow) {
  ASSERT_NE(button_, nullptr);
  // An empty body, 50 MiB of zero bytes (50 << 20), text that is no MP3, and an HTTP 500 error in
  // JSON.
  const std::vector<test::Answer> answers = {
      {200, "audio/mp3", "", {}},
      {200, "audio/mp3", std::string(std::size_t{50} << 20, '\x00'), {}},
      {200, "audio/mp3", "this is no mp3 at all", {}},
      {500, "application/json", R"({"err_no":500,"err_msg":"internal error"})", {}},
  };
  box_->setText(QStringLiteral("abc"));
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.body.substr(0, 20));
    service_.SetSpeechAnswer(answer);
    EXPECT_EQ(Click(), "%61%62%63");
    QTest::qWait(50);  // let the player take it in
    EXPECT_TRUE(window_.isVisible());
    // A second top-level widget would be a message box or another window.
    EXPECT_EQ(QApplication::topLevelWidgets().size(), 1);  // no message box
    EXPECT_EQ(window_.frameGeometry().size(), QSize(364, 179));
    EXPECT_EQ(box_->text(), QStringLiteral("abc"));
    EXPECT_THAT(temp_.Files(), IsEmpty());
  }
}

// The warm-up before the click: the window's thread keeps answering while a
// warm-up hangs, and each click costs as few new connections as the pool allows.
class WarmUpTest : public ::testing::Test {
 protected:
  // The token and speech requests go to the same host.
  static SpeechEndpoints ServiceAt(const std::string& address) {
    return {address, address, test::kTestApiKey, test::kTestSecretKey};
  }
  // The pointer moves over the button, as a user's mouse would make it.
  static void Enter(QPushButton* button) {
    // The Enter alone is what a resting pointer gives; only the move that follows counts as the
    // user's doing and starts a warm-up.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(button, &enter);
    QMouseEvent move(QEvent::MouseMove, QPointF(6, 5), QPointF(6, 5), QPointF(6, 5), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(button, &move);
  }
  // The longest the window's thread took to run a posted call, of `rounds`
  // a few milliseconds apart (the warm-up steps in between).
  static std::chrono::milliseconds LongestAnswer(QWidget& window, int rounds) {
    // Posts a zero-delay call to the window and times how long it takes to run. A call still
    // waiting after a second counts as 1,000 ms, so a blocked thread fails the caller's 20 ms
    // check.
    std::chrono::milliseconds longest{0};
    for (int round = 0; round < rounds; ++round) {
      QTest::qWait(3);
      bool ran = false;
      const auto posted = std::chrono::steady_clock::now();
      QTimer::singleShot(0, &window, [&ran] { ran = true; });
      if (!QTest::qWaitFor([&ran] { return ran; }, 1000)) return std::chrono::milliseconds(1000);
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - posted));
    }
    return longest;
  }
};

TEST_F(WarmUpTest, AHangingHandshakeNeverBlocksTheWindow) {
  // Accepts TCP and never answers the TLS hello.
  LoopbackServer server([](LoopbackConnection& connection) { connection.Hold(); });
  MainWindow window(ServiceAt(server.Address()));
  auto* box = window.findChild<QLineEdit*>(QStringLiteral("编辑框1"));
  auto* button = window.findChild<QPushButton*>(QStringLiteral("按钮1"));
  ASSERT_NE(box, nullptr);
  ASSERT_NE(button, nullptr);
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::qWait(50);
  EXPECT_EQ(server.Connections(), 0) << "the first focus is not the user's doing";
  // A window that opens under a resting pointer gets an Enter with no move.
  QEnterEvent resting(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(button, &resting);
  QTest::qWait(50);
  EXPECT_EQ(server.Connections(), 0) << "a resting pointer is not the user's doing";

  Enter(button);
  EXPECT_LT(LongestAnswer(window, 40).count(), 20);
  // More signs of a user at work while the first warm-up still hangs.
  QTest::keyClick(&window, Qt::Key_Tab);
  QTest::keyClick(&window, Qt::Key_Tab);
  QTest::keyClicks(box, "ab");
  Enter(button);
  EXPECT_LT(LongestAnswer(window, 40).count(), 20);
  EXPECT_EQ(server.Connections(), 1);
}

// A service on loopback that keeps its connections open and counts them.
void AnswerTokenAndSpeech(LoopbackConnection& connection) {
  // Built once, on the first call, and shared by every connection afterwards.
  static const std::string kMp3 = test::ToneMp3(0.1);
  // Answers each request on the same connection until ReadRequest gives nothing, and
  // Content-Length lets the client reuse the connection.
  for (std::string request = connection.ReadRequest(); !request.empty();
       request = connection.ReadRequest()) {
    // An rfind at position 0 matches only a prefix, so only token requests get the JSON answer.
    const bool token = request.rfind("GET /oauth/2.0/token?", 0) == 0;
    const std::string body = token ? R"({"access_token":"tok","expires_in":2592000})" : kMp3;
    const std::string type = token ? "application/json" : "audio/mp3";
    if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
      return;
  }
}

// Each click makes two requests, the token and then the speech: 2 after the first click, 4 after
// the second.
TEST_F(WarmUpTest, ClicksShareOneConnection) {
  LoopbackServer server(&AnswerTokenAndSpeech, &test::TestCa::Local());
  MainWindow window(ServiceAt(server.Address()));
  auto* button = window.findChild<QPushButton*>(QStringLiteral("按钮1"));
  ASSERT_NE(button, nullptr);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Connections(), 1) << "the speech request goes over the token's connection";
  QTest::mouseClick(button, Qt::LeftButton);
  EXPECT_EQ(server.Requests().size(), 4u);
  EXPECT_EQ(server.Connections(), 1) << "a later click reuses it";
}

TEST_F(WarmUpTest, AWarmUpToAServerThatIsDownCostsTheClickNothing) {
  // Nothing listens on this port, so the token host refuses connections while the speech host
  // answers.
  const int down = test::UnusedLoopbackPort();
  LoopbackServer speech(&AnswerTokenAndSpeech, &test::TestCa::Local());
  SpeechEndpoints service = ServiceAt(speech.Address());
  service.tokenHost = "127.0.0.1:" + std::to_string(down);
  MainWindow window(service);
  auto* button = window.findChild<QPushButton*>(QStringLiteral("按钮1"));
  ASSERT_NE(button, nullptr);
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  Enter(button);
  QTest::qWait(100);  // the warm-up fails
  QTest::mouseClick(button, Qt::LeftButton);
  // No token: the speech request goes all the same, as without a warm-up.
  ASSERT_EQ(speech.Requests().size(), 1u);
  EXPECT_EQ(speech.Requests()[0].rfind("GET /text2audio?", 0), 0u);
  // The speech request still carries the tok parameter, with an empty value.
  EXPECT_NE(speech.Requests()[0].find("&tok=&"), std::string::npos);
}

}  // namespace
}  // namespace sonavel
