/* SPDX-License-Identifier: LGPL-2.1-or-later */
/*
 * Reads back what zkcam wrote and says what it holds, for zkcam_test.sh:
 *
 *   zkcam_check nv12 FILE WxH     "N pictures of WxH, frames F"
 *   zkcam_check y4m FILE          "N pictures of WxH, frames F"
 *   zkcam_check png FILE...       "WxH, frames F"
 *   zkcam_check same NV12 Y4M     "same N pictures" when the Y4M stream holds the raw
 *                                 pictures in I420 (same luma, chroma split in U and V)
 *   zkcam_check slave WxH         plays a slave chip (chip 1, control port 100) that
 *                                 reports the size WxH for every camera and accepts
 *                                 everything else; "ready" on standard output once it
 *                                 plays, "zkcam_check: type N" on standard error for
 *                                 each request. Ends after 60 s.
 *   zkcam_check unnamed DIR       "yes" when files can be made unnamed in DIR (O_TMPFILE)
 *
 * F are the frame numbers that the slave's test pattern carries, as "A..B" when they
 * follow each other and as a list otherwise ("-" for a picture without one). Any
 * damage (a short picture, a bad header, trailing bytes) is reported on standard
 * error with status 1.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fcntl.h>
#include <libyuv/convert_argb.h>
#include <png.h>
#include <unistd.h>

#include "zkboard/pattern.h"
#include "zkboard/zkboard.h"

namespace {

using Bytes = std::vector<uint8_t>;

[[noreturn]] void Fail(const std::string &why)
{
    std::fprintf(stderr, "zkcam_check: %s\n", why.c_str());
    std::exit(1);
}

Bytes ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        Fail(path + ": cannot open");
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Frames(const std::vector<std::optional<uint32_t>> &frames)
{
    bool consecutive = !frames.empty();
    for (size_t i = 0; i < frames.size() && consecutive; i++)
        consecutive = frames[i] && *frames[i] == *frames[0] + i;
    if (consecutive)
        return std::to_string(*frames.front()) + ".." + std::to_string(*frames.back());
    std::string out;
    for (size_t i = 0; i < frames.size(); i++)
        out += (i ? "," : "") + (frames[i] ? std::to_string(*frames[i]) : std::string("-"));
    return out;
}

struct Stream {
    int width = 0, height = 0;
    std::vector<Bytes> pictures; // as stored: NV12 or I420
};

Stream ReadNv12(const std::string &path, const std::string &size)
{
    Stream s;
    if (std::sscanf(size.c_str(), "%dx%d", &s.width, &s.height) != 2 || s.width <= 0 || s.height <= 0)
        Fail("bad size " + size);
    const size_t len = static_cast<size_t>(s.width) * s.height * 3 / 2;
    Bytes all = ReadFile(path);
    if (all.empty() || all.size() % len != 0)
        Fail(path + ": " + std::to_string(all.size()) + " bytes is no whole number of " + size + " pictures");
    for (size_t off = 0; off < all.size(); off += len)
        s.pictures.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + len));
    return s;
}

Stream ReadY4m(const std::string &path)
{
    Stream s;
    Bytes all = ReadFile(path);
    auto nl = std::find(all.begin(), all.end(), '\n');
    if (nl == all.end())
        Fail(path + ": no Y4M header");
    const std::string header(all.begin(), nl);
    if (header.rfind("YUV4MPEG2 ", 0) != 0)
        Fail(path + ": not a Y4M stream: " + header);
    for (size_t p = 0; (p = header.find(' ', p)) != std::string::npos; p++) {
        if (header[p + 1] == 'W')
            s.width = std::atoi(header.c_str() + p + 2);
        if (header[p + 1] == 'H')
            s.height = std::atoi(header.c_str() + p + 2);
        if (header[p + 1] == 'C' && header.compare(p + 2, 3, "420") != 0)
            Fail(path + ": not 4:2:0: " + header);
    }
    if (s.width <= 0 || s.height <= 0 || (s.width & 1) || (s.height & 1))
        Fail(path + ": bad size in " + header);
    const size_t len = static_cast<size_t>(s.width) * s.height * 3 / 2;
    size_t off = static_cast<size_t>(nl - all.begin()) + 1;
    const std::string marker = "FRAME\n";
    while (off < all.size()) {
        if (all.size() - off < marker.size() + len || std::memcmp(&all[off], marker.data(), marker.size()) != 0)
            Fail(path + ": picture " + std::to_string(s.pictures.size() + 1) + " is damaged or short");
        off += marker.size();
        s.pictures.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + len));
        off += len;
    }
    return s;
}

void PrintStream(const Stream &s)
{
    std::vector<std::optional<uint32_t>> frames;
    for (const auto &p : s.pictures)
        frames.push_back(zkboard::decode_frame_number(p.data(), s.width, s.height));
    std::printf("%zu pictures of %dx%d, frames %s\n", s.pictures.size(), s.width, s.height, Frames(frames).c_str());
}

/* A PNG's size and, through the luma of its RGB (BT.601, limited range), its frame number. */
void PrintPng(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        Fail(path + ": cannot open");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)))
        Fail(path + ": not a PNG file");
    png_init_io(png, f);
    png_read_info(png, info);
    const int w = static_cast<int>(png_get_image_width(png, info));
    const int h = static_cast<int>(png_get_image_height(png, info));
    if (png_get_color_type(png, info) != PNG_COLOR_TYPE_RGB || png_get_bit_depth(png, info) != 8)
        Fail(path + ": not 8-bit RGB");
    Bytes row(static_cast<size_t>(w) * 3), luma(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; y++) {
        png_read_row(png, row.data(), nullptr);
        for (int x = 0; x < w; x++) {
            const double r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
            luma[static_cast<size_t>(y) * w + x] =
                static_cast<uint8_t>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255));
        }
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    std::printf("%dx%d, frames %s\n", w, h, Frames({zkboard::decode_frame_number(luma.data(), w, h)}).c_str());
}

/* A picture decoded by another program (ffmpeg's rgb24) against the camera's own
 * raw picture of the same frame, converted as zkcam converts it: the same size and
 * frame number, and within a lossy encoder's reach of it (the mean difference per
 * colour sample). */
void CompareRgb(const std::string &path, const std::string &size, const std::string &raw_path)
{
    int w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0)
        Fail("bad size " + size);
    const Bytes rgb = ReadFile(path), raw = ReadFile(raw_path);
    const size_t pixels = static_cast<size_t>(w) * h;
    if (rgb.size() != pixels * 3)
        Fail(path + ": " + std::to_string(rgb.size()) + " bytes, not " + size + " RGB");
    if (raw.size() != pixels * 3 / 2)
        Fail(raw_path + ": " + std::to_string(raw.size()) + " bytes, not one " + size + " NV12 picture");
    Bytes luma(pixels), want(pixels * 3);
    for (size_t i = 0; i < pixels; i++) {
        const double r = rgb[3 * i], g = rgb[3 * i + 1], b = rgb[3 * i + 2];
        luma[i] = static_cast<uint8_t>(std::lround(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255));
    }
    const auto frame = zkboard::decode_frame_number(luma.data(), w, h);
    const auto raw_frame = zkboard::decode_frame_number(raw.data(), w, h);
    if (!frame || frame != raw_frame)
        Fail(path + ": not the frame of " + raw_path);
    libyuv::NV12ToRAW(raw.data(), w, raw.data() + pixels, w, want.data(), w * 3, w, h);
    double diff = 0;
    for (size_t i = 0; i < want.size(); i++)
        diff += std::abs(static_cast<int>(want[i]) - static_cast<int>(rgb[i]));
    diff /= static_cast<double>(want.size());
    std::printf("%dx%d, frames %u..%u, %s\n", w, h, *frame, *frame, diff < 3.0 ? "the camera's picture" : "unlike it");
    std::fprintf(stderr, "zkcam_check: mean difference %.2f per sample\n", diff);
}

/* The Y4M stream's pictures are the raw ones, with the chroma pairs split into planes. */
void CompareSame(const std::string &nv12_path, const std::string &y4m_path)
{
    Stream y4m = ReadY4m(y4m_path);
    Stream raw = ReadNv12(nv12_path, std::to_string(y4m.width) + "x" + std::to_string(y4m.height));
    if (raw.pictures.size() != y4m.pictures.size())
        Fail(std::to_string(raw.pictures.size()) + " raw pictures, " + std::to_string(y4m.pictures.size()) + " in Y4M");
    const size_t luma = static_cast<size_t>(y4m.width) * y4m.height, quarter = luma / 4;
    for (size_t i = 0; i < raw.pictures.size(); i++) {
        const Bytes &n = raw.pictures[i], &p = y4m.pictures[i];
        if (std::memcmp(n.data(), p.data(), luma) != 0)
            Fail("picture " + std::to_string(i + 1) + ": the luma differs");
        for (size_t k = 0; k < quarter; k++)
            if (p[luma + k] != n[luma + 2 * k] || p[luma + quarter + k] != n[luma + 2 * k + 1])
                Fail("picture " + std::to_string(i + 1) + ": chroma pair " + std::to_string(k) + " differs");
    }
    std::printf("same %zu pictures\n", raw.pictures.size());
}

/* A slave that believes in sizes no host frame buffer holds. */
void HostileSlave(const std::string &size)
{
    int32_t w = 0, h = 0;
    if (std::sscanf(size.c_str(), "%dx%d", &w, &h) != 2)
        Fail("bad size " + size);
    struct Property {
        int32_t camera;
        uint32_t type;
        int32_t value0, value1;
    };
    zkboard::Peer slave(1, 0, 100);
    std::printf("ready\n");
    std::fflush(stdout);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < end) {
        auto req = slave.receive(std::chrono::milliseconds(500));
        if (!req)
            continue;
        std::fprintf(stderr, "zkcam_check: type %u\n", req->type());
        Property p = req->body_as<Property>();
        if (req->type() == 31 && p.type == 1) {
            p.value0 = w;
            p.value1 = h;
        }
        const auto *b = reinterpret_cast<const uint8_t *>(&p);
        slave.reply(33, req->type() == 28 ? w : 0, std::span<const uint8_t>(b, sizeof p));
    }
}

void Unnamed(const std::string &dir)
{
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    const bool proc = fd >= 0 && access(("/proc/self/fd/" + std::to_string(fd)).c_str(), F_OK) == 0;
    std::printf("%s\n", proc ? "yes" : "no");
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "nv12" && argc == 4)
        PrintStream(ReadNv12(argv[2], argv[3]));
    else if (mode == "y4m" && argc == 3)
        PrintStream(ReadY4m(argv[2]));
    else if (mode == "png" && argc >= 3)
        for (int i = 2; i < argc; i++)
            PrintPng(argv[i]);
    else if (mode == "rgb" && argc == 5)
        CompareRgb(argv[2], argv[3], argv[4]);
    else if (mode == "same" && argc == 4)
        CompareSame(argv[2], argv[3]);
    else if (mode == "slave" && argc == 3)
        HostileSlave(argv[2]);
    else if (mode == "unnamed" && argc == 3)
        Unnamed(argv[2]);
    else
        Fail(
            "usage: zkcam_check nv12 FILE WxH | y4m FILE | png FILE... | rgb FILE WxH NV12 | same NV12 Y4M | slave WxH | unnamed DIR");
    return 0;
}
