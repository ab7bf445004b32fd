#!/usr/bin/env bash
# Builds a signed update package from an installed tree, and the feed that offers it.
# The feed format and how a release is published: docs/updates.md.
set -euo pipefail

usage() {
  cat >&2 <<'EOF'
Usage: make-update-package.sh [options] TREE VERSION SECRET_KEY OUTDIR

  TREE        an installed tree (cmake --install build --prefix TREE), with bin/lumacast
  VERSION     the release's version, MAJOR.MINOR.PATCH, for example 0.2.0: the version
              the client in TREE was built with (project(lumacast VERSION ...) in
              CMakeLists.txt)
  SECRET_KEY  the minisign secret key file (asks for its password unless made with -W);
              the client in TREE must carry its public key (LUMACAST_UPDATE_PUBKEY)
  OUTDIR      receives lumacast-VERSION-linux-ARCH.tar.gz, its .minisig and
              lumacast-VERSION-linux-ARCH.json (the feed answer)

Options:
  --url-base URL   https address under which the package will be published (required)
  --notes FILE     release notes (plain text)
  --arch ARCH      architecture in the names (default: uname -m)
  --pub-date DATE  publication date (default: now, RFC 3339 in UTC)
  --new-key FILE   the release that changes keys: the client in TREE carries the new
                   public key FILE, and SECRET_KEY is the old key, which the installed
                   clients carry (docs/updates.md, "Changing keys")
EOF
  exit 2
}

url_base="" notes_file="" new_key="" arch="$(uname -m)" pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
while (($#)); do
  case "$1" in
    --url-base) url_base="${2:?}"; shift 2 ;;
    --notes) notes_file="${2:?}"; shift 2 ;;
    --arch) arch="${2:?}"; shift 2 ;;
    --pub-date) pub_date="${2:?}"; shift 2 ;;
    --new-key) new_key="${2:?}"; shift 2 ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) break ;;
  esac
done
(($# == 4)) || usage
tree="$1" version="$2" secret_key="$3" outdir="$4"

fail() {
  echo "make-update-package: $*" >&2
  exit 1
}

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ "$version" =~ $semver ]] || fail "not a semantic version: $version"
# The client carries the project version, which CMake takes only as numbers.
release="${BASH_REMATCH[1]}.${BASH_REMATCH[2]}.${BASH_REMATCH[3]}"
[ "$version" = "$release" ] || fail "$version is not a release version: the client is built as" \
  "MAJOR.MINOR.PATCH (project(lumacast VERSION $release) in CMakeLists.txt), so pack it as $release"
[[ "$url_base" == https://* ]] || fail "--url-base must be an https address"
[ -x "$tree/bin/lumacast" ] || fail "$tree is not an installed tree (no bin/lumacast)"
# The client refuses a package without its extension.
[ -f "$tree/bin/webext/liblumacast_webext.so" ] ||
  fail "$tree is not an installed tree (no bin/webext/liblumacast_webext.so)"
[ -f "$secret_key" ] || fail "no secret key at $secret_key"
[ -z "$notes_file" ] || [ -f "$notes_file" ] || fail "no notes file at $notes_file"
[ -z "$new_key" ] || [ -f "$new_key" ] || fail "no public key at $new_key"

# What the client takes for an installation, two levels deep (outside_installation in
# src/platform/updater_install.cpp): a package holding more would be refused, and an
# installation holding more could not be updated again.
while IFS= read -r -d '' entry; do
  case "$entry" in
    bin | share | bin/lumacast | bin/webext | share/applications | share/icons) ;;
    *) fail "$tree holds more than the Lumacast installation ($entry): pack a tree that" \
      "cmake --install made in an empty directory" ;;
  esac
done < <(find "$tree/" -mindepth 1 -maxdepth 2 -printf '%P\0' | LC_ALL=C sort -z)
command -v minisign >/dev/null || fail "minisign is not installed (scripts/setup.sh installs it)"

# A package whose client is of another version would be offered again after every
# restart. The client carries its version as text; it is read, not run, so that a tree
# for another architecture can be packed too.
# A version begins with a digit: the updater's own search carries the bare word.
built=$(LC_ALL=C grep -a -o 'lumacast-version:[0-9][0-9A-Za-z.+-]*' "$tree/bin/lumacast" | sort -u || true)
built=${built//lumacast-version:/}
[ -n "$built" ] || fail "$tree/bin/lumacast does not say its version: not a Lumacast client"
[ "$built" = "$version" ] || fail "$tree/bin/lumacast is version ${built//$'\n'/, }, not $version:" \
  "set the version in CMakeLists.txt (project(lumacast VERSION $version)), then build and install again"

# A client without the public key of the key that signs it takes this release and then
# refuses every later one: it would never update again. The client carries the key as text
# (empty when built without one), read like its version.
key_id() { # the key id of a public-key or signature line as minisign shows it; fails if neither
  local hex id="" i
  hex=$(base64 -d <<<"$1" 2>/dev/null | od -An -v -tx1 | tr -d ' \n') || return 1
  # "E" and the algorithm, the id (8 bytes, little-endian), then the key or the signature.
  [[ ${#hex} == 84 || ${#hex} == 148 ]] && [ "${hex:0:2}" = 45 ] || return 1
  for ((i = 18; i >= 4; i -= 2)); do id+=${hex:i:2}; done
  id=${id^^}
  id=${id#"${id%%[!0]*}"} # without leading zeros
  echo "${id:-0}"
}
stamp=$(LC_ALL=C grep -a -o 'lumacast-update-key:[A-Za-z0-9+/=]*' "$tree/bin/lumacast" | sort -u || true)
[ -n "$stamp" ] || fail "$tree/bin/lumacast does not say its update key: not a Lumacast client"
setting="set the CMake option LUMACAST_UPDATE_PUBKEY to the public key of $secret_key"
setting+=" (base64 -w0 of its .pub file), then build and install again"
[ "$stamp" != "lumacast-update-key:" ] || fail "$tree/bin/lumacast was built without the update" \
  "key: installed, it would never update again. To sign it with $secret_key, $setting"
# The second line of the key file the build setting holds in base64.
client_key=$(base64 -d <<<"${stamp#lumacast-update-key:}" 2>/dev/null | sed -n 2p || true)
client_id=$(key_id "$client_key") || fail "$tree/bin/lumacast carries no valid update key: $setting"
if [ -n "$new_key" ]; then
  new_id=$(key_id "$(sed -n 2p "$new_key")") || fail "$new_key is not a minisign public key"
  [ "$client_id" = "$new_id" ] || fail "$tree/bin/lumacast carries the update key $client_id," \
    "not the new key $new_id: set the CMake option LUMACAST_UPDATE_PUBKEY to" \
    "\$(base64 -w0 $new_key), then build and install again"
fi

mkdir -p "$outdir"
name="lumacast-$version-linux-$arch"
package="$outdir/$name.tar.gz"
signature="$package.minisig"
feed="$outdir/$name.json"

# Owners are not carried over: the updater unpacks as whoever runs the client. The updater
# keeps the modes, so they are those of a tree every user may run, whatever the umask the
# tree was installed under: the owner writes, the others read and enter, nobody else writes.
tar --create --gzip --file "$package" --directory "$tree" --format=posix --sort=name \
  --owner=0 --group=0 --numeric-owner --mode=u+w,go+rX,go-w .

# The updater refuses a package whose trusted comment names no version or another one.
minisign -S -s "$secret_key" -m "$package" -x "$signature" \
  -t "timestamp:$(date +%s) file:$name.tar.gz version:$version"
signed_id=$(key_id "$(sed -n 2p "$signature")")
refuse() {
  rm -f "$package" "$signature"
  fail "$@"
}
if [ -z "$new_key" ]; then
  minisign -V -q -P "$client_key" -m "$package" -x "$signature" >/dev/null 2>&1 ||
    refuse "$tree/bin/lumacast carries the update key $client_id, but $secret_key is the key" \
      "$signed_id: installed, the client would refuse every later release signed with it." \
      "To sign it with $secret_key, $setting; to change keys, see --new-key"
elif [ "$signed_id" = "$new_id" ]; then
  refuse "$secret_key is the new key $new_id: sign the release that changes keys with the old" \
    "key, which the installed clients carry"
fi

python3 - "$version" "$notes_file" "$pub_date" "${url_base%/}/$name.tar.gz" "$signature" \
  "$feed" <<'EOF'
import json, sys
version, notes_file, pub_date, url, signature, feed = sys.argv[1:]
notes = open(notes_file, encoding="utf-8").read() if notes_file else None
with open(signature, encoding="utf-8") as f:
    text = f.read()
with open(feed, "w", encoding="utf-8") as f:
    json.dump({"version": version, "notes": notes, "pub_date": pub_date, "url": url,
               "signature": text}, f, indent=2)
    f.write("\n")
EOF

echo "$package"
echo "$signature"
echo "$feed"
