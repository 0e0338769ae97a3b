// How an outbound's link to its server is doing: the answer to a check, and the reports an
// outbound sends while it runs (down after failing for a while, up again once it answers).
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tavrel::core {

enum class LinkFault {
  None,
  Unreachable,  // no answer, or the network says there is nobody at the address
  Refused,      // the server answered and closed the connection
  Certificate,  // the server's certificate was not accepted
  Auth,         // the server did not accept our credentials
};

struct LinkReport {
  std::string outbound;  // tag
  bool up = true;
  LinkFault fault = LinkFault::None;  // when down
  std::string detail;                 // when down: the failure as the log has it
};

// Called on the instance's thread; must not block it.
using LinkListener = std::function<void(const LinkReport&)>;

// An outbound that holds a connection to a server (the instance finds them by cast).
class LinkWatched {
 public:
  virtual ~LinkWatched() = default;
  // Makes sure the link is up, connecting and authenticating when needed.
  virtual asio::awaitable<LinkReport> checkLink() = 0;
  // Before the instance starts: where reports of the link going down and up go.
  virtual void setLinkListener(std::shared_ptr<const LinkListener> listener) = 0;
  // The machine's network changed (`wake`: it woke from sleep, when every connection is
  // suspect). A connection that can no longer work from here is replaced at once, so the
  // next request does not wait for it to time out. Must not block.
  virtual void networkChanged(bool wake) = 0;
};

}  // namespace tavrel::core
