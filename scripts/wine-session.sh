# Sourced by the scripts that run Windows programs: the project's own Wine
# prefix, and one Wine server kept alive for the whole run, so that each
# program starts in a fraction of a second instead of several.
export WINEPREFIX="${WINEPREFIX:-${root:?}/build/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine: creating the prefix $WINEPREFIX (once; it takes a while)"
fi
"$root/scripts/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
wineserver -p 300 </dev/null >/dev/null 2>&1 || true
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
