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
#ifdef Q_OS_LINUX
#include <QDBusConnection>
#endif
#include <cstdio>
#include <mutex>

#include "platform/descriptors.h"

// The window's QML lives in a resource of this static library, which a linker would not
// register by itself.
static void registerShellResources() { Q_INIT_RESOURCE(shell); }

namespace tavrel {

// The page's window asks this object whether a close may go ahead.
class CloseGuard : public QObject {
  Q_OBJECT
 public:
  std::function<bool()> hook;  // true: cancel the close
  Q_INVOKABLE bool cancelClose() { return hook && hook(); }
};

// The system's word on sleep. On Linux, logind's PrepareForSleep signal on the system bus:
// true before the machine sleeps, false once it woke.
class SleepWatch : public QObject {
  Q_OBJECT
 public:
  std::function<void()> woke;
 public slots:
  void prepareForSleep(bool sleeping) {
    if (!sleeping && woke) woke();
  }
};

struct QtShell::Impl {
  Impl(Bridge& bridge, bool headless) : bridge(bridge), headless(headless) {}

  Bridge& bridge;
  const bool headless;
  std::unique_ptr<QCoreApplication> app;
  std::unique_ptr<QQmlApplicationEngine> engine;
  std::unique_ptr<CloseGuard> closeGuard;
  QQuickWindow* window = nullptr;
  std::unique_ptr<QSystemTrayIcon> tray;
  std::unique_ptr<QMenu> menu;
  std::unique_ptr<QLocalServer> instance;
  std::unique_ptr<QSocketNotifier> signalWatch;
  std::unique_ptr<SleepWatch> sleepWatch;

  std::function<void()> shutdown, started, trayClick;
  std::function<void(bool)> windowShown;
  bool quitting = false;  // GUI thread

  // The tray model: written from any thread, mirrored to the real menu on the GUI thread.
  std::mutex trayMu;
  std::vector<MenuItem> items;
  std::string tooltip;

  // The one way onto the GUI thread: runs `fn` there, soon, in order.
  void post(std::function<void()> fn) { QMetaObject::invokeMethod(app.get(), std::move(fn), Qt::QueuedConnection); }
  void rebuildMenu();
};

namespace {

// SIGTERM and SIGINT reach the event loop through this pair: the handler only writes a byte.
int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char b = 1;
  [[maybe_unused]] ssize_t n = ::write(signalPipe[0], &b, 1);
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// SIGTERM and SIGINT take the quit path, shutdown hook included.
void watchSignals(Shell& shell, std::unique_ptr<QSocketNotifier>& notifier) {
  if (openSocketPair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return;
  notifier = std::make_unique<QSocketNotifier>(signalPipe[1], QSocketNotifier::Read);
  QObject::connect(notifier.get(), &QSocketNotifier::activated, [&shell] {
    char b;
    [[maybe_unused]] ssize_t n = ::read(signalPipe[1], &b, 1);
    shell.quit();
  });
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
}


}  // namespace

QtShell::QtShell(int& argc, char** argv, const EventTable& events, Bridge& bridge, bool headless)
    : Shell(events), m_(std::make_unique<Impl>(bridge, headless)) {
  if (m_->headless) {
    // The web view's module loads even without a window; it wants this set first.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    m_->app = std::make_unique<QCoreApplication>(argc, argv);
  } else {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QQuickWindow::setGraphicsApi(QSGRendererInterface::OpenGL);
    QtWebView::initialize();  // before the application object
    m_->app = std::make_unique<QApplication>(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
  }
  QCoreApplication::setApplicationName("Tavrel");
  registerShellResources();
  watchSignals(*this, m_->signalWatch);
}

QtShell::~QtShell() {
  // The window and the tray go before the application object.
  m_->tray.reset();
  m_->menu.reset();
  m_->engine.reset();
  m_->instance.reset();
  m_->signalWatch.reset();
  m_->sleepWatch.reset();
  m_->app.reset();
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
  m_->instance = std::make_unique<QLocalServer>();
  m_->instance->setSocketOptions(QLocalServer::UserAccessOption);
  if (!m_->instance->listen(qs(name))) {
    std::fprintf(stderr, "tavrel: single instance: %s\n", m_->instance->errorString().toStdString().c_str());
    return false;
  }
  QObject::connect(m_->instance.get(), &QLocalServer::newConnection, [this] {
    while (QLocalSocket* peer = m_->instance->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      QObject::connect(peer, &QLocalSocket::readyRead, [this, peer] {
        if (peer->readAll().contains("show")) showWindow();
      });
    }
  });
  return false;
}

void QtShell::createWindow(const std::string& url, bool hidden) {
  if (m_->headless) return;
  m_->engine = std::make_unique<QQmlApplicationEngine>();
  m_->closeGuard = std::make_unique<CloseGuard>();
  m_->engine->rootContext()->setContextProperty("closeGuard", m_->closeGuard.get());
  m_->engine->setInitialProperties({{"startUrl", QUrl(qs(url))}});
  m_->engine->load(QUrl("qrc:/tavrel/main.qml"));
  if (m_->engine->rootObjects().isEmpty()) {
    std::fprintf(stderr, "tavrel: the window could not be created\n");
    return;
  }
  m_->window = qobject_cast<QQuickWindow*>(m_->engine->rootObjects().first());
  if (m_->window) {
    QObject::connect(m_->window, &QWindow::visibleChanged, [this](bool visible) {
      if (m_->windowShown) m_->windowShown(visible);
    });
  }
  if (m_->window && !hidden) showWindow();
}

Status QtShell::run() {
  if (m_->started) QTimer::singleShot(0, m_->app.get(), m_->started);
  const int rc = m_->app->exec();
  if (rc != 0) return fail("event loop ended with status " + std::to_string(rc));
  return {};
}

void QtShell::quit() {
  m_->post([this] {
    if (m_->quitting) return;
    m_->quitting = true;
    // The user sees the program go at once, whatever is still to finish.
    if (m_->window) m_->window->hide();
    if (m_->tray) m_->tray->hide();
    if (m_->shutdown) m_->shutdown();
    // The system proxy is ours no more: a launch from now on starts a copy of its own
    // instead of handing over to one that is going.
    if (m_->instance) m_->instance->close();
    QCoreApplication::quit();
  });
}

void QtShell::onShutdown(std::function<void()> hook) { m_->shutdown = std::move(hook); }
void QtShell::onStarted(std::function<void()> hook) { m_->started = std::move(hook); }

void QtShell::openURL(const std::string& url) {
  if (m_->headless) {
    std::fprintf(stderr, "tavrel: open %s\n", url.c_str());
    return;
  }
  m_->post([url] { QDesktopServices::openUrl(QUrl(qs(url))); });
}

void QtShell::showWindow() {
  m_->post([this] {
    if (!m_->window) return;
    const bool wasHidden = !m_->window->isVisible();
    if (m_->window->windowStates() & Qt::WindowMinimized) m_->window->setWindowStates(Qt::WindowNoState);
    m_->window->show();
    m_->window->raise();
    m_->window->requestActivate();
    // The page refreshes what it shows when it becomes visible again.
    if (wasHidden) QMetaObject::invokeMethod(m_->window, "announceVisible");
  });
}

void QtShell::hideWindow() {
  m_->post([this] {
    if (m_->window) m_->window->hide();
  });
}

void QtShell::onWindowClosing(std::function<bool()> hook) {
  if (!m_->closeGuard) return;
  m_->closeGuard->hook = [this, hook = std::move(hook)] {
    // Without a tray there would be no way back to a hidden window, nor to quit: the
    // window goes to the task bar instead and the close is cancelled.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && m_->window) {
      m_->window->showMinimized();
      return true;
    }
    return hook && hook();
  };
}

void QtShell::setTrayIcons(const std::string& colourPng, const std::string& templatePng) {
  if (m_->headless) return;
  m_->post([this, colourPng, templatePng] {
    QPixmap colour, mask;
    colour.loadFromData(reinterpret_cast<const uchar*>(colourPng.data()), colourPng.size(), "PNG");
    mask.loadFromData(reinterpret_cast<const uchar*>(templatePng.data()), templatePng.size(), "PNG");
    if (!m_->tray) {
      m_->tray = std::make_unique<QSystemTrayIcon>();
      QObject::connect(m_->tray.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger && m_->trayClick) m_->trayClick();
      });
    }
#ifdef Q_OS_MACOS
    // The menu bar tints a mask image itself.
    QIcon icon(mask);
    icon.setIsMask(true);
    m_->tray->setIcon(icon);
#else
    m_->tray->setIcon(QIcon(colour));
#endif
    m_->tray->show();
  });
}

void QtShell::setTrayTooltip(const std::string& text) {
  {
    std::lock_guard lock(m_->trayMu);
    m_->tooltip = text;
  }
  m_->post([this] {
    if (!m_->tray) return;
    std::lock_guard lock(m_->trayMu);
    m_->tray->setToolTip(qs(m_->tooltip));
  });
}

void QtShell::setTrayMenu(std::vector<MenuItem> items) {
  {
    std::lock_guard lock(m_->trayMu);
    m_->items = std::move(items);
  }
  applyMenu();
}

void QtShell::updateMenuItem(const std::string& id, const std::string& label, bool enabled) {
  std::lock_guard lock(m_->trayMu);
  for (auto& m : m_->items) {
    if (m.id == id) {
      m.label = label;
      m.enabled = enabled;
    }
  }
}

void QtShell::applyMenu() {
  m_->post([this] { m_->rebuildMenu(); });
}

void QtShell::Impl::rebuildMenu() {
  if (headless || !tray) return;
  if (!menu) {
    menu = std::make_unique<QMenu>();
    tray->setContextMenu(menu.get());
  }
  menu->clear();
  std::lock_guard lock(trayMu);
  for (const auto& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    QAction* a = menu->addAction(qs(item.label));
    a->setEnabled(item.enabled);
    if (item.action) QObject::connect(a, &QAction::triggered, item.action);
  }
}

void QtShell::onTrayClick(std::function<void()> action) { m_->trayClick = std::move(action); }

void QtShell::onWindowShown(std::function<void(bool)> hook) { m_->windowShown = std::move(hook); }

void QtShell::onWake(std::function<void()> hook) {
  if (!m_->sleepWatch) {
    m_->sleepWatch = std::make_unique<SleepWatch>();
#ifdef Q_OS_LINUX
    // Without a system bus or logind (a container, a bare session) there is no word on
    // sleep; the core still notices the network coming back by itself. Joined a moment
    // after start, so that the bus is not in the way of the first paint.
    QTimer::singleShot(1000, m_->sleepWatch.get(), [watch = m_->sleepWatch.get()] {
      QDBusConnection::systemBus().connect("org.freedesktop.login1", "/org/freedesktop/login1",
                                           "org.freedesktop.login1.Manager", "PrepareForSleep", watch,
                                           SLOT(prepareForSleep(bool)));
    });
#endif
    // macOS: the core's routing-socket watch sees the interfaces return after a wake; the
    // workspace's wake notification is not wired in yet.
  }
  m_->sleepWatch->woke = std::move(hook);
}

void QtShell::deliver(const std::string& name, const nlohmann::ordered_json& data) { m_->bridge.publish(name, data); }

}  // namespace tavrel

#include "qtshell.moc"
