#include "ui/ui_handover.h"

#include <condition_variable>
#include <mutex>

#include <QMetaObject>
#include <QThread>

struct UiHandover::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

namespace {
struct Pending {
  bool done = false;
  int answer = 0;
};
}  // namespace

UiHandover::UiHandover(QObject* context)
    : context_(context), shared_(std::make_shared<Shared>()) {}

bool UiHandover::OnUiThread() const {
  return QThread::currentThread() == context_->thread();
}

bool UiHandover::IsClosed() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->closed;
}

void UiHandover::Close() {
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->closed = true;
  }
  shared_->changed.notify_all();
}

void UiHandover::Reopen() {
  // Work queued before the closing keeps seeing the old, closed state.
  if (IsClosed()) shared_ = std::make_shared<Shared>();
}

bool UiHandover::Run(const std::function<void()>& work) {
  if (OnUiThread()) {
    work();
    return true;
  }
  auto shared = shared_;
  auto pending = std::make_shared<Pending>();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closed) return false;
  }
  // `work` may refer to the caller's stack: it runs only while the caller
  // waits, never after Close() has released it.
  QMetaObject::invokeMethod(
      context_,
      [shared, pending, work]() {
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          if (shared->closed) return;
        }
        work();
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          pending->done = true;
        }
        shared->changed.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->changed.wait(lock, [&] { return pending->done || shared->closed; });
  return pending->done;
}

int UiHandover::Await(const std::function<void(const AnswerFn&)>& start,
                      int fallback) {
  auto shared = shared_;
  auto pending = std::make_shared<Pending>();
  AnswerFn answer = [shared, pending](int value) {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (pending->done) return;
      pending->done = true;
      pending->answer = value;
    }
    shared->changed.notify_all();
  };
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (shared->closed) return fallback;
  }
  QMetaObject::invokeMethod(
      context_,
      [shared, start, answer]() {
        {
          std::lock_guard<std::mutex> lock(shared->mutex);
          if (shared->closed) return;
        }
        start(answer);
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->changed.wait(lock, [&] { return pending->done || shared->closed; });
  return pending->done ? pending->answer : fallback;
}
