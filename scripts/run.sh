#!/usr/bin/env bash
# Install what is missing, build, and start the system on the simulated board.
source "$(dirname "$0")/common.sh"
install_packages
build build RelWithDebInfo
echo "built into $TOP/build; the recorder and its simulated board are not built yet"
