// Every call to the operating system: files (opened, read, written, synced,
// replaced whole), the environment, keys without echo, signals and the
// process's end. A port to another system rewrites this file and nothing else.
#include "talvire.h"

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

struct osfile {
    int fd = -1;
    std::string target;   // replacing: the file to replace
    std::string newpath;  // replacing: the new file, until it is renamed
};

namespace {

// Removes the unfinished new file of a replacement, if f has one.
void forgetnewfile(osfile &f)
{
    if (f.newpath.empty())
        return;
    pendingnewfile = nullptr;
    unlink(f.newpath.c_str());
    f.newpath.clear();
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
bool startreplacement(osfile &f, const std::string &name, const struct stat *old)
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

bool openforwriting(osfile &f, const std::string &name, bool replacewhole)
{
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

void osfilecloser::operator()(osfile *f) const
{
    if (f->fd >= 0)
        close(f->fd);
    forgetnewfile(*f);
    delete f;
}

osstream osopen(const std::string &name, char mode, bool replacewhole)
{
    osstream f(new osfile);
    bool ok;
    if (name.empty()) {
        errno = ENOENT;  // would otherwise name a new file with no name beside it
        ok = failed();
    } else if (mode == 'r') {
        f->fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        ok = f->fd >= 0 || failed();
    } else {
        ok = openforwriting(*f, name, replacewhole);
    }
    if (!ok)
        f.reset();
    return f;
}

long osread(osfile &f, char *buf, size_t n)
{
    ssize_t k;
    do
        k = read(f.fd, buf, n);
    while (k < 0 && errno == EINTR);
    if (k < 0)
        failed();
    return long(k);
}

bool oswrite(osfile &f, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(f.fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return failed();
        p += k;
        n -= size_t(k);
    }
    return true;
}

bool osfinish(osfile &f)
{
    return f.newpath.empty() || fsync(f.fd) == 0 || failed();
}

bool osclose(osstream &s)
{
    osstream f(std::move(s));
    int fd = f->fd;
    f->fd = -1;
    if (close(fd) != 0)
        return failed();
    if (f->newpath.empty())
        return true;
    if (rename(f->newpath.c_str(), f->target.c_str()) != 0)
        return failed();
    pendingnewfile = nullptr;
    f->newpath.clear();
    return syncdirectory(directoryof(f->target));
}

bool ossamefile(const osfile &f, const std::string &name)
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
