# Sourced by the benchmark scripts: install_missing PACKAGE... installs the
# Debian packages named when running as root, or stops with the list.
install_missing() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "installing $*" >&2
    apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
  else
    echo "missing: $* (run as root to install them)" >&2
    exit 1
  fi
}
