#!/bin/sh
# Fails when an object file of a program defines writable data that lives
# for the whole process (file-scope or static variables, in .data or .bss or
# their thread-local forms): the state of a run belongs in a value the
# program owns. Read-only data (.rodata, .data.rel.ro) is fine, and so are
# the DW.ref entries, the compiler's references to the personality routine
# and to the types that catch clauses name.
#   no_program_state.sh <objdump> <object file>...
set -u
objdump=$1
shift
found=0
for o in "$@"; do
  hits=$("$objdump" -t -C "$o" | awk '
    $0 ~ /DW\.ref\./ || $0 !~ / O / { next }
    {
      for (i = 1; i <= NF; i++)
        if ($i ~ /^\.(bss|data|tbss|tdata)($|\.)/ && $i !~ /^\.data\.rel\.ro/) { print; next }
    }')
  if [ -n "$hits" ]; then
    echo "$o holds process-wide writable data:"
    echo "$hits"
    found=1
  fi
done
[ "$#" -gt 0 ] || { echo "no object files given"; exit 1; }
exit $found
