/*
 * Inflates a gzip buffer held in memory block by block, checking the total against the limit
 * before each block is kept, and goes on through joined members until one ends exactly where the
 * input does.
 */
#include "update/gzip.h"

#include <zlib.h>

#include "update/errors.h"
#include "update/server.h"

namespace vesk {

std::string gunzip(const std::string& bytes, std::size_t limit) {
    z_stream zs{};
    // 16 + MAX_WBITS: a gzip wrapper, not a raw or zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw FormatError("zlib: inflateInit2 failed");
    std::string out;
    char buf[64 * 1024];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    zs.avail_in = static_cast<uInt>(bytes.size());
    int rc = Z_OK;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(buf);
        zs.avail_out = sizeof buf;
        rc = inflate(&zs, Z_NO_FLUSH);
        const std::size_t got = sizeof buf - zs.avail_out;
        // `out` never exceeds `limit`, so this subtraction cannot wrap; output of exactly `limit`
        // bytes passes.
        if (got > limit - out.size()) {
            inflateEnd(&zs);
            throw FormatError("압축을 푼 업데이트 목록이 허용 크기 " + limit_text(limit) +
                              " 를 넘습니다");
        }
        out.append(buf, got);
        if (rc == Z_STREAM_END) {
            if (zs.avail_in == 0) break;
            inflateReset(&zs);  // another gzip member follows
            continue;
        }
        if (rc != Z_OK) break;
        // Room left in the block means inflate has nothing more to hand out. A full block may
        // leave output pending even with the input used up, so the loop then goes on.
        if (zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_BUF_ERROR;  // the stream ends before its end marker
            break;
        }
    }
    const std::string error = zs.msg ? zs.msg : "truncated or not gzip data";
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw FormatError("gzip: " + error);
    return out;
}

}  // namespace vesk
