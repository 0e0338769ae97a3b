#include "core/route/relay.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "core/net/signal.h"
#include "core/net/wrappers.h"
#include "core/route/splice.h"

namespace tavrel::core {
namespace {

// Shared by the directions of one relay and its idle watchdog; lives in the relay's frame.
struct RelayState {
  Signal finished;        // a direction ended
  uint64_t activity = 0;  // bumped per chunk; the watchdog compares snapshots
  int running = 0;
  bool endedCleanly = false;  // a side was finished with on purpose
  RelayStats stats;

  // Bytes delivered by one direction.
  void moved(bool outward, std::size_t n) { (outward ? stats.up : stats.down) += n; }
  // Only the first failure counts: the others follow from the closes it causes.
  void failed(RelayStats::End end, std::error_code ec) {
    // A side finished with on purpose (an in-memory pipe's owner done with it) ends the
    // relay cleanly; what its closes cause on the other side is no failure either.
    if (ec == pipeFinished()) endedCleanly = true;
    if (endedCleanly || stats.end != RelayStats::End::Done) return;
    stats.end = end;
    stats.error = ec;
  }
};

RelayStats::End readFailure(bool outward) {
  return outward ? RelayStats::End::LocalRead : RelayStats::End::RemoteRead;
}
RelayStats::End writeFailure(bool outward) {
  return outward ? RelayStats::End::RemoteWrite : RelayStats::End::LocalWrite;
}

// Starts with a small buffer, so idle connections cost little, and grows it (a few times at
// most, never per chunk) while reads keep filling it: bulk transfers get few, large syscalls.
// Where `to` lends its own buffers (a QUIC stream queues what it is given), reads go straight
// into them and the copy into its queue is saved. Between two plain TCP sockets, a direction
// that has grown to the largest buffer (a bulk transfer, not a chat) is handed to the kernel,
// which moves the bytes without copying them through us.
asio::awaitable<void> copyStream(Stream& from, Stream& to, bool outward, std::size_t initial,
                                 std::size_t max, RelayState& st) {
  std::size_t size = initial;
  std::unique_ptr<char[]> buf;
  bool lend = true;
  bool spliceTried = false;
  std::error_code ec;
  for (;;) {
    if (size == max && !spliceTried) {
      spliceTried = true;
      auto* in = from.plainSocket();
      auto* out = to.plainSocket();
      std::unique_ptr<SplicePipe> pipe = in && out ? SplicePipe::open(max) : nullptr;
      if (pipe) {
        buf.reset();
        const std::function<void(std::size_t)> moved = [&st, outward](std::size_t n) {
          ++st.activity;
          st.moved(outward, n);
        };
        const auto ended = co_await pipe->run(*in, *out, moved, ec);
        if (ended == SplicePipe::Ended::WriteFailed) {
          st.failed(writeFailure(outward), ec);
          ec.clear();
        }
        break;
      }
    }
    asio::mutable_buffer into;
    if (lend) {
      // A stream that cannot take data now is read as before, and fails at the write: it
      // may be done while `from` has nothing more to say, and the other way still busy.
      std::error_code wec;
      into = co_await to.prepareWrite(size, wec);
      lend = !wec && into.size() > 0;
    }
    if (!lend) {
      if (!buf) buf.reset(new char[size]);
      into = asio::buffer(buf.get(), size);
    }
    const std::size_t n = co_await from.read(into, ec);
    if (lend) to.commitWrite(n);
    if (n > 0) {
      ++st.activity;
      if (!lend) {
        std::error_code wec;
        co_await to.write(asio::buffer(buf.get(), n), wec);
        if (wec) {
          st.failed(writeFailure(outward), wec);
          break;
        }
      }
      st.moved(outward, n);
      if (n == into.size() && size < max) {
        size = std::min(size * 4, max);
        buf.reset();
      }
    }
    if (ec) break;
  }
  if (ec == asio::error::eof) {
    to.shutdownWrite();
  } else {
    if (ec) st.failed(readFailure(outward), ec);
    from.close();
    to.close();
  }
}

asio::awaitable<void> copyPackets(PacketConn& from, PacketConn& to, bool outward, RelayState& st) {
  std::vector<char> buf(64 * 1024);
  Destination addr;
  std::error_code ec;
  for (;;) {
    const std::size_t n = co_await from.readFrom(asio::buffer(buf), addr, ec);
    if (ec) {
      st.failed(readFailure(outward), ec);
      break;
    }
    ++st.activity;
    // Outward, `addr` is the packet's destination; inward, its source: both are what the
    // other side's writeTo wants.
    co_await to.writeTo(asio::buffer(buf.data(), n), addr, ec);
    if (!ec) {
      st.moved(outward, n);
    } else if (!outward) {
      // A datagram that cannot be sent (no route, bad name) is dropped, not fatal.
      st.failed(writeFailure(outward), ec);
      break;
    }
  }
  from.close();
  to.close();
}

template <class Side, class Copy>
asio::awaitable<RelayStats> runRelay(Side& a, Side& b, std::chrono::milliseconds idle, Copy copy) {
  auto ex = co_await asio::this_coro::executor;
  RelayState st;
  st.running = 2;
  const auto finished = [&st](std::exception_ptr) {
    if (--st.running == 0) st.finished.notify();
  };
  asio::co_spawn(ex, copy(a, b, true, st), finished);
  asio::co_spawn(ex, copy(b, a, false, st), finished);
  uint64_t seen = st.activity;
  while (st.running > 0) {
    const bool woken = co_await st.finished.wait(std::chrono::steady_clock::now() + idle);
    if (st.running == 0) break;
    if (!woken && st.activity == seen) {
      if (st.stats.end == RelayStats::End::Done) st.stats.end = RelayStats::End::Idle;
      a.close();
      b.close();
      // Wait for the directions to notice.
      co_await st.finished.wait();
    }
    seen = st.activity;
  }
  co_return st.stats;
}

}  // namespace

std::string RelayStats::describe() const {
  const auto failure = [this](const char* where) {
    return std::string(where) + ": " +
           (error == asio::error::operation_aborted ? std::string("closed") : error.message());
  };
  switch (end) {
    case End::Done: return "done";
    case End::Idle: return "idle timeout";
    case End::LocalRead: return failure("local read");
    case End::LocalWrite: return failure("local write");
    case End::RemoteRead: return failure("remote read");
    case End::RemoteWrite: return failure("remote write");
  }
  return "done";
}

asio::awaitable<RelayStats> relayStreams(Stream& a, Stream& b, std::chrono::milliseconds idle,
                                         std::size_t initialBuffer, std::size_t maxBuffer) {
  const auto copy = [&](Stream& from, Stream& to, bool outward, RelayState& st) {
    return copyStream(from, to, outward, initialBuffer, maxBuffer, st);
  };
  co_return co_await runRelay(a, b, idle, copy);
}

asio::awaitable<RelayStats> relayPackets(PacketConn& local, PacketConn& remote,
                                         std::chrono::milliseconds idle) {
  co_return co_await runRelay(local, remote, idle, copyPackets);
}

}  // namespace tavrel::core
