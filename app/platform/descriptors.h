// Descriptors that no spawned tool inherits. Linux makes pipes and sockets close-on-exec in
// the call that creates them; macOS has no such flag for them, so there it is set right after.
// Each returns what the call it stands for returns (-1 with errno on failure).
#pragma once

namespace tavrel {

// Sets close-on-exec on `fd`; false (errno set) on failure.
bool setCloseOnExec(int fd);
int openPipe(int fds[2]);
int openSocket(int domain, int type, int protocol);
int openSocketPair(int domain, int type, int protocol, int fds[2]);

}  // namespace tavrel
