// Linked into every desktop-program test: the application object for the
// whole test program and the thread sanitizer's view of Qt.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>
#include <memory>

#if defined(__SANITIZE_THREAD__)
// Qt's libraries are not instrumented: their own locking is invisible to
// the thread sanitizer, which then reports Qt's internal hand-offs (thread
// pool, event queue, thread objects) as races. Accesses made by Qt itself
// are ignored; this program's own code stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libQt6Core.so.6\n"
         "called_from_lib:libQt6Gui.so.6\n"
         "called_from_lib:libQt6Widgets.so.6\n"
         "called_from_lib:libQt6Test.so.6\n"
         // glibc's time zone state is guarded by a lock inside libc.
         "race:tzset_internal\n";
}
#endif

namespace {

// Made before the first test, destroyed after the last (not at exit, where
// Qt's own statics are already gone). Offscreen unless the caller chose a
// platform.
class QtEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[32] = "quorvel_ui_test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] ::testing::Environment* const qtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
