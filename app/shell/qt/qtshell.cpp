#include "shell/qt/qtshell.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPixmap>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>
#include <QtWebView/QtWebView>
#include <cstdio>

// The window's QML lives in a resource of this static library, which a linker would not
// register by itself.
static void registerShellResources() { Q_INIT_RESOURCE(shell); }

namespace tavrel {

namespace {

// SIGTERM and SIGINT reach the event loop through this pair: the handler only writes a byte.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[0], &b, 1);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

QtShell::QtShell(int& argc, char** argv, const EventTable& events, Bridge& bridge, bool headless)
    : Shell(events), bridge_(bridge), headless_(headless) {
  if (headless_) {
    // The web view's module loads even without a window; it wants this set first.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    app_ = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QtWebView::initialize();  // before the application object
    app_ = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  QCoreApplication::setApplicationName("Tavrel");
  registerShellResources();
  watchSignals();
}

QtShell::~QtShell() {
  // The window and the tray go before the application object.
  tray_.reset();
  menu_.reset();
  engine_.reset();
  instance_.reset();
  signals_.reset();
  app_.reset();
}

void QtShell::watchSignals() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return;
  signals_ = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
  QObject::connect(signals_.get(), &QSocketNotifier::activated, [this] {
    char b;
    [[maybe_unused]] ssize_t n = ::read(signalPipe[1], &b, 1);
    quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}

void QtShell::post(std::function<void()> fn) {
  QMetaObject::invokeMethod(app_.get(), std::move(fn), Qt::QueuedConnection);
}

bool QtShell::handOver(const std::string& name) {
  QLocalSocket probe;
  probe.connectToServer(qs(name));
  if (probe.waitForConnected(2000)) {
    probe.write("show\n");
    probe.waitForBytesWritten(2000);
    probe.disconnectFromServer();
    return true;
  }
  // Nobody answers: a socket left by a copy that died is taken over.
  QLocalServer::removeServer(qs(name));
  instance_ = std::make_unique<QLocalServer>();
  instance_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!instance_->listen(qs(name))) {
    std::fprintf(stderr, "tavrel: single instance: %s\n", instance_->errorString().toStdString().c_str());
    return false;
  }
  QObject::connect(instance_.get(), &QLocalServer::newConnection, [this] {
    while (QLocalSocket* peer = instance_->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, [this, peer] {
        if (peer->readAll().contains("show")) showWindow();
      });
    }
  });
  return false;
}

void QtShell::createWindow(const std::string& url, bool hidden) {
  if (headless_) return;
  engine_ = std::make_unique<QQmlApplicationEngine>();
  closeGuard_ = std::make_unique<CloseGuard>();
  engine_->rootContext()->setContextProperty("closeGuard", closeGuard_.get());
  engine_->setInitialProperties({{"startUrl", QUrl(qs(url))}});
  engine_->load(QUrl("qrc:/tavrel/main.qml"));
  if (engine_->rootObjects().isEmpty()) {
    std::fprintf(stderr, "tavrel: the window could not be created\n");
    return;
  }
  window_ = qobject_cast<QQuickWindow*>(engine_->rootObjects().first());
  if (window_ && !hidden) showWindow();
}

Status QtShell::run() {
  if (started_) QTimer::singleShot(0, app_.get(), started_);
  const int rc = app_->exec();
  if (rc != 0) return fail("event loop ended with status " + std::to_string(rc));
  return {};
}

void QtShell::quit() {
  post([this] {
    if (quitting_) return;
    quitting_ = true;
    if (shutdown_) shutdown_();
    QCoreApplication::quit();
  });
}

void QtShell::onShutdown(std::function<void()> hook) { shutdown_ = std::move(hook); }
void QtShell::onStarted(std::function<void()> hook) { started_ = std::move(hook); }

void QtShell::openURL(const std::string& url) {
  if (headless_) {
    std::fprintf(stderr, "tavrel: open %s\n", url.c_str());
    return;
  }
  post([url] { QDesktopServices::openUrl(QUrl(qs(url))); });
}

void QtShell::showWindow() {
  post([this] {
    if (!window_) return;
    const bool wasHidden = !window_->isVisible();
    if (window_->windowStates() & Qt::WindowMinimized) window_->setWindowStates(Qt::WindowNoState);
    window_->show();
    window_->raise();
    window_->requestActivate();
    // The page refreshes what it shows when it becomes visible again.
    if (wasHidden) QMetaObject::invokeMethod(window_, "announceVisible");
  });
}

void QtShell::hideWindow() {
  post([this] {
    if (window_) window_->hide();
  });
}

void QtShell::onWindowClosing(std::function<bool()> hook) {
  if (closeGuard_) closeGuard_->hook = std::move(hook);
}

void QtShell::setTrayIcons(const std::string& colourPng, const std::string& templatePng) {
  if (headless_) return;
  post([this, colourPng, templatePng] {
    QPixmap colour, mask;
    colour.loadFromData(reinterpret_cast<const uchar*>(colourPng.data()), colourPng.size(), "PNG");
    mask.loadFromData(reinterpret_cast<const uchar*>(templatePng.data()), templatePng.size(), "PNG");
    if (!tray_) {
      tray_ = std::make_unique<QSystemTrayIcon>();
      QObject::connect(tray_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger && trayClick_) trayClick_();
      });
    }
#ifdef Q_OS_MACOS
    // The menu bar tints a mask image itself.
    QIcon icon(mask);
    icon.setIsMask(true);
    tray_->setIcon(icon);
#else
    tray_->setIcon(QIcon(colour));
#endif
    tray_->show();
  });
}

void QtShell::setTrayTooltip(const std::string& text) {
  {
    std::lock_guard lock(trayMu_);
    tooltip_ = text;
  }
  post([this] {
    if (!tray_) return;
    std::lock_guard lock(trayMu_);
    tray_->setToolTip(qs(tooltip_));
  });
}

void QtShell::setTrayMenu(std::vector<MenuItem> items) {
  {
    std::lock_guard lock(trayMu_);
    items_ = std::move(items);
  }
  applyMenu();
}

void QtShell::updateMenuItem(const std::string& id, const std::string& label, bool enabled) {
  std::lock_guard lock(trayMu_);
  for (auto& m : items_) {
    if (m.id == id) {
      m.label = label;
      m.enabled = enabled;
    }
  }
}

void QtShell::applyMenu() {
  post([this] { rebuildMenu(); });
}

void QtShell::rebuildMenu() {
  if (headless_ || !tray_) return;
  if (!menu_) {
    menu_ = std::make_unique<QMenu>();
    tray_->setContextMenu(menu_.get());
  }
  menu_->clear();
  std::lock_guard lock(trayMu_);
  for (const auto& item : items_) {
    if (item.separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(qs(item.label));
    a->setEnabled(item.enabled);
    if (item.action) QObject::connect(a, &QAction::triggered, item.action);
  }
}

void QtShell::onTrayClick(std::function<void()> action) { trayClick_ = std::move(action); }

void QtShell::deliver(const std::string& name, const nlohmann::ordered_json& data) { bridge_.publish(name, data); }

}  // namespace tavrel
