/* Writes the block map and companion of tests/support/blockmap_vector.h's input from the
 * format as update/blockmap.h describes it, sharing no code with the launcher or vesk-publish:
 * only XXH3 comes from the system's xxhash.h.
 *
 *   cc -std=c11 -Wall -Wextra tests/data/make_blockmap_vector.c -o /tmp/vector && /tmp/vector
 *   xxd -i map.bin; sha256sum subs.bin
 *
 * It also prints XXH3 of no bytes, to be checked against xxHash's published 2d06800538d394c2. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#define SIZE 9192u /* two whole blocks and a short one of 1000 bytes */
#define BLOCK 4096u
#define SUB (BLOCK / 16u)

static void le(unsigned char* out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i)
        out[i] = (unsigned char)(v >> (8 * i));
}

int main(void) {
    static unsigned char in[SIZE], map[32 + 3 * 8], subs[3 * 128];
    for (uint32_t i = 0; i < SIZE; ++i)
        in[i] = (unsigned char)((i * 7u + i / 1000u) % 251u);
    memcpy(map, "VESKMAP1", 8);
    le(map + 8, BLOCK, 4);
    le(map + 12, 16, 4);
    le(map + 16, SIZE, 8);
    le(map + 24, 3, 8);
    memset(subs, 0, sizeof subs);
    for (uint32_t b = 0; b < 3; ++b) {
        const uint32_t start = b * BLOCK, n = SIZE - start < BLOCK ? SIZE - start : BLOCK;
        uint64_t h = 0; /* Horner's rule: sum((byte + 1) * M^(n-1-i)) modulo 2^64 */
        for (uint32_t i = 0; i < n; ++i)
            h = h * 0x9E3779B97F4A7C15ULL + (in[start + i] + 1u);
        for (uint32_t k = 0; k < 16 && k * SUB < n; ++k) {
            const uint32_t len = n - k * SUB < SUB ? n - k * SUB : SUB;
            le(subs + b * 128 + k * 8, XXH3_64bits(in + start + k * SUB, len), 8);
        }
        le(map + 32 + b * 8, h >> 32, 4);
        le(map + 32 + b * 8 + 4, (uint32_t)XXH3_64bits(subs + b * 128, 128), 4);
    }
    FILE* f = fopen("map.bin", "wb");
    FILE* g = fopen("subs.bin", "wb");
    if (!f || !g || fwrite(map, 1, sizeof map, f) != sizeof map ||
        fwrite(subs, 1, sizeof subs, g) != sizeof subs || fclose(f) || fclose(g))
        return 1;
    printf("XXH3_64bits of no bytes: %016llx\n", (unsigned long long)XXH3_64bits("", 0));
    return 0;
}
