// The operating system's primitives on POSIX systems: files, the
// environment, keys without echo and signals (see platform.h).
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int esc = 0x1B;

// The signals that end a run early and must not leave a new file behind.
const int interruptsignals[] = {SIGINT, SIGTERM, SIGHUP};

// The new file of a replacement in progress, for the interrupt handler.
std::string notedname;
const char *volatile pendingnewfile = nullptr;

// The terminal's settings while keys are read unbuffered.
struct termios savedterminal;
volatile sig_atomic_t terminalchanged = 0;

bool failed()
{
    G_oserror = errno;
    return false;
}

}  // namespace

struct osfile {
    int fd = -1;
};

namespace {

std::string directoryof(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

osstream opened(int fd)
{
    if (fd < 0) {
        failed();
        return nullptr;
    }
    osstream f(new osfile);
    f->fd = fd;
    return f;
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

// Whether standard input has a byte (or its end) to give within ms.
bool bytewithin(int ms)
{
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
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
    delete f;
}

osstream osopenread(const std::string &name)
{
    return opened(open(name.c_str(), O_RDONLY | O_CLOEXEC));
}

osstream osopenwrite(const std::string &name)
{
    return opened(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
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

bool ossync(osfile &f)
{
    return fsync(f.fd) == 0 || failed();
}

bool osclose(osstream &s)
{
    osstream f(std::move(s));
    int fd = f->fd;
    f->fd = -1;
    return close(fd) == 0 || failed();
}

bool ossamefile(const osfile &f, const std::string &name)
{
    struct stat a, b;
    return fstat(f.fd, &a) == 0 && stat(name.c_str(), &b) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

namespace {

osfileid idfrom(const struct stat &st)
{
    osfileid id;
    id.volume = uint64_t(st.st_dev);
    id.index = uint64_t(st.st_ino);
    return id;
}

}  // namespace

bool osidof(const osfile &f, osfileid &id)
{
    struct stat st;
    if (fstat(f.fd, &st) != 0)
        return failed();
    id = idfrom(st);
    return true;
}

bool osidofname(const std::string &name, osfileid &id)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0)
        return failed();
    id = idfrom(st);
    return true;
}

bool ossizeof(const osfile &f, uint64_t &size)
{
    struct stat st;
    if (fstat(f.fd, &st) != 0)
        return failed();
    size = uint64_t(st.st_size);
    return true;
}

std::string osdirectoryof(const std::string &path)
{
    return directoryof(path);
}

osstream osopentemporary(const std::string &name, ostmpcheck &check)
{
    check = ostmpcheck::fine;
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                  0600);
    if (fd < 0 && errno == ELOOP) {
        check = ostmpcheck::symlink;
        return nullptr;
    }
    osstream f = opened(fd);
    struct stat st;
    if (!f || fstat(fd, &st) != 0) {
        failed();
        return nullptr;
    }
    check = !S_ISREG(st.st_mode)     ? ostmpcheck::notregular
            : st.st_nlink != 1       ? ostmpcheck::linked
            : st.st_uid != geteuid() ? ostmpcheck::foreign
                                     : ostmpcheck::fine;
    if (check != ostmpcheck::fine)
        return nullptr;
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        failed();
        return nullptr;
    }
    return f;  // O_NONBLOCK changes nothing for a regular file
}

osstream osopenstandardinput()
{
    return opened(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0));
}

// In memory, else in the temporary directory.
osstream osopenscratch()
{
#ifdef MFD_CLOEXEC
    int fd = memfd_create("talvire-preview", MFD_CLOEXEC);
    if (fd >= 0)
        return opened(fd);
#endif
    const char *dir = getenv("TMPDIR");
    return opened(open(dir && *dir ? dir : "/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
}

bool osrewind(osfile &f)
{
    return lseek(f.fd, 0, SEEK_SET) == 0 || failed();
}

bool ostruncate(osfile &f, uint64_t length)
{
    return ftruncate(f.fd, off_t(length)) == 0 || failed();
}

bool oscopyinkernel(osfile &from, osfile &to, uint64_t &copied, bool &unsupported)
{
    unsupported = false;
    for (bool first = true;; first = false) {
        ssize_t k = copy_file_range(from.fd, nullptr, to.fd, nullptr, size_t(1) << 30, 0);
        if (k == 0)
            return true;
        if (k > 0) {
            copied += uint64_t(k);
            continue;
        }
        if (errno == EINTR)
            continue;
        // another filesystem, a kernel or a file that cannot: copied through memory instead
        if (first && (errno == EXDEV || errno == EINVAL || errno == ENOSYS ||
                      errno == EOPNOTSUPP)) {
            unsupported = true;
            return true;
        }
        return failed();
    }
}

osstream osopenforlock(const std::string &name, bool &busy)
{
    busy = false;
    return opened(open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

bool ostrylock(osfile &f, bool &locked)
{
    int k;
    do
        k = flock(f.fd, LOCK_EX | LOCK_NB);
    while (k != 0 && errno == EINTR);
    locked = k == 0;
    return locked || errno == EWOULDBLOCK || failed();
}

void ospause(unsigned milliseconds)
{
    struct timespec t = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

bool oskindof(const std::string &name, oskind &kind)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        kind = oskind::missing;
        return errno == ENOENT || failed();
    }
    kind = S_ISREG(st.st_mode) ? oskind::regular
           : S_ISDIR(st.st_mode) ? oskind::directory
                                 : oskind::other;
    return true;
}

// Follows a chain of symbolic links to the file they finally name.
bool osfinaltarget(const std::string &name, std::string &target)
{
    target = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0)
            return errno == ENOENT || failed();
        if (!S_ISLNK(st.st_mode))
            return true;
        std::vector<char> link(size_t(st.st_size) + 256);
        ssize_t k = readlink(target.c_str(), link.data(), link.size());
        if (k < 0)
            return failed();
        std::string to(link.data(), size_t(k));
        size_t slash = target.rfind('/');
        if ((!to.empty() && to[0] == '/') || slash == std::string::npos)
            target = to;
        else
            target = target.substr(0, slash + 1) + to;
    }
    errno = ELOOP;
    return failed();
}

osstream oscreatebeside(const std::string &target, std::string &newname)
{
    struct stat old;
    bool exists = stat(target.c_str(), &old) == 0;
    if (!exists && errno != ENOENT) {
        failed();
        return nullptr;
    }
    std::string tmpl = target + ".talvire-XXXXXX";
    // An interrupt between creating the new file and noting it would leave it behind.
    sigset_t interrupts, before;
    sigemptyset(&interrupts);
    for (int sig : interruptsignals)
        sigaddset(&interrupts, sig);
    sigprocmask(SIG_BLOCK, &interrupts, &before);
    int fd = mkstemp(&tmpl[0]);
    if (fd >= 0) {
        notedname = tmpl;
        pendingnewfile = notedname.c_str();
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    osstream f = opened(fd);
    if (!f)
        return nullptr;
    newname = tmpl;
    bool ok;
    if (exists) {
        ok = fchmod(fd, old.st_mode & 07777) == 0 &&
             (geteuid() != 0 || fchown(fd, old.st_uid, old.st_gid) == 0);
    } else {
        mode_t mask = umask(0);
        umask(mask);
        ok = fchmod(fd, 0666 & ~mask) == 0;
    }
    if (!ok) {
        failed();
        return nullptr;  // left for the caller to remove
    }
    return f;
}

bool osrenameover(const std::string &newname, const std::string &target)
{
    if (rename(newname.c_str(), target.c_str()) != 0)
        return failed();
    pendingnewfile = nullptr;
    return true;
}

bool ossyncdirectoryof(const std::string &path)
{
    int fd = open(directoryof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed();
    bool ok = fsync(fd) == 0 || failed();
    close(fd);
    return ok;
}

void osremovenew(const std::string &newname)
{
    pendingnewfile = nullptr;
    unlink(newname.c_str());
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
    if (!isatty(STDIN_FILENO) && !bytewithin(0))
        return esc;  // a script's input that has nothing yet: never wait for it
    int c = readbyte();
    if (c < 0)
        return esc;  // the end of input ends the screen as ESC does
    if (c == esc && terminalchanged && bytewithin(50)) {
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
    // Past a file-size limit a write fails (EFBIG), and into a closed pipe it
    // fails (EPIPE); each is reported, instead of the signal ending the run
    // without a word, and perhaps between a new file's creation and its rename.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}
