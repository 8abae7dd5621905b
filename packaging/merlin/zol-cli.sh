#!/bin/sh
# zol-cli service script for Asuswrt-Merlin. /etc lives in RAM on these
# routers, so everything persistent stays under /jffs: the binaries in the
# folder of this script, the data directory (credentials, subscription cache,
# runtime configuration) in its data/ folder, passed on through ZOL_DATA_DIR.
#
#   zol-cli.sh start | stop | restart | status     the service (daemon + core)
#   zol-cli.sh enable | disable                    start at boot (/jffs/scripts/services-start),
#                                                  the hourly scheduled refresh (cru), and the
#                                                  gateway rules put back whenever the firmware
#                                                  rebuilds its firewall (nat-start, firewall-start)
#   zol-cli.sh ARGS...                             zol-cli ARGS... with the persistent data directory
#                                                  (login, up, node list, update, ...)
HERE=$(cd "$(dirname "$0")" && pwd)
PROG="$HERE/zol-cli"
ZOL_DATA_DIR="$HERE/data"
PIDFILE=/var/run/zol-cli-service.pid
SCRIPTS=${JFFS_SCRIPTS:-/jffs/scripts}
HOOK=$SCRIPTS/services-start
MARK="# zol-cli"
# The firmware runs nat-start and firewall-start each time it has rebuilt its
# NAT or filter rules (boot, WAN reconnect, a change in the web UI), which
# drops the gateway rules. One marked line in each puts them back for the
# running core: `gateway apply` never starts or restarts the core, and does
# nothing when the gateway is off or no core of ours runs. The line does
# nothing either once this folder is gone.
FW_HOOKS="nat-start firewall-start"
FW_LINE="if [ -x $HERE/zol-cli.sh ]; then $HERE/zol-cli.sh gateway apply 2>&1 | logger -t zol-cli; fi $MARK"
# The scheduled refresh, for `up` users (the daemon refreshes on its own):
# hourly, refreshing only when the schedule says so. cru jobs do not survive
# a reboot, so services-start adds it at every boot.
CRON_ID=zol-cli-refresh
CRON_JOB="17 * * * * $HERE/zol-cli.sh refresh --if-due"
export ZOL_DATA_DIR
# The core (mihomo) is found next to zol-cli; Entware's /opt/bin is searched too.
PATH="$HERE:/opt/bin:/opt/sbin:$PATH"
export PATH

# add_line FILE LINE: LINE at the end of FILE, on a line of its own even when
# the file's last line has no newline.
add_line() {
	[ -s "$1" ] && [ -n "$(tail -c 1 "$1")" ] && echo >> "$1"
	echo "$2" >> "$1"
}

running() {
	[ -f "$PIDFILE" ] && kill -0 "$(cat "$PIDFILE")" 2>/dev/null
}

case "$1" in
start)
	if running; then echo "zol-cli: already running"; exit 0; fi
	mkdir -p "$ZOL_DATA_DIR" && chmod 700 "$ZOL_DATA_DIR"
	# The daemon stays in the foreground: keep it in the background here,
	# restarting it when it exits (as procd or systemd would).
	(
		while :; do
			"$PROG" daemon >/dev/null 2>&1
			[ -f "$PIDFILE.stop" ] && break
			sleep 5
		done
		rm -f "$PIDFILE" "$PIDFILE.stop"
	) &
	echo $! > "$PIDFILE"
	logger -t zol-cli "started" 2>/dev/null
	;;
stop)
	if running; then touch "$PIDFILE.stop"; fi
	"$PROG" down
	;;
restart)
	"$0" stop
	sleep 1
	"$0" start
	;;
status)
	"$PROG" status
	;;
enable)
	mkdir -p "$SCRIPTS"
	for f in services-start $FW_HOOKS; do
		[ -f "$SCRIPTS/$f" ] || printf '#!/bin/sh\n' > "$SCRIPTS/$f"
		chmod 755 "$SCRIPTS/$f"
	done
	grep -q "zol-cli.sh start $MARK" "$HOOK" || add_line "$HOOK" "$HERE/zol-cli.sh start $MARK"
	if ! grep -q "$CRON_ID" "$HOOK"; then
		# Without cru the line stays in the file, commented out.
		if command -v cru >/dev/null 2>&1; then
			add_line "$HOOK" "cru a $CRON_ID \"$CRON_JOB\" $MARK"
			cru a "$CRON_ID" "$CRON_JOB"
		else
			add_line "$HOOK" "# cru a $CRON_ID \"$CRON_JOB\" (cru not found) $MARK"
		fi
	fi
	# One line each, naming this folder (a line left from another folder goes).
	for f in $FW_HOOKS; do
		grep -qxF "$FW_LINE" "$SCRIPTS/$f" && continue
		sed -i "/ gateway apply .*$MARK\$/d" "$SCRIPTS/$f"
		add_line "$SCRIPTS/$f" "$FW_LINE"
	done
	echo "zol-cli: starts at boot (JFFS custom scripts must be enabled: Administration > System)"
	;;
disable)
	for f in services-start $FW_HOOKS; do
		[ -f "$SCRIPTS/$f" ] && sed -i "/$MARK\$/d" "$SCRIPTS/$f"
	done
	command -v cru >/dev/null 2>&1 && cru d "$CRON_ID"
	echo "zol-cli: no longer started at boot"
	;;
*)
	exec "$PROG" "$@"
	;;
esac
