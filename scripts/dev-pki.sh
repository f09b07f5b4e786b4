#!/usr/bin/env bash
# Makes a development PKI for the control API in the given folder:
#   ca.pem / ca.key          self-signed CA, the only trust anchor of the control API
#   server.pem / server.key  server certificate (RSA 4096) for 127.0.0.1 and localhost
#   client.pem / client.key  client certificate for brimctl / the UI
# The folder is what BRIM_CERT_DIR points at. Existing files are replaced.
set -euo pipefail

dir=${1:?usage: dev-pki.sh <folder> [days]}
days=${2:-825}
mkdir -p "$dir"
cd "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

umask 077
openssl req -x509 -newkey rsa:4096 -sha256 -nodes -days "$days" \
  -keyout ca.key -out ca.pem -subj "/CN=Brim control API dev CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

cat >"$work/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,DNS:localhost
EXT
openssl req -new -newkey rsa:4096 -sha256 -nodes -keyout server.key -out "$work/server.csr" \
  -subj "/CN=127.0.0.1" 2>/dev/null
openssl x509 -req -in "$work/server.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
  -CAserial "$work/ca.srl" -days "$days" -sha256 -extfile "$work/server.ext" -out server.pem \
  2>/dev/null

cat >"$work/client.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth
EXT
openssl req -new -newkey rsa:2048 -sha256 -nodes -keyout client.key -out "$work/client.csr" \
  -subj "/CN=brimctl" 2>/dev/null
openssl x509 -req -in "$work/client.csr" -CA ca.pem -CAkey ca.key -CAcreateserial \
  -CAserial "$work/ca.srl" -days "$days" -sha256 -extfile "$work/client.ext" -out client.pem \
  2>/dev/null

chmod 644 ca.pem server.pem client.pem
openssl verify -CAfile ca.pem server.pem client.pem >/dev/null
echo "dev PKI written to $(pwd): ca.pem server.pem server.key client.pem client.key"
