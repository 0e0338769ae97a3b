// Files the program writes into the user's folders stay the user's. A copy started with
// administrator rights runs as the superuser; what it creates would otherwise belong to
// root, and the user's own next run could no longer rewrite its settings or log.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "error.h"

namespace tavrel {

// As the superuser: gives the file open at `fd`, just made as `path`, its folder's owner.
void adoptFolderOwner(int fd, const std::string& path);
// As the superuser: gives the folder `dir`, just made, the owner and group of its parent.
void adoptParentOwner(const std::string& dir);

// Opens the folder `dir` to write the user's files in, creating missing folders with `mode`
// (each taking its parent's owner) unless `create` is false. As the superuser no component
// below `home` (below "/" when `dir` does not lie under `home`) may be a link: a link there
// could point root's write at a system folder, so the path is refused with a clear text.
// Returns the folder's descriptor, which the caller closes.
Result<int> openUserDir(const std::string& dir, mode_t mode, const std::optional<std::string>& home,
                        bool create = true);
// Writes `data` to `path`, replacing what was there (a new file gets `mode`); its folder is
// opened and made as by openUserDir with folders of mode 0755.
Status writeUserFile(const std::string& path, const std::string& data, mode_t mode,
                     const std::optional<std::string>& home);
// Removes the file `path`, its folder reached as by openUserDir; a missing file is success.
Status removeUserFile(const std::string& path, const std::optional<std::string>& home);

}  // namespace tavrel
