# Shared by free-threaded.sh, mingw.sh and nlohmann.sh: fetches packages and
# source packages of another Debian release without touching the machine's
# own apt configuration. Source it from the repository root, don't run it.

# Where builds that outlive a clone are kept (a CPython, unpacked packages).
CACHE=${ZENTOV_CACHE:-/var/cache/zentov-pay}

# archive_apt SUITE APT-GET-ARGS...: runs apt-get against SUITE alone
# (deb and deb-src, main), with its own lists under $CACHE/apt-SUITE. The
# lists are fetched once; a suite past its Release file's validity (testing
# between freezes) is accepted.
archive_apt() {
  local suite=$1 dir
  shift
  dir=$CACHE/apt-$suite
  local opts=(-o "Dir::State::Lists=$dir/lists" -o "Dir::Etc::SourceList=$dir/sources.list"
    -o "Dir::Etc::SourceParts=/dev/null" -o "Dir::Cache::archives=$dir/archives"
    -o "Acquire::Check-Valid-Until=false" -o "APT::Get::List-Cleanup=false")
  if [ ! -e "$dir/updated" ]; then
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian %s main\n' "$suite" >"$dir/sources.list"
    printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian %s main\n' "$suite" >>"$dir/sources.list"
    apt-get "${opts[@]}" update -qq && touch "$dir/updated"
  fi
  apt-get "${opts[@]}" "$@"
}

# orig_tarball PACKAGE SUITE: prints the path of the upstream tarball of
# SUITE's source package PACKAGE, downloaded once into $CACHE/sources.
orig_tarball() {
  local package=$1 suite=$2 found
  mkdir -p "$CACHE/sources"
  found=$(ls "$CACHE/sources/${package}"_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1 || true)
  if [ -z "$found" ]; then
    # Lists kept from an earlier run may name a version the archive has
    # since dropped: fetch them anew once if the download fails.
    (cd "$CACHE/sources" && { archive_apt "$suite" -qq source --download-only "$package" ||
      { rm -f "$CACHE/apt-$suite/updated" && archive_apt "$suite" -qq source --download-only "$package"; }; }) >&2 ||
      return 1
    found=$(ls "$CACHE/sources/${package}"_*.orig.tar.* | grep -v '\.asc$' | head -1)
  fi
  echo "$found"
}
