# Shared by the scripts in this folder: source it, don't run it.

# Installs the Debian packages given that are not installed yet.
apt_install() {
  local p missing=() sudo_cmd=""
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
  echo "== apt-get install ${missing[*]}"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The newest CPython X.Y: pyenv's first, then pythonX.Y on PATH; prints nothing if none.
find_python() {
  local v=$1 root candidate
  if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
    for candidate in $(ls -d "$root"/versions/"$v".*/bin/python"$v" 2>/dev/null | sort -V -r); do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  command -v "python$v" 2>/dev/null || true
}
