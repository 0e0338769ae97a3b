#include "platform/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel {

namespace {

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void ownLike(int fd, const std::string& model) {
  struct stat st {};
  if (::stat(model.c_str(), &st) == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
}

}  // namespace

void adoptOwner(int fd, const std::string& path) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    (void)::fchown(fd, st.st_uid, st.st_gid);
  } else {
    ownLike(fd, parentOf(path));
  }
}

void adoptFolderOwner(int fd, const std::string& path) {
  if (::geteuid() == 0) ownLike(fd, parentOf(path));
}

void adoptParentOwner(const std::string& dir) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(parentOf(dir).c_str(), &st) != 0) return;
  (void)::lchown(dir.c_str(), st.st_uid, st.st_gid);
}

void makeUserDirs(const std::string& dir, mode_t mode) {
  if (dir.empty()) return;
  for (size_t at = dir.find('/', 1);; at = dir.find('/', at + 1)) {
    const std::string part = dir.substr(0, at);
    if (!part.empty() && part.back() != '/' && ::mkdir(part.c_str(), mode) == 0) adoptParentOwner(part);
    if (at == std::string::npos) break;
  }
}

Status writeUserFile(const std::string& path, const std::string& data, mode_t mode) {
  // The superuser never follows a link someone left at the name into another file.
  const bool root = ::geteuid() == 0;
  struct stat before {};
  const bool existed = ::lstat(path.c_str(), &before) == 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (root ? O_NOFOLLOW : 0), mode);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  // A file rewritten in place keeps its owner; a new one takes its folder's.
  if (!existed) adoptFolderOwner(fd, path);
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return fail("write " + path + ": " + std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
  return {};
}

}  // namespace tavrel
