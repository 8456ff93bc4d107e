# End-to-end test of the command-line tool, run by ctest as
#   cmake -DTOOL=<nordaio> -DSIM=<nordaio-sim> -DWORK=<dir> [-DEMULATOR=<runner;args>]
#         -P tool_test.cmake
# Each command's cases as a table: exit status, then what its output must
# (or must not) hold. Token paths are served by the simulated devices, kept
# in WORK/sim for the whole test.
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
set(ENV{NORDAIO_SIM_HOME} "${WORK}/sim")
unset(ENV{NORDAIO_PIN})
if(EMULATOR)
  set(posix FALSE)
else()
  set(posix TRUE)
endif()

# run(<name> <expected exit> [INPUT <file>] [ENV <var=value>...] ARGS args...):
# runs the tool in WORK; leaves OUT (standard output) and ERR (standard
# error, after the output: the Wine runner hands both back as one).
function(run name expected)
  cmake_parse_arguments(R "" "INPUT" "ENV;ARGS" ${ARGN})
  set(input "")
  if(R_INPUT)
    set(input INPUT_FILE "${R_INPUT}")
  else()
    set(input INPUT_FILE "${WORK}/empty")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=NORDAIO_PIN ${R_ENV} ${EMULATOR} "${TOOL}" ${R_ARGS}
    WORKING_DIRECTORY "${WORK}" ${input}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${expected}")
    message(SEND_ERROR "${name}: exit ${rc}, expected ${expected}\nout: ${out}\nerr: ${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  set(ERR "${out}${err}" PARENT_SCOPE)
  set(ERR_ONLY "${err}" PARENT_SCOPE)
endfunction()

function(expect name text regex)
  if(NOT "${text}" MATCHES "${regex}")
    message(SEND_ERROR "${name}: \"${text}\" does not match ${regex}")
  endif()
endfunction()
function(expect_not name text regex)
  if("${text}" MATCHES "${regex}")
    message(SEND_ERROR "${name}: \"${text}\" matches ${regex}")
  endif()
endfunction()

# cases(<row>...): each row "name|exit|args separated by ,|regex OUT must
# match|regex ERR must match" (an empty regex: no check).
function(cases)
  foreach(row IN LISTS ARGN)
    string(REPLACE "|" ";" f "${row}")
    list(LENGTH f n)
    list(GET f 0 name)
    list(GET f 1 code)
    list(GET f 2 args)
    string(REPLACE "," ";" args "${args}")
    run(${name} ${code} ARGS ${args})
    if(n GREATER 3)
      list(GET f 3 out_re)
      if(NOT out_re STREQUAL "")
        expect(${name} "${OUT}" "${out_re}")
      endif()
    endif()
    if(n GREATER 4)
      list(GET f 4 err_re)
      if(NOT err_re STREQUAL "")
        expect(${name} "${ERR}" "${err_re}")
      endif()
    endif()
  endforeach()
endfunction()

function(same_bytes name a b)
  file(SHA256 "${a}" ha)
  file(SHA256 "${b}" hb)
  if(NOT ha STREQUAL hb)
    message(SEND_ERROR "${name}: ${a} and ${b} differ")
  endif()
endfunction()

file(WRITE "${WORK}/empty" "")
execute_process(COMMAND ${EMULATOR} "${SIM}" init RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nordaio-sim init: ${rc} ${err}")
endif()
file(WRITE "${WORK}/pin.ok" "12345678\n")
file(WRITE "${WORK}/pin.bad" "87654321\n")
file(CHMOD "${WORK}/pin.ok" "${WORK}/pin.bad" PERMISSIONS OWNER_READ OWNER_WRITE)

# Bytes a text mode would change: CR LF, a lone LF, Ctrl-Z.
string(ASCII 13 10 108 105 110 101 10 26 255 crlf)
file(WRITE "${WORK}/src.bin" "key${crlf}material")
file(SIZE "${WORK}/src.bin" src_size)

# ---- Parsing -------------------------------------------------------------------
cases(
  "version|0|--version|^nordaio [0-9]+\\.[0-9]+|"
  "no-subcommand|2||"
  "subcommand-help|0|put,--help|Usage: .*put|")
run(bad-option 2 ARGS ls --no-such-option)
expect(bad-option "${ERR}" "nordaio: [^\n]*--no-such-option")
run(unknown-command 2 ARGS lss x)
expect(unknown-command "${ERR}" "nordaio: unknown command 'lss'; did you mean 'ls'\\?")

# ---- put, cat, cp (bytes unchanged) ------------------------------------------------
run(put 0 ARGS put "deep/dir/a.bin" "src.bin")
same_bytes(put "${WORK}/src.bin" "${WORK}/deep/dir/a.bin")
if(posix)  # (the Wine runner gives programs no standard input)
  run(put-stdin 0 INPUT "${WORK}/src.bin" ARGS put "deep/dir/in.bin")
  expect_not(put-stdin "${ERR}" "reading standard input")
  same_bytes(put-stdin "${WORK}/src.bin" "${WORK}/deep/dir/in.bin")
else()
  run(put-in 0 ARGS put "deep/dir/in.bin" "src.bin")
endif()
execute_process(COMMAND ${EMULATOR} "${TOOL}" cat "deep/dir/a.bin"
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_FILE "${WORK}/cat.out" ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(SEND_ERROR "cat: exit ${rc}\n${err}")
endif()
same_bytes(cat "${WORK}/src.bin" "${WORK}/cat.out")
run(cp 0 ARGS cp "deep/dir/a.bin" "copy\\b.bin")
same_bytes(cp "${WORK}/src.bin" "${WORK}/copy/b.bin")
file(MAKE_DIRECTORY "${WORK}/into")
run(cp-many 0 ARGS cp "deep/dir/a.bin" "deep/dir/in.bin" "into")
same_bytes(cp-many-a "${WORK}/src.bin" "${WORK}/into/a.bin")
same_bytes(cp-many-in "${WORK}/src.bin" "${WORK}/into/in.bin")
cases(
  "cp-many-not-dir|1|cp,src.bin,deep/dir/a.bin,src.bin||cannot copy into 'src.bin': not a directory"
  "cp-dir-without-r|1|cp,deep,elsewhere||cannot copy 'deep': is a directory \\(use -r\\)"
  "cat-missing|1|cat,nothing-here||^nordaio cat: cannot read 'nothing-here': no such file or directory\n$")

# cp -r disk -> token -> disk: a tree with token-style names (4 hex digits).
file(WRITE "${WORK}/tree/a001" "first${crlf}")
file(WRITE "${WORK}/tree/1b00/b001" "second file")
file(MAKE_DIRECTORY "${WORK}/tree/1c00")
run(cp-r-to-token 0 ENV NORDAIO_PIN=12345678 ARGS cp -r tree "ruToken:/7a00")
run(cp-r-from-token 0 ARGS cp -r "ruToken:/7a00" back)
same_bytes(cp-r-a "${WORK}/tree/a001" "${WORK}/back/a001")
same_bytes(cp-r-b "${WORK}/tree/1b00/b001" "${WORK}/back/1b00/b001")
if(NOT IS_DIRECTORY "${WORK}/back/1c00")
  message(SEND_ERROR "cp -r: the empty directory was not copied")
endif()

# ---- ls: sorted by name, -U, -l, --json, default . ---------------------------------
file(MAKE_DIRECTORY "${WORK}/order")
foreach(n c a b)
  run(order-${n} 0 ARGS put "order/${n}.bin" "src.bin")
endforeach()
file(MAKE_DIRECTORY "${WORK}/order/sub")
cases(
  "ls-sorted|0|ls,order|order[/\\\\]a\\.bin\norder[/\\\\]b\\.bin\norder[/\\\\]c\\.bin\n$|"
  "ls-long|0|ls,-l,-d,order|d +-  order[/\\\\]sub\n|"
  "ls-long-size|0|ls,-l,order|- +${src_size}  order[/\\\\]a\\.bin\n|"
  "ls-json|0|ls,--json,-d,order|\"path\": \"order[/\\\\]+sub\", \"type\": \"directory\", \"size\": null|"
  "ls-json-file|0|ls,--json,order|\"path\": \"order[/\\\\]+a\\.bin\", \"type\": \"file\", \"size\": ${src_size}|"
  "ls-recursive|0|ls,-r,-d,deep|deep[/\\\\]dir\ndeep[/\\\\]dir[/\\\\]a\\.bin\n|"
  "ls-pattern|0|ls,deep/dir/*.bin|a\\.bin|"
  "ls-missing|1|ls,no/such/dir||^nordaio ls: cannot list 'no/such/dir': [^\n]*\n$"
  "ls-token|0|ls,-r,-d,ruToken:/7a00|ruToken:[/\\\\]7a00[/\\\\]1b00[/\\\\]b001|"
  "ls-unsorted|0|ls,-U,order|a\\.bin|")
run(ls-default 0 ARGS ls -d)
expect(ls-default "${OUT}" "(^|\n)(\\.[/\\\\])?order\n")

# ---- stat ------------------------------------------------------------------------------
cases(
  "stat|0|stat,copy/b.bin|type: file\nsize: ${src_size}|"
  "stat-dir|0|stat,deep|type: directory|"
  "stat-json|0|stat,--json,copy/b.bin,deep|\"type\": \"file\", \"size\": ${src_size}}.*\"type\": \"directory\"|"
  "stat-missing|1|stat,nothing-here||cannot stat 'nothing-here': no such file or directory")

# ---- rm, mkdir, rmdir ------------------------------------------------------------------
cases(
  "rm|0|rm,copy/b.bin,into/a.bin||"
  "rm-again|1|rm,copy/b.bin||^nordaio rm: cannot erase 'copy/b.bin': no such file or directory\n$"
  "rm-force|0|rm,-f,copy/b.bin,into/in.bin||"
  "rm-dir|1|rm,copy||is a directory"
  "rm-token|0|rm,--pin-file,pin.ok,ruToken:/7a00/a001||"
  "mkdir|0|mkdir,m/n/o,m/p||"
  "mkdir-on-file|1|mkdir,src.bin||cannot create directory 'src.bin'"
  "rmdir|0|rmdir,m/n/o,m/p||"
  "rmdir-nonempty|1|rmdir,deep||^nordaio rmdir: cannot remove directory 'deep': directory not empty\n$")
foreach(gone copy/b.bin into/a.bin into/in.bin m/n/o m/p)
  if(EXISTS "${WORK}/${gone}")
    message(SEND_ERROR "rm/rmdir: ${gone} is still there")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${WORK}/m/n")
  message(SEND_ERROR "mkdir: no directory m/n")
endif()

# ---- Errors: one line by default, the queue with -v ----------------------------------------
cases(
  "put-under-file|1|put,src.bin/x,src.bin||^nordaio put: cannot write 'src.bin/x': [^\n]+\n$"
  "put-under-file-v|1|-v,put,src.bin/x,src.bin||CADB_write_file.*\nnordaio put: cannot write 'src.bin/x':")
string(REPEAT "0123456789" 900 big)
file(WRITE "${WORK}/big.bin" "${big}")
cases(
  "put-too-big|1|put,iButton:\\KEYS\\big.001,big.bin||file too large for this token"
  "no-reader|1|put,ruToken 7:/a001,src.bin||cannot write 'ruToken 7:/a001': no such token reader"
  "put-ibutton-name|1|put,iButton:\\KEYS\\ab.bin,src.bin||^nordaio put: cannot write 'iButton:.KEYS.ab.bin': name not possible on an iButton [^\n]+\n$"
  "rm-ibutton-name|1|rm,-f,iButton:\\KEYS\\mk.257||^nordaio rm: cannot erase 'iButton:.KEYS.mk.257': name not possible on an iButton")

# ---- PINs: wrong PIN said and not offered again; no PIN; --pin-fd; file mode -----------------
run(wrong-pin 1 ENV NORDAIO_PIN=87654321 ARGS put ruToken:/7a00/c001 src.bin)
expect(wrong-pin "${ERR}" "^nordaio put: cannot write 'ruToken:/7a00/c001': wrong PIN \\(14 tries left\\)\n$")
run(wrong-pin-many 1 ARGS --pin-file pin.bad cp tree/a001 tree/1b00/b001 ruToken:/7a00)
expect(wrong-pin-many "${ERR}" "wrong PIN \\(13 tries left\\)\n$")
expect_not(wrong-pin-many "${ERR}" "b001")
run(no-pin 1 ARGS put ruToken:/7a00/c001 src.bin)
expect(no-pin "${ERR}" "no PIN given")
if(posix)
  run(pin-fd 0 INPUT "${WORK}/pin.ok" ARGS --pin-fd 0 put ruToken:/7a00/c001 src.bin)
else()
  run(pin-file 0 ARGS put ruToken:/7a00/c001 src.bin --pin-file pin.ok)
endif()
run(pin-env 0 ENV NORDAIO_PIN=12345678 ARGS rm ruToken:/7a00/c001)

# ---- token list ------------------------------------------------------------------------------
run(token-list 0 ARGS token list)
expect(token-list "${OUT}" "ruToken +yes +ruToken 0:/ +ruToken +0a1b2c3d +Aktiv Co\\. ruToken 0")
run(token-list-json 0 ARGS token list --json)
expect(token-list-json "${OUT}" "^\\[\n.*\\{\"family\": \"ruToken\", \"reader\": \"Aktiv Co\\. ruToken 0\", \"path\": \"ruToken 0:/\", \"token\": true, \"label\": \"ruToken\", \"id\": \"0a1b2c3d\"\\}")
expect(token-list-json "${OUT}" "\"family\": \"eToken\", \"reader\": \"AKS ifdh 0\"")
expect(token-list-json "${OUT}" "\n\\]\n$")

# ---- PKCS#11 tokens (SoftHSM2; native builds where it is installed) ---------------------------
set(softhsm_module /usr/lib/softhsm/libsofthsm2.so)
find_program(softhsm_util softhsm2-util)
if(posix AND softhsm_util AND EXISTS "${softhsm_module}")
  file(MAKE_DIRECTORY "${WORK}/hsm/tokens")
  file(WRITE "${WORK}/hsm/softhsm2.conf"
       "directories.tokendir = ${WORK}/hsm/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")
  set(ENV{SOFTHSM2_CONF} "${WORK}/hsm/softhsm2.conf")
  set(ENV{NORDAIO_PKCS11_MODULE} "${softhsm_module}")
  execute_process(COMMAND "${softhsm_util}" --init-token --free --label tooltok --pin 12345678 --so-pin 87654321
                  RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "softhsm2-util --init-token: ${rc} ${err}")
  endif()
  execute_process(COMMAND ${EMULATOR} "${SIM}" pse-demo "${WORK}/p11-src" RESULT_VARIABLE rc OUTPUT_QUIET)
  set(ENV{NORDAIO_PIN} 12345678)
  run(p11-put 0 ENV NORDAIO_PIN=12345678 ARGS put "PKCS11 tooltok:/d/k.bin" src.bin)
  run(p11-cp 0 ENV NORDAIO_PIN=12345678 ARGS cp "PKCS11 tooltok:/d/k.bin" p11-copy.bin)
  same_bytes(p11-cp "${WORK}/p11-copy.bin" "${WORK}/src.bin")
  run(p11-ls 0 ENV NORDAIO_PIN=12345678 ARGS ls -l -r "PKCS11 tooltok:/")
  expect(p11-ls "${OUT}" "${src_size} +PKCS11 tooltok:/d/k\\.bin")
  run(p11-stat 0 ENV NORDAIO_PIN=12345678 ARGS stat "PKCS11 tooltok:/d")
  expect(p11-stat "${OUT}" "type: directory")
  run(p11-token-list 0 ENV NORDAIO_PIN=12345678 ARGS token list)
  expect(p11-token-list "${OUT}" "PKCS11 +yes +PKCS11 tooltok:/ +tooltok +[0-9a-f]+ +SoftHSM")
  run(p11-wrong-pin 1 ENV NORDAIO_PIN=00000000 ARGS cat "PKCS11 tooltok:/d/k.bin")
  expect(p11-wrong-pin "${ERR}" "cannot read 'PKCS11 tooltok:/d/k.bin': wrong PIN")
  # A PIN goes to one token only: a search over two tokens that both need
  # a login meets the second one, and without a terminal to ask the
  # command stops (the second token is never offered the first one's PIN).
  execute_process(COMMAND "${softhsm_util}" --init-token --free --label tooltok2 --pin 12345678 --so-pin 87654321
                  RESULT_VARIABLE rc2 OUTPUT_QUIET ERROR_VARIABLE err)
  if(rc2 EQUAL 0)
    run(p11-two-tokens 1 ENV NORDAIO_PIN=12345678 ARGS cat "PKCS11:\\nowhere.bin")
    expect(p11-two-tokens "${ERR}" "cannot read 'PKCS11:.nowhere.bin': several tokens need a PIN; name the token\n$")
    run(p11-two-tokens-named 1 ENV NORDAIO_PIN=12345678 ARGS cat "PKCS11 tooltok2:/nowhere.bin")
    expect_not(p11-two-tokens-named "${ERR}" "several tokens")
  else()
    message(SEND_ERROR "softhsm2-util --init-token tooltok2: ${rc2} ${err}")
  endif()
  run(p11-rm 0 ENV NORDAIO_PIN=12345678 ARGS rm "PKCS11 tooltok:/d/k.bin")
  run(p11-rm-gone 1 ENV NORDAIO_PIN=12345678 ARGS cat "PKCS11 tooltok:/d/k.bin")
  if(rc EQUAL 0)
    # A key store onto the token (the disk names) and back.
    run(p11-pse-to 0 ENV NORDAIO_PIN=12345678 ARGS pse copy p11-src "PKCS11 tooltok:/pse")
    run(p11-pse-show 0 ENV NORDAIO_PIN=12345678 ARGS ls "PKCS11 tooltok:/pse")
    expect(p11-pse-show "${OUT}" "kek\\.opq")
    expect(p11-pse-show "${OUT}" "mk\\.db3")
    run(p11-pse-back 0 ENV NORDAIO_PIN=12345678 ARGS pse copy "PKCS11 tooltok:/pse" p11-back)
    foreach(f mk.db3 masks.db3 kek.opq)
      same_bytes(p11-pse-${f} "${WORK}/p11-src/${f}" "${WORK}/p11-back/${f}")
    endforeach()
  endif()
  unset(ENV{NORDAIO_PIN})
  unset(ENV{NORDAIO_PKCS11_MODULE})
endif()

# ---- POSIX only: names with control characters, PIN-file modes --------------------------------
if(posix)
  string(ASCII 27 esc)
  file(WRITE "${WORK}/names/x${esc}[31mred" "x")
  run(escape 0 ARGS ls names)
  expect(escape "${OUT}" "x\\\\033\\[31mred")
  expect_not(escape "${OUT}" "${esc}")
  run(escape-error 1 ARGS cat "names/y${esc}[31m")
  expect(escape-error "${ERR}" "cannot read 'names/y\\\\033\\[31m'")
  file(CHMOD "${WORK}/pin.ok" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  run(pin-file-open 0 ARGS --pin-file pin.ok put ruToken:/7a00/d001 src.bin)
  expect(pin-file-open "${ERR}" "warning: the PIN file 'pin.ok' is readable by group or others")
  file(CHMOD "${WORK}/pin.ok" PERMISSIONS OWNER_READ OWNER_WRITE)
  run(pin-file-private 0 ARGS --pin-file pin.ok rm ruToken:/7a00/d001)
  expect_not(pin-file-private "${ERR}" "warning")
endif()

# ---- Trees on every storage class: cp -r there and back, ls -r -------------------------------
# Names every class can hold (4 hex digits; on an iButton 4 characters).
file(REMOVE_RECURSE "${WORK}/tree2")
file(WRITE "${WORK}/tree2/a001" "first${crlf}")
file(WRITE "${WORK}/tree2/1000/b001" "second file")
file(WRITE "${WORK}/tree2/1000/2000/c001" "third, one level deeper")
file(WRITE "${WORK}/tree2/1000/2000/c002" "")
file(MAKE_DIRECTORY "${WORK}/tree2/3000")
file(GLOB_RECURSE tree_files RELATIVE "${WORK}/tree2" "${WORK}/tree2/*")
list(LENGTH tree_files tree_count)
set(tree_bytes 0)
foreach(f IN LISTS tree_files)
  file(SIZE "${WORK}/tree2/${f}" n)
  math(EXPR tree_bytes "${tree_bytes} + ${n}")
endforeach()
# (Under Wine, where each run costs a second, the two classes the tool
# walks itself.)
set(tree_rows "ibutton|iButton:/TR|" "etr2|eTR2:/7b00|")
if(posix)
  list(APPEND tree_rows "rutoken|ruToken:/7b00|12345678" "etoken|eToken:/7b00|1234567890")
endif()
foreach(row IN LISTS tree_rows)
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 cls)
  list(GET f 1 root)
  list(GET f 2 pin)
  run(tree-to-${cls} 0 ENV NORDAIO_PIN=${pin} ARGS cp -r tree2 "${root}")
  run(tree-ls-${cls} 0 ARGS ls -r -l "${root}")
  string(REGEX MATCHALL "\n" lines "\n${OUT}")
  list(LENGTH lines n)
  math(EXPR n "${n} - 1")
  if(NOT n EQUAL tree_count)
    message(SEND_ERROR "tree-ls-${cls}: ${n} files listed, ${tree_count} expected:\n${OUT}")
  endif()
  run(tree-ls-dirs-${cls} 0 ARGS ls -r -d --json "${root}")
  expect(tree-ls-dirs-${cls} "${OUT}" "\"path\": \"${root}/1000/2000\", \"type\": \"directory\"")
  expect(tree-ls-dirs-${cls} "${OUT}" "\"path\": \"${root}/3000\", \"type\": \"directory\"")
  expect_not(tree-ls-dirs-${cls} "${OUT}" "\\.127")
  file(REMOVE_RECURSE "${WORK}/back-${cls}")
  run(tree-back-${cls} 0 ENV NORDAIO_PIN=${pin} ARGS cp -r "${root}" "back-${cls}")
  file(GLOB_RECURSE back_files RELATIVE "${WORK}/back-${cls}" "${WORK}/back-${cls}/*")
  list(SORT back_files)
  list(SORT tree_files)
  if(NOT back_files STREQUAL tree_files)
    message(SEND_ERROR "tree-back-${cls}: files ${back_files}, expected ${tree_files}")
  endif()
  set(bytes 0)
  foreach(f IN LISTS tree_files)
    same_bytes(tree-back-${cls}-${f} "${WORK}/tree2/${f}" "${WORK}/back-${cls}/${f}")
    file(SIZE "${WORK}/back-${cls}/${f}" n)
    math(EXPR bytes "${bytes} + ${n}")
  endforeach()
  if(NOT bytes EQUAL tree_bytes OR NOT IS_DIRECTORY "${WORK}/back-${cls}/3000")
    message(SEND_ERROR "tree-back-${cls}: ${bytes} bytes (expected ${tree_bytes}), or the empty directory is missing")
  endif()
endforeach()
# An iButton subdirectory is the directory X, also when written as listed
# by the device (X.127).
cases(
  "ibutton-dir-stat|0|stat,iButton:/TR/1000.127|path: iButton:/TR/1000\ntype: directory|"
  "ibutton-dir-cat|1|cat,iButton:/TR/1000||cannot read 'iButton:/TR/1000': is a directory"
  "ibutton-dot-mkdir|1|mkdir,iButton:/TR/..||'\\.' and '\\.\\.' are not created as names"
  "ibutton-dot-put|1|put,iButton:/TR/3000/..,src.bin||'\\.' and '\\.\\.' are not created as names")

# iButton names with a '.' of their own: a directory X.1 beside the file X
# with extension 1 (X.001; the path X.1 reads as that file), a file x.12
# with extension 0 (listed x.12.000). A tree of them goes there and back
# whole; the directory is shown as X.1/, the path that names only it.
file(REMOVE_RECURSE "${WORK}/dots" "${WORK}/dots-back")
file(WRITE "${WORK}/dots/X.001" "X, extension 1")
file(WRITE "${WORK}/dots/X.1/f001" "in X.1")
file(WRITE "${WORK}/dots/X.1/Y.2/g001" "in X.1/Y.2")
file(WRITE "${WORK}/dots/x.12.000" "x.12, extension 0")
file(MAKE_DIRECTORY "${WORK}/dots/E.2")
run(dots-to-ibutton 0 ARGS cp -r dots iButton:/DT)
run(dots-ls 0 ARGS ls -r -d iButton:/DT)
set(want "iButton:/DT/E.2/\niButton:/DT/X.001\niButton:/DT/X.1/\niButton:/DT/X.1/Y.2/\n")
string(APPEND want "iButton:/DT/X.1/Y.2/g001\niButton:/DT/X.1/f001\niButton:/DT/x.12.000\n")
if(NOT OUT STREQUAL want)
  message(SEND_ERROR "dots-ls: listed\n${OUT}expected\n${want}")
endif()
run(dots-back 0 ARGS cp -r iButton:/DT dots-back)
file(GLOB_RECURSE dots_files RELATIVE "${WORK}/dots" "${WORK}/dots/*")
file(GLOB_RECURSE back_files RELATIVE "${WORK}/dots-back" "${WORK}/dots-back/*")
list(SORT dots_files)
list(SORT back_files)
if(NOT back_files STREQUAL dots_files OR NOT IS_DIRECTORY "${WORK}/dots-back/E.2")
  message(SEND_ERROR "dots-back: files ${back_files}, expected ${dots_files} and the empty directory E.2")
endif()
foreach(f IN LISTS dots_files)
  same_bytes(dots-back-${f} "${WORK}/dots/${f}" "${WORK}/dots-back/${f}")
endforeach()
cases(
  "dots-stat-listed|0|stat,iButton:/DT/X.1.127|^path: iButton:/DT/X.1/\ntype: directory\n$|"
  "dots-stat-file|0|stat,iButton:/DT/X.1|^path: iButton:/DT/X.1\ntype: file\n|"
  "dots-mkdir|0|mkdir,iButton:/RM/X.1|"
  "dots-mkdir-other|0|mkdir,iButton:/RM/X|"
  "dots-rmdir|0|rmdir,iButton:/RM/X.1|"
  "dots-rmdir-left|0|ls,-d,iButton:/RM|^iButton:/RM/X\n$|")

# ---- Every failure names its cause -------------------------------------------------------------
# situation | exit | arguments | the error line
file(MAKE_DIRECTORY "${WORK}/nosim")
cases(
  "cause-absent-file|1|cat,tree2/zzzz||cannot read 'tree2/zzzz': no such file or directory\n$"
  "cause-absent-dir|1|cat,nodir/x/y||cannot read 'nodir/x/y': no such directory 'nodir'\n$"
  "cause-is-dir|1|cat,tree2||cannot read 'tree2': is a directory\n$"
  "cause-file-in-way|1|mkdir,src.bin/x||cannot create directory 'src.bin/x': not a directory: 'src.bin' is a file\n$"
  "cause-put-file-in-way|1|put,src.bin/x,src.bin||cannot write 'src.bin/x': no such directory \\(or a part of the path is a file\\)\n$"
  "cause-rmdir-file|1|rmdir,src.bin||cannot remove directory 'src.bin': not a directory\n$"
  "cause-rm-dir|1|rm,tree2||cannot erase 'tree2': is a directory")
# The token causes are the same logic on every system: under Wine, where
# each run costs a second, only those of the classes the tool walks.
set(token_causes
  "cause-etr2-no-device|1|ls,eTR2 5:/||cannot list 'eTR2 5:/': no eToken R2 answered in the reader 'AKS ifdh 5'\n$")
if(posix)
  list(APPEND token_causes
  "cause-no-reader|1|cat,ruToken 7:/a001||cannot read 'ruToken 7:/a001': no such token reader\n$"
  "cause-token-dir-missing|1|ls,eToken:/7f7f||cannot list 'eToken:/7f7f': no such file or directory\n$"
  "cause-token-parent-missing|1|cat,eToken:/7f7f/a001||cannot read 'eToken:/7f7f/a001': no such directory 'eToken:/7f7f'\n$"
  "cause-sdk-name|1|put,ruToken:/1a2b/zzzz,src.bin||cannot write 'ruToken:/1a2b/zzzz': name not possible on ruToken \\(each name is 4 hexadecimal digits"
  "cause-sdk-name-short|1|cat,eToken:/a01||cannot read 'eToken:/a01': name not possible on eToken"
  "cause-sdk-name-ls|1|ls,ruToken:/zz||cannot list 'ruToken:/zz': name not possible on ruToken"
  "cause-sdk-name-rm|1|rm,eToken:/1a2b/x001||cannot erase 'eToken:/1a2b/x001': name not possible on eToken")
endif()
cases(${token_causes})
set(nodev_rows
    "nodev-ibutton-presence|1|token,iButton:/|inserted: unknown|"
    "nodev-rm-f-etr2|1|rm,-f,eTR2:/a001||cannot erase 'eTR2:/a001': no eToken R2 answered")
if(posix)
  list(APPEND nodev_rows
    "nodev-rutoken|1|ls,ruToken:/||cannot list 'ruToken:/': no ruToken answered \\(no reader, or no token in it\\)\n$"
    "nodev-etr2|1|cat,eTR2:/a001||cannot read 'eTR2:/a001': no eToken R2 answered \\(no reader AKS ifdh 0-9"
    "nodev-rm-f-rutoken|1|rm,-f,ruToken:/a001||cannot erase 'ruToken:/a001': no such token reader"
    "nodev-rm-f-disk-missing|0|rm,-f,no-such-file||")
endif()
foreach(row IN LISTS nodev_rows)
  # Without any simulated device (an empty device directory).
  string(REPLACE "|" ";" f "${row}")
  list(GET f 0 name)
  list(GET f 1 code)
  list(GET f 2 args)
  list(GET f 3 out_re)
  list(GET f 4 err_re)
  string(REPLACE "," ";" args "${args}")
  run(${name} ${code} ENV NORDAIO_SIM_HOME=${WORK}/nosim ARGS ${args})
  if(out_re)
    expect(${name} "${OUT}" "${out_re}")
  endif()
  if(err_re)
    expect(${name} "${ERR}" "${err_re}")
  endif()
endforeach()

# ---- Usage errors at any depth; one path spelling -----------------------------------------------
cases(
  "usage-pse|2|pse,shw||nordaio: unknown command 'pse shw'. did you mean 'pse show'\\?"
  "usage-token|2|token,lst||'lst' is no token path and no subcommand of 'token'"
  "spelling-json|0|token,list,--json|\"path\": \"ruToken 0:/\"|")
expect_not(spelling-json "${OUT}" "\\\\\\\\")

# ---- '-' as coreutils has it ----------------------------------------------------------------------
file(WRITE "${WORK}/-" "the file named dash")
run(dash-cp 0 ARGS cp - dash-copy.bin)
same_bytes(dash-cp "${WORK}/-" "${WORK}/dash-copy.bin")
run(dash-put-file 0 ARGS put dash-put.bin ./-)
same_bytes(dash-put-file "${WORK}/-" "${WORK}/dash-put.bin")
run(dash-cat-file 0 ARGS cat ./-)
expect(dash-cat-file "${OUT}" "^the file named dash$")
if(posix)
  run(dash-cat-stdin 0 INPUT "${WORK}/src.bin" ARGS cat - ./-)
  expect(dash-cat-stdin "${OUT}" "^key.*material.*the file named dash$")
  run(dash-put-stdin 0 INPUT "${WORK}/src.bin" ARGS put dash-stdin.bin -)
  same_bytes(dash-put-stdin "${WORK}/src.bin" "${WORK}/dash-stdin.bin")
  # Output to a full device is a failure, help included.
  foreach(args "cat;src.bin" "--help" "ls;-d;tree2")
    execute_process(COMMAND "${TOOL}" ${args} WORKING_DIRECTORY "${WORK}" OUTPUT_FILE /dev/full
                    RESULT_VARIABLE rc ERROR_VARIABLE err)
    if(NOT rc EQUAL 1 OR NOT err MATCHES "cannot write to standard output")
      message(SEND_ERROR "full-device ${args}: exit ${rc}: ${err}")
    endif()
  endforeach()
endif()

# ---- POSIX only: escaping, PINs in error lines, links, signals ----------------------------------
if(posix)
  string(ASCII 194 155 c1)          # U+009B as UTF-8
  string(ASCII 155 raw)             # a byte that is no UTF-8
  string(ASCII 226 128 174 rlo)     # U+202E RIGHT-TO-LEFT OVERRIDE
  file(REMOVE_RECURSE "${WORK}/odd")
  file(WRITE "${WORK}/odd/c1${c1}x" "1")
  file(WRITE "${WORK}/odd/raw${raw}y" "2")
  file(WRITE "${WORK}/odd/bidi${rlo}txt.exe" "3")
  run(escape-odd 0 ARGS ls odd)
  expect(escape-odd "${OUT}" "odd/bidi\\\\u202etxt\\.exe\nodd/c1\\\\u009bx\nodd/raw\\\\x9by\n$")
  run(escape-odd-json 0 ARGS ls --json odd)
  expect(escape-odd-json "${OUT}" "\"odd/raw\\\\\\\\x9by\"")
  expect(escape-odd-json "${OUT}" "\"odd/c1\\\\u009bx\"")
  foreach(bad "${c1}" "${raw}" "${rlo}")
    expect_not(escape-odd-json "${OUT}" "${bad}")
    expect_not(escape-odd "${OUT}" "${bad}")
  endforeach()
  run(escape-odd-error 1 ARGS cat "odd/raw${raw}${rlo}")
  expect(escape-odd-error "${ERR}" "cannot read 'odd/raw\\\\x9b\\\\u202e'")
  run(pin-in-uri 1 ARGS cat "pkcs11:token=nosuch?pin-value=4321")
  expect(pin-in-uri "${ERR}" "pin-value=\\(hidden\\)")
  expect_not(pin-in-uri "${ERR}" "4321")

  # A link inside the copied tree to outside it is skipped, and said.
  file(REMOVE_RECURSE "${WORK}/linked" "${WORK}/linked-copy")
  file(WRITE "${WORK}/linked/inner" "in")
  file(CREATE_LINK "${WORK}/src.bin" "${WORK}/linked/out-file" SYMBOLIC)
  file(CREATE_LINK "${WORK}/tree2" "${WORK}/linked/out-dir" SYMBOLIC)
  file(CREATE_LINK "inner" "${WORK}/linked/in-link" SYMBOLIC)
  run(cp-r-links 1 ARGS cp -r linked linked-copy)
  expect(cp-r-links "${ERR}" "skipped 'linked/out-file': a link to outside the copied tree")
  same_bytes(cp-r-links-inner "${WORK}/linked/inner" "${WORK}/linked-copy/inner")
  same_bytes(cp-r-links-in "${WORK}/linked/inner" "${WORK}/linked-copy/in-link")
  foreach(gone out-file out-dir/a001 out-dir/1000/b001)
    if(EXISTS "${WORK}/linked-copy/${gone}")
      message(SEND_ERROR "cp-r-links: ${gone} was copied from outside the tree")
    endif()
  endforeach()

  # SIGINT in the middle of cp -r: the file in progress ends whole or not at
  # all, nothing temporary stays, exit 130. SIGTERM while put waits for its
  # input: nothing is written, exit 143.
  file(REMOVE_RECURSE "${WORK}/many" "${WORK}/many-copy")
  string(REPEAT "x" 2000 body)
  foreach(i RANGE 1 1500)
    file(WRITE "${WORK}/many/f${i}" "${body}")
  endforeach()
  execute_process(COMMAND sh -c "\"$0\" cp -r many many-copy 2>sig.err & pid=$!
      while [ -z \"$(ls many-copy 2>/dev/null)\" ]; do :; done
      kill -INT $pid; wait $pid; echo $?" "${TOOL}"
    WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  file(READ "${WORK}/sig.err" err)
  file(GLOB copied RELATIVE "${WORK}/many-copy" "${WORK}/many-copy/*" "${WORK}/many-copy/.*")
  list(LENGTH copied n)
  if(NOT rc EQUAL 130 OR NOT err MATCHES "interrupted" OR n GREATER_EQUAL 1500)
    message(SEND_ERROR "sigint-cp: exit ${rc}, ${n} files copied: ${err}")
  endif()
  foreach(f IN LISTS copied)
    if(NOT f MATCHES "^f[0-9]+$")
      message(SEND_ERROR "sigint-cp: '${f}' left in the copy")
    else()
      same_bytes(sigint-cp-${f} "${WORK}/many/${f}" "${WORK}/many-copy/${f}")
    endif()
  endforeach()
  execute_process(COMMAND sh -c "sleep 3 | \"$0\" put sig-put.bin - & pid=$!
      sleep 0.3; kill -TERM $pid; wait $pid; echo $?" "${TOOL}"
    WORKING_DIRECTORY "${WORK}" OUTPUT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 143 OR EXISTS "${WORK}/sig-put.bin")
    message(SEND_ERROR "sigterm-put: exit ${rc}, or the file was written")
  endif()
endif()

# ---- One wrong PIN, one try: logins tried per command, counted at the simulators ------------------
# Every call of the SDK tokens asks for a login here; the eToken R2 in
# reader 3 has a PIN (its library logs in at each change it is asked for).
file(REMOVE_RECURSE "${WORK}/sim-tries")
set(ENV{NORDAIO_SIM_HOME} "${WORK}/sim-tries")
execute_process(COMMAND ${EMULATOR} "${SIM}" init OUTPUT_QUIET RESULT_VARIABLE rc1)
execute_process(COMMAND ${EMULATOR} "${TRIES}" setup RESULT_VARIABLE rc2)
if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0)
  message(FATAL_ERROR "the devices for counting logins: ${rc1} ${rc2}")
endif()
function(tries family expected)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env NORDAIO_PIN=99999999 ${EMULATOR} "${TRIES}" count ${family} ${ARGN}
    WORKING_DIRECTORY "${WORK}" INPUT_FILE "${WORK}/empty" OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "TRIES=([0-9]+)" m "${out}")
  set(n "${CMAKE_MATCH_1}")
  string(REPLACE ";" " " shown "${ARGN}")
  message(STATUS "tries ${family}: nordaio ${shown} -> ${n}")
  if(n STREQUAL "" OR n GREATER ${expected})
    message(SEND_ERROR "tries ${family} ${shown}: ${n} logins tried, at most ${expected} expected\n${out}${err}")
  endif()
endfunction()
foreach(t rutoken:ruToken:12345678 etoken:eToken:1234567890)
  string(REPLACE ":" ";" t "${t}")
  list(GET t 0 fam)
  list(GET t 1 p)
  list(GET t 2 pin)
  run(tries-fill-${fam} 0 ENV NORDAIO_PIN=${pin} ARGS cp -r tree2 "${p}:/7a00")
  set(r "${p}:/7a00")
  if(posix)
    set(cmds "cat|${r}/a001" "put|${r}/a002|src.bin" "cp|src.bin|${r}/1000" "cp|-r|${r}|tries-${fam}"
             "rm|${r}/a001" "rm|-f|${r}/a001" "mkdir|${r}/1e00" "rmdir|${r}/3000" "ls|-l|-r|${r}"
             "stat|${r}/a001" "pse|copy|${r}|tries-pse-${fam}" "pse|show|${r}")
  else()
    set(cmds "cp|-r|${r}|tries-${fam}" "rm|${r}/a001")
  endif()
  foreach(c IN LISTS cmds)
    string(REPLACE "|" ";" c "${c}")
    tries(${fam} 1 ${c})
  endforeach()
endforeach()
set(cmds "put|eTR2 3:/7a00/a002|src.bin" "cp|-r|tree2|eTR2 3:/7a00/1f00")
if(posix)
  list(APPEND cmds "cat|eTR2 3:/7a00/a001" "cp|src.bin|eTR2 3:/7a00/a003" "rm|eTR2 3:/7a00/a001"
                   "mkdir|eTR2 3:/7a00/1e00")
endif()
foreach(c IN LISTS cmds)
  string(REPLACE "|" ";" c "${c}")
  tries(etr2 1 ${c})
endforeach()
# What the tool says of the PIN, and to which token it goes, counted the
# same way: tries_say(<name> <PIN> <most tries> <regex for the errors> ARGS...).
function(tries_say name pin most regex)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env NORDAIO_PIN=${pin} ${EMULATOR} "${TRIES}" count rutoken ${ARGN}
    WORKING_DIRECTORY "${WORK}" INPUT_FILE "${WORK}/empty" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCH "TRIES=([0-9]+)" m "${out}")
  set(n "${CMAKE_MATCH_1}")
  message(STATUS "tries rutoken: ${name} -> ${n}")
  if(NOT rc EQUAL 1 OR n STREQUAL "" OR n GREATER ${most} OR NOT "${out}${err}" MATCHES "${regex}")
    message(SEND_ERROR "${name}: exit ${rc}, ${n} logins tried (at most ${most}), errors do not match ${regex}\n${out}${err}")
  endif()
endfunction()
# The tries the token has left (it reports them with its refusal).
tries_say(tries-left 99999999 1 "cannot read 'ruToken 1:/7a00/a001': wrong PIN \\(14 tries left\\)\r?\n"
  cat "ruToken 1:/7a00/a001")
# A token whose PIN ran out of tries: "PIN locked", whatever PIN is given.
tries_say(pin-locked 12345678 1 "cannot read 'ruToken 2:/7a00/a001': PIN locked\r?\n" cat "ruToken 2:/7a00/a001")
# The PIN of NORDAIO_PIN goes to the first token that asks; the second
# one would be asked at the terminal, and without one the command stops.
tries_say(two-tokens 12345678 1 "several tokens need a PIN; name the token\r?\n"
  cp "ruToken 0:/7a00/a001" "ruToken 1:/7a00/b001")
set(ENV{NORDAIO_SIM_HOME} "${WORK}/sim")

# Without the crypto library the tool says why the library is not working:
# the tool and its library alone in a directory of their own, where no
# crypto library is beside them and none is named.
if(posix)
  get_filename_component(tool_dir "${TOOL}" DIRECTORY)
  file(GLOB tool_libs "${tool_dir}/libnordaio.so*")
  set(bare "${WORK}/no-crypto")
  file(REMOVE_RECURSE "${bare}")
  file(MAKE_DIRECTORY "${bare}")
  file(COPY "${TOOL}" ${tool_libs} DESTINATION "${bare}")
  get_filename_component(tool_name "${TOOL}" NAME)
  file(MAKE_DIRECTORY "${bare}/from" "${bare}/to")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env NORDAIO_MODULE_PATH= ${EMULATOR} "${bare}/${tool_name}" pse copy
                          "${bare}/from" "${bare}/to"
    WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "1")
    message(SEND_ERROR "no crypto library: exit ${rc}, expected 1\n${err}")
  endif()
  expect("no crypto library" "${err}" "the crypto library is missing: .*libnorda")
endif()
