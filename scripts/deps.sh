#!/usr/bin/env bash
# Installs the Debian packages a build needs (CMake, Ninja, g++, OpenSSL and
# GoogleTest headers, pkg-config) when they are missing; the other scripts do
# this on their own, a plain `pip install .` or `cmake` build does not.
source "$(dirname "$0")/common.sh"
kv_base_packages
