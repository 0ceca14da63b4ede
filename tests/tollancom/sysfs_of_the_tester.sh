#!/bin/sh
# A tree built by one user and tested by another: the device library's tests
# still pass. Root hands the tests' sysfs folder to another user, as such a
# build leaves it, and runs one such test through ctest.
set -u
build=$1
dir=$2
if [ "$(id -u)" != 0 ]; then
    echo "only root can hand the folder to another user: skipped"
    exit 77
fi
mkdir -p "$dir"
chown nobody "$dir" || exit 1
trap 'chown 0 "$dir" 2>/dev/null' EXIT
ctest --test-dir "$build" -R '^tst_tollancom$' --output-on-failure
