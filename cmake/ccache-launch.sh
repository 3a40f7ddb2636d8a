#!/bin/sh
# Compiler launcher: ccache with paths taken relative to the checkout (the first argument), so
# that a clone in another folder hits what an earlier build of the same sources left in the cache.
base="$1"
shift
CCACHE_BASEDIR="$base" CCACHE_NOHASHDIR=1 \
  CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}" \
  exec ccache "$@"
