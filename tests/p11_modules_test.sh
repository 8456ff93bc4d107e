#!/usr/bin/env bash
# The PKCS#11 class on the modules people run, each started by this test
# and stopped again:
#   softhsm      SoftHSM2, loaded directly
#   proxy        p11-kit's proxy over a private module configuration (a
#                private mount namespace: p11-kit reads no user
#                configuration as root)
#   remote       p11-kit server exporting SoftHSM2 on a socket of its own,
#                used through p11-kit-client.so; also a server that dies at
#                the commit of an overwrite, before and after it
#   opencryptoki the soft token, its slot daemon in a private mount namespace
#   tpm2         tpm2-pkcs11 on swtpm, where its packages can be installed
#                without replacing the system's init (else skipped)
# Every case runs the tool (TOOL) through the counting wrapper (WRAP), so
# that each command's C_Login calls are counted, and fills one row of the
# module x operation table printed at the end.
#
#   p11_modules_test.sh TOOL SIM WRAP WORK [MODULE...]
# Exit 0 when every case that could run passed.
set -u
TOOL=$1 SIM=$2 WRAP=$3 WORK=$4
shift 4
MODULES=("$@")
[[ ${#MODULES[@]} -eq 0 ]] && MODULES=(softhsm kills proxy remote opencryptoki tpm2)

SOFTHSM=/usr/lib/softhsm/libsofthsm2.so
MULTIARCH=$(gcc -print-multiarch 2>/dev/null || echo x86_64-linux-gnu)
P11LIB=/usr/lib/$MULTIARCH
PROXY=$P11LIB/p11-kit-proxy.so
CLIENT=$P11LIB/pkcs11/p11-kit-client.so
OCK=$P11LIB/opencryptoki/libopencryptoki.so.0
PIN=12345678
SO_PIN=87654321


ops=(write read overwrite empty list erase mkdir-rmdir pse-to pse-back wrong-pin absent)
failures=0

# t NAME EXPECTED-EXIT ARGS...: the tool with NORDAIO_PIN=$CUR_PIN; output in
# $WORK/out, errors in $WORK/err.
t() {
  local name=$1 want=$2
  shift 2
  : >"$LOGIN_LOG"
  NORDAIO_PIN=$CUR_PIN "$TOOL" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
  local rc=$?
  if [[ $rc != "$want" ]]; then
    echo "  $MOD $name: exit $rc, expected $want: $(head -c 400 "$WORK/err")" >&2
    return 1
  fi
  return 0
}
logins() { grep -c '^C_Login$' "$LOGIN_LOG" 2>/dev/null; }

row() {
  local line
  printf -v line '%-13s' "$MOD"
  for op in "${ops[@]}"; do printf -v line '%s %-11s' "$line" "${RES[$op]:--}"; done
  echo "$line" >>"$WORK/table"
}

# The operation table on ROOT ("PKCS11 <label>:/"), through the wrapper over
# module $1.
run_ops() {
  local real=$1
  declare -gA RES=()
  export P11WRAP_MODULE=$real NORDAIO_PKCS11_MODULE=$WRAP
  LOGIN_LOG=$WORK/$MOD.logins
  export P11WRAP_LOG=$LOGIN_LOG
  CUR_PIN=$PIN
  head -c 1024 /dev/urandom >"$WORK/a.bin"
  head -c 700 /dev/urandom >"$WORK/b.bin"
  : >"$WORK/empty.bin"
  local ok
  ok=fail; t write 0 put "${ROOT}d/f1" "$WORK/a.bin" && ok=ok; RES[write]=$ok
  ok=fail; t read 0 cat "${ROOT}d/f1" && cmp -s "$WORK/out" "$WORK/a.bin" && ok=ok; RES[read]=$ok
  ok=fail; t overwrite 0 put "${ROOT}d/f1" "$WORK/b.bin" && t overwrite-read 0 cat "${ROOT}d/f1" &&
    cmp -s "$WORK/out" "$WORK/b.bin" && ok=ok; RES[overwrite]=$ok
  ok=fail; t empty 0 put "${ROOT}d/e0" "$WORK/empty.bin" && t empty-read 0 cat "${ROOT}d/e0" &&
    [[ ! -s $WORK/out ]] && ok=ok; RES[empty]=$ok
  ok=fail
  if t list 0 ls -l -r "$ROOT" && grep -q "700 .*d/f1" "$WORK/out" && grep -q " 0 .*d/e0" "$WORK/out" &&
    ! grep -q '/\.\.' "$WORK/out"; then ok=ok; fi
  # One login for the whole listing command.
  if [[ $ok == ok && $(logins) -gt 1 ]]; then
    echo "  $MOD list: $(logins) C_Login" >&2
    ok=fail
  fi
  RES[list]=$ok
  ok=fail; t erase 0 rm "${ROOT}d/f1" && t erase-gone 1 cat "${ROOT}d/f1" && ok=ok; RES[erase]=$ok
  t erase-empty 0 rm "${ROOT}d/e0" || true
  # Directories are label prefixes: mkdir makes sure of the token, rmdir
  # refuses while a file lies below, and the directory goes with it.
  ok=fail
  t mkdir 0 mkdir "${ROOT}m/n" && t mkdir-file 0 put "${ROOT}m/n/f" "$WORK/a.bin" &&
    t rmdir-full 1 rmdir "${ROOT}m/n" && t rmdir-rm 0 rm "${ROOT}m/n/f" && t rmdir-gone 1 ls "${ROOT}m/n" && ok=ok
  RES[mkdir-rmdir]=$ok
  RES[pse-to]=skip
  RES[pse-back]=skip
  rm -rf "$WORK/pse-src"
  if "$SIM" pse-demo "$WORK/pse-src" >/dev/null 2>&1; then
    rm -rf "$WORK/pse-back"
    ok=fail; t pse-to 0 pse copy "$WORK/pse-src" "${ROOT}pse" && ok=ok; RES[pse-to]=$ok
    ok=fail
    if t pse-back 0 pse copy "${ROOT}pse" "$WORK/pse-back"; then
      ok=ok
      for f in mk.db3 masks.db3 kek.opq; do cmp -s "$WORK/pse-src/$f" "$WORK/pse-back/$f" || ok=fail; done
    fi
    RES[pse-back]=$ok
    for f in mk.db3 masks.db3 kek.opq rand.opq; do t pse-clean 0 rm -f "${ROOT}pse/$f" || true; done
  fi
  # A wrong PIN: one C_Login for the whole command, "wrong PIN" said.
  CUR_PIN=00000000
  ok=fail
  if t wrong-pin 1 cat "${ROOT}d/x"; then
    local n
    n=$(logins)
    if [[ $n == 1 ]] && grep -qi 'wrong PIN\|PIN_INCORRECT' "$WORK/err"; then
      ok="ok(1try)"
    else
      echo "  $MOD wrong-pin: $n C_Login: $(head -c 300 "$WORK/err")" >&2
    fi
  fi
  # Every command costs the token one try at most.
  local i tries="" n
  for i in 1 2 3 4 5 6; do
    local args=()
    case $i in
      1) args=(rm "${ROOT}d/x") ;;
      2) args=(cp "${ROOT}d/x" "$WORK/x.bin") ;;
      3) args=(ls -l -r "$ROOT") ;;
      4) args=(mkdir "${ROOT}q") ;;
      5) args=(stat "${ROOT}d/x") ;;
      6) args=(pse copy "${ROOT}pse" "$WORK/pse-wrong") ;;
    esac
    : >"$LOGIN_LOG"
    NORDAIO_PIN=$CUR_PIN "$TOOL" "${args[@]}" >/dev/null 2>&1 </dev/null
    n=$(logins)
    tries="$tries ${args[0]}=$n"
    if [[ $n -gt 1 ]]; then
      echo "  $MOD wrong PIN: '${args[*]}' cost $n tries" >&2
      ok=fail
    fi
    # The right PIN resets the token's count of failures (opencryptoki
    # locks the user PIN after three).
    NORDAIO_PIN=$PIN "$TOOL" stat "${ROOT}d/x" >/dev/null 2>&1 </dev/null
  done
  echo "$MOD: C_Login per command with a wrong PIN:$tries" >>"$WORK/notes"
  RES[wrong-pin]=$ok
  CUR_PIN=$PIN
  # The right PIN afterwards resets the token's count of failures.
  t reset-count 1 cat "${ROOT}d/x" || true
  ok=fail
  t absent 1 cat "PKCS11 no-such-token:/d/f1" && grep -qi 'token not found\|no token' "$WORK/err" && ok=ok
  RES[absent]=$ok
  for op in "${ops[@]}"; do [[ ${RES[$op]} == fail ]] && failures=$((failures + 1)); done
  row
  unset P11WRAP_LOG P11WRAP_MODULE
  return 0
}

softhsm_conf() {  # $1 dir: a SoftHSM2 configuration with one token "modtok"
  mkdir -p "$1/tokens"
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\nlog.level = ERROR\n' "$1" >"$1/softhsm2.conf"
  export SOFTHSM2_CONF=$1/softhsm2.conf
  softhsm2-util --init-token --free --label modtok --pin $PIN --so-pin $SO_PIN >/dev/null
}

# Runs run_ops in a private mount namespace after the set-up commands $2
# (a script; exit 100 there means "cannot run here"); $1: the module.
in_namespace() {
  local real=$1 setup=$2 teardown=${3:-}
  export -f run_ops t logins row
  export WORK TOOL SIM WRAP PIN SO_PIN ROOT MOD
  unshare -m bash -c "
    $setup
    declare -a ops=(${ops[*]})
    failures=0
    run_ops '$real'
    $teardown
    exit \$failures"
}

case_softhsm() {
  softhsm_conf "$WORK/softhsm"
  ROOT="PKCS11 modtok:/"
  run_ops "$SOFTHSM"
}

# An overwrite killed at each PKCS#11 call in turn (the process ends at
# once, no clean-up): the next access finds exactly the old or the new
# content, a listing shows no temporary label, and the next write repairs.
case_kills() {
  softhsm_conf "$WORK/kills"
  ROOT="PKCS11 modtok:/"
  export P11WRAP_MODULE=$SOFTHSM NORDAIO_PKCS11_MODULE=$WRAP
  LOGIN_LOG=$WORK/kills.logins
  CUR_PIN=$PIN
  head -c 1024 /dev/urandom >"$WORK/old.bin"
  head -c 1024 /dev/urandom >"$WORK/new.bin"
  t kills-setup 0 put "${ROOT}k/f" "$WORK/old.bin" || { failures=$((failures + 1)); return; }
  # The calls of one undisturbed overwrite.
  export P11WRAP_LOG=$WORK/kills.calls
  : >"$P11WRAP_LOG"
  NORDAIO_PIN=$PIN "$TOOL" put "${ROOT}k/f" "$WORK/old.bin" >/dev/null 2>&1
  local total old=0 new=0 k bad=0
  total=$(wc -l <"$P11WRAP_LOG")
  unset P11WRAP_LOG
  for ((k = 1; k <= total; ++k)); do
    P11WRAP_DIE_AT=$k NORDAIO_PIN=$PIN "$TOOL" put "${ROOT}k/f" "$WORK/new.bin" >/dev/null 2>&1
    if ! t kills-read 0 cat "${ROOT}k/f"; then
      bad=$((bad + 1))
    elif cmp -s "$WORK/out" "$WORK/old.bin"; then
      old=$((old + 1))
    elif cmp -s "$WORK/out" "$WORK/new.bin"; then
      new=$((new + 1))
    else
      echo "  kills: call $k: neither old nor new" >&2
      bad=$((bad + 1))
    fi
    if ! t kills-ls 0 ls -r "${ROOT}k" || [[ $(cat "$WORK/out") != "${ROOT}k/f" ]]; then
      echo "  kills: call $k: listing $(cat "$WORK/out")" >&2
      bad=$((bad + 1))
    fi
    # The next write repairs: afterwards exactly one object of the file.
    t kills-repair 0 put "${ROOT}k/f" "$WORK/old.bin" || bad=$((bad + 1))
    local objects
    objects=$(pkcs11-tool --module "$SOFTHSM" --token-label modtok --login --pin $PIN --list-objects --type data 2>/dev/null |
      grep -c "label: *'/k/f")
    if [[ $objects != 1 ]]; then
      echo "  kills: call $k: $objects objects after the repair" >&2
      bad=$((bad + 1))
    fi
  done
  echo "kills: an overwrite ended at each of its $total PKCS#11 calls: $old old, $new new, $bad wrong" >>"$WORK/notes"
  failures=$((failures + bad))
  unset P11WRAP_MODULE NORDAIO_PKCS11_MODULE
}

case_proxy() {
  [[ -e $PROXY ]] || { SKIP="p11-kit-proxy.so missing"; return; }
  softhsm_conf "$WORK/proxy-hsm"
  mkdir -p "$WORK/proxy-conf/modules" "$WORK/proxy-empty"
  printf 'module: %s\n' "$SOFTHSM" >"$WORK/proxy-conf/modules/softhsm.module"
  printf 'user-config: none\n' >"$WORK/proxy-conf/pkcs11.conf"
  ROOT="PKCS11 modtok:/"
  # p11-kit reads /etc/pkcs11 and its packaged modules only: both replaced
  # by the test's own, in a mount namespace of this case alone.
  in_namespace "$PROXY" '
    mkdir -p /etc/pkcs11 && mount --bind "$WORK/proxy-conf" /etc/pkcs11 || exit 100
    if [[ -d /usr/share/p11-kit/modules ]]; then mount --bind "$WORK/proxy-empty" /usr/share/p11-kit/modules || exit 100; fi'
  local rc=$?
  if [[ $rc == 100 ]]; then SKIP="no private mount namespace here"; else failures=$((failures + rc)); fi
}

start_server() {  # $1: extra environment for the server (P11WRAP_DIE=...)
  rm -f "$WORK/remote.sock"
  env $1 P11WRAP_MODULE=$SOFTHSM P11WRAP_LOG= p11-kit server -f -n "$WORK/remote.sock" --provider "$WRAP" \
    "pkcs11:" >/dev/null 2>&1 &
  SERVER=$!
  for _ in $(seq 100); do [[ -S $WORK/remote.sock ]] && break; sleep 0.05; done
  export P11_KIT_SERVER_ADDRESS="unix:path=$WORK/remote.sock"
}
stop_server() {
  kill "$SERVER" 2>/dev/null
  wait "$SERVER" 2>/dev/null
  return 0
}

case_remote() {
  [[ -e $CLIENT ]] || { SKIP="p11-kit-client.so missing"; return; }
  softhsm_conf "$WORK/remote-hsm"
  ROOT="PKCS11 modtok:/"
  start_server ""
  if [[ ! -S $WORK/remote.sock ]]; then
    stop_server
    SKIP="p11-kit server did not start"
    return
  fi
  run_ops "$CLIENT"
  stop_server
  # The server dies at the commit of an overwrite: the tool reports the
  # outcome as unknown (and does not die of SIGPIPE); the next access finds
  # exactly the old content (died before the old object went) or the new
  # one (after), no temporary label, and the next write repairs.
  export NORDAIO_PKCS11_MODULE=$CLIENT
  LOGIN_LOG=$WORK/remote.logins
  CUR_PIN=$PIN
  local when
  for when in before after; do
    start_server ""
    t kill-setup 0 put "${ROOT}k/f" "$WORK/a.bin" || failures=$((failures + 1))
    stop_server
    start_server "P11WRAP_DIE=C_DestroyObject:$when"
    NORDAIO_PIN=$PIN "$TOOL" -v put "${ROOT}k/f" "$WORK/b.bin" >"$WORK/out" 2>"$WORK/err" </dev/null
    local rc=$? verdict=ok want=$WORK/a.bin
    cp "$WORK/err" "$WORK/kill-$when.err"
    stop_server
    start_server ""
    [[ $when == after ]] && want=$WORK/b.bin
    if [[ $rc == 141 ]]; then
      verdict="died of SIGPIPE"
    elif [[ $rc == 0 ]]; then
      verdict="reported success"
    elif ! grep -q 'commit outcome unknown' "$WORK/err"; then
      verdict="no 'commit outcome unknown' (exit $rc: $(head -c 300 "$WORK/err"))"
    elif ! grep -Eq 'commit outcome unknown \(the connection to the token broke\); (read back|it could not be read back)' "$WORK/err"; then
      verdict="the tool did not say what it found (exit $rc: $(head -c 300 "$WORK/err"))"
    fi
    if ! t kill-read 0 cat "${ROOT}k/f" || ! cmp -s "$WORK/out" "$want"; then
      verdict="not exactly the $when content"
    elif ! t kill-ls 0 ls -r "${ROOT}k" || grep -q '\.\.' "$WORK/out"; then
      verdict="temporary label listed"
    elif ! t kill-repair 0 put "${ROOT}k/f" "$WORK/a.bin" || ! t kill-rm 0 rm "${ROOT}k/f"; then
      verdict="no repair"
    fi
    stop_server
    echo "remote, server killed at the commit ($when the old object went): exit $rc, $verdict" >>"$WORK/notes"
    [[ $verdict == ok ]] || failures=$((failures + 1))
  done
  unset P11_KIT_SERVER_ADDRESS NORDAIO_PKCS11_MODULE
}

case_opencryptoki() {
  [[ -e $OCK && -x /usr/sbin/pkcsslotd ]] || { SKIP="opencryptoki not installed"; return; }
  mkdir -p "$WORK/ock/"{etc,lib/swtok/TOK_OBJ,run,lock,shm}
  printf 'version opencryptoki-3.1\n\nslot 3\n{\nstdll = libpkcs11_sw.so\ntokname = swtok\n}\n' \
    >"$WORK/ock/etc/opencryptoki.conf"
  ROOT="PKCS11 ocktok:/"
  # The slot daemon and the token's files in a mount namespace of this
  # case: the daemon is started here and stopped by its id.
  in_namespace "$OCK" '
    mkdir -p /etc/opencryptoki /var/lib/opencryptoki /run/opencryptoki /var/lock/opencryptoki
    mount --bind "$WORK/ock/etc" /etc/opencryptoki && mount --bind "$WORK/ock/lib" /var/lib/opencryptoki &&
      mount --bind "$WORK/ock/run" /run/opencryptoki && mount --bind "$WORK/ock/lock" /var/lock/opencryptoki &&
      mount --bind "$WORK/ock/shm" /dev/shm || exit 100
    getent group pkcs11 >/dev/null || groupadd -r pkcs11 || exit 100
    chgrp -R pkcs11 "$WORK/ock" && chmod -R g+rwx "$WORK/ock"
    /usr/sbin/pkcsslotd -f >"$WORK/ock/slotd.log" 2>&1 &
    slotd=$!
    for _ in $(seq 100); do [[ -S /run/opencryptoki/pkcsslotd.socket ]] && break; sleep 0.05; done
    if ! printf "ocktok\n" | pkcsconf -I -c 3 -S $SO_PIN >/dev/null || ! pkcsconf -u -c 3 -S $SO_PIN -n $PIN >/dev/null; then
      kill "$slotd"
      exit 100
    fi' '
    # A PIN the tests locked would stay locked: the SO sets it again.
    pkcsconf -u -c 3 -S $SO_PIN -n $PIN >/dev/null 2>&1
    kill "$slotd"
    wait "$slotd" 2>/dev/null'
  local rc=$?
  if [[ $rc == 100 ]]; then SKIP="opencryptoki slot daemon or token set-up failed"; else failures=$((failures + rc)); fi
}

case_tpm2() {
  # On Debian 12 the swtpm transport of the TPM software stack
  # (libtss2-tcti-swtpm0) depends on udev, which upgrades systemd and
  # installs it as the system's init: the build scripts do not install it.
  if ! dpkg -s libtpm2-pkcs11-1 libtss2-tcti-swtpm0 swtpm >/dev/null 2>&1; then
    SKIP="tpm2-pkcs11 on swtpm needs libtss2-tcti-swtpm0, which on Debian 12 pulls in udev and systemd as init"
    return
  fi
  SKIP="tpm2-pkcs11 on swtpm: packages present, but its token set-up (tpm2_ptool over swtpm) is not automated yet"
}

rm -rf "$WORK"
mkdir -p "$WORK"
{
  printf '%-13s' module
  for op in "${ops[@]}"; do printf ' %-11s' "$op"; done
  echo
} >"$WORK/table"
: >"$WORK/notes"
for MOD in "${MODULES[@]}"; do
  SKIP=""
  before=$failures
  "case_$MOD"
  [[ -n $SKIP ]] && echo "$MOD: skipped: $SKIP" >>"$WORK/notes"
  echo "$MOD: $((failures - before)) failed" >&2
done
cat "$WORK/table" "$WORK/notes"
echo "$failures failed"
[[ $failures == 0 ]]
