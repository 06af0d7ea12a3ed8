// Preloaded into the test desktop's gnome-shell: answers its question which
// systemd user unit it runs in as a systemd-managed session does (its own
// process only: other clients' units stand for their apps, and the shell
// ended when every window seemed to run in the shell's unit). The shell
// then asks the session's systemd manager (dbusmock's, in
// with-gnome-desktop) whether ibus runs as a unit and leaves ibus-daemon to
// it, instead of forking ibus-daemon itself. That fork runs a JavaScript
// child-setup function, and a fork that catches another thread of the shell
// holding GLib's type lock leaves the child waiting for that lock forever,
// and the shell's main loop waiting for the child.
#define _GNU_SOURCE
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

int sd_pid_get_user_unit(pid_t pid, char** unit) {
  if (unit == NULL) return -EINVAL;
  if (pid != 0 && pid != getpid()) return -ENODATA;
  *unit = strdup("org.gnome.Shell@wayland.service");
  return *unit == NULL ? -ENOMEM : 0;
}
