#!/usr/bin/env bash
# tests/consumer/docs_test.sh TOOL   (ctest: nordaio_docs)
#
# The manual pages and the bash completion against the tool and the tree:
#  - every subcommand that `nordaio --help` lists has its section in
#    nordaio(1) and is offered by the completion, and nothing else is;
#  - every NORDAIO_* variable that the library, the tool or the simulators
#    read is described under ENVIRONMENT in nordaio(1) or nordaio-sim(1);
#  - the pages have the sections OPTIONS (or GLOBAL OPTIONS), ENVIRONMENT,
#    FILES, EXIT STATUS and EXAMPLES, and format without a warning;
#  - completion offers the token path prefixes and subcommands of pse and
#    token, and never runs nordaio (which could talk to a token or log in).
set -uo pipefail
tool=$1
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
man1=$src/doc/man/nordaio.1
failed=0
fail() { echo "FAILED: $*" >&2; failed=1; }

# Subcommands of --help ("Subcommands:" / "SUBCOMMANDS:", two-space indent).
mapfile -t commands < <("$tool" --help | awk 'tolower($0) ~ /^subcommands:/ {on=1; next}
  on && /^  [a-z]/ {print $1; next} on && !/^  / {on=0}' | sort)
[[ ${#commands[@]} -ge 5 ]] || fail "could not read the subcommands of '$tool --help'"
for c in "${commands[@]}"; do
  grep -Eq "^\.SS $c( |\$)" "$man1" ||
    fail "nordaio(1) has no section for '$c'"
done

# Variables read anywhere in the library, the tool and the simulators.
mapfile -t vars < <(grep -rhoE '"NORDAIO_[A-Z0-9_]+"' "$src"/crypto "$src"/platform "$src"/tools "$src"/sim \
  --include='*.cc' --include='*.h' | tr -d '"' | sort -u)
[[ ${#vars[@]} -ge 4 ]] || fail "found only ${#vars[@]} NORDAIO_* variables in the tree"
env_text=$(for p in "$man1" "$src/doc/man/nordaio-sim.1"; do
  awk '/^\.SH ENVIRONMENT/ {on=1; next} /^\.SH / {on=0} on' "$p"; done)
for v in "${vars[@]}"; do
  grep -q "$v" <<<"$env_text" || fail "$v is read but not described under ENVIRONMENT"
done

for p in "$src"/doc/man/*.[13]; do
  for s in ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
    [[ $p == *.3 && $s == "EXIT STATUS" ]] && continue
    grep -q "^\.SH $s" "$p" || fail "$(basename "$p") has no $s section"
  done
  [[ $p == *.1 ]] && ! grep -Eq '^\.SH (GLOBAL )?OPTIONS' "$p" && fail "$(basename "$p") has no OPTIONS section"
  if command -v man >/dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$p" 2>&1 >/dev/null)
    [[ -z $warnings ]] || fail "$(basename "$p"): $warnings"
  fi
done

# Completion, with the few helpers of bash-completion it uses stubbed out;
# a nordaio in PATH that records being run.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '#!/bin/sh\ntouch %s/ran\n' "$scratch" >"$scratch/nordaio"
chmod +x "$scratch/nordaio"
complete_words() { # the words typed, the last one being completed
  PATH=$scratch:$PATH bash -c '
    _init_completion() { cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]};
      words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; }
    _filedir() { :; }
    __ltrim_colon_completions() { :; }
    compopt() { :; }
    complete() { :; }
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    _nordaio
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$src/doc/completion/nordaio" "$@"
}
offered=$(complete_words nordaio "" | tr '\n' ' ')
wanted=$(printf '%s\n' "${commands[@]}" | tr '\n' ' ')
[[ $offered == "$wanted" ]] || fail "completion offers '$offered', --help lists '$wanted'"
[[ $(complete_words nordaio pse "" | tr '\n' ' ') == "copy show " ]] || fail "completion of 'nordaio pse'"
[[ $(complete_words nordaio -v cat eT | tr '\n' ' ') == "eTR2:/ eToken:/ " ]] || fail "completion of token prefixes"
[[ $(complete_words nordaio ls -- | tr '\n' ' ') == *--json* ]] || fail "completion of ls's options"
[[ -z $(complete_words nordaio cat 'ruToken:/1a') ]] || fail "completion lists a token's files"
[[ ! -e $scratch/ran ]] || fail "completion ran nordaio"

[[ $failed -eq 0 ]] && echo "docs: ${#commands[@]} subcommands, ${#vars[@]} variables, pages and completion agree"
exit $failed
