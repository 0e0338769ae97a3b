// The floor for the window benchmark: a bare Qt WebEngine window (the same QML WebView in a
// 380×700 window) that loads the address given as its only argument, and nothing else.
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QUrl>
#include <QtWebView/QtWebView>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
  QtWebView::initialize();
  QGuiApplication app(argc, argv);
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
  return app.exec();
}
