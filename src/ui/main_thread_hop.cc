#include "ui/main_thread_hop.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QThread>

namespace quavel {
namespace {
const QEvent::Type wakeEventType = static_cast<QEvent::Type>(QEvent::registerEventType());
}

class MainThreadHop::Receiver final : public QObject {
 public:
  explicit Receiver(std::weak_ptr<MainThreadHop> hop) : hop_(std::move(hop)) {}

  bool event(QEvent* e) override {
    // The lock first: only then is the posting thread's memory ours to read. One
    // closure at a time, so one that opens a nested event loop keeps the order.
    ++dispatching_;
    if (auto hop = hop_.lock()) {
      while (auto fn = hop->takeOne()) fn();
    }
    --dispatching_;
    if (e->type() == wakeEventType) return true;
    return QObject::event(e);
  }

  // At once on its own thread, unless one of its closures is what lets it go.
  static void dispose(Receiver* r) {
    if (r->thread() == QThread::currentThread() && r->dispatching_ == 0) {
      delete r;
    } else {
      r->deleteLater();
    }
  }

 private:
  std::weak_ptr<MainThreadHop> hop_;
  int dispatching_ = 0;
};

std::shared_ptr<MainThreadHop> MainThreadHop::create() {
  std::shared_ptr<MainThreadHop> hop(new MainThreadHop);
  hop->receiver_ = new Receiver(hop);
  return hop;
}

MainThreadHop::~MainThreadHop() {
  // Not closed by its owner: the receiver still goes on its own thread.
  if (receiver_) Receiver::dispose(receiver_);
}

bool MainThreadHop::post(std::function<void()> fn) {
  auto* wake = new QEvent(wakeEventType);
  std::lock_guard lock(mutex_);
  if (!receiver_) {
    delete wake;
    return false;
  }
  pending_.push_back(std::move(fn));
  QCoreApplication::postEvent(receiver_, wake);
  return true;
}

std::function<void()> MainThreadHop::takeOne() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return {};
  auto fn = std::move(pending_.front());
  pending_.pop_front();
  return fn;
}

void MainThreadHop::close() {
  std::deque<std::function<void()>> dropped;
  Receiver* receiver = nullptr;
  {
    std::lock_guard lock(mutex_);
    receiver = std::exchange(receiver_, nullptr);
    dropped.swap(pending_);
  }
  if (receiver) Receiver::dispose(receiver);
}

}  // namespace quavel
