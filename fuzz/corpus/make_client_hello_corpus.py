#!/usr/bin/env python3
"""Writes real ClientHellos from OpenSSL's client (through Python's ssl module
over memory BIOs) into fuzz/corpus/client_hello_fuzz/. Run from the tree root."""
import os
import ssl

OUT = "fuzz/corpus/client_hello_fuzz"


def hello(min_v, max_v, sni, alpn=None):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    ctx.minimum_version = min_v
    ctx.maximum_version = max_v
    if alpn:
        ctx.set_alpn_protocols(alpn)
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    conn = ctx.wrap_bio(incoming, outgoing, server_hostname=sni)
    try:
        conn.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


V12, V13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3
cases = {
    "tls13_sni": (V13, V13, "api.example.com", None),
    "tls12_sni": (V12, V12, "Shop.Example.NET", None),
    "tls13_nosni": (V13, V13, None, None),
    "tls12_nosni": (V12, V12, None, None),
    "any_sni_alpn": (V12, V13, "h2.example", ["h2", "http/1.1"]),
    "any_trailing_dot": (V12, V13, "dot.example.", None),
}
os.makedirs(OUT, exist_ok=True)
for name, args in cases.items():
    data = hello(*args)
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
    # The same message re-cut into 100-byte handshake records.
    msg, at = b"", 0
    while at + 5 <= len(data):
        n = int.from_bytes(data[at + 3:at + 5], "big")
        msg += data[at + 5:at + 5 + n]
        at += 5 + n
    split = b"".join(b"\x16\x03\x01" + len(msg[i:i + 100]).to_bytes(2, "big") + msg[i:i + 100]
                     for i in range(0, len(msg), 100))
    with open(os.path.join(OUT, name + "_split"), "wb") as f:
        f.write(split)
with open(os.path.join(OUT, "plain_http"), "wb") as f:
    f.write(b"GET / HTTP/1.1\r\nHost: example\r\n\r\n")
