/*
 * Compresses published files into zstd objects that can be decoded frame by frame.
 * ObjectStore::put lets the first caller for a plain digest run make, while later callers wait on
 * the same shared future. make has write_compressed_object write a temporary file, drops it if the
 * saving is too small, and otherwise moves it to a name taken from the compressed bytes' digest.
 * The lock covers the table of futures and the totals, not the compression, so different contents
 * can be compressed at the same time.
 */
#include "tools/publish/compress.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/platform.h"
#include "platform/sha256.h"
#include "tools/publish/error.h"

namespace vesk::publish {

namespace fs = std::filesystem;

namespace {

struct CctxFree {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// zstd returns error codes and ordinary counts in the same size_t, so a result has to pass through
// here before it is used as a number.
void check_zstd(std::size_t result, const char* what) {
    if (ZSTD_isError(result))
        throw std::runtime_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(result));
}

// Removes a file on every path out unless released.
class RemoveUnlessKept {
  public:
    explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
    ~RemoveUnlessKept() {
        // An empty path is the released state that keep() sets.
        if (path_.empty()) return;
        std::error_code ignored;
        // The error_code overload reports failure without throwing, which matters in a destructor
        // that may run while another exception unwinds.
        fs::remove(path_, ignored);
    }
    RemoveUnlessKept(const RemoveUnlessKept&) = delete;
    RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
    void keep() { path_.clear(); }

  private:
    fs::path path_;
};

}  // namespace

int max_compress_level() {
    return ZSTD_maxCLevel();
}

bool valid_frame_size(std::int64_t frame_size) {
    return frame_size >= MIN_FRAME_SIZE && frame_size <= MAX_FRAME_SIZE &&
           std::has_single_bit(static_cast<std::uint64_t>(frame_size));
}

bool saves_enough(std::int64_t plain_size, std::int64_t object_size) {
    const std::int64_t saved = plain_size - object_size;
    // Multiplying by 20 tests for 5% without rounding: 100,000 plain bytes must save 5,000. Below
    // 81,920 plain bytes the 4,096 floor is the stricter limit.
    return saved >= 4096 && saved * 20 >= plain_size;
}

CompressedObject write_compressed_object(const fs::path& plain, const fs::path& object, int level,
                                         std::int64_t frame_size) {
    if (!valid_frame_size(frame_size))
        throw std::invalid_argument("frame size not a power of two from 64 KiB to 64 MiB");
    std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
    if (!cctx) throw std::bad_alloc();
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level), "level");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1), "checksum");
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, 1), "content size");
    // One frame's data fits the window (a 4 MiB frame: 22), never past the decoders' limit.
    const int window_log =
        std::min(MAX_WINDOW_LOG,
                 static_cast<int>(std::bit_width(static_cast<std::uint64_t>(frame_size))) - 1);
    check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, window_log), "window");

    platform::InputFile in(plain, platform::Open::regular_only);
    // A missing size counts as 0; the loop is then skipped, and the one-byte read at the end
    // throws if there is data after all.
    const std::int64_t plain_size = in.regular_size().value_or(0);
    platform::OutputFile out(object, platform::OutputFile::Mode::create_new);
    platform::Sha256 digest;
    CompressedObject result;

    const std::size_t in_size = ZSTD_CStreamInSize(), out_size = ZSTD_CStreamOutSize();
    auto in_buf = std::make_unique<char[]>(in_size);
    auto out_buf = std::make_unique<char[]>(out_size);
    auto emit = [&](const ZSTD_outBuffer& o) {
        out.write(out_buf.get(), o.pos);
        digest.update(out_buf.get(), o.pos);
        result.size += static_cast<std::int64_t>(o.pos);
    };
    for (std::int64_t start = 0; start < plain_size; start += frame_size) {
        const std::int64_t length = std::min(frame_size, plain_size - start);
        // The bytes emitted so far are where this frame starts, so the offset is taken before any
        // of it is written. A 10 MiB file in 4 MiB frames gets three offsets, the first 0, the
        // last for a 2 MiB frame.
        result.offsets.push_back(result.size);
        // Resetting only the session starts a new frame but keeps the level, checksum and window
        // set above.
        check_zstd(ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_only), "reset");
        // The pledge applies to one frame and must follow the reset, which clears it. It lets zstd
        // put the content size in the frame header although the data arrives in pieces.
        check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), static_cast<unsigned long long>(length)),
                   "frame size");
        for (std::int64_t left = length; left > 0;) {
            const std::size_t want = static_cast<std::size_t>(
                std::min<std::int64_t>(left, static_cast<std::int64_t>(in_size)));
            std::size_t got = 0;
            // A read may return fewer bytes than asked for, so the buffer is filled up; 0 before
            // that means the file ended early.
            while (got < want) {
                const std::size_t n = in.read(in_buf.get() + got, want - got);
                if (n == 0) throw std::runtime_error("the file became shorter while it was read");
                got += n;
            }
            left -= static_cast<std::int64_t>(got);
            const ZSTD_EndDirective mode = left == 0 ? ZSTD_e_end : ZSTD_e_continue;
            ZSTD_inBuffer input{in_buf.get(), got, 0};
            for (;;) {
                ZSTD_outBuffer output{out_buf.get(), out_size, 0};
                const std::size_t pending = ZSTD_compressStream2(cctx.get(), &output, &input, mode);
                check_zstd(pending, "compress");
                emit(output);
                // With ZSTD_e_end the result is what is still to be flushed, and 0 means the frame
                // is complete. With ZSTD_e_continue it is only a hint, so the loop stops once the
                // input is consumed.
                if (mode == ZSTD_e_end ? pending == 0 : input.pos == input.size) break;
            }
        }
    }
    // One byte past the measured size shows whether the file grew.
    char extra = 0;
    if (in.read(&extra, 1) != 0) throw std::runtime_error("the file grew while it was read");
    out.close();
    result.hash = digest.hex_digest();
    return result;
}

ObjectStore::ObjectStore(fs::path out, int level, std::int64_t frame_size)
    : out_(std::move(out)), level_(level), frame_size_(frame_size) {}

Json ObjectStore::put(const fs::path& plain, std::int64_t size, const std::string& hash) {
    // A file too small to save 4 KiB is not even tried.
    if (size <= 4096) return nullptr;
    std::promise<Json> promise;
    std::shared_future<Json> result;
    bool mine = false;
    {
        std::lock_guard guard(lock_);
        // The entry stays for the store's lifetime, so a null result or a failure is also what
        // later callers with this digest get.
        auto [it, fresh] = made_.try_emplace(hash);
        if (fresh) {
            it->second = promise.get_future().share();
            mine = true;
        }
        result = it->second;
    }
    if (mine) {
        try {
            promise.set_value(make(plain, size, hash));
        } catch (...) {
            // Passing the exception on gives the waiting callers the real error instead of a
            // broken promise.
            promise.set_exception(std::current_exception());
        }
    }
    return result.get();
}

Json ObjectStore::make(const fs::path& plain, std::int64_t size, const std::string& hash) {
    const fs::path folder = out_ / COMPRESSED_FOLDER;
    // Named after the plain digest until the object's own is known.
    const fs::path part = folder / (hash + ".part");
    CompressedObject object;
    try {
        fs::create_directories(folder);
        // Declared before the write, so the partial file goes away both when writing throws and
        // when the object saves too little.
        RemoveUnlessKept cleanup(part);
        object = write_compressed_object(plain, part, level_, frame_size_);
        if (!saves_enough(size, object.size)) return nullptr;
        platform::replace_file(part, folder / (object.hash + COMPRESSED_SUFFIX));
        cleanup.keep();
    } catch (const std::exception& e) {
        throw PublishError("cannot compress " + shown(plain) + ": " + e.what());
    }
    {
        // Counted only once the object has its final name, so rejected and failed attempts stay
        // out of the totals.
        std::lock_guard guard(lock_);
        ++objects_;
        object_bytes_ += object.size;
    }
    return Json{{"p", std::string(COMPRESSED_FOLDER) + "/" + object.hash + COMPRESSED_SUFFIX},
                {"s", object.size},
                {"h", object.hash},
                {"f", frame_size_},
                {"o", object.offsets}};
}

std::size_t ObjectStore::objects() const {
    std::lock_guard guard(lock_);
    return objects_;
}

std::int64_t ObjectStore::object_bytes() const {
    std::lock_guard guard(lock_);
    return object_bytes_;
}

}  // namespace vesk::publish
