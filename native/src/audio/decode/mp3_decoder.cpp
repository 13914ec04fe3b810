// mp3_decoder.cpp: libmpg123 reading through our own read and seek callbacks
// onto the buffered stream source, decoding to 32-bit float.
#include "decode/mp3_decoder.h"

#include <mpg123.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace kmr::audio {

namespace {

struct HandleDeleter {
    void operator()(mpg123_handle* handle) const { mpg123_delete(handle); }
};

// The result of the single mpg123_init call stays in a static, so a failed initialisation is not
// retried: each later open returns the same error.
Status init_mpg123_once() {
    static std::once_flag once;
    static int result = MPG123_OK;
    std::call_once(once, [] { result = mpg123_init(); });
    if (result != MPG123_OK) return Error{mpg123_plain_strerror(result)};
    return ok();
}

}  // namespace

struct Mp3Decoder::Impl {
    // The body runs before the members are destroyed, so the close still finds a live handle. The
    // handle is then deleted before the source, because it is declared after it.
    ~Impl() {
        if (opened) mpg123_close(handle.get());
    }

    // The source's last read failure: a better description than mpg123's.
    std::string describe_failure() const {
        // mpg123 learns only that a read returned -1, so the reason saved by read_source takes
        // precedence. It is not cleared once set.
        if (read_error) return read_error->message;
        return mpg123_strerror(handle.get());
    }

    // Decodes until a frame yields samples, following format changes.
    DecodeResult decode() {
        for (;;) {
            off_t frame = 0;
            unsigned char* audio = nullptr;
            size_t bytes = 0;
            const int rc = mpg123_decode_frame(handle.get(), &frame, &audio, &bytes);
            // A format change comes without samples. The new rate and channel count are kept here
            // and stamped on the blocks that follow, until the next change.
            if (rc == MPG123_NEW_FORMAT) {
                int encoding = 0;
                if (mpg123_getformat(handle.get(), &rate, &channels, &encoding) != MPG123_OK) {
                    return Error{describe_failure()};
                }
                continue;
            }
            if (rc == MPG123_OK) {
                if (bytes == 0) continue;
                const auto* samples = reinterpret_cast<const float*>(audio);
                // The span points into mpg123's own buffer, so the next decode overwrites it. The
                // length counts floats over both channels: a stereo frame of 1152 samples per
                // channel is 9216 bytes, giving 2304 floats.
                return std::optional(PcmBlock{{samples, bytes / sizeof(float)}, rate, channels});
            }
            if (rc == MPG123_DONE) {
                // A stream cut short by a failed read may still end as "done". Checking the saved
                // error keeps that from passing for a normal end of the stream.
                if (read_error) return Error{read_error->message};
                return std::optional<PcmBlock>();
            }
            return Error{describe_failure()};
        }
    }

    static mpg123_ssize_t read_source(void* user, void* buffer, size_t count) {
        auto& self = *static_cast<Impl*>(user);
        IoResult<std::size_t> got = self.source->read({static_cast<std::byte*>(buffer), count});
        if (!got.has_value()) {
            self.read_error = got.error();
            return -1;
        }
        // A count of 0 passes through unchanged and tells mpg123 that the input has ended.
        return static_cast<mpg123_ssize_t>(got.value());
    }

    static off_t seek_source(void* user, off_t offset, int whence) {
        auto& self = *static_cast<Impl*>(user);
        // SEEK_CUR is the starting assumption; the two tests below replace it for the other
        // origins.
        SeekTarget target = SeekRelative{offset};
        if (whence == SEEK_SET) target = SeekFromStart{static_cast<std::uint64_t>(offset)};
        if (whence == SEEK_END) target = SeekFromEnd{offset};
        IoResult<std::uint64_t> moved = self.source->seek(target);
        if (!moved.has_value()) return -1;
        return static_cast<off_t>(moved.value());
    }

    std::unique_ptr<BufferedSource> source;
    std::unique_ptr<mpg123_handle, HandleDeleter> handle;
    bool opened = false;
    std::optional<IoError> read_error;
    long rate = 0;
    int channels = 0;
    // Its samples still lie in mpg123's buffer, so it must be handed out before decode() runs
    // again.
    std::optional<PcmBlock> first;  // decoded while opening, handed out first
};

Mp3Decoder::Mp3Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Mp3Decoder::~Mp3Decoder() = default;

Expected<std::unique_ptr<Mp3Decoder>> Mp3Decoder::open(std::unique_ptr<BufferedSource> source) {
    if (Status initialised = init_mpg123_once(); !initialised) return initialised.error();
    auto impl = std::make_unique<Impl>();
    impl->source = std::move(source);
    int error = MPG123_OK;
    impl->handle.reset(mpg123_new(nullptr, &error));
    if (!impl->handle) return Error{mpg123_plain_strerror(error)};
    mpg123_handle* handle = impl->handle.get();

    // All output formats are cleared first, then only 32-bit float is allowed, at each rate mpg123
    // supports. decode() relies on this when it casts the bytes to float without looking at the
    // encoding.
    bool ok = mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0) == MPG123_OK &&
              mpg123_format_none(handle) == MPG123_OK;
    const long* rates = nullptr;
    size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (size_t i = 0; ok && i < rate_count; ++i) {
        ok = mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32) == MPG123_OK;
    }
    // No cleanup callback is given, since the source belongs to Impl and not to mpg123.
    ok = ok && mpg123_replace_reader_handle(handle, &Impl::read_source, &Impl::seek_source, nullptr) == MPG123_OK;
    if (!ok) return Error{impl->describe_failure()};
    // mpg123 keeps this raw Impl pointer for the callbacks. Moving the unique_ptr into the decoder
    // below leaves the Impl at the same address, so the pointer stays good.
    if (mpg123_open_handle(handle, impl.get()) != MPG123_OK) return Error{impl->describe_failure()};
    impl->opened = true;

    // Decoding one block now makes a stream without usable MP3 data fail here, and not at the
    // first next().
    DecodeResult first = impl->decode();
    if (!first) return first.error();
    if (!first.value()) return Error{"the stream ended before the first MP3 frame"};
    impl->first = first.value();
    return std::unique_ptr<Mp3Decoder>(new Mp3Decoder(std::move(impl)));
}

DecodeResult Mp3Decoder::next() {
    // The exchange empties the slot; a plain move would leave the optional engaged and the first
    // block would repeat.
    if (impl_->first) return std::exchange(impl_->first, std::nullopt);
    return impl_->decode();
}

}  // namespace kmr::audio
