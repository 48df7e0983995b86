# Debian chroots for the tests that need another architecture or a CPython
# this machine lacks: source it after lib.sh (from the repository root), don't
# run it. Needs root. The chroots live outside the clone, in
# $ZENTOV_CHROOT_CACHE (default /var/cache/zentov-pay), and are reused while
# the recipe that made them (its stamp file) is unchanged.

CHROOT_CACHE=${ZENTOV_CHROOT_CACHE:-/var/cache/zentov-pay}

# make_chroot DIR ARCH SUITE PACKAGES VENV_PYTHONS PIP_REQUIREMENTS...:
# makes (or keeps, when its stamp matches) a Debian SUITE root for ARCH in DIR
# from the comma-separated Debian PACKAGES (and bash and coreutils) with what
# they depend on, and for each python in the space-separated VENV_PYTHONS
# (e.g. "3.14 3.15") a venv /opt/venv-X.Y holding the PIP_REQUIREMENTS (pip
# arguments). The packages are only unpacked, never configured: no
# maintainer script runs, which under qemu would take minutes, and a
# Python needs none. The host's CA bundle (with its local CAs, which
# pip needs to reach PyPI from here) becomes the chroot's.
make_chroot() {
  local dir=$1 arch=$2 suite=$3 packages=$4 pythons=$5
  shift 5
  local stamp="$arch $suite $packages | $pythons | $* | $(md5sum </etc/ssl/certs/ca-certificates.crt)"
  [ "$arch" = "$(dpkg --print-architecture)" ] || enable_qemu "$arch"
  if [ -f "$dir/.zentov-stamp" ] && [ "$(cat "$dir/.zentov-stamp")" = "$stamp" ]; then
    echo "== reusing the $suite $arch chroot in $dir"
    return
  fi
  apt_install mmdebstrap
  echo "== making a $suite $arch chroot in $dir: $packages"
  rm -rf "$dir" "$dir.new"
  mkdir -p "$(dirname "$dir")"
  # The Release files of testing and unstable on a snapshot mirror may have
  # expired; their signatures are still checked.
  mmdebstrap --quiet --variant=extract --architectures="$arch" \
    --aptopt='Acquire::Check-Valid-Until "false"' --include="bash,coreutils,$packages" \
    "$suite" "$dir.new" >/dev/null
  (
    cd "$dir.new"
    for d in bin lib sbin; do [ -e "$d" ] || ln -s "usr/$d" "$d"; done
    mkdir -p proc root src etc/ssl/certs
    echo "root:x:0:0:root:/root:/bin/bash" >etc/passwd
    echo "root:x:0:" >etc/group
    cp /etc/resolv.conf etc/resolv.conf
    cp /etc/ssl/certs/ca-certificates.crt etc/ssl/certs/ca-certificates.crt
  )
  local v
  for v in $pythons; do
    echo "== /opt/venv-$v in the chroot: $*"
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
      in_chroot "$dir.new" "python$v -m venv /opt/venv-$v && /opt/venv-$v/bin/python -m pip install -q $(printf '%q ' "$@")"
    else
      foreign_venv "$dir.new" "$arch" "$v" "$@"
    fi
  done
  echo "$stamp" >"$dir.new/.zentov-stamp"
  mv "$dir.new" "$dir"
}

# foreign_venv DIR ARCH X.Y PIP_REQUIREMENTS...: the venv /opt/venv-X.Y of a
# chroot of another architecture. Under qemu, pip and byte-compiling are
# some ten times slower (minutes for pip alone), so only the venv itself is
# made there; a CPython X.Y of this machine (.pyc files are the same on every
# architecture) byte-compiles the chroot's standard library first, and its
# pip fetches the requirements' wheels for ARCH into the venv.
foreign_venv() {
  local dir=$1 arch=$2 v=$3 host_python
  shift 3
  host_python=$(find_python "$v")
  [ -n "$host_python" ] || host_python=$VENV/bin/python
  if "$host_python" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$v'.split('.'))))"; then
    "$host_python" -m compileall -q -j 2 -s "$dir" -p / "$dir/usr/lib/python$v" >/dev/null || true
  fi
  in_chroot "$dir" "python$v -m venv --without-pip /opt/venv-$v"
  foreign_pip_install "$dir" "$arch" "$v" "$@"
}

# foreign_pip_install DIR ARCH X.Y PIP_ARGS...: pip install, run here, into the
# venv /opt/venv-X.Y of a chroot of another architecture, with its wheels.
foreign_pip_install() {
  local dir=$1 arch=$2 v=$3 host_python cpu glibc platforms=()
  shift 3
  host_python=$(find_python "$v")
  [ -n "$host_python" ] || host_python=$VENV/bin/python
  cpu=$( [ "$arch" = arm64 ] && echo aarch64 || echo "$arch")
  # pip expands no manylinux tag to older ones: name each glibc up to the chroot's.
  for glibc in 17 28 31 34 36; do platforms+=(--platform "manylinux_2_${glibc}_$cpu"); done
  local site=$dir/opt/venv-$v/lib/python$v/site-packages
  "$host_python" -m pip install -q --root-user-action=ignore --only-binary=:all: "${platforms[@]}" --implementation cp \
    --python-version "$v" --abi "cp${v/./}" --abi abi3 --abi none --upgrade --target "$site" "$@"
  # pip gave the commands this machine's interpreter: give them the venv's.
  local script
  for script in "$site"/bin/*; do
    [ -f "$script" ] || continue
    sed '1s|^#!.*|#!/opt/venv-'"$v"'/bin/python|' "$script" >"$dir/opt/venv-$v/bin/$(basename "$script")"
    chmod +x "$dir/opt/venv-$v/bin/$(basename "$script")"
  done
  rm -rf "$site/bin"
}

# enable_qemu ARCH: lets this machine run ARCH's binaries through qemu-user
# (registered with the F flag, so they run inside chroots too).
enable_qemu() {
  local arch=$1 qemu_arch=$1
  [ "$arch" = arm64 ] && qemu_arch=aarch64
  apt_install qemu-user-static binfmt-support
  [ -e /proc/sys/fs/binfmt_misc/status ] || mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  update-binfmts --enable "qemu-$qemu_arch" >/dev/null 2>&1 || true
  grep -q enabled "/proc/sys/fs/binfmt_misc/qemu-$qemu_arch"
}

# in_chroot DIR COMMAND: runs the shell COMMAND as root in DIR, with the
# repository at /src, a fresh /tmp, /proc and /dev, in a private mount
# namespace (the mounts end with it) and a clean environment.
in_chroot() {
  local dir=$1 command=$2
  mkdir -p "$dir/src"
  unshare --mount --propagation private bash -c '
    set -e
    dir=$1
    mount --bind "$2" "$dir/src"
    mount -t proc proc "$dir/proc"
    mount --rbind /dev "$dir/dev"
    mount -t tmpfs tmpfs "$dir/tmp"
    exec chroot "$dir" /usr/bin/env -i HOME=/root LANG=C.UTF-8 PATH=/usr/local/bin:/usr/bin:/bin \
      PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_ROOT_USER_ACTION=ignore \
      SSL_CERT_FILE=/etc/ssl/certs/ca-certificates.crt PIP_CERT=/etc/ssl/certs/ca-certificates.crt bash -c "$3"' in_chroot "$dir" "$REPO" "$command"
}
