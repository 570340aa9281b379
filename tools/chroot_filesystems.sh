# Sourced: the kernel's file systems a chroot needs, each a fresh mount of its
# own and none of them the host's. Call it only inside a private mount
# namespace (unshare --mount --propagation private), where they vanish with
# the namespace.
#
#   mount_chroot_filesystems ROOT
#   mounts_below DIR
#
# mounts_below DIR: the mount points at DIR or below it in this process's
# mount table, one a line, sorted. The table writes a space, tab, newline or
# backslash in a path as \040, \011, \012 or \134; they are read back, so that
# a folder whose path has one is matched as it is.
mounts_below() {
  awk -v top="$1" '
    function plain(s,   out, i) {
      out = ""
      while ((i = index(s, "\\")) > 0) {
        out = out substr(s, 1, i - 1) sprintf("%c", substr(s, i + 1, 1) * 64 + substr(s, i + 2, 1) * 8 + substr(s, i + 3, 1))
        s = substr(s, i + 4)
      }
      return out s
    }
    { point = plain($5) }
    point == top || index(point, top "/") == 1 { print point }' /proc/self/mountinfo | sort
}

mount_chroot_filesystems() {
  local root=$1 node name major minor
  mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
  mount -t sysfs -o nosuid,nodev,noexec,ro sysfs "$root/sys"
  # A /dev of a few nodes, as a container has, rather than the host's.
  mount -t tmpfs -o nosuid,mode=0755 tmpfs "$root/dev"
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r name major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
  done
  mkdir "$root/dev/pts" "$root/dev/shm"
  mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  ln -s /proc/self/fd "$root/dev/fd"
  ln -s /proc/self/fd/0 "$root/dev/stdin"
  ln -s /proc/self/fd/1 "$root/dev/stdout"
  ln -s /proc/self/fd/2 "$root/dev/stderr"
  mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
}
