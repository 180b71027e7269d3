# Sourced by the scripts that take counts on their command line, after they
# set script_usage: a count that is not a decimal number would otherwise
# read as 0 and the run would pass having done nothing.

# require_at_most <most> <arguments...>: an extra argument is a mistake
# the run would otherwise hide by ignoring it.
require_at_most() {
  local most="$1"
  shift
  if [ "$#" -gt "$most" ]; then
    echo "$(basename "$0"): at most $most arguments, not $# (\"$*\")" >&2
    echo "usage: $script_usage" >&2
    exit 2
  fi
}

# require_count <what> <value> <least>
require_count() {
  if ! [[ "$2" =~ ^[0-9]+$ ]] || [ "$((10#$2))" -lt "$3" ]; then
    echo "$(basename "$0"): the $1 must be a decimal number of at least $3, not \"$2\"" >&2
    echo "usage: $script_usage" >&2
    exit 2
  fi
}
