/* Fault injection for the end-to-end tests, loaded into zol-cli with
 * LD_PRELOAD. It counts the calls that change files inside one directory
 * (creating opens, write, pwrite, fsync, rename, unlink) and, at the n-th:
 *
 *   ZOLFI_KILL_AT=n     the process kills itself with SIGKILL before the call;
 *   ZOLFI_KILL_ON=text  the same before the first counted call whose path
 *                       holds text (a moment named rather than counted);
 *   ZOLFI_ENOSPC_FROM=n that write or pwrite and every later one fails with
 *                       ENOSPC, as on a full disk (other calls go through).
 *
 * ZOLFI_DIR names the directory (an absolute path without a trailing slash).
 * ZOLFI_TRACE=path appends one line per counted call ("N op path") to that
 * file, so a test can say where each kill landed. Only a process whose
 * executable name is ZOLFI_PROGRAM (default "zol-cli") is affected; the
 * processes it starts (the core) are not. Test code only. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int active;
static const char* dir;
static size_t dirLen;
static long killAt, enospcFrom;
static const char* killOn;
static const char* tracePath;
static long counter;

__attribute__((constructor)) static void init(void) {
  const char* want = getenv("ZOLFI_PROGRAM");
  if (!want || !*want) want = "zol-cli";
  if (strcmp(program_invocation_short_name, want) != 0) return;
  dir = getenv("ZOLFI_DIR");
  if (!dir || !*dir) return;
  dirLen = strlen(dir);
  const char* k = getenv("ZOLFI_KILL_AT");
  const char* e = getenv("ZOLFI_ENOSPC_FROM");
  killAt = k ? atol(k) : 0;
  killOn = getenv("ZOLFI_KILL_ON");
  if (killOn && !*killOn) killOn = NULL;
  enospcFrom = e ? atol(e) : 0;
  tracePath = getenv("ZOLFI_TRACE");
  active = 1;
}

static int inside(const char* path) {
  if (!path) return 0;
  return strncmp(path, dir, dirLen) == 0 && (path[dirLen] == '/' || path[dirLen] == 0);
}

static int fdInside(int fd, char* out, size_t outLen) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, out, outLen - 1);
  if (n <= 0) return 0;
  out[n] = 0;
  return inside(out);
}

static void trace(const char* op, const char* path) {
  if (!tracePath) return;
  char line[PATH_MAX + 64];
  int n = snprintf(line, sizeof line, "%ld %s %s\n", counter, op, path);
  int fd = (int)syscall(SYS_openat, AT_FDCWD, tracePath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (n > 0) (void)!syscall(SYS_write, fd, line, (size_t)n);
  syscall(SYS_close, fd);
}

/* Counts one call; returns 1 when it must fail with ENOSPC. */
static int event(const char* op, const char* path, int isWrite) {
  counter++;
  trace(op, path);
  if ((killAt > 0 && counter == killAt) || (killOn && strstr(path, killOn))) {
    syscall(SYS_kill, getpid(), SIGKILL);
    for (;;) pause();
  }
  return isWrite && enospcFrom > 0 && counter >= enospcFrom;
}

#define REAL(name, type) \
  static type real_##name; \
  if (!real_##name) real_##name = (type)dlsym(RTLD_NEXT, #name)

typedef int (*open_t)(const char*, int, ...);
typedef int (*openat_t)(int, const char*, int, ...);

static int creating(int flags) { return (flags & (O_CREAT | O_TRUNC)) != 0; }

int open(const char* path, int flags, ...) {
  REAL(open, open_t);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (active && creating(flags) && inside(path)) event("open", path, 0);
  return real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  REAL(open64, open_t);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (active && creating(flags) && inside(path)) event("open", path, 0);
  return real_open64(path, flags, mode);
}

int openat(int dfd, const char* path, int flags, ...) {
  REAL(openat, openat_t);
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  if (active && creating(flags) && inside(path)) event("open", path, 0);
  return real_openat(dfd, path, flags, mode);
}

typedef ssize_t (*write_t)(int, const void*, size_t);
typedef ssize_t (*pwrite_t)(int, const void*, size_t, off_t);
typedef int (*fsync_t)(int);
typedef int (*rename_t)(const char*, const char*);
typedef int (*unlink_t)(const char*);

ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write, write_t);
  char path[PATH_MAX];
  if (active && fd > 2 && fdInside(fd, path, sizeof path) && event("write", path, 1)) {
    errno = ENOSPC;
    return -1;
  }
  return real_write(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite, pwrite_t);
  char path[PATH_MAX];
  if (active && fd > 2 && fdInside(fd, path, sizeof path) && event("pwrite", path, 1)) {
    errno = ENOSPC;
    return -1;
  }
  return real_pwrite(fd, buf, n, off);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite64, pwrite_t);
  char path[PATH_MAX];
  if (active && fd > 2 && fdInside(fd, path, sizeof path) && event("pwrite", path, 1)) {
    errno = ENOSPC;
    return -1;
  }
  return real_pwrite64(fd, buf, n, off);
}

int fsync(int fd) {
  REAL(fsync, fsync_t);
  char path[PATH_MAX];
  if (active && fdInside(fd, path, sizeof path)) event("fsync", path, 0);
  return real_fsync(fd);
}

int rename(const char* from, const char* to) {
  REAL(rename, rename_t);
  if (active && (inside(from) || inside(to))) event("rename", to, 0);
  return real_rename(from, to);
}

int unlink(const char* path) {
  REAL(unlink, unlink_t);
  if (active && inside(path)) event("unlink", path, 0);
  return real_unlink(path);
}
