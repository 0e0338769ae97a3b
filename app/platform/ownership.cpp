/*
 * Creates, replaces and removes files in the user's folders, handing what root creates to the
 * owner of the folder around it. openUserDir walks a path one component at a time through
 * directory descriptors; writeUserFile and removeUserFile then act on a name relative to the
 * descriptor it returns, so the folder that was checked is the one used. The two adopt functions
 * serve callers that made the file or folder themselves. Changing the owner is best effort: a
 * failure there is not reported.
 */
#include "platform/ownership.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrel {

namespace {

// "a" gives ".", "/a" gives "/" and "/a/b" gives "/a". A trailing slash is not stripped, so
// "/a/b/" would give "/a/b".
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

void adoptFolderOwner(int fd, const std::string& path) {
  if (::geteuid() == 0) ownLike(fd, parentOf(path));
}

// lchown changes the entry itself, so a link at `dir` does not pass the new owner on to its
// target.
void adoptParentOwner(const std::string& dir) {
  if (::geteuid() != 0) return;
  struct stat st {};
  if (::stat(parentOf(dir).c_str(), &st) != 0) return;
  (void)::lchown(dir.c_str(), st.st_uid, st.st_gid);
}

namespace {

std::string userLinkRefusal(const std::string& path) { return "路径中有符号链接，已拒绝写入：" + path; }

// Why opening `name` in `dirfd` failed: a link gets its own text, anything else the system's.
std::string userOpenFailure(int dirfd, const std::string& name, const std::string& path, int err) {
  // The entry is inspected instead of errno, because a refused link may be reported as ELOOP or
  // ENOTDIR, depending on the open flags and the system.
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return userLinkRefusal(path);
  return "open " + path + ": " + std::strerror(err);
}

}  // namespace

Result<int> openUserDir(const std::string& dir, mode_t mode, const std::optional<std::string>& home, bool create) {
  const bool root = ::geteuid() == 0;
  // The walk starts at a folder that is trusted as it is: the home folder when `dir` lies
  // below it, else the root (or the working folder for a relative path).
  const std::string top(dir.starts_with('/') ? "/" : ".");
  std::string start = top;
  std::string rest = dir;
  if (home && !home->empty() && home->starts_with('/')) {
    std::string h = *home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    // The added slash keeps "/home/al" from matching "/home/alice".
    if (dir == h || dir.starts_with(h + "/")) {
      start = h;
      rest = dir.substr(h.size());
    }
  }
  int fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // `rest` goes back to the full path, so the components of the home folder are now walked, and
  // checked for links, too.
  if (fd < 0 && errno == ENOENT && start != top) {
    // No home folder yet: it is made on the way like the rest.
    start = top;
    rest = dir;
    fd = ::open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return fail("open " + start + ": " + std::strerror(errno));
  // `at` only serves the error texts; "/" becomes empty so that they read "/etc" and not "//etc".
  std::string at = start == "/" ? "" : start;
  size_t pos = 0;
  // For "a/b" the names are "a" and "b", with pos ending at 4, past the size of 3. An empty `rest`
  // gives one empty name, and the starting folder itself is returned.
  while (pos <= rest.size()) {
    size_t end = rest.find('/', pos);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    at += "/" + name;
    // Without root rights links are followed, so a user's own linked folders keep working.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (root ? O_NOFOLLOW : 0);
    int next = ::openat(fd, name.c_str(), flags);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), mode) == 0) {
        next = ::openat(fd, name.c_str(), flags);
        struct stat parent {};
        if (next >= 0 && root && ::fstat(fd, &parent) == 0) (void)::fchown(next, parent.st_uid, parent.st_gid);
      } else if (errno == EEXIST) {
        // Someone else made the folder between the open and the mkdir; it is opened as found and
        // its owner is left alone.
        next = ::openat(fd, name.c_str(), flags);
      }
    }
    if (next < 0) {
      // Saved first, since the lookup in userOpenFailure can overwrite errno.
      const int err = errno;
      std::string why = userOpenFailure(fd, name, at, err);
      ::close(fd);
      return fail(why);
    }
    ::close(fd);
    // The parent is closed at each step, so one descriptor is held at a time and the last goes to
    // the caller.
    fd = next;
  }
  return fd;
}

namespace {

// "f" gives {".", "f"}, "/f" gives {"/", "f"} and "/a/f" gives {"/a", "f"}.
std::pair<std::string, std::string> splitUserFilePath(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {".", path};
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

Status writeUserFile(const std::string& path, const std::string& data, mode_t mode,
                     const std::optional<std::string>& home) {
  const auto [dir, name] = splitUserFilePath(path);
  auto dirfd = openUserDir(dir, 0755, home);
  if (!dirfd) return fail(dirfd.error());
  // The superuser never follows a link someone left at the name into another file.
  const bool root = ::geteuid() == 0;
  struct stat before {};
  // Must come before the open, which creates the file and would make every file look old.
  const bool existed = ::fstatat(*dirfd, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
  const int fd = ::openat(*dirfd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (root ? O_NOFOLLOW : 0), mode);
  if (fd < 0) {
    const int err = errno;
    const std::string why = userOpenFailure(*dirfd, name, path, err);
    ::close(*dirfd);
    return fail(why);
  }
  // A file rewritten in place keeps its owner; a new one takes its folder's.
  struct stat folder {};
  if (!existed && root && ::fstat(*dirfd, &folder) == 0) (void)::fchown(fd, folder.st_uid, folder.st_gid);
  ::close(*dirfd);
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
  // Some file systems report a failed write only at close, so its result counts.
  if (::close(fd) != 0) return fail("close " + path + ": " + std::strerror(errno));
  return {};
}

Status removeUserFile(const std::string& path, const std::optional<std::string>& home) {
  const auto [dir, name] = splitUserFilePath(path);
  struct stat st {};
  // With create off, openUserDir reports a missing folder as an error, so that case is settled
  // here as success.
  if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT) return {};  // nothing there to remove
  auto dirfd = openUserDir(dir, 0755, home, /*create=*/false);
  if (!dirfd) return fail(dirfd.error());
  // unlinkat removes a link itself and not the file it points to.
  const bool ok = ::unlinkat(*dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
  const int err = errno;
  ::close(*dirfd);
  if (!ok) return fail("remove " + path + ": " + std::strerror(err));
  return {};
}

}  // namespace tavrel
