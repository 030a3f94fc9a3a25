# Sourced by tools/native-deps.sh and tools/cross-deps.sh: Debian source
# packages through a private apt state, with deb-src entries derived from
# the machine's own configured sources. The system's apt configuration is
# never changed.
#
# Needs $work (the caller's scratch folder) and a log function.
#   open_debian_sources         sets up the state and reads the source lists
#   fetch_source NAME VERSION   downloads and unpacks NAME (VERSION, or the
#                               newest the archive can deliver), prints the
#                               folder and adds "NAME VERSION" to
#                               $work/fetched.txt

open_debian_sources() {
  local apt_dir=$work/apt list sources
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" \
    "$work/src"
  : >"$apt_dir/sources.list"
  shopt -s nullglob
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $list ]] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list" >>"$apt_dir/sources.list"
  done
  for sources in /etc/apt/sources.list.d/*.sources; do
    # deb822 stanzas: every type becomes deb-src.
    sed 's/^Types:.*/Types: deb-src/' "$sources" >"$apt_dir/parts/$(basename "$sources")"
  done
  shopt -u nullglob
  apt_options=(
    -o "Dir::Etc::SourceList=$apt_dir/sources.list"
    -o "Dir::Etc::SourceParts=$apt_dir/parts"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
  )
  if [[ $(id -u) -eq 0 ]]; then apt_options+=(-o "APT::Sandbox::User=root"); fi
  log "reading the source package lists"
  apt-get "${apt_options[@]}" -qq update
}

fetch_source() {
  local name=$1 version=$2 candidate
  # The installed version when the archive still has it, else the newest the
  # archive can deliver (an index may list a version its pool no longer has).
  local versions=("$version")
  mapfile -t -O 1 versions < <(apt-cache "${apt_options[@]}" showsrc "$name" |
    sed -n 's/^Version: //p' | sort -u | sort -r -V)
  for candidate in "${versions[@]}"; do
    if (cd "$work/src" && apt-get "${apt_options[@]}" -qq source --download-only \
      "$name=$candidate" >/dev/null 2>&1); then
      [[ $candidate == "$version" ]] || log "$name $version is not in the archive; using $candidate"
      break
    fi
    rm -f "$work/src/${name}_"*
  done
  local dsc
  dsc=$(ls "$work/src/${name}_"*.dsc | head -n1)
  echo "$name $(basename "$dsc" .dsc | cut -d_ -f2)" >>"$work/fetched.txt"
  dpkg-source --no-check -x "$dsc" "$work/src/$name" >/dev/null
  echo "$work/src/$name"
}
