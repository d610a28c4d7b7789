#!/bin/sh
# Writes a help2man include file with each subcommand's own --help, so that the man page lists every option,
# then the sections no help text holds (EXIT STATUS, ENVIRONMENT, EXAMPLES) from EXTRA.
# Usage: man_sections.sh TOOL OUTPUT EXTRA
set -eu
tool=$1 out=$2 extra=$3
{
  echo "[SUBCOMMANDS]"
  # The subcommands as the tool's own help lists them, so that a new one is not left out.
  for sub in $("$tool" --help | awk '/^Subcommands:/ { on = 1; next } on && NF { print $1 }'); do
    echo ".SS $sub"
    echo ".nf"
    # roff: a backslash is \e; a line starting with . or ' would be a request.
    "$tool" "$sub" --help | sed -e 's/\\/\\e/g' -e "s/^\([.']\)/\\\\\&\1/"
    echo ".fi"
  done
  cat "$extra"
} >"$out.tmp"
mv "$out.tmp" "$out"
