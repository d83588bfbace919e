# Sourced by the benchmark scripts that time one archive:
# real_mail_archive WORK WHAT sets `archive` to $ARCHIVE when it is given,
# else to an mbox of the real-mail corpus ($CORPUS, ../shared/corpus)
# repeated to $SIZE bytes (200000000), built in WORK; without either it
# says that WHAT was not timed and ends the script with status 0 (a skip).
real_mail_archive() {
  archive=${ARCHIVE:-}
  [ -z "$archive" ] || return 0
  local corpus=${CORPUS:-$root/../shared/corpus}
  if [ ! -d "$corpus" ]; then
    echo "SKIP: no ARCHIVE and no corpus at $corpus: $2 not timed" >&2
    exit 0
  fi
  archive=$1/real.mbox
  python3 "$root/bench/real_mail_mbox.py" "$corpus" "${SIZE:-200000000}" "$archive"
}
