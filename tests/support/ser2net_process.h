// ser2net serving pseudo-terminals (the virtual target's) on the loopback
// address with the telnet COM port control, for the tests that program
// through a network port: its configuration written by the test, the
// program run in the foreground and stopped by the test.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"

class Ser2netProcess {
 public:
  Ser2netProcess() = default;
  ~Ser2netProcess() { Stop(); }
  Ser2netProcess(const Ser2netProcess&) = delete;
  Ser2netProcess& operator=(const Ser2netProcess&) = delete;

  // Where the program is: Debian installs it in /usr/sbin, which an
  // ordinary user's PATH may lack.
  static std::string Executable() {
    for (const char* p : {"/usr/sbin/ser2net", "/usr/bin/ser2net",
                          "/usr/local/sbin/ser2net"}) {
      if (access(p, X_OK) == 0) return p;
    }
    return "";
  }

  // Serves each of `devices` on a free TCP port of 127.0.0.1 of its own;
  // returns the URLs ("rfc2217://127.0.0.1:PORT"), in the order of the
  // devices, once ser2net listens on all of them; empty when it did not
  // within 10 s. The configuration is dir/ser2net.yaml, the program's
  // output dir/ser2net.out.
  std::vector<std::string> Start(const std::string& dir,
                                 const std::vector<std::string>& devices) {
    dir_ = dir;
    const std::string exe = Executable();
    if (exe.empty()) return {};
    const std::vector<int> ports = FreePorts(devices.size());
    if (ports.size() != devices.size()) return {};
    std::ostringstream yaml;
    for (size_t i = 0; i < devices.size(); ++i) {
      // DTR and RTS are the client's to set (it asks for both off); on a
      // pseudo-terminal there are none. "local": no modem lines to wait
      // for.
      yaml << "connection: &unit" << i << "\n"
           << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << ports[i] << "\n"
           << "  connector: serialdev," << devices[i] << ",9600n81,local\n"
           << "  options:\n"
           << "    kickolduser: true\n";
    }
    const std::string config = dir + "/ser2net.yaml";
    std::ofstream(config) << yaml.str();
    const std::string out = dir + "/ser2net.out";
    const std::string pidFile = dir + "/ser2net.pid";
    pid_ = fork();
    if (pid_ == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (o < 0) _exit(126);
      dup2(o, 1);
      dup2(o, 2);
      // Foreground (-n), no UUCP lock files (-u), its own pid file.
      execl(exe.c_str(), exe.c_str(), "-n", "-u", "-c", config.c_str(), "-P",
            pidFile.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      bool all = true;
      for (int p : ports) all = all && Listening(p);
      if (all) {
        std::vector<std::string> urls;
        for (int p : ports)
          urls.push_back("rfc2217://127.0.0.1:" + std::to_string(p));
        return urls;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = 0;
        return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // What ser2net said (its errors, when it did not start).
  std::string Output() const { return ReadFile(dir_ + "/ser2net.out"); }

 private:
  // Ports the system hands out as free just now (bound to port 0, then let
  // go).
  static std::vector<int> FreePorts(size_t count) {
    std::vector<int> fds, ports;
    for (size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        break;
      }
      fds.push_back(fd);
      ports.push_back(ntohs(a.sin_port));
    }
    for (int fd : fds) close(fd);
    return ports;
  }

  // Whether something listens on TCP port `port` of 127.0.0.1, from the
  // kernel's table (a trial connection would open the device).
  static bool Listening(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
    while (std::getline(table, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (local == wanted && state == "0A") return true;
    }
    return false;
  }

  std::string dir_;
  pid_t pid_ = 0;
};
