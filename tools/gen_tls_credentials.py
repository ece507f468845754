#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Generates the built-in TLS credentials and writes tls/credentials.cpp.

Each side of a connection presents its own self-signed certificate with an
RSA 2048-bit key and trusts exactly the other side's certificate.  This
script makes fresh pairs for both roles with the openssl command line, stores
the PEM texts in scrambled form (so that no plain key text sits in the
binary for a casual look to find) and writes the C++ file.  Run it at
development time; the output is committed:

    python3 tools/gen_tls_credentials.py [--out PATH]

Every run makes new keys, so the library only talks to peers built from the
same output.
"""
import argparse
import datetime
import os
import subprocess
import sys
import tempfile

# The running key starts at SEED and is multiplied by FACTOR modulo MODULUS
# after each byte.  MODULUS is prime and SEED, FACTOR are nonzero below it, so
# the key never becomes 0 and stays below 128; FACTOR is a primitive root, so
# the key walks all 126 nonzero values before it repeats.  ESCAPE has its top
# bit set and therefore never collides with a scrambled 7-bit byte.
SEED, FACTOR, MODULUS, ESCAPE = 91, 43, 127, 0xA7

# A certificate is valid from long before any clock a peer may run on, so
# that a host whose clock lags behind the day of generation still connects,
# until a century after generation.
START = "20000101000000Z"
DAYS = 36525  # a hundred years and a margin of leap days
BITS = 2048
ROLES = (("server", "zolt server"), ("client", "zolt client"))

# The texts in the order of their definitions: C++ name, role, kind.
TEXTS = (
    ("kTlsServerKey", "server", "key"),
    ("kTlsServerCertificate", "server", "certificate"),
    ("kTlsClientCertificate", "client", "certificate"),
    ("kTlsClientKey", "client", "key"),
)
BANNERS = {"key": "RSA PRIVATE KEY", "certificate": "CERTIFICATE"}

# Fixed certificate contents, independent of the machine's openssl.cnf.  The
# certificate is its own issuer and a peer's only trust anchor, so it must be
# allowed to sign itself (no keyUsage that leaves out keyCertSign).  It is
# signed with `openssl ca`, the one command of OpenSSL 3.0 that takes a start
# date.
CONFIG = """\
[ca]
default_ca = selfsign
[selfsign]
database = {dir}/index.txt
new_certs_dir = {dir}
serial = {dir}/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
[policy_any]
commonName = supplied
[req]
distinguished_name = dn
x509_extensions = ext
prompt = no
[dn]
CN = {cn}
[ext]
basicConstraints = critical, CA:TRUE
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
"""

LINE_LIMIT = 90  # columns of a generated line, indent and quotes included
INDENT = "    "


def check_constants():
    assert 2 <= MODULUS <= 127 and all(MODULUS % d for d in range(2, MODULUS)), "prime modulus"
    assert 1 <= SEED < MODULUS and 2 <= FACTOR < MODULUS
    assert 0x80 <= ESCAPE <= 0xFF


def keys():
    k = SEED
    while True:
        yield k
        k = k * FACTOR % MODULUS


def scramble(text):
    out = bytearray()
    for b, k in zip(text, keys()):
        out.append(ESCAPE if b == k else k if b == ESCAPE else b ^ k)
    return bytes(out)


def unscramble(stored):
    out = bytearray()
    for b, k in zip(stored, keys()):
        out.append(k if b == ESCAPE else ESCAPE if b == k else b ^ k)
    return bytes(out)


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


def make_role(directory, role, cn):
    key = os.path.join(directory, role + ".key")
    cert = os.path.join(directory, role + ".crt")
    request = os.path.join(directory, role + ".csr")
    config = os.path.join(directory, role + ".cnf")
    ca_dir = os.path.join(directory, role + ".ca")
    os.mkdir(ca_dir)
    open(os.path.join(ca_dir, "index.txt"), "w").close()
    with open(os.path.join(ca_dir, "serial"), "w", encoding="ascii") as f:
        f.write("%032x\n" % int.from_bytes(os.urandom(15), "big"))
    with open(config, "w", encoding="ascii") as f:
        f.write(CONFIG.format(cn=cn, dir=ca_dir))
    end = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=DAYS)
    openssl("genrsa", "-traditional", "-out", key, str(BITS))
    openssl("req", "-new", "-config", config, "-key", key, "-out", request)
    openssl("ca", "-batch", "-config", config, "-selfsign", "-keyfile", key, "-in", request,
            "-extensions", "ext", "-notext", "-startdate", START,
            "-enddate", end.strftime("%Y%m%d%H%M%SZ"), "-out", cert)
    start = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-startdate"], check=True,
                           capture_output=True, text=True).stdout.strip()
    assert start == "notBefore=Jan  1 00:00:00 2000 GMT", start
    # The end date must be one that every parser reads back as written.
    end = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-enddate"], check=True,
                         capture_output=True, text=True).stdout.strip()
    end = datetime.datetime.strptime(end.split("=", 1)[1], "%b %d %H:%M:%S %Y GMT")
    assert end.year >= datetime.date.today().year + 100 and end.year <= 9999, end
    texts = {}
    for kind, path in (("key", key), ("certificate", cert)):
        with open(path, "rb") as f:
            texts[kind] = f.read()
    return texts


def check_text(name, text, kind):
    banner = BANNERS[kind]
    assert text.startswith(b"-----BEGIN %s-----\n" % banner.encode()), name
    assert text.endswith(b"-----END %s-----\n" % banner.encode()), name
    assert all(0 < b < 0x80 for b in text), name + ": not 7-bit text"
    stored = scramble(text)
    assert len(stored) == len(text) and 0 not in stored, name + ": NUL in stored form"
    assert unscramble(stored) == text, name + ": does not round-trip"
    return stored


def literal(stored):
    """C++ string literal lines; octal escapes of three digits cannot run
    into a following digit, and '?' is escaped against trigraphs."""
    pieces = []
    for b in stored:
        c = chr(b)
        if 0x20 <= b < 0x7F and c not in '"\\?':
            pieces.append(c)
        else:
            pieces.append("\\%03o" % b)
    width = LINE_LIMIT - len(INDENT) - 2
    lines, line = [], ""
    for p in pieces:
        if len(line) + len(p) > width:
            lines.append(line)
            line = ""
        line += p
    lines.append(line)
    return "\n".join('%s"%s"' % (INDENT, l) for l in lines)


def render(stored):
    parts = ["""\
// Generated by tools/gen_tls_credentials.py; do not edit.
//
// The built-in credentials: each role's certificate and RSA private key as
// PEM text, scrambled (see Tls_Unscramble) so that the binary holds no
// readable key.  A side presents its own pair and trusts only the other
// side's certificate.
#include "tls/internal.h"

namespace zolt {

"""]
    parts.append("const TlsScramble kTlsScramble = {%d, %d, %d, 0x%02X};\n\n"
                 % (SEED, FACTOR, MODULUS, ESCAPE))
    parts.append("// clang-format off\n")
    for name, _, _ in TEXTS:
        parts.append("const char %s[] =\n%s;\n" % (name, literal(stored[name])))
    parts.append("// clang-format on\n\n}  // namespace zolt\n")
    return "".join(parts)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--out", default=os.path.join(root, "tls", "credentials.cpp"))
    args = parser.parse_args()

    check_constants()
    with tempfile.TemporaryDirectory() as directory:
        plain = {role: make_role(directory, role, cn) for role, cn in ROLES}
    stored = {}
    for name, role, kind in TEXTS:
        stored[name] = check_text(name, plain[role][kind], kind)
    with open(args.out, "w", encoding="ascii") as f:
        f.write(render(stored))
    for name, _, _ in TEXTS:
        print("%s: %d bytes" % (name, len(stored[name])), file=sys.stderr)


if __name__ == "__main__":
    main()
