# Makes golden.kavo and golden.plain (run from this folder). The key comes from Debian's
# argon2 tool; AES-256-GCM is computed twice, by the `cryptography` package and by a small
# pure-Python AES/GHASH written from FIPS 197 and SP 800-38D, and the two must agree.
import subprocess
phrase = '口令 kavo 测试'
# The key from Debian's argon2 tool: Argon2id v0x13, 19456 KiB, 2 passes, 1 lane, 32 bytes.
key = bytes.fromhex(subprocess.run(['argon2', 'kavo-golden-salt', '-id', '-t', '2', '-k', '19456', '-p', '1',
                                    '-l', '32', '-r'], input=phrase.encode(), capture_output=True,
                                   check=True).stdout.decode().strip())
salt = b'kavo-golden-salt'
nonce = bytes(range(0xa0, 0xac))
def rec(p, c):
    return len(p).to_bytes(4,'little') + p + len(c).to_bytes(4,'little') + c
plain = b'KAVOPAK1' + rec('记忆/CARD-0001.md'.encode(), '---\n记住这个, 不要忘了\n'.encode()) + rec(b'empty', b'')

# --- pure AES ---
sbox = [0]*256
p = q = 1
def rotl8(x, s): return ((x << s) | (x >> (8 - s))) & 0xff
while True:
    p = p ^ ((p << 1) & 0xff) ^ (0x1b if p & 0x80 else 0)
    q ^= q << 1; q ^= q << 2; q ^= q << 4; q &= 0xff
    if q & 0x80: q ^= 0x09
    x = q ^ rotl8(q,1) ^ rotl8(q,2) ^ rotl8(q,3) ^ rotl8(q,4)
    sbox[p] = x ^ 0x63
    if p == 1: break
sbox[0] = 0x63
assert sbox[0x53] == 0xed and sbox[0x00] == 0x63
def xt(a): return ((a << 1) ^ 0x1b) & 0xff if a & 0x80 else a << 1
def expand(k):
    nk = len(k)//4; nr = nk + 6
    w = [list(k[4*i:4*i+4]) for i in range(nk)]
    rcon = 1
    for i in range(nk, 4*(nr+1)):
        t = list(w[i-1])
        if i % nk == 0:
            t = t[1:] + t[:1]; t = [sbox[b] for b in t]; t[0] ^= rcon; rcon = xt(rcon)
        elif nk > 6 and i % nk == 4:
            t = [sbox[b] for b in t]
        w.append([w[i-nk][j] ^ t[j] for j in range(4)])
    return [sum(w[4*r:4*r+4], []) for r in range(nr+1)]
RK = expand(key)
def enc_block(b):
    s = [x ^ y for x, y in zip(b, RK[0])]
    for r in range(1, len(RK)):
        s = [sbox[x] for x in s]
        s = [s[(i + 4*(i % 4)) % 16] for i in range(16)]  # shift rows (column-major)
        if r != len(RK) - 1:
            n = []
            for c in range(4):
                a = s[4*c:4*c+4]
                t = a[0]^a[1]^a[2]^a[3]
                n += [a[i] ^ t ^ xt(a[i] ^ a[(i+1) % 4]) for i in range(4)]
            s = n
        s = [x ^ y for x, y in zip(s, RK[r])]
    return bytes(s)
# FIPS 197 C.3 check
RK_save = RK
RK = expand(bytes(range(32)))
assert enc_block(bytes.fromhex('00112233445566778899aabbccddeeff')).hex() == '8ea2b7ca516745bfeafc49904b496089'
RK = RK_save
# --- GCM ---
H = int.from_bytes(enc_block(bytes(16)), 'big')
R = 0xe1 << 120
def gmul(x, y):
    z = 0; v = y
    for i in range(127, -1, -1):
        if (x >> i) & 1: z ^= v
        v = (v >> 1) ^ R if v & 1 else v >> 1
    return z
def ghash(data):
    y = 0
    for i in range(0, len(data), 16):
        y = gmul(y ^ int.from_bytes(data[i:i+16].ljust(16, b'\0'), 'big'), H)
    return y
j0 = nonce + b'\0\0\0\1'
def ctr(i): return nonce + (i).to_bytes(4, 'big')
ct = b''
for k in range(0, len(plain), 16):
    ks = enc_block(ctr(2 + k//16))
    ct += bytes(a ^ b for a, b in zip(plain[k:k+16], ks))
pad = lambda b: b + bytes((-len(b)) % 16)
S = ghash(pad(ct) + (0).to_bytes(8,'big') + (8*len(ct)).to_bytes(8,'big'))
tag = (S ^ int.from_bytes(enc_block(j0), 'big')).to_bytes(16, 'big')
mine = ct + tag

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
theirs = AESGCM(key).encrypt(nonce, plain, None)
assert mine == theirs, (mine.hex(), theirs.hex())
open('golden.kavo', 'wb').write(b'KAVO' + salt + nonce + mine)
open('golden.plain', 'wb').write(plain)
print('ok', len(plain), len(mine) + 32)
