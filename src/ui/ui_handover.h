// Blocking hand-overs from the download worker to the user-interface
// thread. A report is run on the user-interface thread while the worker
// waits, so reports keep their order and may refer to the worker's own
// short-lived data. Once the dialog is closing, hand-overs return at once
// without running, so a worker never waits for a dialog that is going away.
#pragma once

#include <QObject>
#include <functional>
#include <memory>

class UiHandover {
 public:
  // `context` lives on the user-interface thread; queued work dies with it.
  explicit UiHandover(QObject* context);

  // Runs `work` on the user-interface thread and returns when it has run:
  // directly when called there, else queued to it while the caller waits.
  // False when the hand-over is closed and `work` did not run.
  bool Run(const std::function<void()>& work);

  // For answers given later by the user (a message box): `start` runs on
  // the user-interface thread and receives the function that gives the
  // answer; the caller waits until it is called. Returns the answer, or
  // `fallback` when the hand-over is (or becomes) closed first. The answer
  // function may be kept and called later, also after closing. Only for
  // other threads: the user-interface thread cannot wait for itself.
  using AnswerFn = std::function<void(int)>;
  int Await(const std::function<void(const AnswerFn&)>& start, int fallback);

  // From now on every Run and Await returns at once, also those waiting.
  void Close();
  // Makes a closed hand-over usable again (for the next job).
  void Reopen();
  bool IsClosed() const;

  bool OnUiThread() const;

 private:
  struct Shared;
  struct Mailbox;
  class Receiver;
  // Queues `task` for the user-interface thread. The task travels through
  // a mailbox under the project's own lock and only a bare wake-up event
  // goes through Qt's queue. That event is made under the same lock and
  // the receiver reads it under it, so every hand-over of data between the
  // threads is one that the thread checker can see.
  void Post(std::function<void()> task);

  QObject* context_;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Mailbox> mailbox_;
  Receiver* receiver_;  // a child of `context_`, dies with it
};
