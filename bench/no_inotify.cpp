// Preloaded by bench/run to measure waiting without a watcher: every
// attempt to create an inotify instance fails as if the limit were reached.
#include <errno.h>

extern "C" int inotify_init1(int) {
  errno = EMFILE;
  return -1;
}

extern "C" int inotify_init() {
  errno = EMFILE;
  return -1;
}
