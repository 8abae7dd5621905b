#!/bin/sh
# zol-cli service script for Asuswrt-Merlin. /etc lives in RAM on these
# routers, so everything persistent stays under /jffs: the binaries in the
# folder of this script, the data directory (credentials, subscription cache,
# runtime configuration) in its data/ folder, passed on through ZOL_DATA_DIR.
#
#   zol-cli.sh start | stop | restart | status     the service (daemon + core)
#   zol-cli.sh enable | disable                    start at boot (/jffs/scripts/services-start),
#                                                  and the hourly scheduled refresh (cru)
#   zol-cli.sh ARGS...                             zol-cli ARGS... with the persistent data directory
#                                                  (login, up, node list, update, ...)
HERE=$(cd "$(dirname "$0")" && pwd)
PROG="$HERE/zol-cli"
ZOL_DATA_DIR="$HERE/data"
PIDFILE=/var/run/zol-cli-service.pid
HOOK=/jffs/scripts/services-start
MARK="# zol-cli"
# The scheduled refresh, for `up` users (the daemon refreshes on its own):
# hourly, refreshing only when the schedule says so. cru jobs do not survive
# a reboot, so services-start adds it at every boot.
CRON_ID=zol-cli-refresh
CRON_JOB="17 * * * * $HERE/zol-cli.sh refresh --if-due"
export ZOL_DATA_DIR
# The core (mihomo) is found next to zol-cli; Entware's /opt/bin is searched too.
PATH="$HERE:/opt/bin:/opt/sbin:$PATH"
export PATH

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
	mkdir -p /jffs/scripts
	[ -f "$HOOK" ] || printf '#!/bin/sh\n' > "$HOOK"
	chmod 755 "$HOOK"
	grep -q "zol-cli.sh start $MARK" "$HOOK" || echo "$HERE/zol-cli.sh start $MARK" >> "$HOOK"
	if ! grep -q "$CRON_ID" "$HOOK"; then
		# Without cru the line stays in the file, commented out.
		if command -v cru >/dev/null 2>&1; then
			echo "cru a $CRON_ID \"$CRON_JOB\" $MARK" >> "$HOOK"
			cru a "$CRON_ID" "$CRON_JOB"
		else
			echo "# cru a $CRON_ID \"$CRON_JOB\" (cru not found) $MARK" >> "$HOOK"
		fi
	fi
	echo "zol-cli: starts at boot (JFFS custom scripts must be enabled: Administration > System)"
	;;
disable)
	[ -f "$HOOK" ] && sed -i "/$MARK\$/d" "$HOOK"
	command -v cru >/dev/null 2>&1 && cru d "$CRON_ID"
	echo "zol-cli: no longer started at boot"
	;;
*)
	exec "$PROG" "$@"
	;;
esac
