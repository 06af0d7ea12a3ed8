#!/usr/bin/env bash
# check_package.sh BUILD_DIR SOURCE_DIR: installs the build with cmake
# --install, builds the Debian package with CPack, unpacks it into a scratch
# root and checks what a user's desktop would see of it.
set -euo pipefail
build="$1" src="$2"
work="$(mktemp -d /tmp/korvane-package.XXXXXX)"
app_pid=""
cleanup() {
  if [[ -n "$app_pid" ]]; then kill "$app_pid" 2>/dev/null || true; wait "$app_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fails=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1"; fails=$((fails + 1)); fi
}
id=org.korvane.Korvane
files=(
  bin/korvane
  share/applications/$id.desktop
  share/metainfo/$id.metainfo.xml
  share/icons/hicolor/32x32/apps/$id.png
  share/icons/hicolor/128x128/apps/$id.png
  share/icons/hicolor/128x128@2/apps/$id.png
  share/icons/hicolor/256x256/apps/$id.png
  share/icons/hicolor/512x512/apps/$id.png
  share/icons/hicolor/scalable/apps/$id.svg
  share/doc/korvane/copyright
  share/doc/korvane/changelog.gz
  share/man/man1/korvane.1.gz
)

# cmake --install into a prefix of its own.
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"
for f in "${files[@]}"; do check "cmake --install puts $f" test -f "$work/prefix/$f"; done
check "the installed program is executable" test -x "$work/prefix/bin/korvane"

# The Debian package, unpacked into a scratch root.
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  exit 1
}
deb="$(ls "$work"/pkg/korvane_*.deb)"
dpkg-deb -c "$deb" >"$work/contents"
for f in "${files[@]}"; do check "the package holds /usr/$f" grep -q " \./usr/$f\$" "$work/contents"; done
check "the package holds nothing outside /usr" test -z "$(awk '{print $6}' "$work/contents" | grep -v '^\./$' | grep -v '^\./usr/')"
dpkg -x "$deb" "$work/root"
root="$work/root"
check "the unpacked program is an executable ELF file" sh -c "file -b '$root/usr/bin/korvane' | grep -q ELF"
check "the unpacked program finds every library it links" sh -c "! ldd '$root/usr/bin/korvane' | grep -q 'not found'"

# Dependencies: the libraries it links and the run-time list, never what only
# the tests need.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "Depends: $depends"
names="$(echo "$depends" | tr ',|' '\n\n' | sed 's/(.*)//; s/^ *//; s/ *$//' | sed '/^$/d' | sort -u)"
while read -r pkg; do
  check "Depends names the run-time package $pkg" grep -qx "$pkg" <<<"$names"
done < <(sed 's/#.*//' "$src/scripts/deps/runtime.txt" | tr -s ' \t' '\n' | sed '/^$/d')
for lib in libwebkit2gtk-4.1-0 libgtk-3-0 libpipewire-0.3-0; do
  check "Depends names the linked library package $lib" grep -qx "$lib" <<<"$names"
done
for pkg in gnome-shell mutter sway xdg-desktop-portal-gnome xdg-desktop-portal-gtk xdg-desktop-portal-wlr \
  xdg-desktop-portal-kde xvfb chromium webkit2gtk-driver python3-dbusmock; do
  check "Depends leaves out $pkg" bash -c "! grep -qx '$pkg' <<<'$names'"
done
check "Depends names no -dev package" bash -c "! grep -q -- '-dev\$' <<<'$names'"
# What apt brings along, recommends included (a plain apt install of the
# file): no test desktop, no other desktop's Screenshot backend.
if apt-cache show gnome-shell >/dev/null 2>&1; then
  # shellcheck disable=SC2046
  closure="$(apt-cache depends --recurse --no-suggests --no-conflicts --no-breaks --no-replaces --no-enhances \
    $(echo "$depends" | tr ',' '\n' | sed 's/(.*)//; s/|.*//; s/ //g') 2>/dev/null | grep -v '^ ' | sort -u)"
  for pkg in gnome-shell mutter sway xdg-desktop-portal-gnome xdg-desktop-portal-wlr xdg-desktop-portal-kde; do
    check "installing the package brings no $pkg" bash -c "! grep -qx '$pkg' <<<'$closure'"
  done
else
  echo "skipped: no apt package lists here (apt-get update) to follow the dependencies"
fi

# Debian's own checks of the package: no error, and none of what a package
# without its copyright file, changelog, manual page or a real maintainer
# address shows.
if command -v lintian >/dev/null; then
  lintian --no-cfg --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 || true
  sed 's/^/lintian: /' "$work/lintian.log"
  check "lintian finds no error" bash -c "! grep -q '^E: ' '$work/lintian.log'"
  for tag in no-copyright-file no-changelog bogus-mail-host no-manual-page wrong-name-for-changelog-of-native-package; do
    check "lintian does not say $tag" bash -c "! grep -q ' $tag' '$work/lintian.log'"
  done
else
  echo "FAIL: lintian is not installed (scripts/deps/test/packaging.txt)"
  fails=$((fails + 1))
fi
check "the copyright file is in Debian's format" \
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$root/usr/share/doc/korvane/copyright"
# Every npm package the page's bundle holds (the bundle built here once more,
# with a source map that names each module's file) has its paragraph in the
# copyright file, with its licence text as node_modules has it; and the file
# names no package the bundle does not hold.
if [[ -x "$src/frontend/node_modules/.bin/vite" ]]; then
  (cd "$src/frontend" && node_modules/.bin/vite build --sourcemap --outDir "$work/bundle" --emptyOutDir \
    --logLevel error) >"$work/bundle.log" 2>&1 || cat "$work/bundle.log"
  check "the copyright file carries the notice of every package the bundle embeds" \
    /usr/bin/python3 - "$work/bundle" "$src/frontend/node_modules" "$root/usr/share/doc/korvane/copyright" <<'PY'
import glob, json, os, re, sys
bundle, modules, copyright = sys.argv[1:4]
embedded = set()
for path in glob.glob(os.path.join(bundle, "assets", "*.js.map")):
    for source in json.load(open(path))["sources"]:
        at = source.rfind("node_modules/")
        if at < 0:
            continue
        parts = source[at + len("node_modules/"):].split("/")
        embedded.add("/".join(parts[:2] if parts[0].startswith("@") else parts[:1]))
assert embedded, "the source map names no package"
paragraphs = {}
for text in open(copyright, encoding="utf-8").read().split("\n\n"):
    m = re.match(r"Files: frontend/node_modules/(\S+)/\*\n", text)
    if m:
        paragraphs[m.group(1)] = text
missing = sorted(embedded - paragraphs.keys())
extra = sorted(paragraphs.keys() - embedded)
assert not missing, f"no paragraph for {missing}"
assert not extra, f"paragraphs for packages not in the bundle: {extra}"
def unfold(text):  # a field's continuation lines as plain text
    return "\n".join("" if l == " ." else l[1:] for l in text.split("\n") if l.startswith(" ")).strip()
for name, text in sorted(paragraphs.items()):
    license = re.search(r"^License: (\S+)$", text, re.M)
    assert license, f"{name}: no License field"
    assert re.search(r"^Copyright: \S", text, re.M), f"{name}: no Copyright field"
    files = [f for f in os.listdir(os.path.join(modules, name)) if re.match(r"(?i)(licen[cs]e|copying|notice)([.-].*)?$", f)]
    body = unfold(text)
    for f in files:
        want = "\n".join(l.rstrip() for l in open(os.path.join(modules, name, f), encoding="utf-8").read().strip().splitlines())
        assert want in body, f"{name}: the text of {f} is not in its paragraph"
    if not [f for f in files if not f.lower().startswith("notice")]:
        common = re.search(r'"(/usr/share/common-licenses/[^"]+)"', text)
        assert common and os.path.exists(common.group(1)), f"{name}: no licence text and no common licence"
print(f"{len(paragraphs)} embedded packages: " + ", ".join(sorted(paragraphs)))
PY
else
  echo "FAIL: frontend/node_modules is missing (npm ci): the bundle's packages cannot be listed"
  fails=$((fails + 1))
fi
check "the changelog names the package's version" \
  sh -c "zcat '$root/usr/share/doc/korvane/changelog.gz' | head -n1 | grep -qF '($(dpkg-deb -f "$deb" Version))'"
check "the manual page reads" sh -c "man -l '$root/usr/share/man/man1/korvane.1.gz' 2>&1 | grep -q 'korvane - automate'"

# The desktop entry and the metainfo as installed.
entry="$root/usr/share/applications/$id.desktop"
check "desktop-file-validate accepts the entry" desktop-file-validate "$entry"
check "appstreamcli accepts the metainfo" appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml"
check "the metainfo launches the entry" grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" \
  "$root/usr/share/metainfo/$id.metainfo.xml"

# The application menu's view: GIO lists the entry, the icon theme finds its
# icon in the package at each size (GIO lists an entry only when its program
# is on PATH, as it is once installed).
check "GIO lists Korvane with its icon from the package" env XDG_DATA_DIRS="$root/usr/share" XDG_DATA_HOME="$work/none" \
  PATH="$root/usr/bin:$PATH" NO_AT_BRIDGE=1 \
  /usr/bin/python3 - "$root" "$id" <<'PY'
import sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gio, Gtk
import struct
root, app_id = sys.argv[1], sys.argv[2]
apps = [a for a in Gio.AppInfo.get_all() if a.get_id() == app_id + ".desktop"]
assert apps, "no entry"
app = apps[0]
assert app.get_name() == "Korvane", app.get_name()
assert app.should_show(), "hidden from the menu"
assert app.get_executable() == "korvane", app.get_executable()
icon = app.get_icon()
assert isinstance(icon, Gio.ThemedIcon), icon
theme = Gtk.IconTheme.new()
# hicolor itself (index.theme) comes from the system, as GTK brings it.
theme.set_search_path([root + "/usr/share/icons", "/usr/share/icons"])
for size in (32, 128, 256, 512):
    info = theme.lookup_icon(icon.get_names()[0], size, Gtk.IconLookupFlags.NO_SVG)
    assert info is not None, f"no icon at {size}"
    path = info.get_filename()
    assert path.startswith(root), path
    # The size from the PNG header itself.
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n", path
    assert struct.unpack(">II", head[16:24]) == (size, size), (path, struct.unpack(">II", head[16:24]))
PY

# The window of the installed program carries the class the entry names, so
# the desktop files the window under Korvane.
wmclass="$(sed -n 's/^StartupWMClass=//p' "$entry")"
if [[ -n "${DISPLAY:-}" ]] && command -v xprop >/dev/null; then
  home="$work/home"
  mkdir -p "$home"
  HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    "$root/usr/bin/korvane" --automation >"$work/app.log" 2>&1 &
  app_pid=$!
  class=""
  # A window may carry its title a moment before its class (seen on a loaded
  # machine: "WM_CLASS:  not found."): the class is awaited too.
  for _ in $(seq 1 240); do
    for wid in $(xdotool search --pid "$app_pid" --name '^Korvane$' 2>/dev/null || true); do
      class="$(xprop -id "$wid" WM_CLASS 2>/dev/null || true)"
      [[ "$class" == *\"* ]] && break 2
    done
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.25
  done
  echo "window: ${class:-none}"
  check "the installed program's window class holds StartupWMClass ($wmclass)" grep -q "\"$wmclass\"" <<<"$class"
else
  echo "FAIL: no X display to check the window class"
  fails=$((fails + 1))
fi

if ((fails)); then
  echo "$fails check(s) failed"
  exit 1
fi
echo "all checks passed"
