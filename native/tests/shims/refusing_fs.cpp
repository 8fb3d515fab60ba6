// A stand-in for the filesystems a home folder may be on that refuse what local ones allow,
// loaded into a test program with LD_PRELOAD. FRAMEWELL_REFUSING_FS says which:
//   "no-noreplace": renameat2 with any flag fails with EINVAL, as on NFS, 9p, eCryptfs and
//                   some FUSE filesystems, which cannot rename without replacing;
//   "no-links":     the same, and link/linkat fail with EPERM, as where there are no hard
//                   links either.
// Anything else (or nothing) passes every call through. FRAMEWELL_REFUSING_FS_DELAY_US, when
// set in a process, makes each rename, link and unlink of that process wait that many
// microseconds first, as a network filesystem's round trips do, so that what another process
// does lands between two steps. Everything else reaches the system unchanged.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

bool mode_is(const char* name) {
  const char* mode = getenv("FRAMEWELL_REFUSING_FS");
  return mode != nullptr && strcmp(mode, name) == 0;
}

bool renames_refused() {
  return mode_is("no-noreplace") || mode_is("no-links");
}

bool links_refused() {
  return mode_is("no-links");
}

void delay() {
  const char* text = getenv("FRAMEWELL_REFUSING_FS_DELAY_US");
  if (text == nullptr) return;
  const long microseconds = strtol(text, nullptr, 10);
  if (microseconds > 0) usleep(static_cast<useconds_t>(microseconds));
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path,
              unsigned int flags) {
  delay();
  if (flags != 0 && renames_refused()) {
    errno = EINVAL;
    return -1;
  }
  using Real = int (*)(int, const char*, int, const char*, unsigned int);
  static const Real real = next<Real>("renameat2");
  return real(old_dir, old_path, new_dir, new_path, flags);
}

int link(const char* old_path, const char* new_path) {
  delay();
  if (links_refused()) {
    errno = EPERM;
    return -1;
  }
  using Real = int (*)(const char*, const char*);
  static const Real real = next<Real>("link");
  return real(old_path, new_path);
}

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  delay();
  if (links_refused()) {
    errno = EPERM;
    return -1;
  }
  using Real = int (*)(int, const char*, int, const char*, int);
  static const Real real = next<Real>("linkat");
  return real(old_dir, old_path, new_dir, new_path, flags);
}

int rename(const char* old_path, const char* new_path) {
  delay();
  using Real = int (*)(const char*, const char*);
  static const Real real = next<Real>("rename");
  return real(old_path, new_path);
}

int unlink(const char* path) {
  delay();
  using Real = int (*)(const char*);
  static const Real real = next<Real>("unlink");
  return real(path);
}

}  // extern "C"
