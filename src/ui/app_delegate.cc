/*
 * Runs the application's life from launch to exit: it builds the main window and menus, connects
 * the model's presenters, and turns requests to quit into one orderly shutdown. Window close, the
 * quit menu, SIGTERM, SIGINT and the end of the desktop session lead to requestTermination(), and
 * a relaunch takes the same path through startRequest(). There quitting_ admits one request at a
 * time, the model does the work, and its callback either exits the event loop or opens the way for
 * another attempt. Callbacks handed to the model hold a weak reference to alive_ and do nothing
 * once it has expired.
 */
#include "ui/app_delegate.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeySequence>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>

#include "host/permissions.h"
#include "ui/app_surface.h"
#include "ui/permission_coach_panel.h"
#include "ui/settings_window.h"

namespace quavel {
namespace {

// Read end first, write end second; -1 means not yet created. It is global because a signal
// handler receives no object to work on.
int signalPipe[2] = {-1, -1};

// Few calls are allowed in a signal handler; write() is one of them, so the real work waits for
// the event loop. A full pipe may drop the byte without harm, since unread bytes already wake the
// reader.
void onProcessSignal(int) {
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void MainWindow::closeEvent(QCloseEvent* event) {
  // The window stays open while the shutdown runs; leaving the event loop is what ends the
  // program.
  event->ignore();
  if (onClose_) onClose_();
}

AppDelegate::AppDelegate(WindowModel& windows, AppLifecycle& model) : windows_(windows), model_(model) {}

AppDelegate::~AppDelegate() {
  *alive_ = false;
  if (coachPanel_) coachPanel_.reset();
}

void AppDelegate::catchProcessSignalsEarly() {
  // Can be called again: the pipe is made once, and later calls only reinstall the handlers. A
  // signal that arrives before the notifier exists leaves its byte waiting in the pipe.
  if (signalPipe[0] < 0) {
    // O_NONBLOCK keeps the handler from hanging and lets the drain loop end; O_CLOEXEC closes both
    // ends in executed programs. On failure no handler is installed, so the signals keep their
    // previous effect.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  }
  struct sigaction action {};
  action.sa_handler = onProcessSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

void AppDelegate::routeProcessSignalsToShutdown() {
  catchProcessSignalsEarly();
  if (signalPipe[0] < 0) return;
  signalNotifier_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
  QObject::connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] {
    char buffer[64];
    // Empties the pipe, or the notifier would keep firing. Several pending signals thus merge into
    // one request.
    while (::read(signalPipe[0], buffer, sizeof buffer) > 0) {
    }
    requestTermination();
  });
}

void AppDelegate::installMainMenu(QMainWindow& window, AppDelegate& target) {
  QMenuBar* bar = window.menuBar();
  QMenu* app = bar->addMenu("Quavel");
  app->setObjectName("menu-quavel");
  QAction* about = app->addAction("Quavel에 관하여");
  QObject::connect(about, &QAction::triggered, &window, [&window] {
    QMessageBox::about(&window, "Quavel에 관하여", "Quavel " + QCoreApplication::applicationVersion());
  });
  app->addSeparator();
  QAction* settings = app->addAction("설정…");
  settings->setObjectName("menu-settings");
  settings->setShortcut(QKeySequence("Ctrl+,"));
  QObject::connect(settings, &QAction::triggered, &target, [&target] { target.openSettings(); });
  app->addSeparator();
  QAction* quit = app->addAction("Quavel 종료");
  quit->setObjectName("menu-quit");
  quit->setShortcut(QKeySequence("Ctrl+Q"));
  // Makes the shortcut work from the application's other windows too, such as the settings.
  quit->setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(quit, &QAction::triggered, &target, [&target] { target.requestTermination(); });

  QMenu* windows = bar->addMenu("윈도우");
  windows->setObjectName("menu-window");
  QAction* minimise = windows->addAction("최소화");
  minimise->setShortcut(QKeySequence("Ctrl+M"));
  QObject::connect(minimise, &QAction::triggered, &window, [] {
    // Acts on whichever window is active, not necessarily the main one; the pointer is null when
    // none is.
    if (QWidget* w = QApplication::activeWindow()) w->showMinimized();
  });
  windows->addSeparator();
  QAction* front = windows->addAction("모두 앞으로");
  QObject::connect(front, &QAction::triggered, &window, [] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w->isVisible()) w->raise();
  });
}

void AppDelegate::applicationDidFinishLaunching() {
  routeProcessSignalsToShutdown();
  model_.applyAppearance();
  // If termination has already begun, the services stay off, though the window is still built.
  if (!model_.terminating()) model_.startBackgroundServices();

  window_ = std::make_unique<MainWindow>([this] { requestTermination(); });
  installMainMenu(*window_, *this);
  window_->setWindowTitle("Quavel");
  window_->setMinimumSize(640, 620);
  window_->setWindowFlag(Qt::WindowFullscreenButtonHint, false);
  auto* surface = new ui::AppSurface(windows_, [alive = std::weak_ptr<bool>(alive_), this] {
    if (alive.lock()) openSettings();
  });
  window_->setCentralWidget(surface);
  window_->resize(1120, 700);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // Half of 1120 by 700, so the window is centred in the available area.
    window_->move(area.center() - QPoint(560, 350));
  }
  installPermissionCoach();
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, this,
                   [this](QSessionManager& manager) { sessionCommit(manager); });
  window_->show();
  window_->raise();
  window_->activateWindow();
  if (model_.autostart()) {
    // After the window is on screen.
    QTimer::singleShot(0, this, [this] { model_.start(); });
  }
}

void AppDelegate::openSettings() {
  // Created on first use and then kept, so opening the settings again reuses the same controller.
  if (!settings_) settings_ = std::make_unique<ui::SettingsWindowController>(windows_);
  settings_->show();
}

void AppDelegate::requestTermination() { startRequest(false); }
void AppDelegate::requestRelaunch() { startRequest(true); }

void AppDelegate::startRequest(bool relaunch) {
  // A second request during a shutdown is ignored: after Ctrl+Q, a SIGTERM returns here and is not
  // counted in requestsStarted_.
  if (quitting_) return;
  // Must be set before the model is called: if finished ran within that call and failed, a later
  // assignment would block further requests.
  quitting_ = true;
  ++requestsStarted_;
  std::weak_ptr<bool> alive = alive_;
  auto finished = [this, alive](bool ok) {
    if (!alive.lock()) return;
    shutdownComplete_ = ok;
    if (ok) {
      // exit(), not quit(): quit() first asks every window to close, and the main
      // window refuses.
      QCoreApplication::exit(0);
    } else {
      quitting_ = false;  // the model shows what failed; the next request starts afresh
    }
  };
  if (relaunch)
    model_.prepareRelaunch(finished);
  else
    model_.shutdown(finished);
}

void AppDelegate::sessionCommit(QSessionManager& manager) {
  // The session wants to end: refuse once, shut down cleanly, then end by ourselves.
  if (shutdownComplete_) return;
  // cancel() is made only when the session manager allows interaction. Without that permission the
  // session end goes on, and the shutdown is started all the same.
  if (manager.allowsInteraction()) manager.cancel();
  requestTermination();
}

void AppDelegate::installPermissionCoach() {
  std::weak_ptr<bool> alive = alive_;
  model_.setPermissionCoachPresenter([this, alive](PermissionPane pane) {
    if (alive.lock()) presentCoach(pane);
  });
  model_.setRelaunchPresenter([this, alive] {
    if (alive.lock()) requestRelaunch();
  });
}

void AppDelegate::presentCoach(PermissionPane pane) {
  // The program itself (or the launcher installed with it) is what the user drags.
  std::optional<PermissionCoach> coach;
  try {
    // When no program can be determined, the method returns before the reset below, so a panel
    // already on screen stays.
    coach.emplace(PermissionCoach::programToShow(QCoreApplication::applicationFilePath().toStdString()));
  } catch (const PermissionCoach::CoachError&) {
    return;
  }
  QPixmap icon(QString::fromStdString(model_.logoPath()));
  // Panes other than screenRecording get the second title.
  const QString title = pane == PermissionPane::screenRecording ? "화면 녹화 권한 추가" : "손쉬운 사용 권한 추가";
  coachPanel_.reset();  // at most one coach panel on screen
  coachPanel_ = std::make_unique<ui::PermissionCoachPanel>(*coach, icon, title);
  // Prefers the main window's screen and falls back to the primary one when there is no window or
  // it has no screen.
  QScreen* screen = window_ && window_->screen() ? window_->screen() : QGuiApplication::primaryScreen();
  coachPanel_->show(screen);
}

}  // namespace quavel
