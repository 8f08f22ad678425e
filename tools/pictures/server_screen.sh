#!/bin/sh
# The sample console screen of the README's session picture: a file server's status page in the
# 16 colours with single and double frames, drawn once and left in place. Everything on it is
# fixed, so the picture changes only when the client's look does.

at() { printf '\033[%d;%dH' "$1" "$2"; }
sgr() { printf '\033[0;%sm' "$1"; }
repeat() {
    n=$2
    while [ "$n" -gt 0 ]; do
        printf '%s' "$1"
        n=$((n - 1))
    done
}

# frame ROW COLUMN WIDTH HEIGHT TITLE double|single: bright white on blue, the title in yellow.
frame() {
    if [ "$6" = double ]; then
        set -- "$1" "$2" "$3" "$4" "$5" ╔ ╗ ╚ ╝ ═ ║
    else
        set -- "$1" "$2" "$3" "$4" "$5" ┌ ┐ └ ┘ ─ │
    fi
    sgr '97;44'
    at "$1" "$2"; printf '%s' "$6"; repeat "${10}" $(($3 - 2)); printf '%s' "$7"
    i=1
    while [ "$i" -lt $(($4 - 1)) ]; do
        at $(($1 + i)) "$2"; printf '%s' "${11}"; repeat ' ' $(($3 - 2)); printf '%s' "${11}"
        i=$((i + 1))
    done
    at $(($1 + $4 - 1)) "$2"; printf '%s' "$8"; repeat "${10}" $(($3 - 2)); printf '%s' "$9"
    at "$1" $(($2 + 2)); sgr '93;44'; printf ' %s ' "$5"
}

# volume ROW NAME SIZE USED-CELLS-OF-20 PERCENT BAR-COLOUR
volume() {
    at "$1" 5; sgr '97;44'; printf '%-8s' "$2"; sgr '37;44'; printf '%7s  ' "$3"
    sgr "$6;44"; repeat █ "$4"; sgr '37;44'; repeat ░ $((20 - $4))
    sgr "$6;44"; printf ' %3s%%' "$5"
}

# service ROW NAME STATE STATE-COLOUR
service() {
    at "$1" 55; sgr "$4;44"; printf '■ '; sgr '97;44'; printf '%-13s' "$2"; sgr "$4;44"; printf '%s' "$3"
}

# connection ROW USER STATION SINCE FILES SGR
connection() {
    at "$1" 4; sgr "$6"; printf ' %-14s%-18s%-13s%6s%22s' "$2" "$3" "$4" "$5" ''
}

printf '\033[?25l'
sgr '37;44'; printf '\033[2J'

at 1 1; sgr '30;46'; printf ' %-50s%28s ' 'FILES  File server console' 'up 12 days, 04:17'

frame 3 3 48 9 Volumes double
at 4 5; sgr '96;44'; printf '%-8s%7s  %-20s %4s' Volume Size Used ''
volume 5 SYS '40 GB' 12 61 92
volume 6 DATA '900 GB' 17 87 93
volume 7 MAIL '120 GB' 19 94 91
volume 8 BACKUP '2 TB' 5 23 92
at 10 5; sgr '93;44'; printf 'MAIL is nearly full.'

frame 3 53 26 9 Services single
service 4 'File sharing' running 92
service 5 'Printing' running 92
service 6 'Mail relay' stopped 91
service 7 'Backup' waiting 93
service 8 'Time sync' running 92
service 9 'Directory' running 92

frame 13 3 76 10 Connections double
at 14 4; sgr '96;44'; printf ' %-14s%-18s%-13s%6s%22s' User Station 'Logged in' Files ''
connection 15 ADMIN 10.0.4.12 08:02 3 '97;44'
connection 16 ANNA 10.0.4.31 08:15 12 '97;44'
connection 17 BORIS 10.0.5.7 08:40 5 '30;46'
connection 18 CLARA 10.0.4.55 09:03 27 '97;44'
connection 19 DMITRI 10.0.6.2 09:11 1 '97;44'
connection 20 ELSA 10.0.4.18 09:26 8 '97;44'

at 25 1; sgr '30;47'
for key in 'F1 Help' 'F2 Volumes' 'F3 Services' 'F4 Connections' 'F10 Exit'; do
    sgr '31;47'; printf ' %s' "${key%% *}"; sgr '30;47'; printf ' %s ' "${key#* }"
done
repeat ' ' 20

exec sleep 86400
