#!/usr/bin/env bash
# Installs every Debian package the build, the test suite and the benchmark use, on a fresh
# Debian 12 (bookworm) machine. Needs root for apt-get (asks sudo otherwise). Safe to run again:
# it only adds what is missing.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
    exec sudo bash "$0" "$@"
fi

export DEBIAN_FRONTEND=noninteractive

# The build unpacks liblzma's Debian source package and libfdt's armel (image) and i386
# (32-bit host tests) binary packages itself; apt can only fetch them with source lists and
# those architectures enabled.
need_update=0
for arch in armel i386; do
    if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
        dpkg --add-architecture "$arch"
        need_update=1
    fi
done

# Source lists: for every Debian suite this machine takes binary packages from, the same
# archive (URI, suite, components, keyring) for sources, so that a mirror or a proxy the
# machine is set up with serves the sources too. Suites that already have sources are left out.
src_list=/etc/apt/sources.list.d/orvek-deb-src.sources
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
if [ -z "$codename" ]; then
    echo "install-deps: no VERSION_CODENAME in /etc/os-release; is this Debian?" >&2
    exit 1
fi

# Prints one line per configured entry: type, URI, suite, components, Signed-By (lines of an
# inline key joined by \001), Trusted; fields separated by \037 (a tab would let empty fields
# vanish in `read`).
configured_sources() {
    local lists=() sources=() f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] && lists+=("$f")
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && [ "$f" != "$src_list" ] && sources+=("$f")
    done
    if [ "${#lists[@]}" -gt 0 ]; then
        # One-line format: deb [option=value ...] URI SUITE [COMPONENT...]
        awk '
            { sub(/#.*/, "") }
            $1 != "deb" && $1 != "deb-src" { next }
            {
                type = $1; line = $0
                sub(/^[ \t]*deb(-src)?[ \t]+/, "", line)
                signed = ""; trusted = ""
                if (substr(line, 1, 1) == "[") {
                    end = index(line, "]")
                    n = split(substr(line, 2, end - 2), opts, /[ \t]+/)
                    for (i = 1; i <= n; i++) {
                        if (tolower(opts[i]) ~ /^signed-by=/) signed = substr(opts[i], 11)
                        if (tolower(opts[i]) ~ /^trusted=/) trusted = substr(opts[i], 9)
                    }
                    line = substr(line, end + 1)
                }
                n = split(line, w, /[ \t]+/)
                k = 0
                for (i = 1; i <= n; i++) if (w[i] != "") word[++k] = w[i]
                if (k < 3) next  # a flat repository (no components) holds no suite
                comps = word[3]
                for (i = 4; i <= k; i++) comps = comps " " word[i]
                printf "%s\037%s\037%s\037%s\037%s\037%s\n", type, word[1], word[2], comps, signed, trusted
            }' "${lists[@]}"
    fi
    if [ "${#sources[@]}" -gt 0 ]; then
        # deb822 format: stanzas of "Field: value", continuation lines indented.
        awk '
            function flush(   nt, nu, ns, t, u, s, types, uris, suites) {
                if (tolower(f["enabled"]) != "no" && f["components"] != "") {
                    nt = split(f["types"], types, /[ \t]+/)
                    nu = split(f["uris"], uris, /[ \t]+/)
                    ns = split(f["suites"], suites, /[ \t]+/)
                    for (t = 1; t <= nt; t++) for (u = 1; u <= nu; u++) for (s = 1; s <= ns; s++)
                        if (types[t] != "" && uris[u] != "" && suites[s] != "")
                            printf "%s\037%s\037%s\037%s\037%s\037%s\n", types[t], uris[u], suites[s],
                                   f["components"], f["signed-by"], f["trusted"]
                }
                split("", f); key = ""
            }
            FNR == 1 { flush() }
            /^#/ { next }
            /^[ \t]*$/ { flush(); next }
            /^[ \t]/ {
                # Continuation: only Signed-By (an inline key) spans lines.
                if (key == "signed-by") { v = $0; sub(/^[ \t]+/, "", v); f[key] = f[key] "\001" v }
                next
            }
            {
                key = tolower(substr($0, 1, index($0, ":") - 1))
                v = substr($0, index($0, ":") + 1)
                gsub(/^[ \t]+|[ \t]+$/, "", v)
                f[key] = v
            }
            END { flush() }' "${sources[@]}"
    fi
}

declare -A have_sources=() written=()
stanzas=""
while IFS=$'\037' read -r type uri suite comps signed trusted; do
    [ "$type" = deb-src ] && have_sources["${uri%/} $suite"]=1
done < <(configured_sources)
while IFS=$'\037' read -r type uri suite comps signed trusted; do
    [ "$type" = deb ] || continue
    [[ "$suite" == "$codename" || "$suite" == "$codename"-* ]] || continue
    entry="${uri%/} $suite"
    [ -z "${have_sources[$entry]:-}" ] && [ -z "${written[$entry]:-}" ] || continue
    written[$entry]=1
    stanzas+="Types: deb-src"$'\n'"URIs: $uri"$'\n'"Suites: $suite"$'\n'"Components: $comps"$'\n'
    if [ -n "$signed" ]; then
        [ "${signed:0:1}" = $'\001' ] || signed=" $signed"
        stanzas+="Signed-By:${signed//$'\001'/$'\n' }"$'\n'
    fi
    if [ -n "$trusted" ]; then
        stanzas+="Trusted: $trusted"$'\n'
    fi
    stanzas+=$'\n'
done < <(configured_sources)

if [ "${#written[@]}" -eq 0 ] && [ "${#have_sources[@]}" -eq 0 ]; then
    echo "install-deps: no Debian $codename package source is configured in /etc/apt/sources.list" \
         "or /etc/apt/sources.list.d/; configure the machine's archive first" >&2
    exit 1
fi
if [ "${#written[@]}" -eq 0 ]; then
    if [ -f "$src_list" ]; then
        rm -f "$src_list"
        need_update=1
    fi
else
    new_list=$(mktemp)
    printf '# Written by scripts/install-deps.sh from the Debian sources of this machine.\n%s' \
        "$stanzas" > "$new_list"
    if cmp -s "$new_list" "$src_list"; then
        rm -f "$new_list"
    else
        chmod 644 "$new_list" && mv "$new_list" "$src_list"
        need_update=1
    fi
fi

stamp=/var/lib/apt/periodic/orvek-updated
if [ "$need_update" = 1 ] || [ ! -f "$stamp" ]; then
    apt-get update
    mkdir -p "$(dirname "$stamp")" && touch "$stamp"
fi

packages=(
    # build: the image (cross compiler, newlib's headers), liblzma's source and libfdt (apt-get
    # source needs dpkg-dev), the payload (xz), the build's Python tools (pyelftools)
    cmake ninja-build gcc-arm-none-eabi binutils-arm-none-eabi libnewlib-arm-none-eabi
    xz-utils dpkg-dev python3 python3-pyelftools
    # host tests: 64- and 32-bit GoogleTest, libfdt, dtc/fdtget/fdtput; fuzzing: clang's libFuzzer
    g++ gcc-multilib g++-multilib libgtest-dev libfdt-dev device-tree-compiler
    clang libclang-rt-14-dev
    # the format check of the C and C++ (format_check): the version the house style was set with
    clang-format-14
    # boots: QEMU, U-Boot, EDK2, FAT disks, a software TPM, U-Boot scripts (run-demo.sh)
    qemu-system-arm u-boot-qemu qemu-efi-arm mtools dosfstools swtpm u-boot-tools
    # CPU-emulator tests (unicorn imports distutils and pkg_resources, which its package does
    # not pull in) and the PE checks of the UEFI tests
    python3-unicorn python3-distutils python3-pkg-resources python3-pefile
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
    apt-get install -y --no-install-recommends "${missing[@]}"
fi
