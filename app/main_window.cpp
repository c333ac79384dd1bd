/*
 * Builds the program's fixed-size window with a line edit, a button and a media player, centres it
 * on the primary screen and shrinks its client area once the window manager's frame is known, so
 * that the outer size stays kOuterSize. Focus the user gives the box, edits in it and pointer
 * moves over the button start a connection warm-up that a 5 ms timer steps until it reports done.
 * A button click turns the box's text into Text and passes it, or kEmptyBoxPrompt when that is
 * empty, to SpeakText with voice 4 through 媒体播放1.
 */
#include "app/main_window.h"

#include <QEvent>
#include <QFocusEvent>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <limits>
#include <utility>

#include "app/media_player.h"
#include "app/qt_text.h"
#include "app/version.h"

namespace sonavel {
namespace {

// How often the warm-up in flight is moved on.
constexpr int kWarmUpStepMs = 5;

// Whether the user moved the focus (not the window's first show or activation).
bool UserMovedFocus(const QFocusEvent& event) {
  // Only mouse, Tab, Backtab and shortcut focus count; the others, such as window activation,
  // return false.
  switch (event.reason()) {
    case Qt::MouseFocusReason:
    case Qt::TabFocusReason:
    case Qt::BacktabFocusReason:
    case Qt::ShortcutFocusReason:
      return true;
    default:
      return false;
  }
}

}  // namespace

// A screen narrower than the window gives a negative offset: screen {0, 0, 300, 200} with {364,
// 179} yields (-32, 10).
QPoint CentredTopLeft(const QRect& screen, const QSize& outer) {
  // C++ division truncates toward zero, also for a screen smaller than the window.
  return {screen.x() + (screen.width() - outer.width()) / 2,
          screen.y() + (screen.height() - outer.height()) / 2};
}

// Each side is clamped separately: frame {10, 200, 10, 10} gives width 344 but height -31, raised
// to 120, so (344, 120).
QSize ClientSizeFor(const QMargins& frame) {
  const int width = kOuterSize.width() - frame.left() - frame.right();
  const int height = kOuterSize.height() - frame.top() - frame.bottom();
  return {std::max(width, kControlsExtent.width()), std::max(height, kControlsExtent.height())};
}

MainWindow::MainWindow(SpeechEndpoints service)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                           Qt::WindowCloseButtonHint),
      service_(std::move(service)),
      warmUpSteps_(new QTimer(this)),
      编辑框1(new QLineEdit(this)),
      按钮1(new QPushButton(this)),
      媒体播放1(new MediaPlayer(this)) {
  setObjectName(QStringLiteral("MainWindow"));
  setWindowTitle(QString::fromUtf8(version::kDescription));
  setFixedSize(kOuterSize);  // until a frame shows up around it
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // With no primary screen, the window stays where Qt places it.
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    move(CentredTopLeft(screen->geometry(), kOuterSize));  // a window's pos() includes its frame
  }

  编辑框1->setObjectName(QStringLiteral("编辑框1"));
  编辑框1->setGeometry(16, 40, 312, 32);
  编辑框1->setFrame(true);
  // QLineEdit otherwise caps input at 32767 characters.
  编辑框1->setMaxLength(std::numeric_limits<int>::max());
  编辑框1->setText(QString::fromUtf8(kGreeting));
  编辑框1->setCursorPosition(0);
  编辑框1->deselect();
  编辑框1->setFocus();

  按钮1->setObjectName(QStringLiteral("按钮1"));
  按钮1->setGeometry(80, 88, 152, 32);
  按钮1->setText(QStringLiteral("按钮"));
  按钮1->setAutoDefault(false);
  按钮1->setDefault(false);
  按钮1->setMouseTracking(true);  // moves over it without a button held warm up
  connect(按钮1, &QPushButton::clicked, this, &MainWindow::On按钮1Clicked);

  媒体播放1->setObjectName(QStringLiteral("媒体播放1"));

  warmUpSteps_->setInterval(kWarmUpStepMs);
  // The timer fires every kWarmUpStepMs until Step returns false, then stops itself; a later Start
  // restarts it.
  connect(warmUpSteps_, &QTimer::timeout, this, [this] {
    if (!warmUp_.Step()) warmUpSteps_->stop();
  });
  编辑框1->installEventFilter(this);
  按钮1->installEventFilter(this);
  connect(编辑框1, &QLineEdit::textEdited, this, &MainWindow::WarmUpTokenHost);
}

MainWindow::~MainWindow() = default;

void MainWindow::SpeakText(const Text& text, std::int32_t speaker) {
  sonavel::SpeakText(text, speaker, *媒体播放1, service_);
}

bool MainWindow::event(QEvent* event) {
  // The base handler runs first, so FitToFrame reads geometry that already reflects this Show or
  // Move; its result is returned unchanged.
  const bool result = QWidget::event(event);
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Move:
      FitToFrame();
      break;
    default:
      break;
  }
  return result;
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The static_cast runs only after the FocusIn check, since && short-circuits.
  const bool boxFocused = watched == 编辑框1 && event->type() == QEvent::FocusIn &&
                          UserMovedFocus(*static_cast<QFocusEvent*>(event));
  // The pointer moving over the button, not merely being there: a window
  // that opens under a resting pointer gets an Enter that nobody made.
  const bool pointerOnButton = watched == 按钮1 && event->type() == QEvent::MouseMove;
  if (boxFocused || pointerOnButton) WarmUpTokenHost();
  // The filter never consumes an event; every event goes on to its control.
  return QWidget::eventFilter(watched, event);
}

void MainWindow::WarmUpTokenHost() {
  if (warmUp_.Start("https://" + service_.tokenHost + "/")) warmUpSteps_->start();
}

void MainWindow::FitToFrame() {
  // Margins come from the outer and inner rectangles: outer at (100, 50) and inner at (101, 74)
  // give left 1 and top 24.
  const QRect outer = frameGeometry();
  const QRect inner = geometry();
  const QMargins frame(inner.left() - outer.left(), inner.top() - outer.top(),
                       outer.right() - inner.right(), outer.bottom() - inner.bottom());
  // A negative margin means the frame is not yet consistent; the current size is kept until a
  // later Show or Move.
  if (frame.left() < 0 || frame.top() < 0 || frame.right() < 0 || frame.bottom() < 0) return;
  const QSize client = ClientSizeFor(frame);
  // Comparing first avoids calling setFixedSize on each Move when the size is already right.
  if (client != size()) setFixedSize(client);
}

void MainWindow::On按钮1Clicked() {
  Text text = ToAnsiText(编辑框1->text());
  // A box of blanks is not empty and is spoken as is.
  if (text.empty()) text = kEmptyBoxPrompt;
  SpeakText(text, 4);
}

}  // namespace sonavel
