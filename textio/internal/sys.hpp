// The system calls under the channels and the fix-up of the standard
// descriptors, routed through one table so that tests can make a call fail
// with a chosen error (tests run as root, where permission bits refuse
// nothing).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace textio::sys {

struct calls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*ftruncate)(int fd, off_t len);
  int (*fstat)(int fd, struct stat* st);
  int (*close)(int fd);
  int (*stat)(const char* path, struct stat* st);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*fcntl)(int fd, int cmd);  // commands without an argument (F_GETFD)
  int (*dup2)(int from, int to);
  // Not the channels': the factor file reserves its room on the disk with it.
  int (*fallocate)(int fd, int mode, off_t at, off_t len);
};

// The table in use; tests replace entries and restore them with reset().
calls& table();
void reset();

}  // namespace textio::sys
