/*
 * Appends log lines to a file and shifts it through numbered old copies when it grows past its
 * limit. open prepares the folder and opens the file under the mutex that openFile and rotate
 * count on; write then rotates, reopens and appends as needed. A negative fd_ means no file is
 * open, and size_ tracks the bytes in the current one.
 */
#include "platform/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ownership.h"

namespace tavrel {
namespace {

// Every missing folder on the way is made 0700; the last one is made 0700 even if it was
// there already (it is ours alone).
Status makePrivateDir(const std::string& dir) {
  if (dir.empty()) return fail("no log folder");
  // Starting at index 1 skips a leading slash: "/a/b" gives "/a", then "/a/b", where find returns
  // npos and the loop ends.
  for (std::size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (::mkdir(part.c_str(), 0700) == 0) {
      adoptParentOwner(part);
    } else if (errno != EEXIST) {
      return fail("mkdir " + part + ": " + std::strerror(errno));
    }
    if (at == std::string::npos) break;
  }
  // EEXIST above also covers a plain file of that name, so the type is checked here.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(dir + ": not a folder");
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail("chmod " + dir + ": " + std::strerror(errno));
  }
  return {};
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Result<std::shared_ptr<RotatingFileSink>> RotatingFileSink::open(const std::string& dir,
                                                                 const std::string& name,
                                                                 Limits limits) {
  std::string folder = dir;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (auto st = makePrivateDir(folder); !st) return fail(st.error());
  std::shared_ptr<RotatingFileSink> sink(new RotatingFileSink(folder + "/" + name, limits));
  std::lock_guard lock(sink->mu_);
  // openFile returns straight after a failed open, so errno still holds its reason.
  if (!sink->openFile()) return fail("open " + sink->path_ + ": " + std::strerror(errno));
  return sink;
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

bool RotatingFileSink::openFile() {
  struct stat before {};
  // O_CREAT does not tell whether the file was made, so this is looked up before the open.
  const bool existed = ::lstat(path_.c_str(), &before) == 0;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  if (!existed) adoptFolderOwner(fd_, path_);
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    size_ = static_cast<uint64_t>(st.st_size);
    // A file left by an older build, or made under a loose umask, is narrowed.
    if ((st.st_mode & 07777) != 0600) ::fchmod(fd_, 0600);
  }
  return true;
}

void RotatingFileSink::rotate() {
  ::close(fd_);
  fd_ = -1;
  const auto old = [this](int i) { return path_ + "." + std::to_string(i); };
  ::unlink(old(limits_.keep).c_str());
  // From the highest number down, so no rename overwrites a file still to be moved: with keep 3,
  // .2 becomes .3 before .1 becomes .2.
  for (int i = limits_.keep - 1; i >= 1; --i) ::rename(old(i).c_str(), old(i + 1).c_str());
  if (limits_.keep > 0) {
    ::rename(path_.c_str(), old(1).c_str());
  } else {
    ::unlink(path_.c_str());
  }
  size_ = 0;
  openFile();
}

void RotatingFileSink::write(core::LogLevel, std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line).push_back('\n');
  std::lock_guard lock(mu_);
  // With a limit of 100 and 90 bytes written, a 10-character line needs 11 and rotates. An empty
  // file takes a line of any length.
  if (size_ > 0 && size_ + out.size() > limits_.maxBytes) rotate();
  if (fd_ < 0 && !openFile()) return;  // try again at the next line
  if (writeAll(fd_, out.data(), out.size())) size_ += out.size();
}

}  // namespace tavrel
