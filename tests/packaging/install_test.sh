#!/usr/bin/env bash
# cmake --install puts the executable, the unit and the completions in their places, and
# cpack builds a Debian package holding the same files with the unit's confinement intact.
set -euo pipefail
build=$1 cmake=$2 cpack=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/usr" --component agent >/dev/null
for f in usr/bin/mirelock usr/lib/systemd/system/mirelock.service \
         usr/share/bash-completion/completions/mirelock usr/share/zsh/vendor-completions/_mirelock \
         usr/share/fish/vendor_completions.d/mirelock.fish; do
  [[ -s "$work/$f" ]] || fail "not installed or empty: $f"
done
[[ -x "$work/usr/bin/mirelock" ]] || fail "executable not executable"
grep -qx "ExecStart=$work/usr/bin/mirelock start --foreground" \
  "$work/usr/lib/systemd/system/mirelock.service" || fail "unit does not start the installed executable"
grep -q "complete" "$work/usr/share/bash-completion/completions/mirelock" || fail "bash completion"

(cd "$work" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/mirelock_*.deb 2>/dev/null | head -n1)
[[ -n "$deb" ]] || fail "no package built"
listing=$(dpkg-deb -c "$deb")
for f in ./usr/bin/mirelock ./usr/lib/systemd/system/mirelock.service \
         ./usr/share/bash-completion/completions/mirelock ./usr/share/zsh/vendor-completions/_mirelock \
         ./usr/share/fish/vendor_completions.d/mirelock.fish; do
  grep -q " $f\$" <<<"$listing" || fail "package lacks $f"
done
unit=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/lib/systemd/system/mirelock.service)
for line in "ExecStart=/usr/bin/mirelock start --foreground" "Restart=on-failure" \
            "NoNewPrivileges=yes" "ProtectSystem=strict" "PrivateTmp=yes" \
            "Environment=XDG_CONFIG_HOME=/var/lib" "StateDirectory=mirelock" \
            "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_BIND_SERVICE"; do
  grep -qx "$line" <<<"$unit" || fail "packaged unit lacks: $line"
done
[[ "$(dpkg-deb -f "$deb" Package)" == mirelock ]] || fail "control: Package"
echo "installed and packaged: $(basename "$deb"), $(stat -c %s "$deb") bytes"
