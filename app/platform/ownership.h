// Files the program writes into the user's folders stay the user's. A copy started with
// administrator rights runs as the superuser; what it creates would otherwise belong to
// root, and the user's own next run could no longer rewrite its settings or log.
#pragma once

#include <sys/types.h>

#include <string>

#include "error.h"

namespace tavrel {

// As the superuser: gives the file open at `fd`, which is or will become `path`, the owner
// and group of the file it replaces, else those of its folder. Otherwise nothing.
void adoptOwner(int fd, const std::string& path);
// As the superuser: gives the file open at `fd`, just made as `path`, its folder's owner.
void adoptFolderOwner(int fd, const std::string& path);
// As the superuser: gives the folder `dir`, just made, the owner and group of its parent.
void adoptParentOwner(const std::string& dir);

// Creates `dir` and its missing parents with `mode`, each new one adopting its parent's
// owner. Failures show in what is written there next.
void makeUserDirs(const std::string& dir, mode_t mode);
// Writes `data` to `path`, replacing what was there (a new file gets `mode`).
Status writeUserFile(const std::string& path, const std::string& data, mode_t mode);

}  // namespace tavrel
