# End-to-end test of the command-line tool, run by ctest as
#   cmake -DTOOL=<nordaio> -DWORK=<dir> [-DEMULATOR=<runner;args>] -P tool_test.cmake
# Every subcommand once on disk paths: results, exit status, messages.
cmake_minimum_required(VERSION 3.20)

string(REPLACE "|" ";" EMULATOR "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# run(<name> <expected exit> args...): runs the tool in WORK; leaves
# OUT (its standard output) and ERR (standard error, after the output).
function(run name expected)
  execute_process(COMMAND ${EMULATOR} "${TOOL}" ${ARGN}
    WORKING_DIRECTORY "${WORK}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${expected}")
    message(SEND_ERROR "${name}: exit ${rc}, expected ${expected}\nout: ${out}\nerr: ${err}")
  endif()
  set(OUT "${out}" PARENT_SCOPE)
  # (the Wine runner hands both streams back as one)
  set(ERR "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect name text regex)
  if(NOT "${text}" MATCHES "${regex}")
    message(SEND_ERROR "${name}: \"${text}\" does not match ${regex}")
  endif()
endfunction()

run(version 0 --version)
expect(version "${OUT}" "^nordaio [0-9]+\\.[0-9]+")
run(no-subcommand 2)
run(bad-option 2 ls --no-such-option x)
run(subcommand-help 0 put --help)
expect(subcommand-help "${OUT}" "Usage: .*put")

# Bytes a text mode would change: CR LF, a lone LF, Ctrl-Z.
string(ASCII 13 10 108 105 110 101 10 26 255 crlf)
file(WRITE "${WORK}/src.bin" "key${crlf}material")
file(SIZE "${WORK}/src.bin" src_size)
file(SHA256 "${WORK}/src.bin" src_hash)

run(put 0 put "deep/dir/a.bin" "src.bin")
file(SHA256 "${WORK}/deep/dir/a.bin" put_hash)
if(NOT put_hash STREQUAL src_hash)
  message(SEND_ERROR "put: the file's bytes changed")
endif()

execute_process(COMMAND ${EMULATOR} "${TOOL}" cat "deep/dir/a.bin"
  WORKING_DIRECTORY "${WORK}" RESULT_VARIABLE rc OUTPUT_FILE "${WORK}/cat.out")
file(SHA256 "${WORK}/cat.out" cat_hash)
if(NOT rc EQUAL 0 OR NOT cat_hash STREQUAL src_hash)
  message(SEND_ERROR "cat: exit ${rc}, or the bytes differ")
endif()

run(cp 0 cp "deep/dir/a.bin" "copy\\b.bin")
file(SHA256 "${WORK}/copy/b.bin" cp_hash)
if(NOT cp_hash STREQUAL src_hash)
  message(SEND_ERROR "cp: the copy's bytes differ")
endif()

run(stat 0 stat "copy/b.bin")
expect(stat "${OUT}" "type: file")
expect(stat "${OUT}" "size: ${src_size}")
run(stat-dir 0 stat "deep")
expect(stat-dir "${OUT}" "type: directory")
run(stat-missing 1 stat "nothing-here")

run(ls 0 ls -r -d "deep")
expect(ls "${OUT}" "deep[/\\\\]dir[/\\\\]a\\.bin\n")
expect(ls "${OUT}" "deep[/\\\\]dir\n")
run(ls-files 0 ls "deep/dir/*.bin")
expect(ls-files "${OUT}" "a\\.bin")
run(ls-missing 1 ls "no/such/dir")

run(rm 0 rm "copy/b.bin")
if(EXISTS "${WORK}/copy/b.bin")
  message(SEND_ERROR "rm: the file is still there")
endif()
run(rm-again 1 rm "copy/b.bin")
expect(rm-again "${ERR}" "no such file")
run(rm-dir 1 rm "copy")

run(mkdir 0 mkdir "m/n/o")
if(NOT IS_DIRECTORY "${WORK}/m/n/o")
  message(SEND_ERROR "mkdir: no directory")
endif()
run(rmdir 0 rmdir "m/n/o")
run(rmdir-nonempty 1 rmdir "deep")
expect(rmdir-nonempty "${ERR}" "is it empty")

# A failure prints the library's queued errors and one sentence.
run(put-under-file 1 put "src.bin/x" "src.bin")
expect(put-under-file "${ERR}" "CADB_write_file")
expect(put-under-file "${ERR}" "nordaio put: cannot write 'src.bin/x'")

# A class that cannot hold the size is refused before anything happens.
string(REPEAT "0123456789" 900 big)
file(WRITE "${WORK}/big.bin" "${big}")
run(put-too-big 1 put "iButton:\\KEYS\\big.001" "big.bin")
expect(put-too-big "${ERR}" "holds at most 8192")
