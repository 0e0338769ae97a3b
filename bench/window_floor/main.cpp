// The floor for the window benchmark: a bare Qt WebEngine window (the same QML WebView in a
// 380×700 window) that loads the address given as its first argument, and nothing else.
// With "--tray" after it, it also shows a tray icon with a menu, as the program does: what
// the tray's toolkit (Qt Widgets) costs on its own.
#include <QApplication>
#include <QMenu>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QtWebView/QtWebView>

#include <cstring>
#include <memory>

int main(int argc, char** argv) {
  const bool tray = argc == 3 && std::strcmp(argv[2], "--tray") == 0;
  if (argc != 2 && !tray) return 2;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  QtWebView::initialize();
  std::unique_ptr<QGuiApplication> app =
      tray ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QGuiApplication>(argc, argv);
  std::unique_ptr<QSystemTrayIcon> icon;
  std::unique_ptr<QMenu> menu;
  if (tray) {
    QPixmap square(32, 32);
    square.fill(Qt::darkGreen);
    icon = std::make_unique<QSystemTrayIcon>(QIcon(square));
    menu = std::make_unique<QMenu>();
    menu->addAction("显示窗口");
    menu->addAction("退出");
    icon->setContextMenu(menu.get());
    icon->show();
  }
  QQmlApplicationEngine engine;
  engine.setInitialProperties({{"startUrl", QUrl(QString::fromLocal8Bit(argv[1]))}});
  engine.loadData(R"(
import QtQuick
import QtQuick.Window
import QtWebView
Window {
    property url startUrl
    title: "Tavrel"  // found by the same window search as the program
    width: 380
    height: 700
    color: "#F5F7FB"
    visible: true
    WebView { anchors.fill: parent; url: startUrl }
}
)");
  if (engine.rootObjects().isEmpty()) return 1;
  return app->exec();
}
