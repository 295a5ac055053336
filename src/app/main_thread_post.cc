/*
 * Queues each function on a private QObject, so even a post from that object's own thread runs
 * later, from the event loop.
 */
#include "app/main_thread_post.h"

#include <QMetaObject>
#include <QObject>

namespace quavel {

MainThreadPoster::MainThreadPoster() : context_(std::make_unique<QObject>()) {}
MainThreadPoster::~MainThreadPoster() = default;

void MainThreadPoster::post(std::function<void()> work) const {
  QMetaObject::invokeMethod(context_.get(), std::move(work), Qt::QueuedConnection);
}

}  // namespace quavel
