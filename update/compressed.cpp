#include "update/compressed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#endif

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the decoder's memory from here
#include <zstd.h>

namespace vesk {

namespace {

// The decoder's window comes from the system's pages and goes back to them when the decoder
// ends. From malloc, glibc would keep each download thread's freed window of megabytes in that
// thread's arena, and a run's memory would grow by a window per thread that ever decoded. (The
// Windows heap gives blocks this large back itself.)
constexpr std::size_t kHeader = 16;  // the block's length, before what the decoder is given
constexpr std::size_t kPagesFrom = 256 * 1024;

void* allocate(void*, std::size_t n) {
    const std::size_t total = n + kHeader;
    void* block = nullptr;
#ifndef _WIN32
    if (total >= kPagesFrom) {
        block = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return nullptr;
    } else
#endif
    {
        block = std::malloc(total);
        if (!block) return nullptr;
    }
    *static_cast<std::size_t*>(block) = total;
    return static_cast<char*>(block) + kHeader;
}

void release(void*, void* address) {
    if (!address) return;
    void* block = static_cast<char*>(address) - kHeader;
#ifndef _WIN32
    const std::size_t total = *static_cast<std::size_t*>(block);
    if (total >= kPagesFrom) {
        ::munmap(block, total);
        return;
    }
#endif
    std::free(block);
}

// A context kept is small (the small files' windows, most files by count); a large window goes
// back to the system with its decoder.
constexpr std::size_t kKeptContext = 512 * 1024;
constexpr std::size_t kKeptContexts = 4;  // one per download at once

ZSTD_DCtx* new_context() {
    return ZSTD_createDCtx_advanced(ZSTD_customMem{allocate, release, nullptr});
}

}  // namespace

DecoderContexts::~DecoderContexts() {
    for (void* dctx : kept_)
        ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx));
}

void* DecoderContexts::take() {
    std::lock_guard guard(lock_);
    if (kept_.empty()) return nullptr;
    void* dctx = kept_.back();
    kept_.pop_back();
    return dctx;
}

void DecoderContexts::give(void* context) {
    auto* dctx = static_cast<ZSTD_DCtx*>(context);
    if (ZSTD_sizeof_DCtx(dctx) <= kKeptContext &&
        !ZSTD_isError(ZSTD_DCtx_reset(dctx, ZSTD_reset_session_only))) {
        std::lock_guard guard(lock_);
        if (kept_.size() < kKeptContexts) {
            kept_.push_back(dctx);
            return;
        }
    }
    ZSTD_freeDCtx(dctx);
}

namespace {

[[noreturn]] void fail(const std::string& why) {
    throw CompressedFailure("압축 파일이 잘못되었다: " + why);
}

}  // namespace

struct FrameDecoder::Impl {
    const CompressedRef& z;
    std::int64_t plain_size;
    std::size_t frame;  // the frame being decoded
    std::int64_t at;    // the next object byte's offset
    std::int64_t left;  // plain bytes of the frame still to come
    std::int64_t skip;  // of those, the ones the piece already holds
    ZSTD_DCtx* dctx;
    DecoderContexts* kept;      // where the context goes when the decoder ends, if anywhere
    std::vector<char> scratch;  // for a Sink

    std::int64_t frame_length(std::size_t i) const {
        return std::min(z.frame, plain_size - static_cast<std::int64_t>(i) * z.frame);
    }
};

FrameDecoder::FrameDecoder(const CompressedRef& z, std::int64_t plain_size, std::size_t first,
                           std::int64_t skip, DecoderContexts* kept)
    : impl_(new Impl{z, plain_size, first, z.offsets.at(first), 0, skip, nullptr, kept, {}}) {
    if (kept) impl_->dctx = static_cast<ZSTD_DCtx*>(kept->take());
    if (!impl_->dctx) impl_->dctx = new_context();
    if (!impl_->dctx) throw std::bad_alloc();
    impl_->left = impl_->frame_length(first);
    // A frame asking for a larger window is refused before its window is allocated.
    ZSTD_DCtx_setParameter(impl_->dctx, ZSTD_d_windowLogMax, MAX_WINDOW_LOG);
}

FrameDecoder::~FrameDecoder() {
    if (impl_->kept)
        impl_->kept->give(impl_->dctx);
    else
        ZSTD_freeDCtx(impl_->dctx);
}

void FrameDecoder::feed(const char* data, std::size_t n, Output& output) {
    Impl& d = *impl_;
    // The buffer being filled: lent by `output`, handed back full or when the input has gone.
    char* buf = nullptr;
    std::size_t cap = 0, used = 0;
    try {
        while (n > 0) {
            if (d.frame >= d.z.frames())
                fail("목록의 크기(" + std::to_string(d.z.size) + "바이트)보다 길다");
            // No call sees bytes of two frames: each must end exactly where the next one starts.
            const std::int64_t end = d.z.frame_end(d.frame);
            const std::size_t take = static_cast<std::size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(n), end - d.at));
            ZSTD_inBuffer in{data, take, 0};
            bool ended = false;
            for (;;) {
                if (!buf) {
                    std::tie(buf, cap) = output.buffer();
                    used = 0;
                }
                // Room for one byte more than the frame may give, so that one too many shows.
                ZSTD_outBuffer out{buf + used,
                                   static_cast<std::size_t>(std::min<std::int64_t>(
                                       static_cast<std::int64_t>(cap - used), d.left + 1)),
                                   0};
                const std::size_t in_before = in.pos;
                const std::size_t r = ZSTD_decompressStream(d.dctx, &out, &in);
                if (ZSTD_isError(r))
                    fail("프레임 " + std::to_string(d.frame) + ": " + ZSTD_getErrorName(r));
                if (static_cast<std::int64_t>(out.pos) > d.left)
                    fail("프레임 " + std::to_string(d.frame) + "이(가) 제 범위보다 많이 풀린다");
                d.left -= static_cast<std::int64_t>(out.pos);
                std::size_t got = out.pos;
                if (d.skip > 0) {
                    // Bytes the piece holds already: decoded, and dropped from the buffer.
                    const std::size_t dropped = static_cast<std::size_t>(
                        std::min<std::int64_t>(d.skip, static_cast<std::int64_t>(got)));
                    std::memmove(buf + used, buf + used + dropped, got - dropped);
                    d.skip -= static_cast<std::int64_t>(dropped);
                    got -= dropped;
                }
                used += got;
                if (used == cap) {
                    output.put(std::exchange(buf, nullptr), used);
                    used = 0;
                }
                if (r == 0) {
                    ended = true;
                    break;
                }
                if (in.pos == in.size && out.pos < out.size) break;  // all flushed: more input
                if (in.pos == in_before && out.pos == 0) fail("풀기가 멈췄다");
            }
            if (ended &&
                (in.pos != in.size || d.at + static_cast<std::int64_t>(take) != end || d.left != 0))
                fail("프레임 " + std::to_string(d.frame) + "이(가) 제자리에서 끝나지 않는다");
            d.at += static_cast<std::int64_t>(take);
            data += take;
            n -= take;
            if (ended) {
                ++d.frame;
                if (d.frame < d.z.frames()) d.left = d.frame_length(d.frame);
            } else if (d.at == end) {
                fail("프레임 " + std::to_string(d.frame) + "이(가) 다음 프레임 자리를 넘는다");
            }
        }
    } catch (...) {
        // What was decoded goes to the output as it would have without the failure: the bytes
        // of the frames that checked are the caller's to keep.
        if (buf) output.put(buf, used);
        throw;
    }
    if (buf) output.put(buf, used);
}

void FrameDecoder::feed(const char* data, std::size_t n, const Sink& sink) {
    struct ToSink : Output {
        std::vector<char>& scratch;
        const Sink& sink;
        ToSink(std::vector<char>& b, const Sink& s) : scratch(b), sink(s) {}
        std::pair<char*, std::size_t> buffer() override { return {scratch.data(), scratch.size()}; }
        void put(char* b, std::size_t k) override {
            if (k > 0) sink(b, k);
        }
    };
    if (impl_->scratch.empty()) impl_->scratch.resize(ZSTD_DStreamOutSize());
    ToSink to(impl_->scratch, sink);
    feed(data, n, to);
}

void FrameDecoder::finish() const {
    if (impl_->frame < impl_->z.frames())
        fail("프레임 " + std::to_string(impl_->frame) + "에서 잘렸다");
}

std::int64_t FrameDecoder::checked_plain() const {
    return std::min(static_cast<std::int64_t>(impl_->frame) * impl_->z.frame, impl_->plain_size);
}

std::size_t FrameDecoder::memory() const {
    return ZSTD_sizeof_DCtx(impl_->dctx) + impl_->scratch.size();
}

}  // namespace vesk
