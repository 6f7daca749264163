#!/usr/bin/env bash
# Sets up a fresh machine and runs the main job: installs plom into the
# project's virtual environment .venv, packs the running interpreter's standard
# library, lists it, gets one file, extracts the archive and compares the
# extracted tree with the original.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
.venv/bin/python -m pip install -q --disable-pip-version-check --no-build-isolation .
.venv/bin/python examples/roundtrip.py "$@"
