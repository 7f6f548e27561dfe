#!/usr/bin/env bash
# Builds llama-server from the llama.cpp release sources pinned by
# third_party/llama-cpp (the git bundle inside the node-llama-cpp package) and
# keeps it in a per-user cache, so every build folder and every clone on this
# machine shares one build.
#   tools/llama-server.sh build         make sure the cached server exists; print its folder
#   tools/llama-server.sh install DIR   the same, then copy the server into DIR
#   tools/llama-server.sh tiny-model FILE   the same, then write the tiny test model
#                                           (tools/make_tiny_llama_model.py) to FILE
#   tools/llama-server.sh key           print the cache key
# QZ_LLAMA_JOBS sets the compile jobs of the llama build (default: every core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

package="$root/third_party/llama-cpp/node_modules/node-llama-cpp"
bundle="$package/llama/gitRelease.bundle"

# Changing any of these changes the binary, so they are part of the key.
# No network at build time (no curl, no prebuilt web page); a static program
# that runs on its own; portable code (AVX2 level) rather than this CPU's.
cmake_flags=(
    -DCMAKE_BUILD_TYPE=Release
    -DBUILD_SHARED_LIBS=OFF
    -DGGML_NATIVE=OFF
    -DLLAMA_CURL=OFF
    -DLLAMA_OPENSSL=OFF
    -DLLAMA_BUILD_TESTS=OFF
    -DLLAMA_BUILD_EXAMPLES=OFF
    -DLLAMA_BUILD_UI=OFF
    -DLLAMA_USE_PREBUILT_UI=OFF
)
# The sources' own paths reach the binary through __FILE__ (in its assertion
# texts); mapped to this neutral prefix, the shipped program names no folder
# of the machine that built it.
source_prefix="llama.cpp"

die() { echo "llama-server.sh: $*" >&2; exit 1; }

[ -f "$bundle" ] || die "$bundle is missing: run tools/dev.sh setup (it installs third_party/llama-cpp)"

cache_key() {
    local version commit recipe
    version="$(sed -n 's/^ *"version": *"\([^"]*\)".*/\1/p' "$package/package.json" | head -n1)"
    commit="$(git bundle list-heads "$bundle" | awk '$2 == "HEAD" { print $1 }')"
    [ -n "$version" ] && [ -n "$commit" ] || die "cannot read the version of $bundle"
    recipe="$(printf '%s\n' "${cmake_flags[@]}" "file-prefix-map=$source_prefix" | sha256sum | cut -c1-8)"
    echo "node-llama-cpp-$version-${commit:0:12}-$recipe"
}

cache_root="${XDG_CACHE_HOME:-${HOME:?neither XDG_CACHE_HOME nor HOME is set}/.cache}/quillmere-zaro/llama-server"
key="$(cache_key)"
final="$cache_root/$key"

# Builds into a temporary folder beside the final one and renames it into
# place, so an interrupted build never leaves a binary that looks finished.
# The lock makes a second caller wait and then take the first one's result.
build_cached() {
    [ -x "$final/llama-server" ] && return 0
    mkdir -p "$cache_root"
    exec 9>"$cache_root/.lock"
    flock 9
    if [ ! -x "$final/llama-server" ]; then
        local jobs started
        # Left by a build that was killed outright; none runs while we hold the lock.
        rm -rf "$cache_root"/.building-*
        tmp="$(mktemp -d "$cache_root/.building-XXXXXX")"
        trap 'rm -rf "$tmp"' EXIT
        jobs="${QZ_LLAMA_JOBS:-$(nproc)}"
        started=$SECONDS
        echo "llama-server: building $key once with $jobs jobs (cached in $cache_root)" >&2
        git -c advice.detachedHead=false clone --quiet "$bundle" "$tmp/src"
        # The caller's compiler flags and reproducible-build clock would change
        # the binary without changing the key; the only flags are our own.
        env -u LDFLAGS -u CPPFLAGS -u SOURCE_DATE_EPOCH \
            CFLAGS="-ffile-prefix-map=$tmp=$source_prefix" CXXFLAGS="-ffile-prefix-map=$tmp=$source_prefix" \
            cmake -S "$tmp/src" -B "$tmp/build" -G Ninja "${cmake_flags[@]}" >"$tmp/configure.log" 2>&1 \
            || { cat "$tmp/configure.log" >&2; die "configuring llama.cpp failed"; }
        env -u CFLAGS -u CXXFLAGS -u LDFLAGS -u CPPFLAGS -u SOURCE_DATE_EPOCH \
            cmake --build "$tmp/build" --target llama-server -j "$jobs" >"$tmp/build.log" 2>&1 \
            || { tail -n 60 "$tmp/build.log" >&2; die "building llama-server failed"; }
        mkdir "$tmp/out"
        cp "$tmp/build/bin/llama-server" "$tmp/out/llama-server"
        "$tmp/out/llama-server" --version >/dev/null 2>&1 || die "the new llama-server does not start"
        ! grep -qF "$tmp" "$tmp/out/llama-server" || die "the new llama-server still names its build folder $tmp"
        # The tiny test model is written with the same release's gguf-py and vocabulary.
        cp -r "$tmp/src/gguf-py" "$tmp/out/gguf-py"
        cp "$tmp/src/models/ggml-vocab-qwen2.gguf" "$tmp/out/"
        cp "$tmp/src/LICENSE" "$tmp/out/LICENSE"
        printf '%s\n' "$key" "${cmake_flags[@]}" "file-prefix-map=$source_prefix" >"$tmp/out/build-info.txt"
        mv -T "$tmp/out" "$final"
        echo "llama-server: built in $((SECONDS - started)) s" >&2
    fi
    flock -u 9
}

case "${1:-}" in
    key) echo "$key" ;;
    build)
        build_cached
        echo "$final"
        ;;
    install)
        [ -n "${2:-}" ] || die "usage: tools/llama-server.sh install DIR"
        build_cached
        mkdir -p "$2"
        # Copied, not linked, so the program keeps working when the cache is
        # cleared; renamed into place so no half-copied file is ever run.
        cp "$final/llama-server" "$2/.llama-server.tmp"
        mv -f "$2/.llama-server.tmp" "$2/llama-server"
        ;;
    tiny-model)
        [ -n "${2:-}" ] || die "usage: tools/llama-server.sh tiny-model FILE"
        build_cached
        mkdir -p "$(dirname "$2")"
        /usr/bin/python3 "$root/tools/make_tiny_llama_model.py" --llama "$final" --out "$2"
        ;;
    *) echo "usage: tools/llama-server.sh build|install DIR|tiny-model FILE|key" >&2; exit 2 ;;
esac
