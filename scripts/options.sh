# The command line of the scripts that take no arguments of their own, sourced by them:
#   no_arguments "usage: scripts/NAME.sh" "$@"
# --help prints the usage line and exits 0; anything else is refused with it and exit 2.
no_arguments() {
  local usage=$1
  shift
  case ${1:-} in
    "") return 0 ;;
    -h|--help) echo "$usage"; exit 0 ;;
    -*) echo "$(basename "$0"): unknown option $1" >&2 ;;
    *) echo "$(basename "$0"): takes no arguments (got $1)" >&2 ;;
  esac
  echo "$usage" >&2
  exit 2
}

# help_only "usage: ..." "$@": for the scripts that hand their arguments on; only --help is theirs.
help_only() {
  case ${2:-} in -h|--help) echo "$1"; exit 0 ;; esac
}
