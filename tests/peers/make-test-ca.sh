#!/usr/bin/env bash
# Makes a throw-away CA and server certificates for the TLS test peers:
#   ca.pem / ca.key          the test CA (tests point SSL_CERT_FILE at ca.pem)
#   localhost.pem / .key     signed by the CA for localhost and 127.0.0.1
#   otherhost.pem / .key     signed by the CA for another host name only
#   selfsigned.pem / .key    self-signed for localhost (not trusted)
set -euo pipefail
out=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$out"
cd "$out"
if [ -s ca.pem ] && [ -s localhost.pem ] && [ -s otherhost.pem ] && [ -s selfsigned.pem ] \
   && openssl x509 -checkend 3600 -noout -in ca.pem >/dev/null 2>&1; then
  exit 0
fi
tmp=$(mktemp -d); trap 'rm -rf "$tmp"' EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 \
  -subj "/CN=Camera Test CA" -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
issue() {  # name subjectAltName
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$tmp/$1.key" -out "$tmp/$1.csr" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" > "$tmp/$1.ext"
  openssl x509 -req -in "$tmp/$1.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" -CAcreateserial \
    -days 7 -extfile "$tmp/$1.ext" -out "$tmp/$1.pem" 2>/dev/null
}
issue localhost "DNS:localhost,IP:127.0.0.1"
issue otherhost "DNS:otherhost.example.net"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 7 -subj "/CN=localhost" \
  -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" \
  -keyout "$tmp/selfsigned.key" -out "$tmp/selfsigned.pem" 2>/dev/null
cp "$tmp"/{ca,localhost,otherhost,selfsigned}.{pem,key} .
