#pragma once
// clone() with a stack of its own, for the namespace helpers' forked children.
#include <sys/types.h>

namespace velmur::testing::detail {

// Starts fn(arg) in a new process made by clone(flags | SIGCHLD) on a stack as
// large as a main thread's usual one; returns its id, or -1 with errno set.
// Call it in a forked child that ends soon after: the stack is never freed.
// clone gives the new process one thread whatever its parent has, so it works
// where unshare(CLONE_NEWUSER) refuses a process with a sanitizer's threads.
int clone_process(int flags, int (*fn)(void*), void* arg);

// First call in fn: tells the address sanitizer that fn runs on that stack.
void enter_cloned_process();

// In a new user namespace: maps `uid` and `gid` to themselves, so that files
// made inside stay the caller's own.
void map_own_identity(uid_t uid, gid_t gid);

}  // namespace velmur::testing::detail
