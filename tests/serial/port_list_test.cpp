/*
 * Checks the listing of present serial ports. It covers how a PresentPort shows its description
 * and COM number, how ListPortsFromSysfs reads a tty class folder built in a temporary directory,
 * and how ListPresentPorts and the flash tool's ports command report a pseudo-terminal named in
 * the environment. Each fixture clears the QUORVEL_COM<n> variables before and after its tests,
 * because the environment is process-wide and its mapping changes the number each port gets.
 */
#include "serial/port_list.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

void ClearPortEnv() {
  // Clears numbers 0 to 64, which covers every number these tests set (3, 5, 33, 34). A variable
  // left over from one test would change the numbers another expects.
  for (int n = 0; n <= 64; ++n)
    unsetenv(("QUORVEL_COM" + std::to_string(n)).c_str());
}

// A port number above zero adds " (COMn)"; zero adds nothing. An "(COM" already in the description
// is shown as "(Com", so "Bridge (COM1 style)" with port 6 shows "Bridge (Com1 style) -
// /dev/ttyUSB1 (COM6)". The suffix is then the only "(COM" left.
TEST(PresentPortTest, DisplayName) {
  const struct {
    const char* description;
    int port;
    const char* shown;
  } cases[] = {
      {"FTDI FT232R USB UART - /dev/ttyUSB0", 5,
       "FTDI FT232R USB UART - /dev/ttyUSB0 (COM5)"},
      {"Serial port, driver serial - /dev/ttyS0", 12,
       "Serial port, driver serial - /dev/ttyS0 (COM12)"},
      {"cdc_acm - /dev/ttyACM7", 0, "cdc_acm - /dev/ttyACM7"},
      // A "(COM" of the device's own must not pose as the port.
      {"Bridge (COM1 style) - /dev/ttyUSB9", 0,
       "Bridge (Com1 style) - /dev/ttyUSB9"},
      {"Bridge (COM1 style) - /dev/ttyUSB1", 6,
       "Bridge (Com1 style) - /dev/ttyUSB1 (COM6)"},
  };
  for (const auto& c : cases) {
    PresentPort p;
    p.description = c.description;
    p.portNumber = c.port;
    EXPECT_EQ(p.DisplayName(), c.shown);
  }
}

// A small sysfs: a UART, an empty UART slot, a USB adapter, a USB modem
// without a port number, a virtual console.
class SysfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearPortEnv();
    char dir[] = "/tmp/qv_sysfs_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    root = dir;
    // tty0 has a folder but no device link, and the expected list leaves it out.
    Dir("class/tty/tty0");
    // The expected description names "serial", the pnp driver two folders up, not the serial-base
    // drivers "ctrl" and "port" nearer the device.
    Tty("ttyS0", "devices/pnp0/00:01/00:01:0/00:01:0.0", "4");
    Driver("devices/pnp0/00:01", "serial", "pnp");
    Driver("devices/pnp0/00:01/00:01:0", "ctrl", "serial-base");
    Driver("devices/pnp0/00:01/00:01:0/00:01:0.0", "port", "serial-base");
    // Its type file reads 0, and the expected list leaves ttyS3 out.
    Tty("ttyS3", "devices/platform/serial8250/serial8250:0.3", "0");
    // ttyUSB0 has no type file. Its maker and product come from the USB device two folders above
    // its own.
    Tty("ttyUSB0", "devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0", nullptr);
    Usb("devices/pci0/usb1/1-1", "FTDI", "FT232R USB UART");
    Driver("devices/pci0/usb1/1-1/1-1:1.0/ttyUSB0", "ftdi_sio", "usb-serial");
    Tty("ttyACM9", "devices/pci0/usb1/1-2/1-2:1.0", nullptr);
    Usb("devices/pci0/usb1/1-2", "Arduino (www.arduino.cc)", "Arduino Uno");
    Driver("devices/pci0/usb1/1-2/1-2:1.0", "cdc_acm", "usb");
    Tty("ttyS1", "devices/pnp0/00:02", "4");  // no driver, no USB
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ClearPortEnv();
  }
  void Dir(const std::string& rel) {
    std::filesystem::create_directories(root + "/" + rel);
  }
  void File(const std::string& rel, const std::string& text) {
    // Each file ends in a newline, as sysfs attributes do. The expected descriptions carry none,
    // so the reader must drop it.
    std::ofstream(root + "/" + rel) << text << "\n";
  }
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(symlink(target.c_str(), (root + "/" + rel).c_str()), 0) << rel;
  }
  void Tty(const std::string& name, const std::string& device,
           const char* type) {
    Dir("class/tty/" + name);
    Dir(device);
    // The link target is absolute inside the temporary tree, so following it stays out of the real
    // /sys.
    Link(root + "/" + device, "class/tty/" + name + "/device");
    if (type != nullptr) File("class/tty/" + name + "/type", type);
  }
  void Driver(const std::string& device, const std::string& driver,
              const std::string& subsystem) {
    // The driver and subsystem names appear only in these link targets, which lie outside the
    // tree.
    Link("/sys/bus/" + subsystem + "/drivers/" + driver, device + "/driver");
    Link("/sys/bus/" + subsystem, device + "/subsystem");
  }
  void Usb(const std::string& device, const std::string& maker,
           const std::string& product) {
    File(device + "/idVendor", "0403");
    File(device + "/manufacturer", maker);
    File(device + "/product", product);
  }
  std::string root;
};

// The expected order puts numbered ports first, ascending, and unnumbered ones after. ttyACM9 lies
// past the fixed table's ACM range and gets 0.
TEST_F(SysfsTree, ListsTtysWithADeviceAndDescribesThem) {
  const auto ports = ListPortsFromSysfs(root + "/class/tty", "/dev");
  ASSERT_EQ(ports.size(), 4u);
  const struct {
    const char* path;
    int port;
    const char* description;
  } want[] = {
      {"/dev/ttyS0", 1, "Serial port, driver serial - /dev/ttyS0"},
      {"/dev/ttyS1", 2, "Serial port - /dev/ttyS1"},
      {"/dev/ttyUSB0", 5, "FTDI FT232R USB UART - /dev/ttyUSB0"},
      {"/dev/ttyACM9", 0,
       "Arduino (www.arduino.cc) Arduino Uno - /dev/ttyACM9"},
  };
  for (size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ports[i].devicePath, want[i].path);
    EXPECT_EQ(ports[i].portNumber, want[i].port);
    EXPECT_EQ(ports[i].description, want[i].description);
  }
  EXPECT_EQ(ports[3].DisplayName().find("(COM"), std::string::npos);
}

// COM3 gives ttyACM9 a number, so it sorts before ttyUSB0. COM5 names a device absent from the
// tree: it takes COM5 from ttyUSB0 without being listed, leaving ttyUSB0 with 0.
TEST_F(SysfsTree, EnvironmentMappingGivesTheNumber) {
  setenv("QUORVEL_COM3", "/dev/ttyACM9", 1);
  setenv("QUORVEL_COM5", "/dev/pts/99", 1);
  const auto ports = ListPortsFromSysfs(root + "/class/tty", "/dev");
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(ports[2].devicePath, "/dev/ttyACM9");
  EXPECT_EQ(ports[2].portNumber, 3);
  EXPECT_EQ(ports[3].devicePath, "/dev/ttyUSB0");  // COM5 is taken
  EXPECT_EQ(ports[3].portNumber, 0);
}

TEST(PresentPortsTest, MissingSysfsGivesNoPorts) {
  EXPECT_TRUE(ListPortsFromSysfs("/nonexistent/qv/class/tty", "/dev").empty());
}

// A virtual target on a pseudo-terminal named by QUORVEL_COM<n> is listed,
// by the library and by `quorvel-flash ports`.
class VirtualPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearPortEnv();
    // grantpt and unlockpt must succeed before the slave that ptsname names can be opened.
    master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    slave = ptsname(master);
    setenv("QUORVEL_COM33", slave.c_str(), 1);
    // A mapping to a device that does not exist must not appear in the list.
    setenv("QUORVEL_COM34", "/dev/qv-not-there", 1);
  }
  void TearDown() override {
    ClearPortEnv();
    close(master);
  }
  int master = -1;
  std::string slave;
};

TEST_F(VirtualPortTest, ListedWithItsNumber) {
  // This lists the real system's ports; the pseudo-terminal is found only through QUORVEL_COM33.
  const auto ports = ListPresentPorts();
  const auto it = std::find_if(ports.begin(), ports.end(), [&](const PresentPort& p) {
    return p.devicePath == slave;
  });
  ASSERT_NE(it, ports.end());
  EXPECT_EQ(it->portNumber, 33);
  EXPECT_NE(it->description.find(slave), std::string::npos);
  const std::string shown = it->DisplayName();
  EXPECT_EQ(shown.substr(shown.size() - 8), " (COM33)");
  EXPECT_EQ(std::count_if(ports.begin(), ports.end(),
                          [](const PresentPort& p) {
                            return p.devicePath == "/dev/qv-not-there";
                          }),
            0);
}

#ifdef QV_FLASH_EXE
TEST_F(VirtualPortTest, PortsCommandPrintsOneLineAPort) {
  // QV_FLASH_EXE must be a string literal, since it is joined to " ports" at compile time.
  FILE* out = popen(QV_FLASH_EXE " ports", "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, out)) > 0) text.append(buf, n);
  const int status = pclose(out);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // A line is expected as the COM label, two spaces, the device path, two spaces, then a
  // description that names the path.
  const std::string line = "COM33  " + slave + "  ";
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_TRUE(at == 0 || text[at - 1] == '\n') << text;
  const std::string rest = text.substr(at + line.size());
  EXPECT_NE(rest.substr(0, rest.find('\n')).find(slave), std::string::npos)
      << "description names the device";

  // An extra argument must give exit status 2. The output is read to its end before pclose, so the
  // child cannot block on a full pipe.
  out = popen(QV_FLASH_EXE " ports extra 2>/dev/null", "r");
  ASSERT_NE(out, nullptr);
  while (fread(buf, 1, sizeof buf, out) > 0) {
  }
  const int bad = pclose(out);
  ASSERT_TRUE(WIFEXITED(bad));
  EXPECT_EQ(WEXITSTATUS(bad), 2);
}
#endif

}  // namespace
