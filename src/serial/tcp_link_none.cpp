// The network seam of a build that reaches no network ports (a platform
// whose socket half is not written yet): every connection is refused, and
// the port's Open says why.
#include "serial/tcp_link.h"

std::unique_ptr<TcpLink> ConnectTcp(const std::string& /*host*/,
                                    int /*port*/, int /*timeoutMs*/,
                                    TcpLinkError& error,
                                    const std::function<bool()>& /*stopping*/) {
  error.kind = TcpLinkError::Kind::Unsupported;
  error.text =
      "network ports are not supported by this build (it reaches serial "
      "ports of this machine only).";
  return nullptr;
}
