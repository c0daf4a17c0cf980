#!/usr/bin/env bash
# Prints the extension ID that the browser gives the extension: the first 32 hex digits of the
# SHA-256 of the manifest's "key" (a base64 DER public key), each digit 0-f written as a-p.
# With --new-key FILE it first makes a new RSA 2048 key pair: the private key goes to FILE (keep it
# out of the repository), the public key is printed for the manifest's "key".
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [[ "${1:-}" == "--new-key" ]]; then
  private="${2:?usage: extension-id.sh --new-key FILE}"
  (umask 077 && openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$private")
  echo "public key: $(openssl pkey -in "$private" -pubout -outform DER | base64 -w0)"
  openssl pkey -in "$private" -pubout -outform DER | sha256sum | cut -c1-32 | tr '0-9a-f' 'a-p'
  exit 0
fi
key="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["key"])' "$here/manifest.json")"
printf '%s' "$key" | base64 -d | sha256sum | cut -c1-32 | tr '0-9a-f' 'a-p'
