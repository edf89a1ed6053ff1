"""Writes unicode_fold_tables.inc, the tables behind CaselessNameKey
(unicode.cpp), from the Unicode character database of the Python that runs
it (3.11: Unicode 14.0):

    /usr/bin/python3 src/platform/unicode_fold_tables.py > src/platform/unicode_fold_tables.inc

- the full canonical decomposition of every code point that has one, Hangul
  syllables aside (unicode.cpp decomposes those by their formula);
- the canonical combining class of every code point whose class is not 0,
  as ranges;
- the simple case folding (one code point to one code point) of every code
  point it changes. Python gives the full folding; where that makes more
  than one code point, the simple folding is the lower case when that is
  one code point (U+1E9E to U+00DF, U+1F88 to U+1F80), else none (U+00DF
  and U+0130 fold to themselves).
"""
import sys
import unicodedata

HANGUL_FIRST, HANGUL_LAST = 0xAC00, 0xD7A3


def decompositions():
    for cp in range(0x110000):
        if HANGUL_FIRST <= cp <= HANGUL_LAST:
            continue
        decomposed = unicodedata.normalize("NFD", chr(cp))
        if decomposed != chr(cp):
            yield cp, [ord(c) for c in decomposed]


def combining_ranges():
    ranges = []
    for cp in range(0x110000):
        ccc = unicodedata.combining(chr(cp))
        if ccc == 0:
            continue
        if ranges and ranges[-1][1] == cp - 1 and ranges[-1][2] == ccc:
            ranges[-1][1] = cp
        else:
            ranges.append([cp, cp, ccc])
    return ranges


def simple_folding():
    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        folded = chr(cp).casefold()
        if len(folded) != 1:
            lower = chr(cp).lower()
            folded = lower if len(lower) == 1 else chr(cp)
        if folded != chr(cp):
            yield cp, ord(folded)


def main():
    out = sys.stdout
    out.write("// Written by unicode_fold_tables.py from the Unicode character database\n"
              f"// {unicodedata.unidata_version}; do not edit.\n\n")
    entries = list(decompositions())
    longest = max(len(seq) for _, seq in entries)
    out.write(f"constexpr size_t kLongestDecomposition = {longest};\n")
    out.write("constexpr Decomposition kDecompositions[] = {\n")
    for cp, seq in entries:
        padded = seq + [0] * (longest - len(seq))
        out.write("    {0x%X, %d, {%s}},\n" % (cp, len(seq), ", ".join("0x%X" % c for c in padded)))
    out.write("};\n\n")
    out.write("constexpr CombiningRange kCombiningClasses[] = {\n")
    for first, last, ccc in combining_ranges():
        out.write("    {0x%X, 0x%X, %d},\n" % (first, last, ccc))
    out.write("};\n\n")
    out.write("constexpr Folding kSimpleFolding[] = {\n")
    for cp, folded in simple_folding():
        out.write("    {0x%X, 0x%X},\n" % (cp, folded))
    out.write("};\n")


if __name__ == "__main__":
    main()
