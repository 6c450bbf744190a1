#include "ui/device_list_dlg.h"

#include <algorithm>

#include <QHeaderView>
#include <QMouseEvent>
#include <QPushButton>
#include <QTreeWidget>

#include "serial/port_list.h"
#include "ui/dialog_units.h"

namespace {
QString FromLocal(const std::string& s) {
  return QString::fromLocal8Bit(s.data(), static_cast<qsizetype>(s.size()));
}
}  // namespace

CDeviceListDlg::CDeviceListDlg(QWidget* parent, PortSource source)
    : QDialog(parent), source_(source ? std::move(source) : SystemPortSource()) {
  setObjectName(QStringLiteral("130"));
  setWindowTitle(QStringLiteral("COM Port Manager"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFont(DialogFont());
  const DialogUnits du(font());
  setFixedSize(du.Size(314, 126));

  // Tab order: OK, Cancel, the list.
  okButton_ = new QPushButton(QStringLiteral("OK"), this);
  okButton_->setObjectName(QStringLiteral("1"));
  okButton_->setGeometry(du.Rect(197, 104, 50, 14));
  okButton_->setDefault(true);
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"), this);
  cancelButton_->setObjectName(QStringLiteral("2"));
  cancelButton_->setGeometry(du.Rect(257, 104, 50, 14));

  portList_ = new QTreeWidget(this);
  portList_->setObjectName(QStringLiteral("1009"));
  portList_->setGeometry(du.Rect(7, 7, 300, 93));
  portList_->setColumnCount(2);
  portList_->setHeaderLabels({QStringLiteral("Port"), QStringLiteral("Device")});
  portList_->setRootIsDecorated(false);
  portList_->setItemsExpandable(false);
  portList_->setUniformRowHeights(true);
  portList_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  portList_->setSelectionBehavior(QAbstractItemView::SelectRows);
  portList_->setSortingEnabled(false);  // rows are placed sorted on insertion
  portList_->header()->setSectionsClickable(false);
  portList_->header()->setStretchLastSection(false);
  portList_->header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // The column widths (80 and 250) are pixels for a dialog font whose
  // average character is 6 pixels wide; they are scaled by this font's
  // character width so that they keep their share of the list.
  portList_->setColumnWidth(0, 80 * du.BaseX() / 6);
  deviceColumnWidth_ = 250 * du.BaseX() / 6;
  portList_->setColumnWidth(1, deviceColumnWidth_);
  setTabOrder(okButton_, cancelButton_);
  setTabOrder(cancelButton_, portList_);

  connect(okButton_, &QPushButton::clicked, this, &CDeviceListDlg::OnOK);
  connect(cancelButton_, &QPushButton::clicked, this, &QDialog::reject);
  connect(portList_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) {
            // The same as selecting that row alone and pressing OK.
            portList_->clearSelection();
            item->setSelected(true);
            OnOK();
          });

  portList_->viewport()->installEventFilter(this);

  monitor_ = new PortMonitor(this);
  connect(monitor_, &PortMonitor::deviceChanged, this,
          &CDeviceListDlg::OnDeviceChange);

  RefreshPortList();
}

bool CDeviceListDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == portList_->viewport() &&
      event->type() == QEvent::MouseButtonDblClick) {
    // A double click on a row is handled by itemDoubleClicked.
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (portList_->itemAt(mouse->position().toPoint()) == nullptr) {
      OnOK();
      return true;
    }
  }
  return QDialog::eventFilter(watched, event);
}

void CDeviceListDlg::AddRow(const std::string& portText,
                            const std::string& deviceName) {
  const QString port = FromLocal(portText);
  // Sorted ascending by the Port text as text (COM10 before COM2); a row
  // equal to existing ones goes after them.
  int row = 0;
  const int count = portList_->topLevelItemCount();
  while (row < count &&
         QString::compare(portList_->topLevelItem(row)->text(0), port,
                          Qt::CaseInsensitive) <= 0) {
    ++row;
  }
  auto* item = new QTreeWidgetItem;
  const QString name = FromLocal(deviceName);
  item->setText(0, port);
  item->setText(1, name);
  // The whole name also where a narrow list cuts it.
  item->setToolTip(0, name);
  item->setToolTip(1, name);
  portList_->insertTopLevelItem(row, item);
}

void CDeviceListDlg::RefreshPortList() {
  selectedPort = 0;
  portList_->clear();
  for (const PortRow& row : PortRows(source_())) AddRow(row.portText, row.deviceName);
  // The Device column is as wide as its longest name (the list scrolls
  // sideways when that is wider than the list), and never narrower than
  // its initial width.
  portList_->resizeColumnToContents(1);
  if (portList_->columnWidth(1) < deviceColumnWidth_)
    portList_->setColumnWidth(1, deviceColumnWidth_);
}

void CDeviceListDlg::OnDeviceChange(PortMonitor::Change change) {
  if (change == PortMonitor::Change::Arrival ||
      change == PortMonitor::Change::RemoveComplete) {
    RefreshPortList();
  }
}

void CDeviceListDlg::OnOK() {
  QString taken;
  for (int row = 0; row < portList_->topLevelItemCount(); ++row) {
    QTreeWidgetItem* item = portList_->topLevelItem(row);
    if (item->isSelected()) taken = item->text(0);
  }
  if (!taken.isEmpty()) {
    const QByteArray text = taken.toLocal8Bit();
    selectedPort = PortNumberOf(std::string(text.constData(), text.size()));
  }
  accept();
}
