#!/bin/bash
# Transfer benchmark (not a test). Real servers on loopback, then
#   (a) one 1 GiB file from vsftpd: quorvel-ftp-cli get against curl;
#   (b) a tree of 1000 files of 4 KiB in 10 folders, from vsftpd and from
#       pyftpdlib: one quorvel-ftp-cli mget against one `lftp -c mirror` and
#       against one curl process per file (a connection and log-in per file);
#   (d) a tree of 100 files of 4 KiB from vsftpd behind bench/delay_proxy.py,
#       which delays every byte by QFTP_BENCH_DELAY_MS (20) each way, a round
#       trip of 40 ms: mget (three files at once) against lftp mirror and
#       lftp mirror -P 3, and mget -j 1 against lftp mirror;
#   (c) one 1 GiB file up to vsftpd: quorvel-ftp-cli put against curl -T, with
#       our default send block and with a block of 1024 bytes;
#   (e) FTP over TLS, from a second vsftpd with ssl_enable=YES, a self-signed
#       certificate and require_ssl_reuse left on (every data connection must
#       resume the control connection's session): the 1 GiB file, get
#       --tls required --trust against curl --ssl-reqd -k, and the tree of
#       (b), mget against lftp mirror with ftp:ssl-force and
#       ftp:ssl-protect-data (each data connection a TLS handshake).
# Each figure is the best of a few interleaved rounds; ratios are ours / peer
# (below 1.0 means we were faster). After every run the result is compared
# with its source: the whole tree for (b), byte for byte.
# Usage: bench/run.sh BUILD_DIR [ROUNDS]; QFTP_BENCH_BIG=0 leaves out (a), (c)
# and the 1 GiB case of (e).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
rounds=${2:-3}
big=${QFTP_BENCH_BIG:-1}
cli="$build/tools/quorvel-ftp-cli"
[ -x "$cli" ] || { echo "bench: no $cli; build first" >&2; exit 1; }
vsftpd=""
for candidate in "${QFTP_VSFTPD:-}" "$top/.servers/vsftpd/usr/sbin/vsftpd" /usr/sbin/vsftpd; do
    if [ -n "$candidate" ] && [ -x "$candidate" ]; then vsftpd=$candidate; break; fi
done
[ -n "$vsftpd" ] || { echo "bench: no vsftpd; run scripts/fetch-servers.sh (make deps)" >&2; exit 1; }
for tool in curl lftp openssl /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
[ "$(id -u)" = 0 ] || { echo "bench: vsftpd's chroot needs root" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/qftp-bench.XXXXXX")
pids=()
cleanup() {
    for pid in "${pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT INT TERM

root="$work/root"
mkdir -p "$root/up" "$work/empty" "$work/out"
chmod 755 "$work" "$root" "$root/up" "$work/empty"
chown daemon "$root/up"  # the anonymous user's uploads land here

delay_ms=${QFTP_BENCH_DELAY_MS:-20}
echo "bench: making the data (1 GiB file, 1000 files of 4 KiB in 10 folders, 100 in 4)"
if [ "$big" = 1 ]; then head -c $((1 << 30)) /dev/urandom >"$root/big.bin"; fi
/usr/bin/python3 - "$root/tree" <<'PY'
import os, sys
for d in range(10):
    folder = os.path.join(sys.argv[1], "s%d" % d)
    os.makedirs(folder)
    for f in range(100):
        with open(os.path.join(folder, "f%02d.bin" % f), "wb") as out:
            out.write(os.urandom(4096))
PY
/usr/bin/python3 - "$root/small" <<'PY'
import os, sys
for d in range(4):
    folder = os.path.join(sys.argv[1], "s%d" % d)
    os.makedirs(folder)
    for f in range(25):
        with open(os.path.join(folder, "f%02d.bin" % f), "wb") as out:
            out.write(os.urandom(4096))
PY
chmod -R a+rX "$root"

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
wait_greeting() {
    local port=$1 log=$2
    for _ in $(seq 1 100); do
        if /usr/bin/python3 - "$port" <<'PY' 2>/dev/null; then return 0; fi
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=1)
sys.exit(0 if s.recv(64).startswith(b"220") else 1)
PY
        sleep 0.05
    done
    echo "bench: the server on port $port did not start:" >&2
    cat "$log" >&2
    exit 1
}

# vsftpd, anonymous (no PAM: a log-in costs what the protocol costs).
vs_port=$(free_port)
sed -e "s|@PORT@|$vs_port|" -e "s|@ROOT@|$root|" -e "s|@EMPTY_DIR@|$work/empty|" \
    "$top/bench/vsftpd.conf.in" >"$work/vsftpd.conf"
chmod 600 "$work/vsftpd.conf"
"$vsftpd" "$work/vsftpd.conf" >"$work/vsftpd.log" 2>&1 &
pids+=($!)
wait_greeting "$vs_port" "$work/vsftpd.log"
echo "bench: $("$vsftpd" -v 0>&1 2>&1 | head -1) on 127.0.0.1:$vs_port (anonymous)"

# A second vsftpd for FTP over TLS: the same anonymous set-up, TLS forced on
# the log-in and on data (allow_anon_ssl, since vsftpd keeps anonymous users
# out of TLS otherwise). require_ssl_reuse keeps its default (on), so a data
# connection that does not resume the control connection's session fails.
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 2 \
    -keyout "$work/tls-key.pem" -out "$work/tls-cert.pem" >/dev/null 2>&1
chmod 600 "$work/tls-key.pem"
tls_fp=$(openssl x509 -fingerprint -sha256 -noout -in "$work/tls-cert.pem" | sed -e 's/^.*=//' -e 's/://g')
[ ${#tls_fp} = 64 ] || { echo "bench: no SHA-256 fingerprint of the certificate" >&2; exit 1; }
tls_port=$(free_port)
{
    sed -e "s|@PORT@|$tls_port|" -e "s|@ROOT@|$root|" -e "s|@EMPTY_DIR@|$work/empty|" \
        "$top/bench/vsftpd.conf.in"
    printf '%s\n' ssl_enable=YES allow_anon_ssl=YES force_anon_logins_ssl=YES force_anon_data_ssl=YES \
        "rsa_cert_file=$work/tls-cert.pem" "rsa_private_key_file=$work/tls-key.pem"
} >"$work/vsftpd-tls.conf"
chmod 600 "$work/vsftpd-tls.conf"
"$vsftpd" "$work/vsftpd-tls.conf" >"$work/vsftpd-tls.log" 2>&1 &
pids+=($!)
wait_greeting "$tls_port" "$work/vsftpd-tls.log"
echo "bench: the same vsftpd with TLS on 127.0.0.1:$tls_port (certificate SHA256:$tls_fp)"

# pyftpdlib, user bench.
/usr/bin/python3 "$top/tests/support/pyftpd_server.py" "$root" bench bench 0 >"$work/pyftpd.port" \
    2>"$work/pyftpd.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/pyftpd.port" ] && break; sleep 0.05; done
py_port=$(head -1 "$work/pyftpd.port")
[ -n "$py_port" ] || { echo "bench: pyftpdlib did not start:" >&2; cat "$work/pyftpd.log" >&2; exit 1; }
wait_greeting "$py_port" "$work/pyftpd.log"
echo "bench: pyftpdlib $(/usr/bin/python3 -c 'import pyftpdlib; print(pyftpdlib.__ver__)' 2>/dev/null || true) on 127.0.0.1:$py_port (user bench)"

# The same vsftpd a round trip of 2 x delay_ms away.
/usr/bin/python3 "$top/bench/delay_proxy.py" 127.0.0.1 "$vs_port" "$delay_ms" >"$work/proxy.port" 2>"$work/proxy.log" &
pids+=($!)
for _ in $(seq 1 100); do [ -s "$work/proxy.port" ] && break; sleep 0.05; done
far_port=$(head -1 "$work/proxy.port")
[ -n "$far_port" ] || { echo "bench: the delaying proxy did not start:" >&2; cat "$work/proxy.log" >&2; exit 1; }
wait_greeting "$far_port" "$work/proxy.log"
echo "bench: vsftpd behind a delaying proxy on 127.0.0.1:$far_port ($delay_ms ms each way)"

url="ftp://127.0.0.1:$vs_port"
if [ "$big" = 1 ]; then cat "$root/big.bin" >/dev/null; fi  # the servers read from the page cache

now() { date +%s.%N; }
# timed NAME COMMAND...: one run from an empty output folder, with the
# previous run's writes flushed first; prints the seconds it took.
timed() {
    local start end
    rm -rf "$work/out" "$root/up/big.bin" && mkdir -p "$work/out" && sync
    start=$(now)
    "$@"
    end=$(now)
    verify "$1"
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}
min() { awk -v a="$1" -v b="$2" 'BEGIN { print (b == "" || a < b) ? a : b }'; }

# Server selection for the tree cases: vs or py.
server=vs
cli_login() { if [ "$server" = vs ]; then echo "-P $vs_port"; else echo "-u bench -p bench -P $py_port"; fi; }
lftp_open() { if [ "$server" = vs ]; then echo "open -p $vs_port 127.0.0.1"; else echo "open -u bench,bench -p $py_port 127.0.0.1"; fi; }
curl_base() { if [ "$server" = vs ]; then echo "ftp://127.0.0.1:$vs_port"; else echo "ftp://bench:bench@127.0.0.1:$py_port"; fi; }

ours_big() { "$cli" -P "$vs_port" -c "get /big.bin $work/out/big.bin" 127.0.0.1 >/dev/null 2>&1; }
curl_big() { curl -s -S -o "$work/out/big.bin" "$url/big.bin"; }
ours_put() { "$cli" -P "$vs_port" -c "put $root/big.bin /up/big.bin" 127.0.0.1 >/dev/null 2>&1; }
ours1k_put() { "$cli" -P "$vs_port" -b 1024 -c "put $root/big.bin /up/big.bin" 127.0.0.1 >/dev/null 2>&1; }
curl_put() { curl -s -S -T "$root/big.bin" "$url/up/big.bin"; }
# shellcheck disable=SC2046
ours_tree() { "$cli" $(cli_login) -c "mget /tree $work/out" 127.0.0.1 >/dev/null 2>"$work/ours.err"; }
lftp_tree() { lftp -c "set cmd:interactive no; $(lftp_open); mirror --parallel=1 /tree $work/out/tree" >/dev/null; }
curl_tree() {
    local base
    base=$(curl_base)
    for d in $(seq 0 9); do
        for f in $(seq -f %02g 0 99); do
            curl -s -S --create-dirs -o "$work/out/tree/s$d/f$f.bin" "$base/tree/s$d/f$f.bin"
        done
    done
}

ours_tls_big() {
    "$cli" -P "$tls_port" --tls required --trust "SHA256:$tls_fp" -c "get /big.bin $work/out/big.bin" 127.0.0.1 \
        >/dev/null 2>&1
}
curl_tls_big() { curl -s -S --ssl-reqd -k -o "$work/out/big.bin" "ftp://127.0.0.1:$tls_port/big.bin"; }
ours_tls_tree() {
    "$cli" -P "$tls_port" --tls required --trust "SHA256:$tls_fp" -c "mget /tree $work/out" 127.0.0.1 \
        >/dev/null 2>"$work/ours.err"
}
# lftp keeps anonymous log-ins out of TLS unless ftp:ssl-allow-anonymous says so.
lftp_tls_tree() {
    lftp -c "set cmd:interactive no; set ftp:ssl-force true; set ftp:ssl-allow-anonymous true;
        set ftp:ssl-protect-data true;
        set ssl:verify-certificate no; open -p $tls_port 127.0.0.1; mirror --parallel=1 /tree $work/out/tree" \
        >/dev/null
}

ours_small() { "$cli" -P "$far_port" -c "mget /small $work/out" 127.0.0.1 >/dev/null 2>&1; }
ours1_small() { "$cli" -P "$far_port" -c "mget -j 1 /small $work/out" 127.0.0.1 >/dev/null 2>&1; }
lftp_small() { lftp -c "set cmd:interactive no; open -p $far_port 127.0.0.1; mirror --parallel=1 /small $work/out/small" >/dev/null; }
lftp3_small() { lftp -c "set cmd:interactive no; open -p $far_port 127.0.0.1; mirror --parallel=3 /small $work/out/small" >/dev/null; }

verify() {
    case "$1" in
        *_put) cmp -s "$root/big.bin" "$root/up/big.bin" || { echo "bench: $1 stored a wrong file" >&2; exit 1; } ;;
        *_big) cmp -s "$root/big.bin" "$work/out/big.bin" || { echo "bench: $1 fetched a wrong file" >&2; exit 1; } ;;
        *_small)
            diff -r -q "$root/small" "$work/out/small" >&2 || { echo "bench: $1 fetched a different tree" >&2; exit 1; }
            ;;
        *_tls_tree)
            diff -r -q "$root/tree" "$work/out/tree" >&2 || { echo "bench: $1 fetched a different tree" >&2; exit 1; }
            ;;
        *_tree)
            diff -r -q "$root/tree" "$work/out/tree" >&2 || { echo "bench: $1 ($server) fetched a different tree" >&2; exit 1; }
            ;;
    esac
}

echo "bench: $rounds rounds, ours and the peers taking turns; best time kept"
declare -A best=()
keep() {
    [ -n "$2" ] || { echo "bench: $1 failed" >&2; exit 1; }
    best[$1]=$(min "$2" "${best[$1]:-}")
}
for round in $(seq 1 "$rounds"); do
    if [ "$big" = 1 ]; then
        keep ours_big "$(timed ours_big)"
        keep curl_big "$(timed curl_big)"
    fi
    for server in vs py; do
        keep "ours_tree_$server" "$(timed ours_tree)"
        logins=$(grep -c '^2 登录成功' "$work/ours.err" || true)
        reused=$(grep -c '^0 使用已登录的连接' "$work/ours.err" || true)
        keep "lftp_tree_$server" "$(timed lftp_tree)"
        keep "curl_tree_$server" "$(timed curl_tree)"
        best[logins_$server]="$logins log-ins, $reused tasks on a reused connection"
    done
    if [ "$big" = 1 ]; then
        keep ours_put "$(timed ours_put)"
        keep curl_put "$(timed curl_put)"
        keep ours1k_put "$(timed ours1k_put)"
    fi
    if [ "$big" = 1 ]; then
        keep ours_tls_big "$(timed ours_tls_big)"
        keep curl_tls_big "$(timed curl_tls_big)"
    fi
    keep ours_tls_tree "$(timed ours_tls_tree)"
    best[logins_tls]="$(grep -c '^2 登录成功' "$work/ours.err" || true) log-ins, $(grep -c '^0 使用已登录的连接' \
        "$work/ours.err" || true) tasks on a reused connection"
    keep lftp_tls_tree "$(timed lftp_tls_tree)"
    keep ours_small "$(timed ours_small)"
    keep ours1_small "$(timed ours1_small)"
    keep lftp_small "$(timed lftp_small)"
    keep lftp3_small "$(timed lftp3_small)"
    echo "bench: round $round done"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
per_file() { awk -v s="$1" 'BEGIN { printf "%.3f", s }'; }  # 1000 files: seconds = ms per file
rate() { awk -v s="$1" 'BEGIN { printf "%.0f MiB/s", 1024 / s }'; }
echo
printf '%-50s %10s %10s %10s\n' "case" "ours (s)" "peer (s)" "ours/peer"
if [ "$big" = 1 ]; then
    printf '%-50s %10s %10s %10s\n' "(a) 1 GiB file vs curl (vsftpd)" "${best[ours_big]}" "${best[curl_big]}" \
        "$(ratio "${best[ours_big]}" "${best[curl_big]}")"
fi
for server in vs py; do
    name=$([ "$server" = vs ] && echo vsftpd || echo pyftpdlib)
    o=${best[ours_tree_$server]} l=${best[lftp_tree_$server]} c=${best[curl_tree_$server]}
    printf '%-50s %10s %10s %10s\n' "(b) 1000 x 4 KiB, mget vs lftp mirror ($name)" "$o" "$l" "$(ratio "$o" "$l")"
    printf '%-50s %10s %10s %10s\n' "(b) 1000 x 4 KiB, mget vs curl per file ($name)" "$o" "$c" "$(ratio "$o" "$c")"
done
if [ "$big" = 1 ]; then
    printf '%-50s %10s %10s %10s\n' "(c) 1 GiB put vs curl -T (vsftpd)" "${best[ours_put]}" "${best[curl_put]}" \
        "$(ratio "${best[ours_put]}" "${best[curl_put]}")"
    printf '%-50s %10s %10s %10s\n' "(c) 1 GiB put, 1024-byte sends, vs curl -T" "${best[ours1k_put]}" \
        "${best[curl_put]}" "$(ratio "${best[ours1k_put]}" "${best[curl_put]}")"
fi
rtt=$((2 * delay_ms))
printf '%-50s %10s %10s %10s\n' "(d) 100 x 4 KiB at ${rtt} ms, mget vs lftp mirror" "${best[ours_small]}" \
    "${best[lftp_small]}" "$(ratio "${best[ours_small]}" "${best[lftp_small]}")"
printf '%-50s %10s %10s %10s\n' "(d) 100 x 4 KiB at ${rtt} ms, mget vs lftp mirror -P 3" "${best[ours_small]}" \
    "${best[lftp3_small]}" "$(ratio "${best[ours_small]}" "${best[lftp3_small]}")"
printf '%-50s %10s %10s %10s\n' "(d) 100 x 4 KiB at ${rtt} ms, mget -j 1 vs lftp mirror" "${best[ours1_small]}" \
    "${best[lftp_small]}" "$(ratio "${best[ours1_small]}" "${best[lftp_small]}")"
if [ "$big" = 1 ]; then
    printf '%-50s %10s %10s %10s\n' "(e) TLS: 1 GiB file vs curl --ssl-reqd" "${best[ours_tls_big]}" \
        "${best[curl_tls_big]}" "$(ratio "${best[ours_tls_big]}" "${best[curl_tls_big]}")"
fi
printf '%-50s %10s %10s %10s\n' "(e) TLS: 1000 x 4 KiB, mget vs lftp mirror" "${best[ours_tls_tree]}" \
    "${best[lftp_tls_tree]}" "$(ratio "${best[ours_tls_tree]}" "${best[lftp_tls_tree]}")"
echo
for server in vs py; do
    name=$([ "$server" = vs ] && echo vsftpd || echo pyftpdlib)
    echo "(b) $name, ms per file: mget $(per_file "${best[ours_tree_$server]}")," \
        "lftp mirror $(per_file "${best[lftp_tree_$server]}"), curl $(per_file "${best[curl_tree_$server]}");" \
        "mget made ${best[logins_$server]}"
done
if [ "$big" = 1 ]; then
    echo "1 GiB: ours $(rate "${best[ours_big]}"), curl $(rate "${best[curl_big]}")"
    echo "1 GiB up: ours $(rate "${best[ours_put]}"), ours at 1024-byte sends $(rate "${best[ours1k_put]}"), curl $(rate "${best[curl_put]}")"
    echo "(e) TLS 1 GiB: ours $(rate "${best[ours_tls_big]}"), curl $(rate "${best[curl_tls_big]}")"
fi
echo "(e) TLS, ms per file: mget $(per_file "${best[ours_tls_tree]}"), lftp mirror $(per_file "${best[lftp_tls_tree]}");" \
    "mget made ${best[logins_tls]}"
echo "targets: (a) ours/curl <= 1.00; (b) mget/lftp mirror <= 1.00 on both servers; (c) ours/curl <= 1.00;"
echo "         (d) mget <= 0.35 x lftp mirror and <= 1.00 x lftp mirror -P 3, mget -j 1 <= 0.80 x lftp mirror;"
echo "         (e) TLS: ours/curl <= 1.10, mget/lftp mirror <= 0.30"
