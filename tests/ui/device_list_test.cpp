// The COM Port Manager: its rows from a fake port source, the choice it
// hands back, refreshing, and the main dialog's Search that applies it.
#include "ui/device_list_dlg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "ui/about_dlg.h"
#include "ui/quorvel_dlg.h"

namespace {

// One list row as its two column texts; the defaulted == lets EXPECT_EQ compare whole vectors of
// rows, order included.
struct Row {
  QString port, device;
  bool operator==(const Row&) const = default;
};

// Reads the top-level items in their displayed order, column 0 as the port and column 1 as the
// device, so a comparison also checks the order the dialog sorted them into.
std::vector<Row> Rows(const CDeviceListDlg& dlg) {
  std::vector<Row> rows;
  QTreeWidget* list = dlg.PortList();
  for (int i = 0; i < list->topLevelItemCount(); ++i)
    rows.push_back({list->topLevelItem(i)->text(0), list->topLevelItem(i)->text(1)});
  return rows;
}

// Adds to the selection without clearing it, so several calls build a multi-row selection; an
// empty `port` selects the row whose Port text is empty.
void Select(CDeviceListDlg& dlg, const QString& port) {
  QTreeWidget* list = dlg.PortList();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    if (list->topLevelItem(i)->text(0) == port) list->topLevelItem(i)->setSelected(true);
  }
}

class DeviceListTest : public ::testing::Test {
 protected:
  // The lambda reads `devices` at each call, not once, so changing `devices` after a dialog is
  // built changes what its next refresh sees; the fixture must outlive every dialog given this
  // source.
  PortSource Source() {
    return [this] { return devices; };
  }

  // One entry per edge case: a printer port, an empty name, a name with two bracketed groups and
  // one without its closing ")".
  std::vector<std::string> devices = {
      "Communications Port (COM1)", "USB Serial Port (COM10)",
      "USB Serial Port (COM3)",     "Printer Port (LPT1)",
      "Serial Adapter (rev 2) (COM7)", "", "Broken Adapter (COM5"};
};

// Sorted as text, the empty Port text comes first and COM10 before COM3.
TEST_F(DeviceListTest, RowsAreSortedAsTextWithTheirDeviceNames) {
  CDeviceListDlg dlg(nullptr, Source());
  EXPECT_EQ(dlg.windowTitle(), "COM Port Manager");
  ASSERT_EQ(dlg.PortList()->headerItem()->text(0), "Port");
  ASSERT_EQ(dlg.PortList()->headerItem()->text(1), "Device");
  // No row for the printer port or the nameless device; an empty Port text
  // for the name without ")".
  EXPECT_EQ(Rows(dlg), (std::vector<Row>{
                           {"", "Broken Adapter (COM5"},
                           {"COM1", "Communications Port (COM1)"},
                           {"COM10", "USB Serial Port (COM10)"},
                           {"COM3", "USB Serial Port (COM3)"},
                           {"COM7", "Serial Adapter (rev 2) (COM7)"},
                       }));
  EXPECT_EQ(dlg.PortList()->selectionMode(), QAbstractItemView::ExtendedSelection);
  // 0 is the value for no port chosen.
  EXPECT_EQ(dlg.selectedPort, 0);
}

// A long device name widens the Device column to the whole name, and every
// row's tooltip holds its whole name; short names keep the column's width.
TEST_F(DeviceListTest, DeviceColumnFitsTheLongestName) {
  const std::string longName =
      "Very Long Vendor Name USB to Serial Converter Adapter Cable Model 2303 HXD (COM12)";
  CDeviceListDlg shortNames(nullptr, Source());
  // Taken before the long name is added, from a dialog that shows only short names, so the last
  // checks show that the column widened.
  const int initialWidth = shortNames.PortList()->columnWidth(1);
  devices.push_back(longName);
  CDeviceListDlg dlg(nullptr, Source());
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  QTreeWidget* list = dlg.PortList();
  for (int i = 0; i < list->topLevelItemCount(); ++i) {
    QTreeWidgetItem* item = list->topLevelItem(i);
    EXPECT_EQ(item->toolTip(0), item->text(1));
    EXPECT_EQ(item->toolTip(1), item->text(1));
  }
  const QString name = QString::fromStdString(longName);
  EXPECT_GT(list->columnWidth(1), initialWidth);
  EXPECT_GE(list->columnWidth(1), list->fontMetrics().horizontalAdvance(name));
  // The width equals the view's own size hint for the column, i.e. the column was sized to its
  // contents.
  EXPECT_EQ(list->columnWidth(1), static_cast<QAbstractItemView*>(list)->sizeHintForColumn(1));
}

// The COM Port Manager and the About box are dialog windows without
// minimise and maximise buttons; the main dialog is a window of its own
// with a minimise button and without a maximise button.
TEST(WindowKinds, DialogsHaveNoMinimiseOrMaximise) {
  CDeviceListDlg ports(nullptr, [] { return std::vector<std::string>{}; });
  CAboutDlg about;
  DialogSeams seams;
  seams.logFilePath = "/dev/null";
  CQuorvelDlg main(std::move(seams));
  const struct {
    const char* name;
    QWidget* window;
    Qt::WindowType type;
    bool minimise;
  } cases[] = {
      {"COM Port Manager", &ports, Qt::Dialog, false},
      {"About", &about, Qt::Dialog, false},
      {"main dialog", &main, Qt::Window, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Qt::WindowFlags flags = c.window->windowFlags();
    // WindowType_Mask keeps only the window type, dropping the hint bits tested below.
    EXPECT_EQ(flags & Qt::WindowType_Mask, c.type);
    EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), c.minimise);
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint));
  }
}

TEST(DeviceListParsing, PortTextAndNumber) {
  struct Case {
    std::string name;
    bool hasRow;
    std::string text;
    int number;
  } cases[] = {
      {"USB Serial Port (COM3)", true, "COM3", 3},
      {"USB Serial Port (COM12)", true, "COM12", 12},
      {"Virtual Port (COM256)", true, "COM256", 256},
      {"Serial Adapter (rev 2) (COM7)", true, "COM7", 7},
      {"Adapter (COM9) (COM4)", true, "COM9", 9},
      {"Broken Adapter (COM5", true, "", 0},
      {"Odd (COMx1)", true, "COMx1", 0},
      {"Long (COM123456789012)", true, "COM12345678", 12345678},
      {"Printer Port (LPT1)", false, "", 0},
      {"lower case (com4)", false, "", 0},
  };
  // `text` starts as "junk" so that each case shows it is overwritten, also with "" when no row is
  // made. The first "(COM" group wins (COM9 over COM4), "COMx1" keeps its text but gets number 0,
  // digits are cut to eight (COM12345678) and lower-case "com" makes no row.
  for (const Case& c : cases) {
    std::string text = "junk";
    EXPECT_EQ(CDeviceListDlg::PortTextOf(c.name, text), c.hasRow) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(CDeviceListDlg::PortNumberOf(text), c.number) << c.name;
  }
}

// Rows are "", COM1, COM10, COM3, COM7 at indexes 0 to 4; of the three selected, COM3 at index 3
// is the bottom-most, so its number 3 is handed back, not the smallest number.
TEST_F(DeviceListTest, OkTakesTheLowestSelectedRow) {
  CDeviceListDlg dlg(nullptr, Source());
  Select(dlg, "COM10");
  Select(dlg, "COM3");
  Select(dlg, "COM1");
  dlg.findChild<QPushButton*>("1")->click();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.selectedPort, 3);
}

TEST_F(DeviceListTest, OkWithoutAPortHandsBackNothing) {
  // A null QString selects nothing; an empty one selects the "Broken Adapter (COM5" row, whose
  // Port text is empty. Both accept with port 0.
  for (const QString& chosen : {QString(), QString("")}) {  // none, empty text
    CDeviceListDlg dlg(nullptr, Source());
    if (!chosen.isNull()) Select(dlg, chosen);
    dlg.OnOK();
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(dlg.selectedPort, 0);
  }
}

TEST_F(DeviceListTest, DoubleClickChoosesThatRowAlone) {
  CDeviceListDlg dlg(nullptr, Source());
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  // COM7 sits below COM10, so if it stayed selected the bottom-most rule would hand back 7, not
  // 10.
  Select(dlg, "COM7");  // the lowest row stays selected before the click
  QTreeWidget* list = dlg.PortList();
  // Lays the items out now, so visualItemRect gives real positions before any event has been
  // processed.
  list->doItemsLayout();
  QTreeWidgetItem* com10 = list->findItems("COM10", Qt::MatchExactly).front();
  const QPoint at = list->visualItemRect(com10).center();
  // With Ctrl held, the clicks alone would leave COM7 selected too.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, at);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::ControlModifier, at);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.selectedPort, 10);
}

TEST_F(DeviceListTest, DoubleClickBelowTheRowsIsOkWithoutAPort) {
  CDeviceListDlg dlg(nullptr, Source());
  dlg.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg));
  Select(dlg, "COM3");
  QTreeWidget* list = dlg.PortList();
  list->doItemsLayout();
  // A point 10 pixels under the last row; the two asserts make sure it is still inside the
  // viewport and on no item, or the test would not click empty space.
  const QRect last = list->visualItemRect(list->topLevelItem(list->topLevelItemCount() - 1));
  const QPoint below(last.left() + 5, last.bottom() + 10);
  ASSERT_LT(below.y(), list->viewport()->height());
  ASSERT_EQ(list->itemAt(below), nullptr);
  // The click in the empty part drops the selection, the double click is OK.
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, below);
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, below);
  EXPECT_FALSE(dlg.isVisible());
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.selectedPort, 0);
}

TEST_F(DeviceListTest, ArrivalAndRemovalRebuildTheList) {
  CDeviceListDlg dlg(nullptr, Source());
  Select(dlg, "COM3");
  devices = {"USB Serial Port (COM3)", "USB Serial Port (COM2)"};

  // Other is ignored: the five rows and the COM3 selection stay.
  dlg.OnDeviceChange(PortMonitor::Change::Other);  // ignored
  EXPECT_EQ(Rows(dlg).size(), 5u);
  EXPECT_EQ(dlg.PortList()->selectedItems().size(), 1);

  // Arrival rebuilds from the source, sorted, and the selection is gone even though COM3 is still
  // listed.
  dlg.OnDeviceChange(PortMonitor::Change::Arrival);
  EXPECT_EQ(Rows(dlg), (std::vector<Row>{{"COM2", "USB Serial Port (COM2)"},
                                         {"COM3", "USB Serial Port (COM3)"}}));
  EXPECT_TRUE(dlg.PortList()->selectedItems().isEmpty());

  devices.pop_back();
  dlg.OnDeviceChange(PortMonitor::Change::RemoveComplete);
  EXPECT_EQ(Rows(dlg), (std::vector<Row>{{"COM3", "USB Serial Port (COM3)"}}));
}

// ---- Search in the main dialog ---------------------------------------------

class SearchTest : public DeviceListTest {
 protected:
  // Adds ports with numbers inside, above and far above the port list, which starts with 15
  // entries.
  SearchTest() {
    devices.push_back("USB Serial Port (COM12)");
    devices.push_back("Mapped Port (COM20)");
    devices.push_back("Far Port (COM300)");
    DialogSeams seams;
    seams.portSource = Source();
    seams.logFilePath = "/nonexistent-dir/ProcssLog.log";
    dlg = std::make_unique<CQuorvelDlg>(std::move(seams));
    dlg->show();
    EXPECT_TRUE(QTest::qWaitForWindowActive(dlg.get()));
  }

  // Clicks Search; `choose` acts on the COM Port Manager once it is open.
  void Search(std::function<void(CDeviceListDlg&)> choose) {
    bool seen = false;
    // Runs at the next turn of the event loop, which happens inside the manager opened by the
    // click below, so the manager is then a child of `dlg`; `seen` records that it was found.
    QTimer::singleShot(0, [&] {
      auto* manager = dlg->findChild<CDeviceListDlg*>();
      if (!manager) {  // never left open: the test would hang
        if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
        return;
      }
      seen = true;
      choose(*manager);
    });
    // The button named "1007" opens the COM Port Manager.
    dlg->findChild<QPushButton*>("1007")->click();
    EXPECT_TRUE(seen);
  }

  QComboBox* ComList() { return dlg->findChild<QComboBox*>("1005"); }
  QString Display() { return dlg->findChild<QPlainTextEdit*>("1001")->toPlainText(); }

  std::unique_ptr<CQuorvelDlg> dlg;
};

TEST_F(SearchTest, ChosenPortIsSelectedFocusedAndReported) {
  Search([](CDeviceListDlg& m) {
    Select(m, "COM12");
    m.findChild<QPushButton*>("1")->click();
  });
  // portIndex is the port number less 1: COM12 gives 11. The report line keeps a space before its
  // newline.
  EXPECT_EQ(dlg->portIndex, 11);
  EXPECT_EQ(ComList()->currentText(), "COM12");
  EXPECT_EQ(ComList()->count(), 15);
  EXPECT_EQ(dlg->focusWidget(), ComList());
  EXPECT_EQ(Display(), "COM Port change: COM12 \n");
}

TEST_F(SearchTest, CancelOrNoChoiceChangesNothing) {
  Search([](CDeviceListDlg& m) {
    Select(m, "COM12");
    m.findChild<QPushButton*>("2")->click();
  });
  Search([](CDeviceListDlg& m) { m.findChild<QPushButton*>("1")->click(); });
  // Cancel, then OK with no row (port 0), both leave the starting choice, COM4 at index 3, and
  // print nothing.
  EXPECT_EQ(dlg->portIndex, 3);
  EXPECT_EQ(ComList()->currentText(), "COM4");
  EXPECT_EQ(Display(), "");
}

TEST_F(SearchTest, PortBeyondTheListExtendsItUpToThatPort) {
  Search([](CDeviceListDlg& m) {
    Select(m, "COM20");
    m.OnOK();
  });
  // COM20 lies past the 15 entries, so entries COM16 to COM20 are added and index 19 is chosen.
  EXPECT_EQ(ComList()->count(), 20);
  EXPECT_EQ(ComList()->itemText(15), "COM16");
  EXPECT_EQ(ComList()->currentIndex(), 19);
  EXPECT_EQ(dlg->portIndex, 19);
  EXPECT_EQ(Display(), "COM Port change: COM20 \n");

  // Beyond any COM port number: nothing changes.
  Search([](CDeviceListDlg& m) {
    Select(m, "COM300");
    m.OnOK();
  });
  EXPECT_EQ(ComList()->count(), 20);
  EXPECT_EQ(dlg->portIndex, 19);
  EXPECT_EQ(Display(), "COM Port change: COM20 \n");
}

}  // namespace
