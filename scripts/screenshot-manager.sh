#!/usr/bin/env bash
# Pictures of the manager window as a user sees it: a console host with one game
# server in a temporary folder, the window on a virtual X display (Xvfb), and PNGs of
# the window, What's New, the Service menu, About, ZUV Credentials, Game Servers, Edit
# Server, Log Settings and Report a Bug in docs/screenshots/ (or $OUT).
#
#   scripts/screenshot-manager.sh [build folder]   (default build/asan)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/asan}
OUT=${OUT:-docs/screenshots}
BIN="$BUILD/bin/zuvserver"

missing=()
command -v xvfb-run >/dev/null || missing+=(xvfb)
command -v import >/dev/null || missing+=(imagemagick)
command -v xdotool >/dev/null || missing+=(xdotool)
command -v xwininfo >/dev/null || missing+=(x11-utils)
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -x "$BIN" ] || cmake --build "$BUILD" -j4 --target zuvserver

TMP=$(mktemp -d)
HOST_PID=
cleanup() {
  if [ -n "$HOST_PID" ]; then kill "$HOST_PID" 2>/dev/null || true; wait "$HOST_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

# Free ports, chosen by the system.
read -r PING ADMIN TCP RELAY TCP2 RELAY2 TCP3 RELAY3 < <(python3 - <<'PY'
import socket
def free(kind):
    s = socket.socket(socket.AF_INET, kind); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p
t, u = socket.SOCK_STREAM, socket.SOCK_DGRAM
print(free(u), free(t), free(t), free(u), free(t), free(u), free(t), free(u))
PY
)
mkdir -p "$TMP/conf/log" "$TMP/profile"
cat > "$TMP/conf/zuvserver.conf" <<CONF
[ZUVServer]
LogLevel=1
PingPort=$PING
AdminPort=$ADMIN
LocalAddress=127.0.0.1
NumServers=3

[Login]
Username=
Password=

[AudioChat]
Enabled=0

[Server1]
Name=Friday Night Doom
RelayType=ipx
TCPPort=$TCP
RelayPort=$RELAY
MaxConnections=16
WelcomeMessage=Welcome!
AudioChat=0

[Server2]
ID=3F2A9C61D0B84E27
Name=Classic LAN Party
RelayType=ipx
TCPPort=$TCP2
RelayPort=$RELAY2
MaxConnections=32
Password=letmein
FriendPrivateAccess=1
AudioChat=1
MaxCodec=1
MaxCodecQuality=10

[Server3]
ID=8C41E07B92D35A6F
Name=Warcraft II Ladder
RelayType=ipx
TCPPort=$TCP3
RelayPort=$RELAY3
MaxConnections=8
AudioChat=0
CONF
chmod 600 "$TMP/conf/zuvserver.conf"

# The console host reads Enter from its input: an input that never ends keeps it up.
tail -f /dev/null | "$BIN" --console --conf "$TMP/conf" --log "$TMP/conf/log" > "$TMP/host.out" 2>&1 &
HOST_PID=$!
for _ in $(seq 100); do grep -q "is listening" "$TMP/conf/log/zuvserver.log" 2>/dev/null && break; sleep 0.1; done

mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
export BIN TMP OUT
xvfb-run -a -s "-screen 0 1280x860x24" bash -euo pipefail -c '
  export QT_QPA_PLATFORM=xcb USERPROFILE="$TMP/profile"
  # The host speaks while the window watches: a line after start-up shows the log view follows.
  "$BIN" --manage --gui --conf "$TMP/conf" --log "$TMP/conf/log" > "$TMP/window.out" 2>&1 &
  WIN_PID=$!
  find_window() {  # the id of the first visible window whose title is $1
    for _ in $(seq 100); do
      id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -1 || true)
      [ -n "$id" ] && { echo "$id"; return 0; }
      sleep 0.1
    done
    echo "no window \"$1\"" >&2; return 1
  }
  shot() { sleep 0.5; import -window "$1" "$OUT/$2"; echo "wrote $OUT/$2"; }

  # No window manager runs here: buttons and menus are clicked, and a menu, once open,
  # takes the keys.
  click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }

  news=$(find_window "ZUV Server 1.0.0.0")
  shot "$news" manager-whats-new.png
  click "$news" 583 428

  main=$(find_window "ZUV Server Manager")
  shot "$main" manager-window.png

  click "$main" 112 12
  sleep 0.5
  geometry=$(xwininfo -id "$main" | awk "/Absolute upper-left X/{x=\$4} /Absolute upper-left Y/{y=\$4} /Width/{w=\$2} /Height/{h=\$2} END{print w\"x\"h\"+\"x\"+\"y}")
  import -window root -crop "$geometry" "$OUT/manager-service-menu.png"; echo "wrote $OUT/manager-service-menu.png"
  xdotool key Escape

  click "$main" 160 12
  sleep 0.3
  xdotool key Up Return
  about=$(find_window "About Orvalis")
  shot "$about" manager-about.png
  xdotool key Return

  # A dialog ends on its rightmost bottom button (Cancel), found from its size.
  size() { xwininfo -id "$1" | awk "/Width/{w=\$2} /Height/{h=\$2} END{print w, h}"; }
  cancel() { read -r w h < <(size "$1"); click "$1" $((w - 50)) $((h - 22)); sleep 0.3; }
  edit_item() {  # the n-th item of the Edit menu
    click "$main" 52 12
    sleep 0.3
    for _ in $(seq "$1"); do xdotool key Down; done
    xdotool key Return
  }

  edit_item 1
  creds=$(find_window "ZUV Credentials")
  shot "$creds" manager-credentials.png
  cancel "$creds"

  edit_item 4
  servers=$(find_window "Game Servers")
  # The rows are sorted by name: the first is "Classic LAN Party"; its information shows.
  click "$servers" 120 78
  shot "$servers" manager-game-servers.png
  xdotool mousemove --window "$servers" 120 78 click --repeat 2 --delay 80 1
  server=$(find_window "Edit Server")
  shot "$server" manager-edit-server.png
  cancel "$server"
  click "$servers" 24 16

  edit_item 5
  logs=$(find_window "Log Settings")
  shot "$logs" manager-log-settings.png
  cancel "$logs"

  click "$main" 16 12
  sleep 0.3
  xdotool key Down Down Return
  report=$(find_window "Report a Bug")
  shot "$report" manager-report-bug.png
  cancel "$report"

  "$BIN" --manage --gui --shutdown --conf "$TMP/conf" --log "$TMP/conf/log"
  wait "$WIN_PID"
'
