# The CPython versions plom is built and tested for, and where this machine
# has them. Sourced by build-wheel.sh and test-wheels.sh.

SUPPORTED_PYTHON_VERSIONS=(3.11 3.12 3.13)

# Fills `interpreters` with one usable interpreter per supported version found
# (the system's own first, then PATH, then pyenv's newest release), in version
# order, and `missing_versions` with the versions not found.
find_interpreters() {
  interpreters=()
  missing_versions=()
  local version candidate found
  for version in "${SUPPORTED_PYTHON_VERSIONS[@]}"; do
    found=""
    for candidate in "/usr/bin/python$version" "$(command -v "python$version" || true)" \
        $(compgen -G "${PYENV_ROOT:-$HOME/.pyenv}/versions/$version.*/bin/python$version" | sort -rV); do
      if [ -n "$candidate" ] && usable_interpreter "$candidate" "$version"; then
        found=$candidate
        break
      fi
    done
    if [ -n "$found" ]; then
      interpreters+=("$found")
    else
      missing_versions+=("$version")
    fi
  done
}

# Runs as the version asked for, makes virtual environments with pip, and has
# the headers an extension is built against.
usable_interpreter() {  # path, version
  "$1" - "$2" 2>/dev/null <<'PY'
import ensurepip, os, sys, sysconfig, venv
version = "%d.%d" % sys.version_info[:2]
sys.exit(version != sys.argv[1] or not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))
PY
}
