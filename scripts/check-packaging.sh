#!/usr/bin/env bash
# check-packaging.sh BUILD_DIR: what an installation delivers. Installs into a temporary
# DESTDIR and builds the Debian package into a temporary directory (nothing is installed
# on the machine), then checks the file lists, the package's dependencies, the man pages,
# the udev rule and the bash completion. Ends with "packaging: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0

# check NAME FUNCTION: a check passes when its function succeeds; it says why when not.
check() {
  local out
  if out=$("$2" 2>&1); then
    echo "$1: ok"; passed=$((passed + 1))
  else
    echo "$1: FAILED"; printf '%s\n' "$out" | sed 's/^/    /'; failed=$((failed + 1))
  fi
}

# The files an installation holds, relative to its prefix.
expected_files() {
  printf '%s\n' bin/cvfleet bin/updater lib/udev/rules.d/70-cindervex.rules share/bash-completion/completions/updater \
    share/doc/updater/README.md share/man/man1/cvfleet.1 share/man/man1/updater.1 | sort
}

# Every option of the program's option table, as typed on the command line; -Y is
# rejected by the program and is not offered.
program_options() {
  grep -oE '\{OPT_[A-Z]+, "-[^"]+"' app/Options.cpp | sed 's/.*"\(.*\)"/\1/' | grep -vx -- -Y
}

check_install() {
  DESTDIR=$tmp/root cmake --install "$build" --prefix /usr >/dev/null || return 1
  diff <(expected_files) <(cd "$tmp/root/usr" && find . -type f -o -type l | sed 's|^\./||' | sort)
}

check_deb() {
  local version arch deb
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  arch=$(dpkg --print-architecture)
  (cd "$build" && cpack -G DEB -B "$tmp/deb" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; return 1; }
  deb=$tmp/deb/updater_${version}_${arch}.deb
  [ -f "$deb" ] || { echo "no $deb"; ls "$tmp/deb"; return 1; }
  diff <(expected_files | sed 's|^|usr/|') \
       <(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort) || return 1
  [ "$(dpkg-deb -f "$deb" Package Version Architecture | tr '\n' ' ')" = \
    "Package: updater Version: $version Architecture: $arch " ] || { dpkg-deb -f "$deb"; return 1; }
  dpkg-deb -I "$deb" postinst >/dev/null || { echo "no postinst"; return 1; }
  # Depends names exactly the packages that hold the libraries the program links.
  dpkg-deb -x "$deb" "$tmp/unpacked" || return 1
  local program=$tmp/unpacked/usr/bin/updater lib path owner want=()
  for lib in $(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    path=$(ldd "$program" | awk -v l="$lib" '$1 == l {print $3}')
    owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null) ||
      { echo "no package holds $lib ($path)"; return 1; }
    want+=("${owner%%:*}")
  done
  diff <(printf '%s\n' "${want[@]}" | sort -u) \
       <(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/[ (].*//' | sort -u)
}

check_man() {
  local page text option bad=0 program
  for program in $(cd "$tmp/root/usr/bin" && ls); do
    [ -f "dist/man/$program.1" ] || { echo "no man page for $program"; bad=1; }
  done
  for page in dist/man/*.1; do
    if [ -n "$(groff -man -Tutf8 -ww -z "$page" 2>&1)" ]; then
      groff -man -Tutf8 -ww -z "$page" 2>&1; bad=1
    fi
  done
  text=$(groff -man -Tascii -P-cbou dist/man/updater.1 2>/dev/null)
  for option in $(program_options) -Y; do
    grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" <<<"$text" || { echo "updater.1 lacks $option"; bad=1; }
  done
  for section in "EXIT STATUS" FILES ENVIRONMENT EXAMPLES; do
    grep -qx "$section" <<<"$text" || { echo "updater.1 lacks $section"; bad=1; }
  done
  return $bad
}

# udev has no parser on this machine: every line must be a comment or comma-separated
# KEY op "value" pairs with keys udev knows, matches with == or != and assignments with
# =, += or :=.
udev_lint() {
  /usr/bin/python3 - "$@" <<'EOF'
import re, sys
MATCH = {"ACTION", "DEVPATH", "KERNEL", "KERNELS", "SUBSYSTEM", "SUBSYSTEMS", "DRIVER", "DRIVERS",
         "ATTRS", "TAGS", "PROGRAM", "RESULT", "TEST", "CONST", "SYSCTL"}
ASSIGN = {"NAME", "SYMLINK", "OWNER", "GROUP", "MODE", "SECLABEL", "RUN", "LABEL", "GOTO", "IMPORT",
          "OPTIONS", "SYSCTL"}
BOTH = {"ATTR", "ENV", "TAG"}
WITH_ATTRIBUTE = {"ATTR", "ATTRS", "ENV", "TEST", "CONST", "SYSCTL", "SECLABEL", "RUN", "IMPORT"}
PAIR = re.compile(r'([A-Z]+)(\{[^{}"]+\})?(==|!=|\+=|-=|:=|=)"([^"]*)"$')
bad = 0
for name in sys.argv[1:]:
    for number, line in enumerate(open(name), 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        for pair in text.split(", "):
            m = PAIR.match(pair)
            problem = None
            if not m:
                problem = "not a pair"
            else:
                key, attr, op = m.group(1), m.group(2), m.group(3)
                if key not in MATCH | ASSIGN | BOTH:
                    problem = "unknown key"
                elif (attr is not None) != (key in WITH_ATTRIBUTE) and key not in {"RUN", "IMPORT", "TEST"}:
                    problem = "attribute braces"
                elif op in ("==", "!=") and key not in MATCH | BOTH:
                    problem = "key cannot be matched"
                elif op not in ("==", "!=") and key not in ASSIGN | BOTH:
                    problem = "key cannot be assigned"
            if problem:
                print(f"{name}:{number}: {problem}: {pair}")
                bad = 1
sys.exit(bad)
EOF
}

check_udev() {
  local rules=dist/udev/70-cindervex.rules vendor node line bad=0 sample
  udev_lint "$rules" || return 1
  # The checker itself must refuse what udev refuses.
  for sample in 'SUBSYSTEM=="usb" MODE="0660"' 'SUBSYSTEMS=="usb", MODEX="0660"' 'GROUP=="plugdev"' \
                'KERNEL="x"' 'MODE="0660' 'ATTR=="1"' 'KERNEL{x}=="y"'; do
    printf '%s\n' "$sample" >"$tmp/bad.rules"
    udev_lint "$tmp/bad.rules" >/dev/null && { echo "checker accepts: $sample"; bad=1; }
  done
  # Each device the program opens is given to the seat user and to plugdev.
  vendor=$(sed -n 's/^#define MODULE_VENDOR_ID 0x\([0-9A-Fa-f]*\)u\?$/\1/p' Cindervex2/common/qModuleUSB.h | tr A-F a-f)
  node=$(sed -n 's|^#define MODULE_KERNEL_NODE_FORMAT "/dev/\([^%]*\)%.*|\1|p' Cindervex2/common/qModuleUSB.h)
  for line in "SUBSYSTEM==\"usb\".*ATTR{idVendor}==\"$vendor\"" "KERNEL==\"${node//./\\.}\*\"" \
              'SUBSYSTEM=="hidraw".*ATTRS{idVendor}=="1fc9", ATTRS{idProduct}=="0130"'; do
    grep -v '^#' "$rules" | grep -E "$line" | grep -F 'TAG+="uaccess"' | grep -F 'GROUP="plugdev"' |
      grep -qF 'MODE="0660"' || { echo "no rule giving access to: $line"; bad=1; }
  done
  return $bad
}

# completion WORD...: what the completion offers for the last word of "updater WORD...".
completion() {
  bash -c 'source dist/bash-completion/updater; COMP_WORDS=(updater "$@"); COMP_CWORD=$#; _updater
           printf "%s\n" "${COMPREPLY[@]}"' completion "$@" | sort
}

check_completion() {
  diff <(printf '%s\n' RECOVER TCP TCPIP USB) <(completion -t "") || return 1
  diff <(program_options | sort) <(completion -D "")
}

check install check_install
check deb check_deb
check man check_man
check udev check_udev
check completion check_completion
echo "packaging: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
