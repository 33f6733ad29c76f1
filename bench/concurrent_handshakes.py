# N concurrent TLS handshakes against 127.0.0.1:18443 (start the proxy and a
# signer with --delay-ms first): prints how many completed and how long all took.
#   python3 bench/concurrent_handshakes.py 1000
import asyncio, ssl, time, sys
async def one(ctx):
    r, w = await asyncio.open_connection("127.0.0.1", 18443, ssl=ctx, server_hostname="localhost")
    w.close()
async def main(n):
    ctx = ssl.create_default_context(); ctx.check_hostname = False; ctx.verify_mode = ssl.CERT_NONE
    ctx.maximum_version = ssl.TLSVersion.TLSv1_3
    t = time.monotonic()
    res = await asyncio.gather(*[one(ctx) for _ in range(n)], return_exceptions=True)
    dt = time.monotonic() - t
    ok = sum(1 for x in res if x is None)
    print(f"{ok}/{n} handshakes in {dt:.2f}s")
asyncio.run(main(int(sys.argv[1])))
