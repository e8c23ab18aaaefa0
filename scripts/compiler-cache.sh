# Sourced by the build scripts: sets compiler_cache_options to the CMake
# options that put ccache in front of the compilers, when it is installed.
# Paths inside the tree are hashed relative to it, so another clone hits too.
compiler_cache_options=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
  compiler_cache_options=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
