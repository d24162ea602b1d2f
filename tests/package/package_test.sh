#!/usr/bin/env bash
# The Debian package: what dpkg-deb lists, an install into a scratch root
# (dpkg --root, maintainer scripts run outside a chroot with DPKG_ROOT set),
# the installed system process, telnet server and tools working from there (a
# telnet login reaching the interpreter of the system directory),
# the unit passing systemd-analyze verify, and purge then install again
# leaving nothing behind.
#   package_test.sh DEB "PROGRAM;PROGRAM..." BIN_DIR
set -uo pipefail
deb=$1
IFS=';' read -r -a programs <<<"$2"
bin=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }

[ -f "$deb" ] || die "$deb is not built: cmake --build --preset linux --target package"
for p in "${programs[@]}"; do
  [ "$deb" -nt "$bin/$p" ] || die "$deb is older than $bin/$p: build the package target again"
done

# What the package holds.
contents=$(dpkg-deb --contents "$deb") || die "dpkg-deb --contents failed"
has() { grep -Eq "$1" <<<"$contents" || fail "the package lacks $2"; }
has '^drwxr-xr-x root/root .* \./usr/lib/tarvik/$' "/usr/lib/tarvik, traversable by every account"
for p in "${programs[@]}"; do has "^-rwxr-xr-x root/root .* \./usr/lib/tarvik/$p\$" "the program $p"; done
in_dir=$(grep -Ec ' \./usr/lib/tarvik/[^/]+$' <<<"$contents")
[ "$in_dir" = "${#programs[@]}" ] || fail "/usr/lib/tarvik holds $in_dir files, not the ${#programs[@]} programs"
has ' \./usr/bin/reg -> \.\./lib/tarvik/reg$' "reg on the path"
has ' \./usr/bin/eventvwr -> \.\./lib/tarvik/eventvwr$' "eventvwr on the path"
has ' \./usr/bin/ntsc -> \.\./lib/tarvik/sc$' "the service tool on the path as ntsc"
has ' \./usr/sbin/ntsysd -> \.\./lib/tarvik/ntsysd$' "ntsysd on the path"
has '^-rw-r--r-- root/root .* \./etc/pam\.d/ntlayer$' "the PAM service"
has '^-rw-r--r-- root/root .* \./lib/systemd/system/ntsysd\.service$' "the unit"
has '^drwxr-xr-x root/root .* \./var/lib/ntroot/$' "the system root"
has '^-rw-r--r-- root/root .* \./usr/share/doc/tarvik/examples/stunnel-tarvik\.conf$' "the TLS front's example"
grep -Eq ' \./etc/stunnel/' <<<"$contents" && fail "the TLS front is enabled (a file in /etc/stunnel)"
has ' \./var/lib/ntroot/system32/cmd -> \.\./\.\./\.\./\.\./usr/lib/tarvik/cmd$' "the interpreter in the system directory"
# Every library a program links comes from a package the package depends on.
depends=" $(dpkg-deb -f "$deb" Depends | tr -d ','),"
grep -q ' libpam-runtime[ ,]' <<<"$depends" || fail "Depends lacks libpam-runtime: $depends"
for p in "${programs[@]}"; do
  for so in $(readelf -d "$bin/$p" | awk '/NEEDED/ { gsub(/[][]/, "", $5); print $5 }'); do
    # The dynamic loader (needed by programs that carry the C++ runtime)
    # is listed by its path alone.
    path=$(ldd "$bin/$p" | awk -v so="$so" '$1 == so { print $3 } $1 ~ ("/" so "$") { print $1 }')
    owner=$({ dpkg -S "$path" || dpkg -S "/usr${path#/usr}" || dpkg -S "${path#/usr}"; } 2>/dev/null | head -1 | cut -d: -f1)
    [ -n "$owner" ] || { fail "$p links $so ($path), which no package holds"; continue; }
    grep -q " $owner[ ,]" <<<"$depends" || fail "$p links $so of $owner, which Depends lacks: $depends"
  done
done
control=$(mktemp -d)
scratch=$(mktemp -d /tmp/tvpkgroot.XXXXXX)
# The sessions run under the test account from the installed programs.
chmod 0755 "$scratch"
cleanup() {
  [ -n "${sysproc:-}" ] && kill -TERM "$sysproc" 2>/dev/null && wait "$sysproc" 2>/dev/null
  rm -rf "$control" "$scratch"
}
trap cleanup EXIT
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles")" = /etc/pam.d/ntlayer ] || fail "conffiles: $(cat "$control/conffiles")"
for s in postinst prerm postrm; do [ -x "$control/$s" ] || fail "no $s script"; done

# A scratch root with an empty package database of its own.
mkdir -p "$scratch/var/lib/dpkg/info" "$scratch/var/lib/dpkg/updates" "$scratch/var/log"
touch "$scratch/var/lib/dpkg/status"
# What the scratch root holds, less the package database and the test's own logs.
listing() {
  (cd "$scratch" && find . | grep -v -e '^\./var/log/' -e '^\./var/lib/dpkg/' -e '^\./dpkg\.out$' -e '^\./ntsysd\.log$' | sort)
}
before=$(listing)
dpkg_scratch() {
  dpkg --root="$scratch" --force-script-chrootless --force-depends --log="$scratch/var/log/dpkg.log" "$@" \
    >"$scratch/dpkg.out" 2>&1 || { cat "$scratch/dpkg.out" >&2; die "dpkg $* failed"; }
}
dpkg_scratch -i "$deb"
for p in "${programs[@]}"; do [ -x "$scratch/usr/lib/tarvik/$p" ] || fail "$p not installed"; done
for t in usr/bin/reg usr/bin/eventvwr usr/bin/ntsc usr/sbin/ntsysd; do [ -x "$scratch/$t" ] || fail "$t does not lead to a program"; done
[ -f "$scratch/etc/pam.d/ntlayer" ] || fail "PAM service not installed"
grep -Eq '^session +include +common-session' "$scratch/etc/pam.d/ntlayer" || fail "the PAM service has no session stack"
grep -Eq '^account +requisite +pam_nologin\.so' "$scratch/etc/pam.d/ntlayer" || fail "the PAM service lacks pam_nologin"
[ "$(stat -c %a "$scratch/var/lib/ntroot")" = 755 ] || fail "the system root is not 0755"
# The unit as installed, its programs taken from the scratch root (a unit
# whose ExecStart is missing fails verification).
mkdir -p "$scratch/verify"
sed "s#/usr/lib/tarvik/#$scratch/usr/lib/tarvik/#g" "$scratch/lib/systemd/system/ntsysd.service" >"$scratch/verify/ntsysd.service"
verify=$(systemd-analyze verify --man=no "$scratch/verify/ntsysd.service" 2>&1) || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
rm -rf "$scratch/verify"

# The installed programs run from their place: the system process on the
# scratch root, the telnet server as its auto-start service on a free port.
root=$scratch/var/lib/ntroot
export NT_SYSTEM_ROOT=$root NT_SYSLOG_SOCKET=$scratch/no-syslog
port=0
# Below the kernel's ephemeral ports (32768 up), which other tests and
# every outgoing connection take from.
for _ in $(seq 50); do
  candidate=$((20000 + RANDOM % 12000))
  (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null || { port=$candidate; break; }
done
mkdir -p "$root/system32/drivers/etc"
printf 'telnet\t\t%s/tcp\n' "$port" >"$root/system32/drivers/etc/services"
"$scratch/usr/sbin/ntsysd" --foreground --root "$root" 2>"$scratch/ntsysd.log" &
sysproc=$!
answers() { "$scratch/usr/bin/ntsc" query >/dev/null 2>&1; }
for _ in $(seq 100); do answers && break; sleep 0.1; done
answers || die "the installed ntsysd does not answer: $(cat "$scratch/ntsysd.log")"
out=$("$scratch/usr/lib/tarvik/vtermd" install start 2>&1) || fail "vtermd install start: $out"
listening=no
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { listening=yes; break; }
  sleep 0.1
done
[ $listening = yes ] || fail "the installed vtermd does not listen on $port"
# The service reports itself running just after it listens: wait for the report.
running=no
for _ in $(seq 100); do
  "$scratch/usr/bin/ntsc" query "Tarvik Vtermd Server" | grep -q RUNNING && { running=yes; break; }
  sleep 0.1
done
[ $running = yes ] || fail "vtermd is not running"
# A login through the installed server, command starter, translator and
# the system directory's interpreter.
account=tvtestpkg password=tvtestpkg-Pw1
(
  flock 9
  id "$account" >/dev/null 2>&1 || { useradd -m -s /bin/sh "$account" && echo "$account:$password" | chpasswd; }
) 9>/tmp/tvtest-accounts.lock || fail "no test account $account"
out=$(timeout 120 expect -f "$(dirname "$0")/telnet-login.exp" 127.0.0.1 "$port" "$account" "$password" 2>&1) ||
  fail "a telnet login to the installed vtermd: $(tail -n 5 <<<"$out") $("$scratch/usr/bin/eventvwr" | tail -n 4)"
# An event of the manager reads through the installed (stripped) ntsysd's message table.
"$scratch/usr/bin/ntsc" create TvPackageMissing binPath= 'C:\no\such\program.exe' >/dev/null ||
  fail "ntsc create failed"
"$scratch/usr/bin/ntsc" start TvPackageMissing >/dev/null 2>&1
shown=$("$scratch/usr/bin/eventvwr" --source "Service Control Manager")
grep -q '    The TvPackageMissing service failed to start' <<<"$shown" || fail "eventvwr shows: $shown"
! grep -q 'no message text' <<<"$shown" || fail "the installed ntsysd lost its message table: $shown"
"$scratch/usr/bin/eventvwr" --json | python3 -c 'import json, sys; [json.loads(l) for l in sys.stdin]' ||
  fail "eventvwr --json does not parse"
"$scratch/usr/bin/reg" add 'HKLM\Software\Tarvik Package Test' /v Kept /t REG_SZ /d yes >/dev/null || fail "reg add failed"
kill -TERM "$sysproc"
wait "$sysproc"
sysproc=
(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && fail "vtermd still listens after the system process stopped"

# Purge leaves the scratch root as it was; a new install starts afresh.
dpkg_scratch --purge tarvik
after=$(listing)
[ "$after" = "$before" ] || fail "purge left: $(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"
dpkg_scratch -i "$deb"
fresh=$(cd "$root" && find . -mindepth 1 | sort | tr '\n' ' ')
[ "$fresh" = "./system32 ./system32/cmd " ] || fail "the system root came back with: $fresh"
dpkg_scratch --purge tarvik

if [ $failures -gt 0 ]; then
  echo "$failures failed" >&2
  exit 1
fi
echo "package checks passed"
