#!/usr/bin/env bash
# Makes the TLS files of the LUMO tests in the directory given (the build tree, never the
# repository): a test CA, a server certificate for IP 127.0.0.1 and DNS localhost, one for
# another name, and a second CA that the clients do not trust, with a server certificate
# of its own. Keys are throw-away; they live only as long as the build dir.
set -euo pipefail
out=${1:?usage: make_certs.sh DIR}
mkdir -p "$out"
cd "$out"

ca() {  # name
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=obx5 test $1" \
    -keyout "$1.key" -out "$1.pem" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

leaf() {  # name ca san
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=$1" -keyout "$1.key" -out "$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$3" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 3650 -sha256 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

ca ca
ca other_ca
leaf server ca "IP:127.0.0.1,DNS:localhost"
leaf wrong_name ca "DNS:elsewhere.invalid"
leaf untrusted other_ca "IP:127.0.0.1,DNS:localhost"
chmod 600 ./*.key
