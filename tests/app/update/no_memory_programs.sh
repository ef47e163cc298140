#!/bin/sh
# Runs the installer's hand-over tests as on a kernel set to run no program from memory
# (vm.memfd_noexec = 2), in a PID namespace of their own so the machine's setting stays as it is.
# Exits 77 (skipped) where no such namespace can be made or the kernel knows no such setting.
suite="$1"
unshare --pid --fork --mount-proc true 2>/dev/null || exit 77
exec unshare --pid --fork --mount-proc sh -c '
  echo 2 > /proc/sys/vm/memfd_noexec 2>/dev/null || exit 77
  [ "$(cat /proc/sys/vm/memfd_noexec)" = 2 ] || exit 77
  exec "$0" --gtest_filter="Installer.*"' "$suite"
