#!/usr/bin/env bash
# Uploads a publication that vesk-publish wrote to every update base, with rclone:
#
#   tools/upload.sh PUBLICATION_FOLDER REMOTE [REMOTE ...]
#
# REMOTE is an rclone remote and path, one per update base, set up beforehand with
# `rclone config` (S3-compatible object storage, SFTP, WebDAV, other cloud stores), e.g.
# patch:www or bucket:vesk-patch.
#
# First it checks the publication: version.json must match its manifests (the compressed
# manifest's size and SHA-256, the same version and serial, the plain manifest the same bytes,
# the same launcher record), every listed file must be there with its size, and signatures come
# in pairs. It refuses to replace a newer publication on a remote (a higher serial there).
# Then it uploads in three rounds over all remotes: the content (client files, the launcher),
# then the manifests, then version.json with its signature, so that no remote ever points to
# files it does not hold yet. version.json, the manifests and the signatures carry
# "Cache-Control: no-cache" (kept as object metadata by object stores), so caches in front of
# a base ask again instead of serving the previous publication.
#
# Every rclone command is printed before it runs. rclone's own settings pass through its
# environment variables (RCLONE_CONFIG, RCLONE_DRY_RUN=true, RCLONE_TRANSFERS=8, ...).
set -euo pipefail
export LC_ALL=C  # byte order for sort and comm, and rclone's messages as they are

usage() {
    echo "usage: tools/upload.sh PUBLICATION_FOLDER REMOTE [REMOTE ...]" >&2
    exit 2
}
fail() {
    echo "upload: $*" >&2
    exit 1
}

[ $# -ge 2 ] || usage
pub=${1%/}
shift
remotes=("$@")
for tool in rclone jq sha256sum gzip cmp; do
    command -v "$tool" >/dev/null ||
        fail "$tool is missing; run ./setup.sh (it installs rclone and jq)"
done
[ -d "$pub" ] || fail "'$pub' is not a folder; name the folder that vesk-publish wrote (--out)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vesk-upload.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- The publication must be whole and agree with itself.
version="$pub/version.json"
[ -f "$version" ] ||
    fail "'$version' is missing; upload a folder that vesk-publish wrote, and only after it finished"
jq -e 'type == "object" and .format == 1 and (.version | . != null and . != false and . != 0 and . != "" and . != [] and . != {})' \
    "$version" >/dev/null 2>&1 ||
    fail "'$version' is not a version document (\"format\" 1 and a \"version\"); publish again with vesk-publish"
gz_rel=$(jq -r '.manifest.gz.p // empty' "$version")
[ -n "$gz_rel" ] || fail "'$version' names no compressed manifest (manifest.gz); publish again with vesk-publish"
case "$gz_rel" in
    /* | *..* | *\\*) fail "'$version' names the compressed manifest '$gz_rel', which is not a path under the base" ;;
esac
gz="$pub/$gz_rel"
[ -f "$gz" ] || fail "'$gz' is missing, though '$version' names it; publish again with vesk-publish"
want_size=$(jq -r '.manifest.gz.s' "$version")
want_hash=$(jq -r '.manifest.gz.h' "$version")
have_size=$(stat -c %s "$gz")
have_hash=$(sha256sum "$gz" | cut -d' ' -f1)
[ "$have_size" = "$want_size" ] && [ "$have_hash" = "$want_hash" ] ||
    fail "'$gz' ($have_size bytes, sha256 $have_hash) is not the manifest that '$version' names ($want_size bytes, sha256 $want_hash): the two come from different publications; publish again into a new folder"
gzip -dc "$gz" >"$work/manifest.json" 2>/dev/null ||
    fail "'$gz' is not gzip data; publish again with vesk-publish"
manifest="$work/manifest.json"
jq -e 'type == "object" and .format == 1 and (.files | type == "array")' "$manifest" >/dev/null 2>&1 ||
    fail "'$gz' does not hold a manifest; publish again with vesk-publish"
for member in version serial launcher; do
    a=$(jq -c ".$member" "$version")
    b=$(jq -c ".$member" "$manifest")
    [ "$a" = "$b" ] ||
        fail "'$version' has $member $a but its manifest '$gz' has $b: the two come from different publications; publish again into a new folder"
done
if [ -f "$pub/manifest.json" ]; then
    cmp -s "$pub/manifest.json" "$manifest" ||
        fail "'$pub/manifest.json' differs from '$gz': the two come from different publications; publish again into a new folder"
fi
for doc in version.json manifest.json; do
    other=version.json
    [ "$doc" = version.json ] && other=manifest.json
    if [ -f "$pub/$doc.minisig" ] && [ ! -f "$pub/$other.minisig" ]; then
        fail "'$pub/$doc.minisig' has no partner '$pub/$other.minisig'; sign with vesk-publish --sign, which writes both"
    fi
done
# Every listed file (and the launcher, and the compressed objects, which identical files share)
# at its path with its size; the digests were taken from these very files by vesk-publish.
jq -j '(.files[], (.launcher // empty), (.files[].z // empty)) | "\(.s) \(.p)\u0000"' "$manifest" |
    sort -zu >"$work/listed"
(cd "$pub" && find . -type f -printf '%s %P\0') | sort -z >"$work/present"
missing=$(comm -z -23 "$work/listed" "$work/present" | tr '\0' '\n' | head -n 5)
[ -z "$missing" ] ||
    fail "files listed in the manifest are missing from '$pub' or have another size (size path):
$missing
publish again into a new folder"

serial=$(jq -r '.serial // 0' "$version")

# rclone's path of NAME under REMOTE.
at() {
    case "$1" in
        *:) echo "$1$2" ;;
        *) echo "${1%/}/$2" ;;
    esac
}
run() {
    printf '+'
    printf ' %q' "$@"
    printf '\n'
    "$@"
}

# --- Never over a newer publication. The same publication again (an upload that stopped
# halfway) is fine.
i=0
for remote in "${remotes[@]}"; do
    i=$((i + 1))
    live="$work/live-$i.json"
    rc=0
    rclone lsf "$(at "$remote" "")" --files-only --include /version.json >"$work/lsf.out" \
        2>"$work/lsf.err" || rc=$?
    # rclone's exit status 3: the folder does not exist yet, so nothing is live there.
    [ $rc -eq 0 ] || [ $rc -eq 3 ] ||
        fail "cannot list $remote: $(tail -n 1 "$work/lsf.err"); check the remote with rclone config"
    grep -qx version.json "$work/lsf.out" || continue
    rclone cat "$(at "$remote" version.json)" >"$live" 2>"$work/cat.err" ||
        fail "cannot read version.json on $remote: $(tail -n 1 "$work/cat.err")"
    cmp -s "$live" "$version" && continue
    live_serial=$(jq -r '.serial // 0' "$live" 2>/dev/null || echo 0)
    [[ "$live_serial" =~ ^[0-9]+$ ]] || live_serial=0
    [ "$live_serial" -lt "$serial" ] ||
        fail "$remote serves a publication with serial $live_serial, not below this one's $serial: uploading '$pub' would go back to an older publication; publish anew with vesk-publish --previous"
done

# --- Content first, then the manifests, version.json last; round by round over the remotes.
docs=(version.json version.json.minisig manifest.json manifest.json.minisig "$gz_rel")
no_cache=(--header-upload "Cache-Control: no-cache")
excludes=()
for doc in "${docs[@]}"; do
    excludes+=(--exclude "/$doc")
done
echo "== content"
for remote in "${remotes[@]}"; do
    run rclone copy "$pub" "$(at "$remote" "")" "${excludes[@]}"
done
echo "== manifests"
for remote in "${remotes[@]}"; do
    for doc in "$gz_rel" manifest.json manifest.json.minisig; do
        [ -f "$pub/$doc" ] || continue
        run rclone copyto "$pub/$doc" "$(at "$remote" "$doc")" --ignore-times "${no_cache[@]}"
    done
done
echo "== version.json"
for remote in "${remotes[@]}"; do
    for doc in version.json.minisig version.json; do
        [ -f "$pub/$doc" ] || continue
        run rclone copyto "$pub/$doc" "$(at "$remote" "$doc")" --ignore-times "${no_cache[@]}"
    done
done
echo "upload: version $(jq -c .version "$version") (serial $serial) is live on ${#remotes[@]} remote(s)"
