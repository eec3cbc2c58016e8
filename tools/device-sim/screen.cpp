// The simulated display: a moving test pattern in I420 with the phone's name,
// a running clock, the last touches, keys and typed text, so that a video
// frame or a screenshot shows what the phone received. Text uses a built-in
// 5x7 font (upper case; other characters show as "?").
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include "sim.hpp"

namespace orx::sim {

namespace {

// 5x7 glyphs, rows top to bottom, '#' lit.
struct Glyph { char c; const char* rows; };
constexpr Glyph kFont[] = {
    {'A', ".###.#...##...#######...##...##...#"}, {'B', "####.#...##...#####.#...##...#####."},
    {'C', ".###.#...##....#....#....#...#.###."}, {'D', "####.#...##...##...##...##...#####."},
    {'E', "######....#....####.#....#....#####"}, {'F', "######....#....####.#....#....#...."},
    {'G', ".###.#...##....#.####...##...#.####"}, {'H', "#...##...##...#######...##...##...#"},
    {'I', ".###...#....#....#....#....#...###."}, {'J', "..###...#....#....#....#.#..#..##.."},
    {'K', "#...##..#.#.#..##...#.#..#..#.#...#"}, {'L', "#....#....#....#....#....#....#####"},
    {'M', "#...###.###.#.##.#.##...##...##...#"}, {'N', "#...##...###..##.#.##..###...##...#"},
    {'O', ".###.#...##...##...##...##...#.###."}, {'P', "####.#...##...#####.#....#....#...."},
    {'Q', ".###.#...##...##...##.#.##..#..##.#"}, {'R', "####.#...##...#####.#.#..#..#.#...#"},
    {'S', ".#####....#.....###.....#....#####."}, {'T', "#####..#....#....#....#....#....#.."},
    {'U', "#...##...##...##...##...##...#.###."}, {'V', "#...##...##...##...##...#.#.#...#.."},
    {'W', "#...##...##...##.#.##.#.##.#.#.#.#."}, {'X', "#...##...#.#.#...#...#.#.#...##...#"},
    {'Y', "#...##...#.#.#...#....#....#....#.."}, {'Z', "#####....#...#...#...#...#....#####"},
    {'0', ".###.#...##..###.#.###..##...#.###."}, {'1', "..#...##....#....#....#....#...###."},
    {'2', ".###.#...#....#...#...#...#...#####"}, {'3', "#####...#...#.....#.....##...#.###."},
    {'4', "...#...##..#.#.#..#.#####...#....#."}, {'5', "######....####.....#....##...#.###."},
    {'6', "..##..#...#....####.#...##...#.###."}, {'7', "#####....#...#...#...#....#....#..."},
    {'8', ".###.#...##...#.###.#...##...#.###."}, {'9', ".###.#...##...#.####....#...#..##.."},
    {':', "......##...##.........##...##......"}, {'.', ".........................##...##..."},
    {'-', "...............#####..............."}, {'_', "..............................#####"},
    {',', "....................##....#...#...."}, {'/', ".........#...#...#...#...#........."},
    {'=', "..........#####.....#####.........."}, {'#', ".#.#..#.#.#####.#.#.#####.#.#..#.#."},
    {'?', ".###.#...#....#...#...#.........#.."}, {'(', "...#...#...#....#....#.....#.....#."},
    {')', ".#.....#.....#....#....#...#...#..."}, {'+', ".......#....#..#####..#....#......."},
    {'%', "##...##..#...#...#...#...#..##...##"}, {'!', "..#....#....#....#....#.........#.."},
    {'[', ".###..#....#....#....#....#....###."}, {']', ".###....#....#....#....#....#..###."},
    {'>', ".#.....#.....#.....#...#...#...#..."}, {'<', "...#...#...#...#.....#.....#.....#."},
    {'*', ".......#..#.#.#.###.#.#.#..#......."}, {'@', ".###.#...##.####.#.##.####.....###."},
};

// Folds lower case to upper and returns null for a space, which is left blank. Any other character
// missing from kFont maps to the '?' glyph. Each glyph string holds five characters per row for
// seven rows.
const char* glyphRows(char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (auto& g : kFont)
        if (g.c == c) return g.rows;
    if (c == ' ') return nullptr;
    return glyphRows('?');
}

// Draws into an I420 frame: a Y plane of width*height bytes, then U and V planes of
// (width/2)*(height/2) bytes each.
struct Canvas {
    Frame& f;
    std::uint8_t* y() { return f.i420.data(); }
    std::uint8_t* u() { return f.i420.data() + f.width * f.height; }
    std::uint8_t* v() { return u() + (f.width / 2) * (f.height / 2); }

    // Clips the rectangle to the frame; a negative U writes luma only and keeps the tint. The
    // chroma loops run to (y1+1)/2 and (x1+1)/2, so a rectangle ending on an odd row or column
    // still colours its half-covered chroma sample.
    void rect(int x0, int y0, int w, int h, std::uint8_t Y, int U = -1, int V = -1) {
        int x1 = std::min(f.width, x0 + w), y1 = std::min(f.height, y0 + h);
        x0 = std::max(0, x0);
        y0 = std::max(0, y0);
        // std::max(x0, x1) keeps the fill range non-negative when the rectangle lies wholly right
        // of the frame.
        for (int yy = y0; yy < y1; ++yy) std::fill(y() + yy * f.width + x0, y() + yy * f.width + std::max(x0, x1), Y);
        if (U < 0) return;
        for (int yy = y0 / 2; yy < (y1 + 1) / 2; ++yy)
            for (int xx = x0 / 2; xx < (x1 + 1) / 2; ++xx) {
                u()[yy * (f.width / 2) + xx] = static_cast<std::uint8_t>(U);
                v()[yy * (f.width / 2) + xx] = static_cast<std::uint8_t>(V);
            }
    }

    // Fills the pixels within radius r of the centre, clipped to the frame. Each chroma sample
    // under the disc is written once per covered luma pixel, always with the same value.
    void disc(int cx, int cy, int r, std::uint8_t Y, std::uint8_t U, std::uint8_t V) {
        for (int yy = std::max(0, cy - r); yy <= std::min(f.height - 1, cy + r); ++yy)
            for (int xx = std::max(0, cx - r); xx <= std::min(f.width - 1, cx + r); ++xx) {
                if ((xx - cx) * (xx - cx) + (yy - cy) * (yy - cy) > r * r) continue;
                y()[yy * f.width + xx] = Y;
                u()[(yy / 2) * (f.width / 2) + xx / 2] = U;
                v()[(yy / 2) * (f.width / 2) + xx / 2] = V;
            }
    }

    // Text with a dark shadow, `scale` pixels per font dot; returns the height used.
    int text(int x, int y0, std::string_view s, int scale) {
        // Each character advances 6 dots (5 plus a gap). The string is cut to what fits between x
        // and the right edge, but at least one character is kept.
        int maxChars = std::max(1, (f.width - x) / (6 * scale));
        if (static_cast<int>(s.size()) > maxChars) s = s.substr(0, maxChars);
        // The dark backing box has a one-dot margin on the left and top and is 9 dots high,
        // matching the returned height.
        rect(x - scale, y0 - scale, static_cast<int>(s.size()) * 6 * scale + scale, 9 * scale, 16);
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char* rows = glyphRows(s[i]);
            if (!rows) continue;
            for (int r = 0; r < 7; ++r)
                for (int c = 0; c < 5; ++c)
                    if (rows[r * 5 + c] == '#') rect(x + (static_cast<int>(i) * 6 + c) * scale, y0 + r * scale, scale, scale, 235);
        }
        return 9 * scale;
    }
};

}  // namespace

Screen::Screen(std::string name, int screenW, int screenH, int videoW, int videoH, std::uint32_t seed)
    : name_(std::move(name)), screenW_(screenW), screenH_(screenH), videoW_(videoW), videoH_(videoH) {
    // A tint per phone so that tiles of a wall are told apart at a glance.
    double hue = (seed % 360) * 3.14159265 / 180.0;
    // The seed picks a hue in whole degrees, and U and V sit 40 away from the neutral 128 along
    // it. For example, seed 90 gives U 128 and V 168.
    tintU_ = static_cast<std::uint8_t>(128 + 40 * std::cos(hue));
    tintV_ = static_cast<std::uint8_t>(128 + 40 * std::sin(hue));
}

void Screen::touch(std::string_view phase, int finger, int x, int y) {
    // Fingers that are down stay; lifted points stay as a trail of the last eight.
    std::erase_if(touches_, [&](const Touch& t) { return t.down && t.finger == finger; });
    // Any phase other than "touchUp", including "touchDown" and moves, counts as down.
    touches_.push_back({finger, x, y, phase != "touchUp"});
    std::size_t trail = 0;
    // Walks from the newest entry and erases the ninth lifted point found, i.e. the oldest excess
    // one. std::next(it).base() is the forward iterator to that same element. One erase suffices
    // because each call adds at most one lifted point.
    for (auto it = touches_.rbegin(); it != touches_.rend(); ++it)
        if (!it->down && ++trail > 8) {
            touches_.erase(std::next(it).base());
            break;
        }
    char buf[64];
    // The last touch also becomes the note, e.g. "DOWN 1 375,667".
    std::snprintf(buf, sizeof buf, "%s %d %d,%d", phase == "touchDown" ? "DOWN" : phase == "touchUp" ? "UP" : "MOVE", finger, x, y);
    note_ = buf;
    // Dropping the cached frame forces the next frame() to redraw.
    cached_.reset();
}

void Screen::note(std::string text) {
    note_ = std::move(text);
    cached_.reset();
}

void Screen::typed(std::string_view text) {
    text_ += text;
    // Keeps only the last 40 bytes of typed text.
    if (text_.size() > 40) text_ = text_.substr(text_.size() - 40);
    cached_.reset();
}

// Normalises to 0..1 by the screen size, then for a landscape picture inverts the console's
// mapping. On a 750x1334 screen, (750, 0) gives px 1 and py 0, which in landscape becomes the
// picture's top-left corner.
std::pair<int, int> Screen::toPicture(int x, int y) const {
    double px = static_cast<double>(x) / screenW_, py = static_cast<double>(y) / screenH_;
    if (landscape_) {
        // The console sends x = (1 - py) * W, y = px * H for a landscape picture.
        double lx = py, ly = 1.0 - px;
        px = lx;
        py = ly;
    }
    return {static_cast<int>(std::lround(px * width())), static_cast<int>(std::lround(py * height()))};
}

std::shared_ptr<const Frame> Screen::frame() {
    auto now = std::chrono::steady_clock::now();
    // A cached frame is reused only within 1 ms and at the same width. touch, note and typed
    // invalidate it sooner.
    if (cached_ && cached_->width == width() && now - cachedAt_ < std::chrono::milliseconds(1)) return cached_;
    auto f = std::make_shared<Frame>();
    f->width = width();
    f->height = height();
    f->i420.resize(static_cast<std::size_t>(f->width) * f->height * 3 / 2);
    Canvas c{*f};
    ++frames_;
    // Background: vertical gradient, a band that moves one step per frame.
    for (int yy = 0; yy < f->height; ++yy) std::fill(c.y() + yy * f->width, c.y() + (yy + 1) * f->width, static_cast<std::uint8_t>(60 + 80 * yy / f->height));
    std::fill(c.u(), c.u() + (f->width / 2) * (f->height / 2), tintU_);
    std::fill(c.v(), c.v() + (f->width / 2) * (f->height / 2), tintV_);
    // The band moves 4 rows per frame and wraps at the frame height.
    int band = static_cast<int>((frames_ * 4) % static_cast<std::uint64_t>(f->height));
    c.rect(0, band, f->width, 6, 200);
    // Locking paints the whole luma plane dark, covering gradient and band, while the chroma tint
    // stays.
    if (locked_) c.rect(0, 0, f->width, f->height, 24);

    // Text scale grows with width: 360 pixels wide gives 3, and the name is drawn one step larger
    // when the width is at least 320.
    int scale = std::max(1, f->width / 120);
    int x = 2 * scale, y = 2 * scale;
    y += c.text(x, y, name_, scale + (f->width >= 320 ? 1 : 0));
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    auto ms = nowMs() % 1000;
    char clock[64];
    // Local time to the millisecond plus the frame counter, so consecutive frames differ even
    // within one millisecond.
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d.%03d #%llu", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms),
                  static_cast<unsigned long long>(frames_));
    y += c.text(x, y, clock, scale);
    if (locked_) y += c.text(x, y, "LOCKED", scale);
    if (!note_.empty()) y += c.text(x, y, note_, scale);
    if (!text_.empty()) y += c.text(x, y, "TEXT " + text_, scale);

    // Touches: lifted points as small yellow discs, fingers down as large red ones.
    int r = std::max(4, f->width / 40);
    for (auto& t2 : touches_) {
        auto [px, py] = toPicture(t2.x, t2.y);
        if (t2.down) c.disc(px, py, r, 81, 90, 240);
        else c.disc(px, py, r / 2, 210, 16, 146);
    }
    cached_ = f;
    cachedAt_ = now;
    return f;
}

std::vector<std::uint8_t> Screen::png(int orient) {
    auto f = frame();
    int w = f->width, h = f->height;
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3);
    const std::uint8_t* Y = f->i420.data();
    const std::uint8_t* U = Y + w * h;
    const std::uint8_t* V = U + (w / 2) * (h / 2);
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            // Converts each pixel from limited-range BT.601 YCbCr to RGB in 8.8 fixed point, with
            // +128 for rounding. Each chroma sample is shared by a 2x2 block, and results are
            // clamped to 0..255.
            int c = Y[yy * w + xx] - 16, d = U[(yy / 2) * (w / 2) + xx / 2] - 128, e = V[(yy / 2) * (w / 2) + xx / 2] - 128;
            auto clip = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
            std::uint8_t* p = &rgb[(static_cast<std::size_t>(yy) * w + xx) * 3];
            p[0] = clip((298 * c + 409 * e + 128) >> 8);
            p[1] = clip((298 * c - 100 * d - 208 * e + 128) >> 8);
            p[2] = clip((298 * c + 516 * d + 128) >> 8);
        }
    // Orientation 0, or any value outside 1..3, keeps the picture as drawn.
    if (orient < 1 || orient > 3) return encodePng(w, h, rgb);
    // 1: home button at the right (picture turned a quarter counter-clockwise),
    // 2: at the left (a quarter clockwise), 3: at the top (half a turn).
    int ow = orient == 3 ? w : h, oh = orient == 3 ? h : w;
    std::vector<std::uint8_t> out(rgb.size());
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) {
            int nx, ny;
            // For orient 1, pixel (xx, yy) goes to (yy, w-1-xx). In a 4x2 picture, the top-left
            // pixel lands at (0, 3) of the 2x4 result.
            if (orient == 1) nx = yy, ny = w - 1 - xx;
            else if (orient == 2) nx = h - 1 - yy, ny = xx;
            else nx = w - 1 - xx, ny = h - 1 - yy;
            std::copy_n(&rgb[(static_cast<std::size_t>(yy) * w + xx) * 3], 3, &out[(static_cast<std::size_t>(ny) * ow + nx) * 3]);
        }
    return encodePng(ow, oh, out);
}

// Builds an 8-bit RGB PNG from a signature, an IHDR chunk, one IDAT chunk holding the zlib stream
// of all rows, and an IEND chunk. rgb must hold width*height*3 bytes.
std::vector<std::uint8_t> encodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
    std::vector<std::uint8_t> raw;
    raw.reserve(static_cast<std::size_t>(height) * (width * 3 + 1));
    for (int yy = 0; yy < height; ++yy) {
        // Each scanline must start with its filter type byte.
        raw.push_back(0);   // filter: none
        raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(yy) * width * 3, rgb.begin() + static_cast<std::ptrdiff_t>(yy + 1) * width * 3);
    }
    // compressBound gives a buffer large enough for any input; zlen is then shrunk to the bytes
    // compress2 wrote at level 6.
    uLongf zlen = compressBound(static_cast<uLong>(raw.size()));
    std::vector<std::uint8_t> z(zlen);
    compress2(z.data(), &zlen, raw.data(), static_cast<uLong>(raw.size()), 6);
    z.resize(zlen);

    std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a};
    auto be32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(v >> s));
    };
    // A chunk is its data length, its type, the data and a CRC-32 over type and data, with both
    // numbers big-endian.
    auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
        be32(static_cast<std::uint32_t>(data.size()));
        std::size_t start = png.size();
        png.insert(png.end(), type, type + 4);
        png.insert(png.end(), data.begin(), data.end());
        be32(static_cast<std::uint32_t>(crc32(0, png.data() + start, static_cast<uInt>(png.size() - start))));
    };
    std::vector<std::uint8_t> ihdr;
    for (std::uint32_t v : {static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)})
        for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<std::uint8_t>(v >> s));
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});   // 8-bit RGB, deflate, no filter method, no interlace
    chunk("IHDR", ihdr);
    chunk("IDAT", z);
    chunk("IEND", {});
    return png;
}

}  // namespace orx::sim
