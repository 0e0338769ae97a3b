/*
 * Chooses the local address to listen on, words start errors for the user and brings pins to one
 * form. A port is tested by really binding it: the fixed one is tried first, and any failure there
 * leads to port 0, where the system chooses.
 */
#include "proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavrel {

namespace {

// Opens and closes a TCP listener on 127.0.0.1:port; returns the port it got.
Result<uint16_t> probeListen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("listen tcp: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The text is built before close, which may overwrite errno.
    std::string err = "listen tcp 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return fail(err);
  }
  ::close(fd);
  // getsockname has replaced the port in a, so a probe of port 0 returns the number actually
  // assigned.
  return ntohs(a.sin_port);
}

}  // namespace

Result<std::string> pickListen() {
  if (probeListen(17890)) return std::string("127.0.0.1:17890");
  auto port = probeListen(0);
  if (!port) return fail(port.error());
  return "127.0.0.1:" + std::to_string(*port);
}

Error friendlyErr(const std::string& text, bool tun) {
  auto has = [&](const char* s) { return text.find(s) != std::string::npos; };
  // These texts count only with tun on; without it, a bare "permission" error gets the general
  // message.
  if (tun && (has("Access is denied") || has("access denied") || has("wintun") || has("permission"))) {
    return Error("开启虚拟网卡需要管理员权限，请在提示中点击\"是\"");
  }
  if (has("address already in use") || has("Only one usage")) {
    return Error("本地端口被占用，请关闭其他代理软件后重试");
  }
  return Error("启动失败：" + text);
}

std::string normalizePin(std::string_view pin) {
  std::string out;
  out.reserve(pin.size());
  for (char c : pin) {
    if (c == ':' || c == '-') continue;
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace tavrel
