#include "ui/ui_handover.h"

#include <QCoreApplication>
#include <QEvent>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

struct UiHandover::Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
};

struct UiHandover::Mailbox {
  std::mutex mutex;
  std::deque<std::function<void()>> tasks;
};

// Runs one queued task per wake-up event, on the thread it lives on (the
// user-interface thread: it is made there, as a child of the context).
class UiHandover::Receiver : public QObject {
 public:
  Receiver(QObject* parent, std::shared_ptr<Mailbox> mailbox)
      : QObject(parent), mailbox_(std::move(mailbox)) {}

  static QEvent::Type WakeType() {
    static const int type = QEvent::registerEventType();
    return static_cast<QEvent::Type>(type);
  }

 protected:
  bool event(QEvent* e) override {
    std::function<void()> task;
    {
      // A wake-up event is made by the worker under this lock, so its type
      // is read under it too: Qt's queue hands the event over, but with a
      // lock of its own that the thread checker does not see.
      std::unique_lock<std::mutex> lock(mailbox_->mutex);
      if (e->type() != WakeType()) {
        lock.unlock();
        return QObject::event(e);
      }
      if (mailbox_->tasks.empty()) return true;
      task = std::move(mailbox_->tasks.front());
      mailbox_->tasks.pop_front();
    }
    task();
    return true;
  }

 private:
  std::shared_ptr<Mailbox> mailbox_;
};

namespace {
struct Pending {
  bool done = false;
  int answer = 0;
};
}  // namespace

UiHandover::UiHandover(QObject* context)
    : context_(context),
      shared_(std::make_shared<Shared>()),
      mailbox_(std::make_shared<Mailbox>()),
      receiver_(new Receiver(context, mailbox_)) {
  Receiver::WakeType();  // registered once, before any worker posts
}

void UiHandover::Post(std::function<void()> task) {
  QEvent* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mailbox_->mutex);
    mailbox_->tasks.push_back(std::move(task));
    wake = new QEvent(Receiver::WakeType());
  }
  QCoreApplication::postEvent(receiver_, wake);
}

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
  Post([shared, pending, work]() {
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
  });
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
  Post([shared, start, answer]() {
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->closed) return;
    }
    start(answer);
  });
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->changed.wait(lock, [&] { return pending->done || shared->closed; });
  return pending->done ? pending->answer : fallback;
}
