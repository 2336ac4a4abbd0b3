// Text files as every platform reads and writes them (see textfiles.h). The
// file holds six divisions, in this order; please keep its structure
// intact, each helper in the division of the calls it serves:
//
//   1. Buffers: the record of a text file, its blocks written out and read
//      in, a line taken from them
//   2. Scans: runs of lines scanned in vector steps, a byte found, LFs
//      counted
//   3. The verbatim region: the whole lines in the read buffer that pass as
//      they stand
//   4. The stop search: the first line of such a region that needs a look
//   5. Line ends: a file that follows its source's line ends, and what it
//      wrote written again with CR LF
//   6. The interface: the calls of textfiles.h
#include "textfiles.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

// The scans of runs of lines go in vector steps: AVX2's wide ones on x86-64
// where the processor has them (chosen as the program runs), else narrow
// ones of 16 bytes. (TALVIRE_NARROW_SCAN builds the narrow steps alone, for
// the tests of a processor without AVX2.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(TALVIRE_NARROW_SCAN)
#define WIDESTEPS 1
#include <immintrin.h>
#endif

// ==========================================================================
// 1. Buffers
// ==========================================================================

namespace {

constexpr size_t bufsize = 1 << 16;
// The scan of a run notes its line count every this many bytes, so that the
// lines before a stop in it are counted from the note before the stop.
constexpr size_t markspacing = 1024;

constexpr char ctrlz = 0x1A;

bool linebyline = false;  // no fast path: see textuselinebyline

// An allocator whose new bytes are left unset: a read buffer is only looked
// at where reads have filled it, and zeroing a block for every file (and
// touching all its pages) would cost a small run more than its whole work.
template <typename T>
struct unsetallocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = unsetallocator<U>;
    };
    template <typename U>
    void construct(U *p) noexcept
    {
        ::new (static_cast<void *>(p)) U;
    }
};
using bytebuffer = std::vector<char, unsetallocator<char>>;

}  // namespace

struct textfile {
    osstream os;
    bool writing = false;
    bool ended = false;        // reading: end of the file or a Ctrl-Z was met
    bool failed = false;       // reading: a read failed; the next line read reports it
    bool droplf = false;       // reading: a CR ended the bytes read and a line: an LF
                               //   first in the next block is part of its end
    bytebuffer in;             // reading: bytes read, in[pos, len) not yet taken
    size_t pos = 0;
    size_t len = 0;
    size_t verbatimupto = 0;   // reading: in[pos, verbatimupto) is whole lines of one form:
    bool verbatimlf = false;   //   CR LF ends (written as they are) or LF ends (CR added),
    linecount verbatimlines = 0;  // this many
    size_t verbatimfrom = 0;   // reading: where the scan of that run began, with
    linecount verbatimtotal = 0;  //   its lines, and the lines from its start up
    linecount linemarks[bufsize / markspacing + 2] = {};  // to each mark
    size_t marks = 0;          //   (linemarks[k]: up to 1 + k markspacing bytes in)
    size_t verbatimretry = 0;  // reading: lines before this are taken one by one
    bytebuffer out;            // writing: out[0, outlen) not yet written
    size_t outlen = 0;
    uint64_t written = 0;      // bytes given to the OS since the file was opened
    uint64_t watchat = UINT64_MAX;  // writing: the watcher is told once written reaches this
    uint64_t watchevery = 0;
    void (*watcher)(uint64_t written) = nullptr;
    void (*rewriting)() = nullptr;  // writing: told before the watched text is written again
    bool told = false;         // writing: the watcher was told
    bool midline = false;
    bool crlf = true;          // writing: each LF goes out as CR LF, else alone
    bool broken = false;       // writing: its text could not be written again; no write succeeds
    textfile *follower = nullptr;  // reading: the file written whose line ends follow these
    bool lfmet = false;        // reading, for the follower: an LF was read
};

namespace {

// Tells the watcher, if any, what the OS holds once it has grown far enough.
bool wrote(textfile &f, bool ok)
{
    if (ok && f.written >= f.watchat) {
        f.watchat = f.written + f.watchevery;
        f.told = true;
        f.watcher(f.written);
    }
    return ok;
}

bool writeout(textfile &f, const char *p, size_t n)
{
    f.written += n;
    return wrote(f, oswrite(*f.os, p, n));
}

bool flushout(textfile &f)
{
    if (f.broken)
        return false;
    bool ok = writeout(f, f.out.data(), f.outlen);
    f.outlen = 0;
    return ok;
}

// Buffers p[0, n) or, for a long run, writes it straight out behind what
// is buffered, in one call and without copying it: writes come in large
// pieces whatever the lines.
bool putbytes(textfile &f, const char *p, size_t n)
{
    if (f.broken)
        return false;
    if (n < bufsize / 4) {
        if (f.outlen + n > bufsize && !flushout(f))
            return false;
        memcpy(f.out.data() + f.outlen, p, n);
        f.outlen += n;
        return true;
    }
    f.written += f.outlen + n;
    const bool ok = oswritetwo(*f.os, f.out.data(), f.outlen, p, n);
    f.outlen = 0;
    return wrote(f, ok);
}

bool putlineend(textfile &f)
{
    return f.crlf ? putbytes(f, "\r\n", 2) : putbytes(f, "\n", 1);
}

// Writes text whose lines end with an LF, or with a CR LF (crlf), the last
// one perhaps without an end, with f's line ends: as it stands where they
// are the same.
bool putends(textfile &f, const char *p, size_t n, bool crlf)
{
    if (crlf == f.crlf)
        return putbytes(f, p, n);
    while (n > 0) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', n));
        const size_t line = lf ? size_t(lf - p) + 1 : n;  // its LF included
        size_t text = lf ? line - 1 : n;
        if (crlf && lf && text > 0 && p[text - 1] == '\r')
            --text;
        if (!putbytes(f, p, text) || (lf && !putlineend(f)))
            return false;
        p += line;
        n -= line;
    }
    return true;
}

// Writes text with every LF as f's line end.
bool putlines(textfile &f, const char *p, size_t n)
{
    return putends(f, p, n, false);
}

void followcrlf(textfile &f);
void noteend(textfile &f, const char *fresh, size_t n);

// Reads the next block behind what is left of the last one, which moves to
// the start of the buffer. A Ctrl-Z in what is read ends the input there.
bool fillinput(textfile &f)
{
    if (f.failed)
        return false;
    const size_t left = f.len - f.pos;
    memmove(f.in.data(), f.in.data() + f.pos, left);
    f.pos = 0;
    f.len = left;
    f.verbatimupto = 0;
    f.verbatimlines = 0;
    f.verbatimretry = 0;
    char *fresh = f.in.data() + left;
    long k = osread(*f.os, fresh, f.in.size() - left);
    if (k < 0) {
        f.failed = true;
        return false;
    }
    if (k == 0)
        f.ended = true;
    if (const void *z = memchr(fresh, ctrlz, size_t(k))) {
        k = static_cast<const char *>(z) - fresh;
        f.ended = true;
    }
    f.len += size_t(k);
    if (osnativecrlf && f.follower)
        noteend(f, fresh, size_t(k));
    if (f.droplf && k > 0 && fresh[0] == '\n')
        f.pos = left + 1;
    f.droplf = false;
    return true;
}

// Where the line in p[0, n) ends: its first CR or LF, or n.
size_t lineend(const char *p, size_t n)
{
    const char *lf = static_cast<const char *>(memchr(p, '\n', n));
    const size_t beforelf = lf ? size_t(lf - p) : n;
    const char *cr = static_cast<const char *>(memchr(p, '\r', beforelf));
    return cr ? size_t(cr - p) : beforelf;
}

// Takes the line end at f.pos: an LF, a CR LF, or a CR alone.
void takelineend(textfile &f)
{
    if (f.in[f.pos++] != '\r')
        return;
    followcrlf(f);
    if (f.pos < f.len) {
        if (f.in[f.pos] == '\n')
            ++f.pos;
    } else if (!f.ended) {
        f.droplf = true;
    }
}

// Appends the current line to line, up to limit bytes in all, reading on as
// needed; whole once its end or the end of the input is met.
readresult takeline(textfile &f, std::string &line, size_t limit, bool &whole)
{
    for (;;) {
        if (f.pos == f.len) {
            if (f.ended) {
                whole = true;
                return line.empty() ? readresult::end : readresult::line;
            }
            if (!fillinput(f))
                return readresult::failure;
            continue;
        }
        const char *p = f.in.data() + f.pos;
        const size_t n = std::min(f.len - f.pos, limit > line.size() ? limit - line.size() : 0);
        const size_t k = lineend(p, n);
        line.append(p, k);
        f.pos += k;
        if (k < n) {
            takelineend(f);
            line += '\n';
            whole = true;
            return readresult::line;
        }
        if (line.size() >= limit) {
            whole = false;
            return readresult::line;
        }
    }
}

}  // namespace

// ==========================================================================
// 2. Scans
// ==========================================================================

namespace {

// What a run of lines p[0, n) holds, from one scan of its bytes.
struct linesform {
    linecount lines;  // LFs
    bool written;     // every CR followed by an LF, every LF preceded by a CR
    bool anycr;
};

// Bytes as one value (GCC's and Clang's vector types): 16 for one SSE2
// step, 32 for one AVX2 step. Taken by reference: passed by value, their
// layout would depend on the processor the code is built for.
using bytes16 = unsigned char __attribute__((vector_size(16)));
using bytes32 = unsigned char __attribute__((vector_size(32)));

template <typename V>
void loadbytes(V &v, const char *p)
{
    memcpy(&v, p, sizeof v);
}

template <typename V>
unsigned sumoflanes(const V &v)
{
    unsigned sum = 0;
    for (size_t i = 0; i < sizeof v; ++i)
        sum += v[i];
    return sum;
}

template <typename V>
bool anylane(const V &v)
{
    uint64_t w[sizeof v / 8];
    memcpy(w, &v, sizeof v);
    uint64_t any = 0;
    for (uint64_t word : w)
        any |= word;
    return any != 0;
}

// One step of the scan at p: each lane of counts counts the LFs it meets,
// crs notes CRs, bad an LF without a CR before it or a CR without an LF
// behind (lanes are 0 or 0xFF after a comparison).
template <typename V>
[[gnu::always_inline]] inline void scanstep(const char *p, V &counts, V &crs, V &bad)
{
    const V lf = V{} + '\n', cr = V{} + '\r';
    V v, before;
    loadbytes(v, p);
    loadbytes(before, p - 1);
    const V lfs = reinterpret_cast<V>(v == lf);
    counts -= lfs;  // 0xFF is -1
    crs |= reinterpret_cast<V>(v == cr);
    bad |= lfs ^ reinterpret_cast<V>(before == cr);
}

// A vector V of bytes a step, each byte read once with the one before it;
// each lane counts the LFs it meets for markspacing bytes (fewer than a byte
// can count), then the counts are summed. p[0, n) starts a line. With
// marks, the lines in p[0, 1 + k markspacing) go to marks[k], and *nmarks
// tells how many there are.
template <typename V>
[[gnu::always_inline]] inline linesform scanwith(const char *p, size_t n, linecount *marks,
                                                 size_t *nmarks)
{
    static_assert(markspacing % (2 * sizeof(V)) == 0 && markspacing / sizeof(V) < 256,
                  "stretches of two steps a turn; lanes count to 255");
    if (n == 0)
        return linesform{0, true, false};
    V crs{}, bad{};
    linecount lines = p[0] == '\n';
    bool badbyte = p[0] == '\n', crbyte = p[0] == '\r';
    size_t marked = 0;
    if (marks)
        marks[marked++] = lines;
    size_t i = 1;
    // whole stretches of markspacing bytes, two steps a turn: a stretch ends
    // where its steps are counted out, with no test of its own at each step
    for (; i + markspacing <= n; i += markspacing) {
        V counts{};
        for (size_t k = 0; k < markspacing; k += 2 * sizeof(V)) {
            scanstep(p + i + k, counts, crs, bad);
            scanstep(p + i + k + sizeof(V), counts, crs, bad);
        }
        lines += sumoflanes(counts);
        if (marks)
            marks[marked++] = lines;
    }
    if (nmarks)
        *nmarks = marked;
    V counts{};
    for (; i + sizeof(V) <= n; i += sizeof(V))
        scanstep(p + i, counts, crs, bad);
    lines += sumoflanes(counts);
    for (; i < n; ++i) {
        const bool islf = p[i] == '\n';
        lines += islf;
        crbyte |= p[i] == '\r';
        badbyte |= islf != (p[i - 1] == '\r');
    }
    return linesform{lines, !badbyte && !anylane(bad), crbyte || anylane(crs)};
}

#ifdef WIDESTEPS
// Whether the processor has AVX2, asked once.
bool widesteps()
{
    static const bool wide = osprocessorhasavx2();
    return wide;
}

[[gnu::target("avx2")]] linesform scanwide(const char *p, size_t n, linecount *marks, size_t *nmarks)
{
    return scanwith<bytes32>(p, n, marks, nmarks);
}
#endif

// Out of line: verbatimend, its one caller, mostly returns at once, and
// with the scan inline every call of it would save registers first.
[[gnu::noinline]] linesform scanlines(const char *p, size_t n, linecount *marks, size_t *nmarks)
{
#ifdef WIDESTEPS
    if (widesteps())
        return scanwide(p, n, marks, nmarks);
#endif
    return scanwith<bytes16>(p, n, marks, nmarks);
}

// One bit for each lane of a comparison's result (lanes 0 or 0xFF), the
// first lane's lowest: by AVX2's own instruction for its wide steps, else
// eight lanes at a time by a multiplication that moves each lane's bit 7 to
// bit 56 + its place and nothing else there.
uint64_t lanebits(const bytes16 &hits)
{
    uint64_t w[2];
    memcpy(w, &hits, sizeof w);
    uint64_t bits = 0;
    for (int k = 0; k < 2; ++k) {
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        w[k] = __builtin_bswap64(w[k]);
#endif
        bits |= ((w[k] & 0x8080808080808080ull) * 0x0002040810204081ull) >> 56 << (8 * k);
    }
    return bits;
}

#ifdef WIDESTEPS
[[gnu::target("avx2")]] inline uint64_t lanebits(const bytes32 &hits)
{
    return unsigned(_mm256_movemask_epi8(reinterpret_cast<__m256i>(hits)));
}
#endif

// The first c in p[from, to), or to, by memchr.
size_t farbyte(const char *p, size_t from, size_t to, char c)
{
    const void *hit = memchr(p + from, c, to - from);
    return hit ? size_t(static_cast<const char *>(hit) - p) : to;
}

// The first c in p[from, to), or to. The next 16 bytes are looked at first,
// in one vector step: the lines and the stops it is used for are mostly a
// short way off, where a call of memchr costs more than the search.
size_t findbyte(const char *p, size_t from, size_t to, char c)
{
    if (to - from >= 16) {
        bytes16 v;
        loadbytes(v, p + from);
        const bytes16 hits = reinterpret_cast<bytes16>(v == bytes16{} + static_cast<unsigned char>(c));
        if (const uint64_t bits = lanebits(hits))
            return from + size_t(__builtin_ctzll(bits));
        from += 16;
    }
    return farbyte(p, from, to, c);
}

// The block of V's bytes at p: the whole of it, or what there is of it
// before end and zeros after (no stop byte, no LF).
template <typename V>
[[gnu::always_inline]] inline void loadblock(V &v, const char *p, const char *end)
{
    v = V{};
    if (size_t(end - p) >= sizeof v)
        loadbytes(v, p);
    else
        memcpy(&v, p, size_t(end - p));
}

// The LFs in p[0, n), V's bytes a step, each step's LFs taken as bits and
// counted. The last bytes are taken in one step that may overlap the bytes
// before them, their counted lanes shifted out (n < sizeof(V): copied into
// a step of zeros).
template <typename V>
[[gnu::always_inline]] inline linecount lfswith(const char *p, size_t n)
{
    const V lf = V{} + '\n';
    const auto lfsin = [&lf](const V &v) { return lanebits(reinterpret_cast<V>(v == lf)); };
    linecount lfs = 0;
    size_t i = 0;
    V v;
    for (; i + sizeof(V) <= n; i += sizeof(V)) {
        loadbytes(v, p + i);
        lfs += __builtin_popcountll(lfsin(v));
    }
    if (i == n)
        return lfs;
    if (n >= sizeof(V)) {
        loadbytes(v, p + n - sizeof(V));
        return lfs + __builtin_popcountll(lfsin(v) >> (sizeof(V) - (n - i)));
    }
    loadblock(v, p, p + n);
    return lfs + __builtin_popcountll(lfsin(v));
}

#ifdef WIDESTEPS
[[gnu::target("avx2")]] linecount countlineswide(const char *p, size_t n)
{
    return lfswith<bytes32>(p, n);
}
#endif

// The number of LFs in p[0, n).
linecount countlines(const char *p, size_t n)
{
#ifdef WIDESTEPS
    if (widesteps())
        return countlineswide(p, n);
#endif
    return lfswith<bytes16>(p, n);
}

}  // namespace

// ==========================================================================
// 3. The verbatim region
// ==========================================================================

namespace {

// Moves a line that straddles the end of the buffer to its start and reads
// on behind it, when no whole line is left (a failed read is reported by the
// next line read).
bool carryover(textfile &f)
{
    if (f.ended || f.failed || f.pos == 0 || memchr(f.in.data() + f.pos, '\n', f.len - f.pos))
        return false;
    return fillinput(f);
}

// The end of the whole lines from f.pos on that are all in one of the two
// forms that need no line-by-line reading: CR LF ends and no other CR (read
// and written back unchanged), or LF ends and no CR (written with a CR before
// each LF); f.pos if there are none. Each byte of a block is scanned once.
size_t verbatimend(textfile &f)
{
    if (f.pos < f.verbatimupto)
        return f.verbatimupto;
    if (f.pos < f.verbatimretry)
        return f.pos;
    if (carryover(f))
        return verbatimend(f);
    const char *p = f.in.data() + f.pos;
    size_t n = f.len - f.pos;
    while (n > 0 && p[n - 1] != '\n')
        --n;
    if (n == 0) {
        f.verbatimretry = f.len;
        return f.pos;
    }
    const linesform form = scanlines(p, n, f.linemarks, &f.marks);
    if (form.anycr)
        followcrlf(f);
    if (form.written) {
        f.verbatimlf = false;
    } else if (!form.anycr) {
        f.verbatimlf = true;
    } else {
        f.verbatimretry = f.pos + n;
        return f.pos;
    }
    f.verbatimfrom = f.pos;
    f.verbatimupto = f.pos + n;
    f.verbatimlines = f.verbatimtotal = form.lines;
    return f.verbatimupto;
}

// Writes whole lines of from's checked region as they are written.
bool putverbatim(const textfile &from, textfile &to, const char *p, size_t n)
{
    to.midline = false;
    return putends(to, p, n, !from.verbatimlf);
}

}  // namespace

// ==========================================================================
// 4. The stop search
// ==========================================================================

namespace {

// The one byte in s, or -1.
int onlymember(const byteset &s)
{
    int only = -1;
    for (int w = 0; w < 4; ++w) {
        const uint64_t bits = s.words[w];
        if (bits == 0)
            continue;
        if (only >= 0 || (bits & (bits - 1)) != 0)
            return -1;
        only = 64 * w + __builtin_ctzll(bits);
    }
    return only;
}

// Whether stopsat (null: always) holds for the line at base[start, to), in
// the read buffer. It is given the line and the rest of the run behind it,
// the line being up to its first LF: finding that LF is left to a stopsat
// that needs it.
bool stopsatline(const char *base, size_t start, size_t to, bool (*stopsat)(std::string_view line))
{
    return !stopsat || stopsat(std::string_view(base + start, to - start));
}

// The lines of the scanned run from f.pos up to at: counted from f.pos, or,
// when the scan's mark before at is nearer, the run's lines from f.pos on
// less those from at on, which are counted from that mark. Out of line: it
// is needed once a stop is found, and kept inline it would cost the search
// for stops registers.
[[gnu::noinline]] linecount linesbefore(const textfile &f, size_t at)
{
    const size_t into = at - f.verbatimfrom;
    const size_t k = std::min(into == 0 ? 0 : (into - 1) / markspacing, f.marks - 1);
    const size_t marked = k == 0 ? 0 : 1 + k * markspacing;
    if (at - f.pos <= into - marked)
        return countlines(f.in.data() + f.pos, at - f.pos);
    const linecount upto = (k == 0 ? 0 : f.linemarks[k]) +
                           countlines(f.in.data() + f.verbatimfrom + marked, into - marked);
    return f.verbatimlines - (f.verbatimtotal - upto);
}

// Whether the line at base[start, to) is a stop: its first byte after
// spaces in stops, and stopsat holding.
bool isstop(const char *base, size_t start, size_t to, const byteset &stops,
            bool (*stopsat)(std::string_view line))
{
    size_t first = start;
    while (base[first] == ' ')
        ++first;
    return stops[static_cast<unsigned char>(base[first])] && stopsatline(base, start, to, stopsat);
}

// stopline for a single stop byte: the stop bytes of V's bytes at a time
// are found in one comparison, a long way without one by memchr, and the
// lines before the stop are counted only once it is found, so that a run
// of lines that do not stop is not taken apart line by line.
template <typename V>
[[gnu::always_inline]] inline size_t stopatbytewith(const textfile &f, size_t from, size_t to,
                                                    char stop, bool (*stopsat)(std::string_view line),
                                                    linecount &lines)
{
    const char *base = f.in.data();
    const V stopbytes = V{} + static_cast<unsigned char>(stop);
    for (size_t at = from; at < to;) {
        V v;
        loadblock(v, base + at, base + to);
        uint64_t hits = lanebits(reinterpret_cast<V>(v == stopbytes));
        if (hits == 0) {
            at = farbyte(base, std::min(at + sizeof(V), to), to, stop);
            continue;  // its block next
        }
        for (; hits; hits &= hits - 1) {
            size_t start = at + size_t(__builtin_ctzll(hits));
            if (start > from && base[start - 1] != '\n') {  // mostly a line's first byte
                while (start > from && base[start - 1] == ' ')
                    --start;
                if (start > from && base[start - 1] != '\n')
                    continue;  // inside a line
            }
            if (stopsatline(base, start, to, stopsat)) {
                lines = linesbefore(f, start);
                return start;
            }
        }
        at += sizeof(V);
    }
    return to;
}

// stopline for several stop bytes, where each line's start must be looked
// at: the LFs of V's bytes at a time are found in one comparison, and each
// line's start is reached from its LF, not by a search per line.
template <typename V>
[[gnu::always_inline]] inline size_t stopafterlfwith(const textfile &f, size_t from, size_t to,
                                                     const byteset &stops,
                                                     bool (*stopsat)(std::string_view line),
                                                     linecount &lines)
{
    const char *base = f.in.data();
    lines = 0;
    if (isstop(base, from, to, stops, stopsat))
        return from;
    const V lf = V{} + '\n';
    linecount counted = 0;
    for (size_t at = from; at < to; at += sizeof(V)) {
        V v;
        loadblock(v, base + at, base + to);
        for (uint64_t lfs = lanebits(reinterpret_cast<V>(v == lf)); lfs; lfs &= lfs - 1) {
            const size_t start = at + size_t(__builtin_ctzll(lfs)) + 1;
            ++counted;
            if (start < to && isstop(base, start, to, stops, stopsat)) {
                lines = counted;
                return start;
            }
        }
    }
    return to;
}

// The start of the first line in in[from, to) whose first byte after spaces
// is in stops and for which stopsat holds (null: always), and the number of
// lines before it; to if there is none (lines then not counted).
template <typename V>
[[gnu::always_inline]] inline size_t stoplinewith(const textfile &f, size_t from, size_t to,
                                                  const byteset &stops,
                                                  bool (*stopsat)(std::string_view line),
                                                  linecount &lines)
{
    const int only = onlymember(stops);
    if (only >= 0)
        return stopatbytewith<V>(f, from, to, char(only), stopsat, lines);
    return stopafterlfwith<V>(f, from, to, stops, stopsat, lines);
}

#ifdef WIDESTEPS
[[gnu::target("avx2")]] size_t stoplinewide(const textfile &f, size_t from, size_t to,
                                            const byteset &stops,
                                            bool (*stopsat)(std::string_view line), linecount &lines)
{
    return stoplinewith<bytes32>(f, from, to, stops, stopsat, lines);
}
#endif

size_t stopline(const textfile &f, size_t from, size_t to, const byteset &stops,
                bool (*stopsat)(std::string_view line), linecount &lines)
{
#ifdef WIDESTEPS
    if (widesteps())
        return stoplinewide(f, from, to, stops, stopsat, lines);
#endif
    return stoplinewith<bytes16>(f, from, to, stops, stopsat, lines);
}

}  // namespace

// ==========================================================================
// 5. Line ends
// ==========================================================================

namespace {

// Reads all of p[0, n) from f; a file that ends before is a failure.
bool readwhole(osfile &f, char *p, size_t n)
{
    const long k = readfully(readeron(f), p, n);
    if (k >= 0 && size_t(k) < n)
        G_oserror = EIO;
    return k >= 0 && size_t(k) == n;
}

// Copies p[0, n) to out with a CR before each LF; gives out's end.
char *withcrs(const char *p, size_t n, char *out)
{
    for (const char *end = p + n; p < end;) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        const size_t piece = size_t((lf ? lf : end) - p);
        out = static_cast<char *>(memcpy(out, p, piece)) + piece;
        p += piece;
        if (lf) {
            *out++ = '\r';
            *out++ = *p++;
        }
    }
    return out;
}

// Puts a CR before each LF of what f has written (all of it given to the
// OS), in place: a first read counts the LFs, then block by block from the
// end back each is written where its bytes move to, which is never before
// where they were read, so that no byte is lost and none is held but a
// block's.
bool crbeforeeachlf(textfile &f)
{
    char *block = f.out.data();  // nothing buffered
    bytebuffer moved(2 * bufsize);
    const uint64_t n = f.written;
    uint64_t lfs = 0;
    if (!osrewind(*f.os))
        return false;
    for (uint64_t at = 0; at < n; at += bufsize) {
        const size_t k = size_t(std::min<uint64_t>(n - at, bufsize));
        if (!readwhole(*f.os, block, k))
            return false;
        lfs += uint64_t(countlines(block, k));
    }
    if (lfs == 0)
        return osseek(*f.os, n);  // the start of a long first line, say
    f.written = n + lfs;
    for (uint64_t end = n; end > 0;) {
        const size_t k = size_t(std::min<uint64_t>(end, bufsize));
        const uint64_t start = end - k;
        if (!osseek(*f.os, start) || !readwhole(*f.os, block, k))
            return false;
        lfs -= uint64_t(countlines(block, k));  // those before start
        const size_t m = size_t(withcrs(block, k, moved.data()) - moved.data());
        if (!osseek(*f.os, start + lfs) || !oswrite(*f.os, moved.data(), m))
            return false;
        end = start;
    }
    return osseek(*f.os, f.written);
}

// Makes f end its lines with CR LF from now on, and those it has written
// so far too. A watcher that was told of them is told first and watches no
// more; one that was not is told of nothing until they are rewritten. After
// a failure no write succeeds.
void becomecrlf(textfile &f)
{
    f.crlf = true;
    if (f.written + f.outlen == 0)
        return;  // nothing to write again: a source's first CR is mostly in its first block
    if (f.told) {
        f.rewriting();
        f.watcher = nullptr;
    }
    const uint64_t watchat = f.watcher ? f.watchat : UINT64_MAX;
    f.watchat = UINT64_MAX;
    f.broken = !flushout(f) || !crbeforeeachlf(f);
    f.watchat = watchat;
}

// The file whose line ends follow f's, if any, writes CR LF for good: a CR
// was read (each one is met at a line's end or in a run's scan), or f ended
// without any line end where the system's own are CR LF.
void followcrlf(textfile &f)
{
    if (f.follower) {
        becomecrlf(*f.follower);
        f.follower = nullptr;
    }
}

// Whether the bytes just read end a text that held no line end at all.
void noteend(textfile &f, const char *fresh, size_t n)
{
    f.lfmet = f.lfmet || memchr(fresh, '\n', n) != nullptr;
    if (f.ended && !f.lfmet)
        followcrlf(f);
}

}  // namespace

// ==========================================================================
// 6. The interface
// ==========================================================================

void textfilecloser::operator()(textfile *f) const
{
    delete f;  // its os stream closes unchecked
}

textstream textopen(const std::string &name, char mode)
{
    if (mode == 'r') {
        osstream os = osopenread(name);
        return os ? textreadfrom(std::move(os)) : nullptr;
    }
    osstream os = osopenwrite(name);
    return os ? textwriteto(std::move(os)) : nullptr;
}

textstream textreadfrom(osstream os)
{
    textstream f(new textfile);
    f->os = std::move(os);
    f->in.resize(bufsize);
    return f;
}

textstream textwriteto(osstream os)
{
    textstream f(new textfile);
    f->os = std::move(os);
    f->writing = true;
    f->out.resize(bufsize);
    return f;
}

readresult textreadline(textfile &f, std::string &line)
{
    bool whole;
    return textreadhead(f, line, std::string::npos, whole);
}

readresult textreadhead(textfile &f, std::string &line, size_t limit, bool &whole)
{
    line.clear();
    return takeline(f, line, linebyline ? std::string::npos : limit, whole);
}

bool textreadon(textfile &f, std::string &line, size_t limit, bool &whole)
{
    return takeline(f, line, limit, whole) != readresult::failure;
}

passresult textfinishline(textfile &from, textfile *to)
{
    for (;;) {
        if (from.pos == from.len) {
            if (from.ended)
                return passresult::done;  // the last line, without an end
            if (!fillinput(from))
                return passresult::readfailed;
            continue;
        }
        const char *p = from.in.data() + from.pos;
        const size_t n = from.len - from.pos;
        const size_t k = lineend(p, n);
        if (to && !putbytes(*to, p, k))
            return passresult::writefailed;
        from.pos += k;
        if (k < n) {
            takelineend(from);
            if (to && !putlineend(*to))
                return passresult::writefailed;
            if (to)
                to->midline = false;
            return passresult::done;
        }
    }
}

passresult textcopyline(textfile &from, textfile &to)
{
    if (linebyline) {
        std::string line;
        readresult r = textreadline(from, line);
        if (r != readresult::line)
            return r == readresult::end ? passresult::end : passresult::readfailed;
        return textwrite(to, line) ? passresult::done : passresult::writefailed;
    }
    if (from.pos == from.len && !from.ended && !fillinput(from))
        return passresult::readfailed;
    if (from.pos == from.len)
        return passresult::end;
    to.midline = true;  // until the line's end is written
    return textfinishline(from, &to);
}

bool textwrite(textfile &f, const std::string &text)
{
    if (!putlines(f, text.data(), text.size()))
        return false;
    if (!text.empty())
        f.midline = text.back() != '\n';
    return true;
}

namespace {

// The lines that textcopyverbatim copies, passed over in from and their
// number added to lines: given as they stand in the read buffer.
std::string_view takeverbatim(textfile &from, linecount &lines, const byteset &stops,
                              bool (*stopsat)(std::string_view line))
{
    const size_t end = verbatimend(from);
    size_t stop = end;
    linecount taken = from.verbatimlines;
    if (stops.any() && end > from.pos) {
        linecount before;
        stop = stopline(from, from.pos, end, stops, stopsat, before);
        if (stop != end)
            taken = before;
    }
    if (stop == from.pos)
        return {};
    const std::string_view run(from.in.data() + from.pos, stop - from.pos);
    from.pos = stop;
    from.verbatimlines -= taken;
    lines += taken;
    return run;
}

}  // namespace

bool textcopyverbatim(textfile &from, textfile &to, linecount &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line))
{
    if (linebyline)
        return true;
    const std::string_view run = takeverbatim(from, lines, stops, stopsat);
    return run.empty() || putverbatim(from, to, run.data(), run.size());
}

void textskipverbatim(textfile &from, linecount &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line))
{
    if (!linebyline)
        takeverbatim(from, lines, stops, stopsat);
}

bool textpeekline(textfile &f, std::string_view &line)
{
    if (linebyline)
        return false;
    size_t end = verbatimend(f);
    if (end == f.pos)
        return false;
    const size_t lf = findbyte(f.in.data(), f.pos, end, '\n');
    line = std::string_view(f.in.data() + f.pos, lf - f.pos + 1);
    return true;
}

bool textpassline(textfile &from, textfile &to, std::string_view line)
{
    textskipline(from, line);
    return putverbatim(from, to, line.data(), line.size());
}

void textskipline(textfile &f, std::string_view line)
{
    f.pos += line.size();
    --f.verbatimlines;
}

bool textmidline(const textfile &f)
{
    return f.midline;
}

void textuselinebyline(bool on)
{
    linebyline = on;
}

bool textflush(textfile &f)
{
    return flushout(f);
}

void textwatchwrites(textfile &f, uint64_t from, uint64_t every, void (*watcher)(uint64_t),
                     void (*rewriting)())
{
    if (linebyline)
        return;
    f.watchat = from;
    f.watchevery = every;
    f.watcher = watcher;
    f.rewriting = rewriting;
}

void textfollowlineends(textfile &from, textfile &to)
{
    to.crlf = false;
    from.follower = &to;
}

void textsamelineends(const textfile &as, textfile &to)
{
    to.crlf = as.crlf;
}

uint64_t textbyteswritten(const textfile &f)
{
    return f.written + f.outlen;
}

bool textrewind(textfile &f)
{
    if (!osrewind(*f.os))
        return false;
    f.writing = false;
    f.ended = f.failed = f.droplf = false;
    f.in.resize(bufsize);
    f.pos = f.len = f.verbatimupto = f.verbatimretry = 0;
    f.verbatimlines = 0;
    return true;
}

bool textreadback(textfile &f)
{
    return flushout(f) && ostruncate(*f.os, f.written) && textrewind(f);
}

bool textcopyinkernel(textfile &from, textfile &to, uint64_t &copied, bool &unsupported)
{
    unsupported = linebyline;
    if (linebyline)
        return true;
    return flushout(to) && oscopyinkernel(*from.os, *to.os, copied, unsupported);
}

bool textlinesupto(textfile &f, uint64_t n, linecount &lines)
{
    if (!textrewind(f))
        return false;
    lines = 0;
    char last = '\n';
    while (n > 0) {
        long k = osread(*f.os, f.in.data(), size_t(std::min<uint64_t>(n, bufsize)));
        if (k < 0)
            return false;
        if (k == 0)
            break;
        lines += countlines(f.in.data(), size_t(k));
        last = f.in[size_t(k) - 1];
        n -= uint64_t(k);
    }
    lines += last != '\n';
    return textrewind(f);
}

osfile &textos(textfile &f)
{
    return *f.os;
}

bool textclose(textstream &s)
{
    textstream f(std::move(s));
    if (f->writing && !flushout(*f))
        return false;  // the os stream closes unchecked
    return osclose(f->os);
}
