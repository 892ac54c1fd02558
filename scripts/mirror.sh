# The machine's own apt mirror, read from its apt sources; never a fixed host.
# Sourced by the scripts that need it. Debian 12 writes deb822 sources;
# older one-line lists are read as well.
SRC_LIST=/etc/apt/sources.list.d/debian.sources

mirror_uris() {
    [ -f "$SRC_LIST" ] && awk '/^URIs:/ {print $2}' "$SRC_LIST"
    cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null \
        | awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; break } }'
}
main_uri() { mirror_uris | grep -v security | head -n1; }
security_uri() { mirror_uris | grep security | head -n1; }
