#!/usr/bin/env bash
# Tests what scripts/build-wheel.sh wrote into dist/. For each supported
# CPython this machine has (scripts/python-versions.sh), its wheel must need
# nothing newer than glibc 2.28 (as auditwheel states it), export nothing but
# the module's entry point, carry OpenSSL's SHA-NI code, and, installed in a
# fresh virtual environment of that interpreter, give fsspec its plom protocol
# and pass the module's whole pytest suite. Then the sdist must build with pip from the system packages
# alone (scripts/install-deps.sh) and pack, list, get and extract a tree.
# The remote tests serve archives with nginx and read them through fsspec;
# the Dask cluster test and the S3 tests (moto's server, s3fs) run under the
# first interpreter only (distributed, moto and s3fs are installed there
# alone: elsewhere they skip), which is enough to show that archives travel
# to worker processes and read over S3.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/debian.sh
source scripts/python-versions.sh
install_packages_not_started nginx
# The mount tests mount for real: libfuse3 and fusermount3 (they skip without /dev/fuse).
install_packages fuse3
auditwheel=$root/.venv/bin/auditwheel
newest_glibc_minor=28

find_interpreters
if [ ${#missing_versions[@]} -gt 0 ]; then
  echo "test-wheels: CPython ${missing_versions[*]} not found on this machine: not tested"
fi

# The extension inside a wheel, unpacked into a directory; prints its path.
unpack_extension() {  # wheel, directory
  "$root/.venv/bin/python" - "$1" "$2" <<'PY'
import sys, zipfile
wheel = zipfile.ZipFile(sys.argv[1])
name, = [n for n in wheel.namelist() if n.startswith("plom.") and n.endswith(".so")]
print(wheel.extract(name, sys.argv[2]))
PY
}

check_binary() {  # wheel
  local wheel=$1 shown floor extension exports
  shown=$("$auditwheel" show "$wheel")
  # "... is consistent with the following platform tag: "manylinux_2_N_x86_64"."
  floor=$(tr '\n' ' ' <<<"$shown" | grep -o 'platform tag: "manylinux_2_[0-9]*_x86_64"' | grep -o 'manylinux_[0-9_]*x86_64' || true)
  if [ -z "$floor" ]; then
    echo "$shown" >&2
    echo "test-wheels: $wheel fits no manylinux policy" >&2
    return 1
  fi
  if [ "$(cut -d_ -f3 <<<"$floor")" -gt $newest_glibc_minor ]; then
    echo "$shown" >&2
    echo "test-wheels: $wheel needs a glibc newer than 2.$newest_glibc_minor ($floor)" >&2
    return 1
  fi
  rm -rf "$root/build/wheel-check"
  extension=$(unpack_extension "$wheel" "$root/build/wheel-check")
  exports=$(nm -D --defined-only "$extension" | awk '{print $NF}')
  if [ "$exports" != "PyInit_plom" ]; then
    echo "test-wheels: $wheel must export PyInit_plom alone; it exports: $exports" >&2
    return 1
  fi
  # Counted, not grep -q: an early exit would fail objdump's pipe.
  if [ "$(objdump -d "$extension" | grep -c sha256rnds2)" -eq 0 ]; then
    echo "test-wheels: $wheel lacks OpenSSL's SHA-NI code for SHA-256" >&2
    return 1
  fi
  echo "$(basename "$wheel"): $floor, exports PyInit_plom alone, SHA-NI code present"
}

first_only=(distributed "moto[server]" s3fs)
for python in "${interpreters[@]}"; do
  started=$SECONDS
  version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  tag=cp${version/./}
  wheels=(dist/plom_archive-*-"$tag"-"$tag"-*.whl)
  if [ ! -f "${wheels[0]}" ]; then
    echo "test-wheels: no wheel for CPython $version in dist/" >&2
    exit 1
  fi
  echo "== CPython $version ($python): ${wheels[0]}"
  check_binary "${wheels[0]}"
  venv=$root/build/wheel-venv/$version
  rm -rf "$venv"
  "$python" -m venv "$venv"
  "$venv/bin/python" -m pip install -q --disable-pip-version-check "${wheels[0]}" pytest mypy \
    fsspec aiohttp "${first_only[@]}"
  first_only=()
  # fsspec finds the plom protocol through the wheel's entry point, with the
  # source tree out of sight.
  (cd "$venv" && "$venv/bin/python" -c 'import fsspec, plom_fsspec
assert fsspec.get_filesystem_class("plom") is plom_fsspec.PlomFileSystem, "fsspec does not find the plom protocol"')
  "$venv/bin/python" -m pytest -q -p no:cacheprovider -rs tests/python
  echo "== CPython $version took $((SECONDS - started)) s"
done

# As a user without the project's tools would: the system's python3, build
# isolation (pip fetches scikit-build-core, and CMake and Ninja if the system
# has none), the system's compiler and shared libraries.
started=$SECONDS
echo "== sdist, built by pip in a fresh virtual environment"
venv=$root/build/sdist-venv
rm -rf "$venv" "$root/build/sdist-roundtrip"
python3_path=$(PATH=/usr/local/bin:/usr/bin:/bin command -v python3)
"$python3_path" -m venv "$venv"
(cd "$root/build" && PATH=/usr/local/bin:/usr/bin:/bin "$venv/bin/python" -m pip install -q \
  --disable-pip-version-check "$root"/dist/plom_archive-*.tar.gz)
# Run away from the source tree, so that only the installed module can answer.
cp -r "$root/examples" "$root/build/sdist-roundtrip"
(cd "$root/build/sdist-roundtrip" && "$venv/bin/python" roundtrip.py "$root/src")
echo "== sdist took $((SECONDS - started)) s"
