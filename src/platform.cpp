// Every call to the operating system: text-mode files, replacing a file whole,
// the environment, keys without echo, signals and the process's end.
// A port to another system rewrites this file and nothing else.
#include "talvire.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr size_t bufsize = 1 << 16;
constexpr char ctrlz = 0x1A;
constexpr int esc = 0x1B;

int lasterrno = 0;

// The signals that end a run early and must not leave a new file behind.
const int interruptsignals[] = {SIGINT, SIGTERM, SIGHUP};

// The new file of a replacement in progress, for the interrupt handler.
const char *volatile pendingnewfile = nullptr;

// The terminal's settings while keys are read unbuffered.
struct termios savedterminal;
volatile sig_atomic_t terminalchanged = 0;

bool failed()
{
    lasterrno = errno;
    return false;
}

}  // namespace

struct textfile {
    int fd = -1;
    bool writing = false;
    bool ended = false;        // reading: end of the file or a Ctrl-Z was met
    std::vector<char> in;      // reading: bytes read, in[pos, len) not yet taken
    size_t pos = 0;
    size_t len = 0;
    size_t verbatimupto = 0;   // reading: in[pos, verbatimupto) is known to be in written form
    size_t verbatimretry = 0;  // reading: lines before this are taken one by one
    std::string out;           // writing: bytes not yet written
    bool midline = false;
    std::string target;        // replacing: the file to replace
    std::string newpath;       // replacing: the new file, until it is renamed
};

namespace {

// Removes the unfinished new file of a replacement, if f has one.
void forgetnewfile(textfile &f)
{
    if (f.newpath.empty())
        return;
    pendingnewfile = nullptr;
    unlink(f.newpath.c_str());
    f.newpath.clear();
}

bool writeall(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return failed();
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool flushout(textfile &f)
{
    bool ok = writeall(f.fd, f.out.data(), f.out.size());
    f.out.clear();
    return ok;
}

bool putbytes(textfile &f, const char *p, size_t n)
{
    if (f.out.size() + n > bufsize && !flushout(f))
        return false;
    if (n >= bufsize / 4) {
        // a long run goes straight out, after what is buffered
        return flushout(f) && writeall(f.fd, p, n);
    }
    f.out.append(p, n);
    return true;
}

// Reads the next block; a Ctrl-Z in it ends the input there.
bool fillinput(textfile &f)
{
    ssize_t k;
    do
        k = read(f.fd, f.in.data(), f.in.size());
    while (k < 0 && errno == EINTR);
    if (k < 0)
        return failed();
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

// The end of the whole lines from f.pos on that read and write back unchanged,
// so that they can be copied as they are; f.pos if there are none. Each byte
// of a block is checked once.
size_t verbatimend(textfile &f)
{
    if (f.pos < f.verbatimupto)
        return f.verbatimupto;
    if (f.pos < f.verbatimretry)
        return f.pos;
    const char *p = f.in.data() + f.pos;
    const void *last = memrchr(p, '\n', f.len - f.pos);
    if (!last)
        return f.pos;
    size_t n = size_t(static_cast<const char *>(last) - p) + 1;
    if (!inwrittenform(p, n)) {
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

// Follows a chain of symbolic links to the file they finally name.
bool followlinks(std::string &path)
{
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            return errno == ENOENT || failed();
        if (!S_ISLNK(st.st_mode))
            return true;
        std::vector<char> link(size_t(st.st_size) + 256);
        ssize_t k = readlink(path.c_str(), link.data(), link.size());
        if (k < 0)
            return failed();
        std::string to(link.data(), size_t(k));
        size_t slash = path.rfind('/');
        if ((!to.empty() && to[0] == '/') || slash == std::string::npos)
            path = to;
        else
            path = path.substr(0, slash + 1) + to;
    }
    errno = ELOOP;
    return failed();
}

std::string directoryof(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool syncdirectory(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed();
    bool ok = fsync(fd) == 0 || failed();
    close(fd);
    return ok;
}

// Starts the new file that will replace the file name finally names, with
// the permission bits (and owner, for root) of old, its status, or those a new
// file would get when old is null.
bool startreplacement(textfile &f, const std::string &name, const struct stat *old)
{
    f.target = name;
    if (!followlinks(f.target))
        return false;
    std::string tmpl = f.target + ".talvire-XXXXXX";
    // An interrupt between creating the new file and noting it would leave it behind.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int sig : interruptsignals)
        sigaddset(&interrupts, sig);
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    f.fd = mkstemp(&tmpl[0]);
    if (f.fd >= 0) {
        f.newpath = tmpl;
        pendingnewfile = f.newpath.c_str();
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (f.fd < 0)
        return failed();
    if (old) {
        if (fchmod(f.fd, old->st_mode & 07777) != 0)
            return failed();
        if (geteuid() == 0 && fchown(f.fd, old->st_uid, old->st_gid) != 0)
            return failed();
        return true;
    }
    mode_t mask = umask(0);
    umask(mask);
    return fchmod(f.fd, 0666 & ~mask) == 0 || failed();
}

bool openforwriting(textfile &f, const std::string &name, bool replacewhole)
{
    f.writing = true;
    if (replacewhole) {
        struct stat st;
        bool exists = stat(name.c_str(), &st) == 0;
        if (!exists && errno != ENOENT)
            return failed();  // what the destination is cannot be told
        // Devices, FIFOs and terminals are written in place.
        if (!exists || S_ISREG(st.st_mode))
            return startreplacement(f, name, exists ? &st : nullptr);
    }
    f.fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return f.fd >= 0 || failed();
}

void oninterrupt(int sig)
{
    if (const char *p = pendingnewfile)
        unlink(p);
    if (terminalchanged)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

int readbyte()
{
    unsigned char c;
    ssize_t k;
    do
        k = read(STDIN_FILENO, &c, 1);
    while (k < 0 && errno == EINTR);
    return k == 1 ? c : -1;
}

bool morebytessoon()
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, 50) == 1;
}

// Reads the rest of a terminal's escape sequence (ESC [ ... final, ESC O x, ESC x,
// and the Linux console's F1 to F5, ESC [ [ A to ESC [ [ E).
void skipescapesequence()
{
    int c = readbyte();
    if (c == '[') {
        c = readbyte();
        if (c == '[') {
            readbyte();
            return;
        }
        while (c >= 0 && !(c >= 0x40 && c <= 0x7E))
            c = readbyte();
    } else if (c == 'O') {
        readbyte();
    }
}

}  // namespace

void textfilecloser::operator()(textfile *f) const
{
    if (f->fd >= 0)
        close(f->fd);
    forgetnewfile(*f);
    delete f;
}

textstream textopen(const std::string &name, char mode, bool replacewhole)
{
    textstream f(new textfile);
    bool ok;
    if (name.empty()) {
        errno = ENOENT;  // would otherwise name a new file with no name beside it
        ok = failed();
    } else if (mode == 'r') {
        f->in.resize(bufsize);
        f->fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ok = f->fd >= 0 || failed();
    } else {
        ok = openforwriting(*f, name, replacewhole);
    }
    if (!ok)
        f.reset();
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
        if (lf && line.empty()) {
            // the usual line: whole in the block, at most a CR before its LF
            size_t body = size_t(lf - p);
            if (body > 0 && p[body - 1] == '\r')
                --body;
            if (!memchr(p, '\r', body)) {
                line.assign(p, body + 1);
                line.back() = '\n';
                f.pos += size_t(lf - p) + 1;
                return readresult::line;
            }
        }
        size_t take = lf ? size_t(lf - p) + 1 : n;
        appendwithoutcr(line, p, take);
        f.pos += take;
        if (lf)
            return readresult::line;
    }
}

bool textwrite(textfile &f, const std::string &text)
{
    const char *p = text.data();
    size_t n = text.size();
    if (n > 0 && p[n - 1] == '\n' && !memchr(p, '\n', n - 1)) {
        // the usual text: one line with its LF
        f.midline = false;
        return putbytes(f, p, n - 1) && putbytes(f, "\r\n", 2);
    }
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
    if (!text.empty())
        f.midline = text.back() != '\n';
    return true;
}

bool textcopyverbatim(textfile &from, textfile &to, int32_t &lines, const byteset &stops,
                      bool (*stopsat)(std::string_view line))
{
    size_t end = verbatimend(from);
    if (stops.any())
        end = stopline(from, from.pos, end, stops, stopsat);
    if (end == from.pos)
        return true;
    const char *p = from.in.data() + from.pos;
    size_t n = end - from.pos;
    from.pos = end;
    lines += countlines(p, n);
    to.midline = false;
    return putbytes(to, p, n);
}

bool textpeekline(textfile &f, std::string_view &line)
{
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
    to.midline = false;
    return putbytes(to, line.data(), line.size());
}

void textskipline(textfile &f, std::string_view line)
{
    f.pos += line.size();
}

bool textmidline(const textfile &f)
{
    return f.midline;
}

bool textfinish(textfile &f)
{
    if (!flushout(f))
        return false;
    return f.newpath.empty() || fsync(f.fd) == 0 || failed();
}

bool textclose(textstream &s)
{
    textstream f(std::move(s));
    bool ok = (!f->writing || flushout(*f));
    int fd = f->fd;
    f->fd = -1;
    ok = (close(fd) == 0 || failed()) && ok;
    if (ok && !f->newpath.empty()) {
        ok = rename(f->newpath.c_str(), f->target.c_str()) == 0 || failed();
        if (ok) {
            pendingnewfile = nullptr;
            f->newpath.clear();
            ok = syncdirectory(directoryof(f->target));
        }
    }
    return ok;
}

bool textsamefile(const textfile &f, const std::string &name)
{
    struct stat a, b;
    return fstat(f.fd, &a) == 0 && stat(name.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int lasterror()
{
    return lasterrno;
}

const char *lasterrortext()
{
    return strerror(lasterrno);
}

bool lookupenvironment(const std::string &name, std::string &value)
{
    if (name.find_first_of(std::string("=\0", 2)) != std::string::npos)
        return false;
    const char *v = getenv(name.c_str());
    if (!v)
        return false;
    value = v;
    return true;
}

void beginkeys()
{
    fflush(stdout);
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedterminal) != 0)
        return;
    struct termios raw = savedterminal;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    terminalchanged = 1;
    tcsetattr(STDIN_FILENO, TCSANOW, &raw);
}

void endkeys()
{
    if (terminalchanged)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
    terminalchanged = 0;
}

int readkey()
{
    fflush(stdout);
    int c = readbyte();
    if (c < 0)
        return esc;  // the end of input ends the screen as ESC does
    if (c == esc && terminalchanged && morebytessoon()) {
        skipescapesequence();
        return 0;  // a function or cursor key: no key of ours
    }
    return c;
}

void installinterrupthandlers()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = oninterrupt;
    sigemptyset(&sa.sa_mask);
    for (int sig : interruptsignals)
        sigaction(sig, &sa, nullptr);
    // Past a file-size limit a write fails (EFBIG) and is reported, instead of
    // the limit's signal ending the run without a word.
    signal(SIGXFSZ, SIG_IGN);
}

void endprocess(int status)
{
    endkeys();
    // A run whose own messages could not be written has not done all it says.
    if ((fflush(stdout) != 0 || ferror(stdout)) && status == 0)
        status = 1;
    exit(status);
}
