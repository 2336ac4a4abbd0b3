// Text files as every platform reads and writes them (see textfiles.h).
#include "textfiles.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr size_t bufsize = 1 << 16;
constexpr char ctrlz = 0x1A;

bool linebyline = false;  // no fast path: see textuselinebyline

}  // namespace

struct textfile {
    osstream os;
    bool writing = false;
    bool ended = false;        // reading: end of the file or a Ctrl-Z was met
    std::vector<char> in;      // reading: bytes read, in[pos, len) not yet taken
    size_t pos = 0;
    size_t len = 0;
    size_t verbatimupto = 0;   // reading: in[pos, verbatimupto) is whole lines of one form:
    bool verbatimlf = false;   //   CR LF ends (written as they are) or LF ends (CR added)
    size_t verbatimretry = 0;  // reading: lines before this are taken one by one
    std::string out;           // writing: bytes not yet written
    uint64_t written = 0;      // bytes given to the OS since the file was opened
    bool midline = false;
};

namespace {

bool writeout(textfile &f, const char *p, size_t n)
{
    f.written += n;
    return oswrite(*f.os, p, n);
}

bool flushout(textfile &f)
{
    bool ok = writeout(f, f.out.data(), f.out.size());
    f.out.clear();
    return ok;
}

bool putbytes(textfile &f, const char *p, size_t n)
{
    if (f.out.size() + n > bufsize && !flushout(f))
        return false;
    if (n >= bufsize / 4) {
        // a long run goes straight out, after what is buffered
        return flushout(f) && writeout(f, p, n);
    }
    f.out.append(p, n);
    return true;
}

// Writes text with every LF as CR LF.
bool putlines(textfile &f, const char *p, size_t n)
{
    while (n > 0) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', n));
        size_t piece = lf ? size_t(lf - p) : n;
        if (!putbytes(f, p, piece) || (lf && !putbytes(f, "\r\n", 2)))
            return false;
        if (!lf)
            break;
        p += piece + 1;
        n -= piece + 1;
    }
    return true;
}

// Reads the next block; a Ctrl-Z in it ends the input there.
bool fillinput(textfile &f)
{
    long k = osread(*f.os, f.in.data(), f.in.size());
    if (k < 0)
        return false;
    f.pos = 0;
    f.verbatimupto = 0;
    f.verbatimretry = 0;
    f.len = size_t(k);
    if (k == 0)
        f.ended = true;
    if (const void *z = memchr(f.in.data(), ctrlz, f.len)) {
        f.len = size_t(static_cast<const char *>(z) - f.in.data());
        f.ended = true;
    }
    return true;
}

// Appends p[0, n) to line without its CRs.
void appendwithoutcr(std::string &line, const char *p, size_t n)
{
    while (n > 0) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', n));
        size_t piece = cr ? size_t(cr - p) : n;
        line.append(p, piece);
        if (!cr)
            return;
        p += piece + 1;
        n -= piece + 1;
    }
}

// Whether p[0, n), which starts a line and ends with an LF, is text as it is
// written: every CR followed by an LF, every LF preceded by a CR. Byte-wide
// so that the compiler vectorises it.
bool inwrittenform(const char *p, size_t n)
{
    unsigned char bad = p[0] == '\n';
    for (size_t i = 1; i < n; ++i)
        bad |= static_cast<unsigned char>((p[i] == '\n') ^ (p[i - 1] == '\r'));
    return bad == 0;
}

// The number of LFs in p[0, n), counted in byte-wide runs of 240 (15 vectors
// of 16, below what a byte can count).
int32_t countlines(const char *p, size_t n)
{
    int32_t lines = 0;
    for (size_t at = 0; at < n;) {
        size_t end = std::min(n, at + 240);
        unsigned char run = 0;
        for (size_t i = at; i < end; ++i)
            run = static_cast<unsigned char>(run + (p[i] == '\n'));
        lines += run;
        at = end;
    }
    return lines;
}

// The end of the whole lines from f.pos on that are all in one of the two
// forms that need no line-by-line reading: CR LF ends and no other CR (read
// and written back unchanged), or LF ends and no CR (written with a CR before
// each LF); f.pos if there are none. Each byte of a block is checked once.
size_t verbatimend(textfile &f)
{
    if (f.pos < f.verbatimupto)
        return f.verbatimupto;
    if (f.pos < f.verbatimretry)
        return f.pos;
    const char *p = f.in.data() + f.pos;
    size_t n = f.len - f.pos;
    while (n > 0 && p[n - 1] != '\n')
        --n;
    if (n == 0)
        return f.pos;
    if (inwrittenform(p, n)) {
        f.verbatimlf = false;
    } else if (!memchr(p, '\r', n)) {
        f.verbatimlf = true;
    } else {
        f.verbatimretry = f.pos + n;
        return f.pos;
    }
    f.verbatimupto = f.pos + n;
    return f.verbatimupto;
}

// The one byte in s, or -1.
int onlymember(const byteset &s)
{
    int only = -1;
    for (int w = 0; w < 4; ++w) {
        unsigned long long bits = ((s >> (64 * w)) & byteset(~0ull)).to_ullong();
        if (bits == 0)
            continue;
        if (only >= 0 || (bits & (bits - 1)) != 0)
            return -1;
        only = 64 * w + __builtin_ctzll(bits);
    }
    return only;
}

// The start of the first line in in[from, to) whose first byte after spaces
// is in stops and for which stopsat holds (null: always); to if there is none.
// With a single stop byte the search jumps from one of them to the next.
size_t stopline(const textfile &f, size_t from, size_t to, const byteset &stops,
                bool (*stopsat)(std::string_view line))
{
    const char *base = f.in.data();
    const int only = onlymember(stops);
    for (size_t at = from; at < to;) {
        size_t start = at;
        if (only >= 0) {
            const void *hit = memchr(base + at, only, to - at);
            if (!hit)
                break;
            size_t q = size_t(static_cast<const char *>(hit) - base);
            start = q;
            while (start > from && base[start - 1] == ' ')
                --start;
            at = q + 1;
            if (start != from && base[start - 1] != '\n')
                continue;
        }
        size_t first = start;
        while (base[first] == ' ')
            ++first;
        const char *lf = static_cast<const char *>(memchr(base + first, '\n', to - first));
        size_t end = size_t(lf - base) + 1;
        if (stops[static_cast<unsigned char>(base[first])] &&
            (!stopsat || stopsat(std::string_view(base + start, end - start))))
            return start;
        at = end;
    }
    return to;
}

// Writes whole lines of from's checked region as they are written.
bool putverbatim(const textfile &from, textfile &to, const char *p, size_t n)
{
    to.midline = false;
    return from.verbatimlf ? putlines(to, p, n) : putbytes(to, p, n);
}

}  // namespace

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
    return f;
}

readresult textreadline(textfile &f, std::string &line)
{
    line.clear();
    for (;;) {
        if (f.pos == f.len) {
            if (f.ended)
                return line.empty() ? readresult::end : readresult::line;
            if (!fillinput(f))
                return readresult::failure;
            continue;
        }
        const char *p = f.in.data() + f.pos;
        size_t n = f.len - f.pos;
        const char *lf = static_cast<const char *>(memchr(p, '\n', n));
        size_t take = lf ? size_t(lf - p) + 1 : n;
        appendwithoutcr(line, p, take);
        f.pos += take;
        if (lf)
            return readresult::line;
    }
}

bool textwrite(textfile &f, const std::string &text)
{
    if (!putlines(f, text.data(), text.size()))
        return false;
    if (!text.empty())
        f.midline = text.back() != '\n';
    return true;
}

bool textcopyverbatim(textfile &from, textfile &to, int32_t &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line))
{
    if (linebyline)
        return true;
    size_t end = verbatimend(from);
    if (stops.any())
        end = stopline(from, from.pos, end, stops, stopsat);
    if (end == from.pos)
        return true;
    const char *p = from.in.data() + from.pos;
    size_t n = end - from.pos;
    from.pos = end;
    lines += countlines(p, n);
    return putverbatim(from, to, p, n);
}

bool textpeekline(textfile &f, std::string_view &line)
{
    if (linebyline)
        return false;
    size_t end = verbatimend(f);
    if (end == f.pos)
        return false;
    const char *p = f.in.data() + f.pos;
    const char *lf = static_cast<const char *>(memchr(p, '\n', end - f.pos));
    line = std::string_view(p, size_t(lf - p) + 1);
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

uint64_t textbyteswritten(const textfile &f)
{
    return f.written + f.out.size();
}

bool textrewind(textfile &f)
{
    if (!osrewind(*f.os))
        return false;
    f.writing = false;
    f.ended = false;
    f.in.resize(bufsize);
    f.pos = f.len = f.verbatimupto = f.verbatimretry = 0;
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

bool textlinesupto(textfile &f, uint64_t n, int32_t &lines)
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

bool textsamefile(const textfile &f, const std::string &name)
{
    return ossamefile(*f.os, name);
}
