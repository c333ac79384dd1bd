// The reference for the tool's start-up figures: the smallest Qt Widgets
// program that shows what the tool's window shows at start-up, its size and
// the Chinese greeting in an edit box (so it pays for a CJK font as the tool
// does), built like the tool and linking nothing but Qt Widgets.
#include <QApplication>
#include <QLineEdit>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle("MinimalQtWidgets");
  window.setFixedSize(364, 179);
  QLineEdit greeting(&window);
  greeting.setGeometry(16, 40, 312, 32);
  greeting.setText(QString::fromUtf8("你好！请在这里输入想要朗读的文字。"));
  greeting.setCursorPosition(0);
  window.show();
  return app.exec();
}
