// logo-rendition: build-time maker of the page's smaller copies of a square
// image (the logo), so that the page can show it without decoding the large
// file, and look the same to the pixel.
//
//   kmr-logo-rendition IN.png SIZE OUT.png
//
// OUT.png is IN.png as WebKit draws it into a box of SIZE device pixels.
// WebKit scales a large image down from a chain of halved copies (mipmaps,
// each pixel the mean of 2 x 2 or a weighted 3 x 3, premultiplied): it
// samples bilinearly the copy of the halving step below the drawn scale
// (from 2000 px into 160, the 250 px copy). A rendition shown at its own size is drawn as it is, so
// a page that offers one for each box and device scale it is shown at looks
// as it does with the large file (measured against WebKit's drawing: no
// pixel off by more than 6 %). A single rendition at twice the box does not:
// drawn at half its size it passes through other copies than the large file.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Failure {
    std::string message;
};

// Premultiplied RGBA, one float per channel in 0..255.
struct Image {
    int size = 0;  // square
    std::vector<float> px;
    float* at(int x, int y) { return &px[(static_cast<std::size_t>(y) * size + x) * 4]; }
    const float* at(int x, int y) const { return &px[(static_cast<std::size_t>(y) * size + x) * 4]; }
};

struct PngImage {
    png_image image{};
    PngImage() { image.version = PNG_IMAGE_VERSION; }
    ~PngImage() { png_image_free(&image); }
    PngImage(const PngImage&) = delete;
    PngImage& operator=(const PngImage&) = delete;
};

// As the browser's decoder keeps it: 8-bit premultiplied, rounded.
Image read_premultiplied(const char* path) {
    PngImage png;
    if (!png_image_begin_read_from_file(&png.image, path))
        throw Failure{std::string(path) + ": " + png.image.message};
    png.image.format = PNG_FORMAT_RGBA;
    if (png.image.width != png.image.height) throw Failure{std::string(path) + ": not square"};
    std::vector<std::uint8_t> rgba(PNG_IMAGE_SIZE(png.image));
    if (!png_image_finish_read(&png.image, nullptr, rgba.data(), 0, nullptr))
        throw Failure{std::string(path) + ": " + png.image.message};
    Image out;
    out.size = static_cast<int>(png.image.width);
    out.px.resize(rgba.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        unsigned a = rgba[i + 3];
        for (int c = 0; c < 3; ++c) out.px[i + c] = static_cast<float>((rgba[i + c] * a + 127) / 255);
        out.px[i + 3] = static_cast<float>(a);
    }
    return out;
}

void write_unpremultiplied(const Image& image, const char* path) {
    std::vector<std::uint8_t> rgba(image.px.size());
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
        float a = std::clamp(std::round(image.px[i + 3]), 0.0f, 255.0f);
        rgba[i + 3] = static_cast<std::uint8_t>(a);
        for (int c = 0; c < 3; ++c) {
            float v = a > 0 ? std::round(std::clamp(image.px[i + c], 0.0f, a) * 255.0f / a) : 0.0f;
            rgba[i + c] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
    }
    PngImage png;
    png.image.width = png.image.height = static_cast<png_uint_32>(image.size);
    png.image.format = PNG_FORMAT_RGBA;
    if (!png_image_write_to_file(&png.image, path, 0, rgba.data(), 0, nullptr))
        throw Failure{std::string(path) + ": " + png.image.message};
}

// The next copy of the chain, half the size rounded down: from an even size
// each pixel the mean of 2 x 2, from an odd one the 3 x 3 around it weighted
// 1, 2, 1 each way; rounded to 8 bits.
Image halve(const Image& in) {
    Image out;
    out.size = in.size / 2;
    out.px.resize(static_cast<std::size_t>(out.size) * out.size * 4);
    const bool odd = in.size % 2 != 0;
    static constexpr float kEven[] = {1, 1, 0};
    static constexpr float kOdd[] = {1, 2, 1};
    const float* w = odd ? kOdd : kEven;
    const float total = odd ? 16.0f : 4.0f;
    for (int y = 0; y < out.size; ++y)
        for (int x = 0; x < out.size; ++x)
            for (int c = 0; c < 4; ++c) {
                float sum = 0;
                for (int j = 0; j < 3; ++j)
                    for (int i = 0; i < 3; ++i)
                        if (w[i] * w[j] != 0) sum += w[i] * w[j] * in.at(2 * x + i, 2 * y + j)[c];
                out.at(x, y)[c] = std::floor((sum + total / 2) / total);
            }
    return out;
}

// `in` sampled bilinearly at the centres of a size x size grid over it.
Image bilinear(const Image& in, int size) {
    Image out;
    out.size = size;
    out.px.resize(static_cast<std::size_t>(size) * size * 4);
    const float step = static_cast<float>(in.size) / static_cast<float>(size);
    auto axis = [&](int i, int& lo, int& hi, float& t) {
        float u = std::clamp((static_cast<float>(i) + 0.5f) * step - 0.5f, 0.0f, static_cast<float>(in.size - 1));
        lo = static_cast<int>(std::floor(u));
        hi = std::min(lo + 1, in.size - 1);
        t = u - static_cast<float>(lo);
    };
    for (int y = 0; y < size; ++y) {
        int y0, y1;
        float ty;
        axis(y, y0, y1, ty);
        for (int x = 0; x < size; ++x) {
            int x0, x1;
            float tx;
            axis(x, x0, x1, tx);
            for (int c = 0; c < 4; ++c) {
                float top = in.at(x0, y0)[c] * (1 - tx) + in.at(x1, y0)[c] * tx;
                float bottom = in.at(x0, y1)[c] * (1 - tx) + in.at(x1, y1)[c] * tx;
                out.at(x, y)[c] = top * (1 - ty) + bottom * ty;
            }
        }
    }
    return out;
}

// What the browser draws from the chain `levels` (levels[0] the full image)
// in a box of `size` device pixels: the largest copy no larger than
// 2^k times the box, for the k below the image's scale, sampled bilinearly.
Image drawn(const std::vector<Image>& levels, int size) {
    const float level = std::log2(static_cast<float>(levels[0].size) / static_cast<float>(size));
    const int chosen = std::clamp(static_cast<int>(std::floor(level)), 0, static_cast<int>(levels.size()) - 1);
    return bilinear(levels[chosen], size);
}

Image make_rendition(const Image& full, int size) {
    if (size <= 0 || size > full.size) throw Failure{"the rendition's size must be from 1 to the image's"};
    std::vector<Image> levels{full};
    while (levels.back().size > 1) levels.push_back(halve(levels.back()));
    return drawn(levels, size);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s IN.png SIZE OUT.png\n", argv[0]);
        return 2;
    }
    try {
        write_unpremultiplied(make_rendition(read_premultiplied(argv[1]), std::atoi(argv[2])), argv[3]);
    } catch (const Failure& f) {
        std::fprintf(stderr, "kmr-logo-rendition: %s\n", f.message.c_str());
        return 1;
    }
    return 0;
}
