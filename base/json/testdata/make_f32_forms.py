#!/usr/bin/python3
"""Writes f32_forms.txt: for tricky 32-bit floats, the number text forms worked out
independently with Python's decimal arithmetic (not with any float printer).

Each line: <bits in hex> <stored form> <message form> <rectangle form> <widened form>
"""
import random
import struct
from decimal import Decimal, getcontext

getcontext().prec = 1200


def f32(bits):
    return struct.unpack('<f', struct.pack('<I', bits))[0]


def to_f32_bits(dec):
    # Correct rounding of an exact decimal to f32, through the exact value of each
    # neighbouring float (no double rounding).
    if dec >= Decimal(2) ** 128 - Decimal(2) ** 103:
        return 0x7F800000
    x = min(float(dec), 3.4028234663852886e38)  # a near f32, then the exact nearest
    b = struct.unpack('<I', struct.pack('<f', x))[0]
    best = None
    for cand in (b - 1, b, b + 1):
        if cand < 0 or cand >= 0x7F800000:
            continue
        v = Decimal(f32(cand))
        d = abs(v - dec)
        if best is None or d < best[0] or (d == best[0] and cand % 2 == 0):
            best = (d, cand)
    return best[1]


def shortest(bits, width):
    """Shortest digits (str without dot) and exponent e (power of ten of the first digit)
    such that the decimal rounds back to the same value; the nearest of that length,
    ties going to the even digit (round to nearest)."""
    if width == 32:
        exact = Decimal(f32(bits))
        back = lambda dec: to_f32_bits(dec) == bits
    else:
        value = struct.unpack('<d', struct.pack('<Q', bits))[0]
        exact = Decimal(value)
        back = lambda dec: float(dec) == value
    e0 = exact.adjusted()
    for n in range(1, 18):
        cands = []
        for e in (e0, e0 + 1):
            scale = Decimal(10) ** (e - n + 1)
            m = (exact / scale).to_integral_value()
            for mm in (m - 1, m, m + 1):
                if mm <= 0:
                    continue
                dec = mm * scale
                if len(str(mm)) != n:
                    continue
                if back(dec):
                    # nearest first; an exact tie goes to the even last digit
                    cands.append((abs(dec - exact), int(mm) % 2, mm, e))
        if cands:
            cands.sort()
            _, _, mm, e = cands[0]
            return str(mm), e
    raise AssertionError(bits)


def plain(digits, e, with_fraction):
    n = len(digits)
    if e >= n - 1:
        return digits + '0' * (e - n + 1) + ('.0' if with_fraction else '')
    if e >= 0:
        return digits[:e + 1] + '.' + digits[e + 1:]
    return '0.' + '0' * (-e - 1) + digits


def scientific(digits, e, plus):
    s = digits[0] + ('.' + digits[1:] if len(digits) > 1 else '') + 'e'
    if e < 0:
        return s + '-' + str(-e)
    return s + ('+' if plus else '') + str(e)


def forms(bits):
    negative = bits >> 31
    mag = bits & 0x7FFFFFFF
    sign = '-' if negative else ''
    if mag > 0x7F800000:
        return 'null', 'NaN', 'NaN', 'null'
    if mag == 0x7F800000:
        return 'null', sign + 'inf', sign + 'inf', 'null'
    if mag == 0:
        return sign + '0.0', sign + '0', sign + '0.0', sign + '0.0'
    d, e = shortest(mag, 32)
    stored = sign + (plain(d, e, True) if -6 <= e <= 12 else scientific(d, e, True))
    message = sign + plain(d, e, False)
    size = Decimal(f32(mag))
    small = Decimal(f32(struct.unpack('<I', struct.pack('<f', 1e-4))[0]))
    big = Decimal(f32(struct.unpack('<I', struct.pack('<f', 1e16))[0]))
    rect = sign + (scientific(d, e, False) if size < small or size >= big else plain(d, e, True))
    dbits = struct.unpack('<Q', struct.pack('<d', f32(mag)))[0]
    d64, e64 = shortest(dbits, 64)
    widened = sign + (plain(d64, e64, True) if -5 <= e64 <= 15 else scientific(d64, e64, False))
    return stored, message, rect, widened


def bits_of(x):
    return struct.unpack('<I', struct.pack('<f', x))[0]


def main():
    values = set()
    for x in (0.0, 1.0, 60.0, 0.06, 0.1, 0.5, 1.5, 12.25, 1.91, 0.05, 1.001, 86400.0, 100.0,
              1e-7, 1.5e-7, 1e-6, 0.000001, 1e13, 1e12, 9.999999e12, 1e16, 1e-4, 1e-5, 0.0001,
              3.4028235e38, 1.17549435e-38, 1e-45, 16777216.0, 16777217.0, 0.3, 2.0 / 3):
        values.add(bits_of(x))
    values.update((0x7F7FFFFF, 0x00000001, 0x007FFFFF, 0x00800000, 0x7F800000, 0x7FC00000))
    for exp in range(-149, 128):
        x = 2.0 ** exp
        b = bits_of(x)
        values.update((b - 1, b, b + 1))
    for exp in range(-45, 39):
        b = bits_of(float('1e%d' % exp))
        values.update((b - 1, b, b + 1))
    rng = random.Random(20261215)
    target = len(values) + 200
    while len(values) < target:
        values.add(rng.getrandbits(31))
    lines = []
    for mag in sorted(values):
        for bits in (mag, mag | 0x80000000) if mag in (0, 0x3F800000, 0x3D75C28F) else (mag,):
            lines.append('%08x %s %s %s %s' % ((bits,) + forms(bits)))
    with open('f32_forms.txt', 'w') as out:
        out.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
