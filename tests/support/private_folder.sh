#!/bin/sh
# Makes $1 an empty-or-kept folder of the user running this, that nobody else
# may read or write. One left by another user (the tree's builder) or a link
# in its place is made anew.
set -eu
dir=$1
if [ -L "$dir" ] || { [ -e "$dir" ] && [ ! -O "$dir" ]; }; then
    rm -rf "$dir"
fi
mkdir -p "$dir"
chmod 0700 "$dir"
