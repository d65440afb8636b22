/* SPDX-License-Identifier: LGPL-2.1-or-later */
/* The writers behind zkcam grab and snapshot, on the output files of zkfront/output_file.h. */
#include <zkfront/picture_file.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <unistd.h>

#include <libyuv/convert.h>

#include "nv12_png.h"
#include <zkfront/output_file.h>

namespace zkfront {

namespace {

std::string Lower(std::string s)
{
    // The cast to unsigned char matters because std::tolower is undefined for negative values
    // other than EOF, which plain char can hold for non-ASCII bytes.
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives the text after the last dot, lower-cased and without the dot: "a/shot.PNG" gives "png". A
// dot that stands before the last slash belongs to a directory, so "run.d/shot" gives an empty
// string, as does a name that ends in a dot.
std::string Extension(const std::string &name)
{
    auto slash = name.rfind('/');
    auto dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return {};
    return Lower(name.substr(dot + 1));
}

// Reads errno as it stands, so it has to be called straight after the failing call, before
// anything else can change it.
std::string Errno(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

/* Raw NV12 or Y4M, one stream into one file or onto a descriptor. */
class StreamSink : public PictureSink {
public:
    // A descriptor of 0 or more takes precedence over the path, which is then neither opened nor
    // named in messages. A negative one selects the path.
    StreamSink(Format f, std::string path, int fd, Size size, FrameRate rate)
        : format_(f), path_(std::move(path)), fd_(fd), size_(size), rate_(rate)
    {
    }
    ~StreamSink() override { Discard(); }

    // Has to succeed before Put or Commit, since both use file_ without a null check. For Y4M it
    // also writes the stream header, so the size and rate are fixed from here on.
    bool Open(std::string &err) override
    {
        if (fd_ >= 0) {
            file_ = fdopen(fd_, "wb");
            if (file_ == nullptr)
                err = Errno(Name());
        } else if (out_.Open(path_, err)) {
            file_ = out_.Stream(err);
        }
        if (file_ == nullptr)
            return false;
        // setvbuf is valid only before the first other operation on a stream, so it comes ahead of
        // the header. The buffer holds 1 MiB.
        std::setvbuf(file_, nullptr, _IOFBF, 1 << 20);
        if (format_ == Format::Y4m) {
            const size_t luma = static_cast<size_t>(size_.width) * size_.height;
            // One I420 picture is a full luma plane plus two quarter-size chroma planes: 4x2 needs
            // 8 + 2 + 2 = 12 bytes. Each Put reuses this buffer.
            i420_.resize(luma + luma / 2);
            // Limited-range BT.601, as the slave's pictures are.
            const bool known = rate_.num > 0 && rate_.den > 0;
            // A rate with a numerator or denominator that is not positive is written as F0:0,
            // which is how Y4M marks an unknown rate.
            if (std::fprintf(file_, "YUV4MPEG2 W%d H%d F%ld:%ld Ip A1:1 C420jpeg XCOLORRANGE=LIMITED\n", size_.width,
                             size_.height, known ? rate_.num : 0L, known ? rate_.den : 0L) < 0) {
                err = Errno(Name());
                return false;
            }
        }
        return true;
    }

    // Appends one picture. Raw NV12 goes out straight from the caller's buffer, while Y4M is
    // converted to planar I420 first and preceded by a FRAME line. Success means that stdio took
    // the bytes; some may still sit in the buffer, so a full disk can show up as late as Commit.
    bool Put(const uint8_t *nv12, std::string &err) override
    {
        const int w = size_.width, h = size_.height;
        const size_t luma = static_cast<size_t>(w) * h;
        const uint8_t *data = nv12;
        // NV12 and I420 take the same number of bytes, so this length serves both branches.
        size_t len = luma + luma / 2;
        if (format_ == Format::Y4m) {
            // U follows the luma plane and V follows U. At 4x2 luma is 8, so U starts at byte 8
            // and V at byte 10. The halved strides need an even width and height, which
            // FormatProblem demands for Y4M.
            uint8_t *u = i420_.data() + luma;
            uint8_t *v = u + luma / 4;
            if (libyuv::NV12ToI420(nv12, w, nv12 + luma, w, i420_.data(), w, u, w / 2, v, w / 2, w, h) != 0) {
                err = "colour conversion failed";
                return false;
            }
            if (std::fputs("FRAME\n", file_) < 0) {
                err = Errno(Name());
                return false;
            }
            data = i420_.data();
        }
        if (std::fwrite(data, 1, len, file_) != len) {
            err = Errno(Name());
            return false;
        }
        return true;
    }

    bool Commit(std::string &err) override
    {
        FILE *f = file_;
        // Cleared before closing, so that a later Discard, including the one in the destructor,
        // does not touch the stream a second time.
        file_ = nullptr;
        // Must be read before fclose, after which f is no longer valid. It catches a write error
        // from an earlier Put that the final flush might not report again.
        const bool failed = std::ferror(f) != 0;
        // Without this reset, a failure known only from ferror would be reported with whatever
        // errno was left from before. With it, that case falls to the plain "write error" text.
        errno = 0;
        // A descriptor of the caller's stays open: it is standard output.
        const bool ok = (fd_ >= 0 ? std::fflush(f) == 0 : std::fclose(f) == 0) && !failed;
        if (!ok) {
            err = errno ? Errno(Name()) : Name() + ": write error";
            return false;
        }
        // The file is placed only once its stream has closed without error, so a picture with a
        // failed write does not reach this step.
        return fd_ >= 0 || out_.Place(err);
    }

    // Can be called more than once, and after Commit, because file_ is null by then. The caller's
    // descriptor is flushed rather than closed, so what was already written to it stays.
    void Discard() override
    {
        if (file_ != nullptr && fd_ < 0)
            std::fclose(file_);
        else if (file_ != nullptr)
            std::fflush(file_);
        file_ = nullptr;
        out_.Discard();
    }

    bool InPlace() const override { return fd_ >= 0 || out_.InPlace(); }
    int Error() const override { return out_.Error(); }
    std::string Where() const override { return fd_ >= 0 ? "standard output" : path_; }

private:
    std::string Name() const { return fd_ >= 0 ? std::string("standard output") : path_; }

    Format format_;
    std::string path_;
    int fd_;
    Size size_;
    FrameRate rate_;
    OutputFile out_;
    FILE *file_ = nullptr;
    // Sized in Open for Y4M and left empty for raw NV12.
    std::vector<uint8_t> i420_;
};

/* One PNG or JPEG file, or one per picture when the name carries a number. Each picture of a
 * numbered series is placed under its name as soon as it is written, and nothing is
 * held open between pictures: a series of any length runs within a small limit of
 * descriptors, and what was placed stays when a later picture fails. */
class ImageSink : public PictureSink {
public:
    // series_ is worked out from the member pattern_, as the parameter has been moved from. This
    // relies on pattern_ being declared before series_. A name that NumberFields rejects, or one
    // whose percent signs are all "%%", counts as a single file and is used exactly as given.
    ImageSink(Format format, std::string pattern, Size size, long count, int quality)
        : format_(format), pattern_(std::move(pattern)), size_(size), count_(count),
          series_(NumberFields(pattern_).value_or(0) > 0), quality_(quality)
    {
    }
    ~ImageSink() override { Discard(); }

    bool Open(std::string &err) override
    {
        if (!series_) {
            // One file: opened now, so that an unwritable place fails before the picture.
            return single_.Open(pattern_, err);
        }
        if (std::string why = NumberProblem(pattern_); !why.empty()) {
            err = why;
            return false;
        }
        // The first and the longest name, and the place: each later name is checked as
        // its picture is written.
        for (long n : {1L, count_}) {
            if (!CheckName(n, err))
                return false;
        }
        // Opening the first name and dropping it again shows that an output can be opened there
        // before any picture is taken, and leaves nothing held until Put.
        OutputFile probe;
        if (!probe.Open(Name(1), err))
            return false;
        probe.Discard();
        return true;
    }

    // For a single file this writes into the output opened by Open and leaves the placing to
    // Commit. For a series it checks, opens, writes and places one file by itself.
    bool Put(const uint8_t *nv12, std::string &err) override
    {
        const long n = placed_ + 1;
        if (!series_) {
            FILE *f = single_.Stream(err);
            return f != nullptr && Write(f, pattern_, nv12, err);
        }
        if (!CheckName(n, err))
            return false;
        OutputFile out;
        if (!out.Open(Name(n), err))
            return false;
        FILE *f = out.Stream(err);
        if (f == nullptr || !Write(f, Name(n), nv12, err) || !out.Place(err))
            return false;
        // Counted after Place has succeeded, so placed_ is the number of finished files. If a
        // picture fails, the next Put uses the same number again.
        placed_++;
        return true;
    }

    // A series has nothing left to do here, since Put has placed each of its pictures.
    bool Commit(std::string &err) override { return series_ || single_.Place(err); }

    // Pictures of a series that are already placed are untouched, because a series does not open
    // single_.
    void Discard() override { single_.Discard(); }

    bool InPlace() const override { return !series_ && single_.InPlace(); }
    int Error() const override { return single_.Error(); }

    std::string Where() const override
    {
        if (!series_)
            return pattern_;
        return count_ == 1 ? Name(1) : Name(1) + " .. " + Name(count_);
    }

    // Tells what remains after a series ends early. With "p%d.png", a count of 10 and three
    // pictures done, it gives "3 of 10 pictures placed (p1.png .. p3.png)".
    std::string Kept() const override
    {
        if (!series_)
            return {};
        std::string placed = std::to_string(placed_) + " of " + std::to_string(count_) + " pictures placed";
        if (placed_ > 0)
            placed += " (" + (placed_ == 1 ? Name(1) : Name(1) + " .. " + Name(placed_)) + ")";
        return placed;
    }

private:
    std::string Name(long n) const { return series_ ? NumberedName(pattern_, n) : pattern_; }

    bool Write(FILE *f, const std::string &name, const uint8_t *nv12, std::string &err) const
    {
        if (format_ == Format::Jpeg)
            return WriteNv12Jpeg(f, name, nv12, size_.width, size_.height, quality_, err);
        return WriteNv12Png(f, name, nv12, size_.width, size_.height, err);
    }

    /* A picture of a series goes into a regular file (or a new name), never in place. */
    bool CheckName(long n, std::string &err) const
    {
        bool in_place = false, stream = false;
        err = OutputFile::Check(Name(n), in_place, stream);
        if (err.empty() && in_place)
            err = Name(n) + ": is not a regular file; a numbered series is written to regular files only";
        return err.empty();
    }

    Format format_;
    std::string pattern_;
    Size size_;
    long count_;
    bool series_;
    int quality_;
    long placed_ = 0;
    OutputFile single_;
};

} // namespace

// Matches without regard to case. Both "nv12" and "yuv" mean raw NV12; an unknown or empty name
// gives nullopt.
std::optional<Format> FormatByName(const std::string &name)
{
    const std::string n = Lower(name);
    if (n == "nv12" || n == "yuv")
        return Format::Nv12;
    if (n == "y4m")
        return Format::Y4m;
    if (n == "png")
        return Format::Png;
    if (n == "jpg" || n == "jpeg")
        return Format::Jpeg;
    return std::nullopt;
}

std::optional<Format> FormatOfName(const std::string &name)
{
    return FormatByName(Extension(name));
}

const char *FormatName(Format f)
{
    switch (f) {
    case Format::Nv12: return "raw NV12";
    case Format::Y4m: return "Y4M (I420)";
    case Format::Png: return "PNG";
    case Format::Jpeg: return "JPEG";
    }
    // Reached by a value that none of the cases names.
    return "?";
}

namespace {

/* The one scan of a name's number fields ("%d", "%04d"; "%%" is a plain %): calls
 * `field(at, width text)` for each, and gives their count, or nullopt for a '%' that
 * starts neither (then `field` may have seen the fields before it). */
template <typename F> std::optional<int> ScanFields(const std::string &name, F field)
{
    int fields = 0;
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] != '%')
            continue;
        if (i + 1 < name.size() && name[i + 1] == '%') {
            i++;
            continue;
        }
        size_t j = i + 1;
        // Takes at most three width digits, which keeps the width small enough for std::stoi and
        // for the conversion built in NumberedName. "%1234d" stops at the 4, which is not a 'd',
        // so the whole name is refused. A lone '%' at the end is refused too.
        while (j < name.size() && j < i + 4 && std::isdigit(static_cast<unsigned char>(name[j])))
            j++;
        if (j >= name.size() || name[j] != 'd')
            return std::nullopt;
        field(i, name.substr(i + 1, j - i - 1));
        fields++;
        // Leaves i on the 'd', and the loop's own step moves past it.
        i = j;
    }
    return fields;
}

/* Calls `field(at, width text)` for each number field of a name that NumberFields accepts. */
template <typename F> void ForEachField(const std::string &name, F field)
{
    (void)ScanFields(name, field);
}

} // namespace

std::optional<int> NumberFields(const std::string &name)
{
    return ScanFields(name, [](size_t, const std::string &) {});
}

// Copies the plain text between fields, turning "%%" into "%", and prints n in each field.
// "a%%b%03d.png" with 7 gives "a%b007.png". The name should be one that NumberFields accepts, as a
// scan that stops early goes unnoticed here.
std::string NumberedName(const std::string &name, long n)
{
    std::string out;
    size_t from = 0;
    ForEachField(name, [&](size_t at, const std::string &width) {
        for (size_t k = from; k < at; k++) {
            out += name[k];
            if (name[k] == '%')
                k++; // %% is one %
        }
        // Rebuilt with "ld" because n is a long. The width consists of digits alone, so nothing
        // else from the name reaches snprintf as a format.
        const std::string conversion = "%" + width + "ld";
        // The first call only measures the text. The second writes it, with its final null landing
        // on the string's own terminator, hence the size plus one.
        const int len = std::snprintf(nullptr, 0, conversion.c_str(), n);
        std::string num(static_cast<size_t>(len > 0 ? len : 0), '\0');
        std::snprintf(num.data(), num.size() + 1, conversion.c_str(), n);
        out += num;
        // Skips the '%', the width digits and the 'd'. In the example the field starts at 4 and
        // its width is two characters, so copying goes on at 8, the dot.
        from = at + 1 + width.size() + 1;
    });
    for (size_t k = from; k < name.size(); k++) {
        out += name[k];
        if (name[k] == '%')
            k++;
    }
    return out;
}

// Returns an empty string when the fields are usable, otherwise the first problem found.
// "run%d/p.png" is refused because its field stands before the last slash.
std::string NumberProblem(const std::string &name)
{
    std::string why;
    const auto slash = name.rfind('/');
    ForEachField(name, [&](size_t at, const std::string &width) {
        if (!why.empty())
            return;
        if (slash != std::string::npos && at < slash)
            why = "'" + name + "': the picture number goes into the file's name, not into its directory";
        else if (!width.empty() && std::stoi(width) > kMaxNumberWidth)
            why = "'" + name + "': a picture number " + width + " digits wide does not fit; at most " +
                std::to_string(kMaxNumberWidth) + " (%0" + std::to_string(kMaxNumberWidth) + "d)";
    });
    return why;
}

// Raw NV12 is accepted at any size. The other formats need even, non-zero sides, as one chroma
// sample covers two pixels each way.
std::string FormatProblem(Format f, Size size)
{
    if (f == Format::Nv12)
        return {};
    if ((size.width & 1) || (size.height & 1) || size.width == 0 || size.height == 0)
        return std::string(FormatName(f)) + " needs an even width and height";
    return {};
}

// The image formats make no use of fd or rate, and the stream formats make none of count or
// jpeg_quality.
std::unique_ptr<PictureSink> MakeSink(Format f, const std::string &path, int fd, Size size, long count, FrameRate rate,
                                      int jpeg_quality)
{
    if (f == Format::Png || f == Format::Jpeg)
        return std::make_unique<ImageSink>(f, path, size, count, jpeg_quality);
    return std::make_unique<StreamSink>(f, path, fd, size, rate);
}

} // namespace zkfront

using namespace zkfront;

extern "C" {

// A null path is treated as an empty name, which has no extension and so gives
// ZKFRONT_FORMAT_NONE.
zkfront_format zkfront_format_of_name(const char *path)
{
    const std::optional<Format> f = FormatOfName(path != nullptr ? path : "");
    if (!f)
        return ZKFRONT_FORMAT_NONE;
    switch (*f) {
    case Format::Nv12: return ZKFRONT_FORMAT_NV12;
    case Format::Y4m: return ZKFRONT_FORMAT_Y4M;
    case Format::Png: return ZKFRONT_FORMAT_PNG;
    case Format::Jpeg: return ZKFRONT_FORMAT_JPEG;
    }
    return ZKFRONT_FORMAT_NONE;
}

// Returns 0 on success, otherwise an error code with its text in why. ZKFRONT_FORMAT_NONE asks for
// the format to be taken from the extension of path.
int zkfront_write_picture(const char *path, zkfront_format format, const uint8_t *nv12, int width, int height,
                          long rate_num, long rate_den, char *why, size_t size)
{
    // Copies the message, cut to fit and null-terminated, and passes the code through. A caller
    // that gives no buffer still gets the code.
    auto say = [&](const std::string &text, int code) {
        if (why != nullptr && size > 0)
            std::snprintf(why, size, "%s", text.c_str());
        return code;
    };
    const std::string name = path != nullptr ? path : "";
    if (format == ZKFRONT_FORMAT_NONE)
        format = zkfront_format_of_name(name.c_str());
    std::optional<Format> f;
    switch (format) {
    case ZKFRONT_FORMAT_NV12: f = Format::Nv12; break;
    case ZKFRONT_FORMAT_Y4M: f = Format::Y4m; break;
    case ZKFRONT_FORMAT_PNG: f = Format::Png; break;
    case ZKFRONT_FORMAT_JPEG: f = Format::Jpeg; break;
    case ZKFRONT_FORMAT_NONE: break;
    }
    if (!f)
        return say("cannot tell the format of '" + name + "': name it .nv12, .yuv, .y4m, .png, .jpg or .jpeg", EINVAL);
    const Size picture{width, height};
    // The sign is tested here as well, because FormatProblem lets any size through for raw NV12.
    if (std::string problem = FormatProblem(*f, picture); !problem.empty() || width <= 0 || height <= 0)
        return say(problem.empty() ? "no picture to write" : problem, EINVAL);
    std::string err;
    if (*f == Format::Png || *f == Format::Jpeg) {
        // One file under the name as it is: a % in it is no picture number here.
        OutputFile out;
        FILE *file = nullptr;
        // Each step runs only if the one before it succeeded, so Place is not reached after a
        // failed write, and err holds the text of the step that failed.
        const bool ok = out.Open(name, err) && (file = out.Stream(err)) != nullptr &&
            (*f == Format::Png ? WriteNv12Png(file, name, nv12, width, height, err)
                               : WriteNv12Jpeg(file, name, nv12, width, height, ZKFRONT_JPEG_QUALITY, err)) &&
            out.Place(err);
        if (ok)
            return 0;
        // Saved before Discard, whose own calls could change errno. The output's own error comes
        // first, then errno, then -1, so a failure is not returned as 0.
        const int saved = errno;
        const int code = out.Error() != 0 ? out.Error() : saved != 0 ? saved : -1;
        out.Discard();
        return say(err, code);
    }
    // The descriptor of -1 makes the sink open the path. The rate matters for Y4M alone, where it
    // goes into the header.
    auto sink = MakeSink(*f, name, -1, picture, 1, FrameRate{rate_num, rate_den});
    if (sink->Open(err) && sink->Put(nv12, err) && sink->Commit(err))
        return 0;
    const int saved = errno;
    const int code = sink->Error() != 0 ? sink->Error() : saved != 0 ? saved : -1;
    sink->Discard();
    return say(err, code);
}

} // extern "C"
