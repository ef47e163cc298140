// What the mount table says about a path: whether it lies on another machine, and the removable
// "drive" it lies on.
//
// Windows tells a network path by its text (\\host\share). Here a network location is a path
// under a mount whose file-system type reaches another machine (nfs, cifs/smb, sshfs and other
// FUSE network file systems, 9p, ceph...), read from /proc/self/mountinfo. Only the table is read;
// the path itself is never touched, so a hung server cannot stall the caller.
//
// Drive letters do not exist here. Their nearest kin is the removable disk mounted by the desktop
// under /media/<user>/<label> or /run/media/<user>/<label> (and a disk mounted by hand under
// /mnt/<name>): that folder is the "drive", and it vanishes when the disk is unplugged.
//
// Any thread may call these; nothing is cached (mounts come and go).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace pelorin::platform {

// `abs_path` must be absolute and lexically normal. True when its deepest enclosing mount is of a
// network file-system type. False when the table cannot be read.
bool on_network_mount(const std::string& abs_path);

// Whether a file-system type names one that reaches another machine.
bool is_network_fstype(const std::string& fstype);

// `abs_path` lies on a removable disk (or a hand-made mount under /mnt) whose folder is not
// there now: the disk is unplugged. False for every other path.
bool drive_gone(const std::string& abs_path);

// Tests point these at their own files and folders; an empty value restores the default.
void set_mountinfo_path(std::string path);  // default /proc/self/mountinfo
// The parents under which each child folder is a removable disk, and under which each
// child's child is (per-user layout). Defaults: {"/mnt"} and {"/media", "/run/media"}.
void set_drive_parents(std::vector<std::string> single, std::vector<std::string> per_user);

}  // namespace pelorin::platform
