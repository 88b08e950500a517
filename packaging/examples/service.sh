#!/bin/sh
# Example of the service script that tarvo-ex-api runs as
#   {WORK_PATH}/bin/service.sh NAME ACTION
# to look after the worker service (NAME is "tarvo-ex"). It drives the systemd
# unit NAME:
#   status    prints the unit's state; exit 0 when it is active, 3 otherwise
#   start, stop, restart
#             systemctl ACTION NAME; its exit code
# The package installs this file as /opt/tarvo/bin/service.sh when there is
# none. The daemon runs it as the service account: starting and stopping a
# unit then needs a polkit rule that allows that account to manage it.
set -u

me=${0##*/}
usage() {
	echo "usage: $me UNIT status|start|stop|restart" >&2
	exit 2
}

[ $# -eq 2 ] || usage
unit=$1
action=$2

# A unit name, never an option or a path.
case $unit in
'' | -* | *[!A-Za-z0-9@._:-]*)
	echo "$me: not a unit name: $unit" >&2
	exit 2
	;;
esac

if ! command -v systemctl >/dev/null 2>&1; then
	echo "$me: systemctl not found; cannot $action $unit" >&2
	[ "$action" = status ] && exit 3
	exit 1
fi

case $action in
status)
	# is-active prints active, inactive, failed, activating, ...
	state=$(systemctl is-active "$unit")
	rc=$?
	echo "$unit: ${state:-unknown}"
	[ $rc -eq 0 ] && exit 0
	exit 3
	;;
start | stop | restart)
	# The daemon gives the script 10 s; never wait for a password prompt.
	exec systemctl --no-ask-password "$action" "$unit"
	;;
*)
	usage
	;;
esac
