# Debian's packages and source packages, for the scripts that install what
# they use and build dependencies from source (sourced; they run as root or
# with sudo).

# Installs those of the given packages that are not installed yet.
install_packages() {  # package names...
  local sudo="" package missing=()
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The same for packages that bring a service (nginx), which is not started:
# the tests start their own, unprivileged, on a port of their own. Debian's
# policy-rc.d hook refuses every start while the packages install.
install_packages_not_started() {  # package names...
  local sudo="" hook=/usr/sbin/policy-rc.d added=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ ! -e "$hook" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$hook" >/dev/null
    $sudo chmod +x "$hook"
    added=yes
  fi
  local status=0
  install_packages "$@" || status=$?
  [ -z "$added" ] || $sudo rm -f "$hook"
  return $status
}

# Adds deb-src entries for Debian 12 if the system has none, and reads the
# package lists again.
enable_debian_sources() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if grep -rqs "^Types:.*deb-src" /etc/apt/sources.list.d/ || grep -qs "^deb-src" /etc/apt/sources.list; then
    return
  fi
  # Debian 12's sources on any host, so every build gets the same versions. The
  # security suite is left out: its mirror may list sources it does not serve.
  printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
    $sudo tee /etc/apt/sources.list.d/plom-deb-src.sources >/dev/null
  $sudo apt-get update -qq
}

# Unpacks a source package into a directory, once; prints where it went.
fetch_source() {  # directory, package name, glob of the unpacked directory
  local directory=$1 package=$2 pattern=$3
  mkdir -p "$directory"
  if ! compgen -G "$directory/$pattern" >/dev/null; then
    (cd "$directory" && apt-get source -qq "$package" >/dev/null)
  fi
  compgen -G "$directory/$pattern" | head -n 1 || { echo "no source of $package in $directory" >&2; return 1; }
}
