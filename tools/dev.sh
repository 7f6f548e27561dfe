#!/usr/bin/env bash
# Sets up a Debian 12 machine, builds, and runs the program or the tests.
#   tools/dev.sh run    build and start Quillmere Zaro
#   tools/dev.sh test   build and run every test
#   tools/dev.sh test sanitize   the native tests under address and undefined-behaviour sanitizers
#   tools/dev.sh package   build and make the Debian package build/quillmere-lite_0.1.0_amd64.deb
#   tools/dev.sh setup  only install what the project needs
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

setup_packages() {
    local missing=()
    while read -r pkg; do
        [ -z "$pkg" ] && continue
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
    done < <(grep -v '^#' tools/packages.txt)
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing: ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
    fi
    command -v node >/dev/null && command -v npm >/dev/null || {
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq nodejs npm
    }
}

# npm ci only when the lock file changed since the last install.
npm_install() {
    local dir="$1"; shift
    [ -f "$dir/package-lock.json" ] || return 0
    local stamp="$dir/node_modules/.qz-lock-stamp"
    local sum; sum="$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)"
    if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
        # The registry drops a connection now and then; a fresh machine
        # should not fail its whole run on one.
        local attempt
        for attempt in 1 2 3; do
            (cd "$dir" && npm ci --no-audit --no-fund "$@") && break
            [ "$attempt" = 3 ] && return 1
            echo "npm ci in $dir failed; trying again" >&2
            sleep $((attempt * 10))
        done
        echo "$sum" > "$stamp"
    fi
}

setup() {
    setup_packages
    npm_install third_party/onnxruntime --ignore-scripts
    # Only the llama.cpp sources inside this package are used: its install
    # scripts and its optional packages (prebuilt binaries) stay out.
    npm_install third_party/llama-cpp --ignore-scripts --omit=optional
    npm_install web
}

build() {
    local preset="${1:-default}"
    # The page is compiled into the executable, so it is built first.
    if [ -f web/package.json ]; then (cd web && npm run build); fi
    # The summary server's first build on a machine takes minutes; alone it
    # has every core, and the build below then only copies it from the cache.
    tools/llama-server.sh build >/dev/null
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset"
}

case "${1:-}" in
    setup) setup ;;
    run)
        setup
        build default
        exec build/default/bin/quillmere-zaro
        ;;
    package)
        setup
        build default
        cpack --config build/default/CPackConfig.cmake -B build
        ;;
    test)
        setup
        if [ "${2:-}" = sanitize ]; then
            # Address and undefined-behaviour sanitizers over the native suite.
            build sanitize
            ctest --preset sanitize
        else
            build default
            ctest --preset default
            if [ -f web/package.json ]; then (cd web && npm test); fi
        fi
        ;;
    *) echo "usage: tools/dev.sh run|test [sanitize]|package|setup" >&2; exit 2 ;;
esac
