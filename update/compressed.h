// A client file fetched as its compressed object: the frames decoded as their bytes arrive, each
// checked against the plain range it must give and the object bytes it must span, so that an
// object can cost no more than the plain file could. Whatever goes wrong with an object ends
// its use with CompressedFailure, and the plain file is fetched instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "update/formats.h"

namespace vesk {

// The object cannot give the file (missing, refused, damaged, hostile, or a range answer that
// is not the one asked): the plain file is fetched instead.
class CompressedFailure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The largest window a frame may ask for: 8 MiB (a frame of 4 MiB needs 4).
inline constexpr int MAX_WINDOW_LOG = 23;

// Decoder contexts kept for the next decoders (at most one per download at once): a run of small
// files does not build a context for each.
class DecoderContexts {
  public:
    DecoderContexts() = default;
    ~DecoderContexts();
    DecoderContexts(const DecoderContexts&) = delete;
    DecoderContexts& operator=(const DecoderContexts&) = delete;

  private:
    friend class FrameDecoder;
    void* take();              // a kept context, or null
    void give(void* context);  // keeps it when small and there is room, else frees it

    std::mutex lock_;
    std::vector<void*> kept_;
};

// Decodes object `z` of a file of `plain_size` bytes from frame `first` on (the object's bytes
// from z.offsets[first]), dropping the first `skip` plain bytes of that frame (a piece that
// holds them already).
class FrameDecoder {
  public:
    using Sink = std::function<void(const char*, std::size_t)>;
    // Where the plain bytes are decoded to: buffers lent by the caller (a download's hashing
    // buffers), so that they are written and hashed where they were decoded.
    class Output {
      public:
        // A buffer to decode into, and its size (above 0).
        virtual std::pair<char*, std::size_t> buffer() = 0;
        // The first `n` bytes of `buf`, from buffer(), are the next plain bytes (n may be 0: the
        // buffer simply returns). Every buffer lent comes back through here.
        virtual void put(char* buf, std::size_t n) = 0;

      protected:
        ~Output() = default;
    };

    FrameDecoder(const CompressedRef& z, std::int64_t plain_size, std::size_t first,
                 std::int64_t skip, DecoderContexts* kept = nullptr);
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // The next `n` object bytes; hands `sink` the plain bytes they give, in order. Throws
    // CompressedFailure for a decoding error, a frame that gives more than its plain range or
    // does not end exactly where the next frame starts, or bytes past the object's size.
    void feed(const char* data, std::size_t n, Output& output);
    // The same, handing `sink` the plain bytes from a buffer of the decoder's own.
    void feed(const char* data, std::size_t n, const Sink& sink);
    // The object's bytes have ended: CompressedFailure unless its last frame has.
    void finish() const;

    // The plain bytes before the frame being decoded: every frame before it was decoded whole
    // and passed its checksum.
    std::int64_t checked_plain() const;
    // The decoder's memory now (its window and buffers).
    std::size_t memory() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vesk
