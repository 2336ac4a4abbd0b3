// The operating system's primitives on POSIX systems (see platform.h): they
// decide nothing. The file holds nine divisions, in this order; please keep
// its structure intact, each helper in the division of the calls it serves:
//
//   1. Shared: the cause of a failure, the user, the stream record
//   2. Files: their native line ends, open, read, write, sync, close, which
//      file a stream is, a second stream of a file, the temporary file,
//      standard input and a scratch file, the kernel's copy, free space
//   3. Callable beside the main thread: what the copy beside the pass calls
//   4. Names: a name's directory, what a name stands for, its final target
//   5. Run locks
//   6. The environment, standard output and the processor
//   7. Signals: the handler and what it removes or restores, the signals
//      that end a run caught or held off
//   8. Keys without echo
//   9. The new file beside its target: unnamed or named, the protection it
//      is given, its rename over the target
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>
// (The C library's header of processor features is C, which g++ takes and
// clang++ does not.)
#if defined(__x86_64__) && defined(__GLIBC__) && __GLIBC_PREREQ(2, 33) && !defined(__clang__)
#include <sys/platform/x86.h>
#define TALVIRE_GLIBC_CPU_FEATURES
#endif

// ==========================================================================
// 1. Shared
// The cause of a failure, the user the process acts as, and the stream record.
// ==========================================================================

namespace {

bool failed()
{
    G_oserror = errno;
    return false;
}

// The user the process acts as, asked once: it never changes its user.
uid_t effectiveuser()
{
    static const uid_t user = geteuid();
    return user;
}

}  // namespace

struct osfile {
    int fd = -1;
    // Which file fd is, once asked or seen: a descriptor's file never changes.
    bool idknown = false;
    osfileid id;
    // A stream of osshare: fd is another stream's, read at a position of its own.
    bool shared = false;
    uint64_t at = 0;
    bool privatemode = false;  // a temporary file found with mode 0600
};

namespace {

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

}  // namespace

void osfilecloser::operator()(osfile *f) const
{
    if (f->fd >= 0 && !f->shared)
        close(f->fd);
    delete f;
}

// ==========================================================================
// 2. Files
// ==========================================================================

const bool osnativecrlf = false;

osstream osopenread(const std::string &name)
{
    return opened(open(name.c_str(), O_RDONLY | O_CLOEXEC));
}

osstream osshare(osfile &f)
{
    osstream s(new osfile(f));
    s->shared = true;
    s->at = 0;
    return s;
}

osstream osopenwrite(const std::string &name)
{
    return opened(open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
}

long osread(osfile &f, char *buf, size_t n)
{
    ssize_t k;
    do
        k = f.shared ? pread(f.fd, buf, n, off_t(f.at)) : read(f.fd, buf, n);
    while (k < 0 && errno == EINTR);
    if (k < 0)
        failed();
    else if (f.shared)
        f.at += uint64_t(k);
    return long(k);
}

namespace {

// All of p[0, n) to fd; false with errno on failure.
bool writeall(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t k = write(fd, p, n);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

}  // namespace

bool oswrite(osfile &f, const char *p, size_t n)
{
    return writeall(f.fd, p, n) || failed();
}

bool oswritetwo(osfile &f, const char *p, size_t n, const char *q, size_t m)
{
    while (n > 0) {
        iovec pieces[2] = {{const_cast<char *>(p), n}, {const_cast<char *>(q), m}};
        ssize_t k = writev(f.fd, pieces, 2);
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0)
            return failed();
        const size_t first = std::min(n, size_t(k));
        p += first;
        n -= first;
        q += size_t(k) - first;
        m -= size_t(k) - first;
    }
    return oswrite(f, q, m);
}

bool ossync(osfile &f)
{
    return fsync(f.fd) == 0 || failed();
}

bool osclose(osstream &s)
{
    osstream f(std::move(s));
    if (f->shared)
        return true;
    int fd = f->fd;
    f->fd = -1;
    return close(fd) == 0 || failed();
}

namespace {

osfileid idfrom(const struct stat &st)
{
    osfileid id;
    id.volume = uint64_t(st.st_dev);
    id.index = uint64_t(st.st_ino);
    return id;
}

void noteid(osfile &f, const struct stat &st)
{
    f.id = idfrom(st);
    f.idknown = true;
}

}  // namespace

bool osidof(osfile &f, osfileid &id)
{
    struct stat st;
    if (!f.idknown) {
        if (fstat(f.fd, &st) != 0)
            return failed();
        noteid(f, st);
    }
    id = f.id;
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
    noteid(*f, st);
    check = !S_ISREG(st.st_mode)     ? ostmpcheck::notregular
            : st.st_nlink != 1       ? ostmpcheck::linked
            : st.st_uid != effectiveuser() ? ostmpcheck::foreign
                                     : ostmpcheck::fine;
    if (check != ostmpcheck::fine)
        return nullptr;
    f->privatemode = (st.st_mode & 07777) == 0600;
    return f;  // O_NONBLOCK changes nothing for a regular file
}

bool osmakeprivate(osfile &f)
{
    if (f.privatemode)
        return true;
    if (fchmod(f.fd, 0600) != 0)
        return failed();
    f.privatemode = true;
    return true;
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

bool osseek(osfile &f, uint64_t at)
{
    return lseek(f.fd, off_t(at), SEEK_SET) == off_t(at) || failed();
}

bool ostruncate(osfile &f, uint64_t length)
{
    return ftruncate(f.fd, off_t(length)) == 0 || failed();
}

namespace {

// Whether a failed copy_file_range means that the kernel cannot copy between
// these two files (another filesystem, an older kernel, a file that cannot).
bool cannotcopyinkernel(int err)
{
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP;
}

}  // namespace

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
        // copied through memory instead
        if (first && cannotcopyinkernel(errno)) {
            unsupported = true;
            return true;
        }
        return failed();
    }
}

bool osfreespace(osfile &f, uint64_t &bytes)
{
    struct statvfs fs;
    if (fstatvfs(f.fd, &fs) != 0)
        return failed();
    bytes = uint64_t(fs.f_bavail) * fs.f_frsize;
    return true;
}

// ==========================================================================
// 3. Callable beside the main thread
// The copy beside the pass calls these from a thread of its own: none of
// them sets G_oserror. The signal hold is for that thread's start.
// ==========================================================================

// Read again when interrupted, as osread is.
long osreadat(osfile &f, char *p, size_t n, uint64_t at)
{
    ssize_t k;
    do
        k = pread(f.fd, p, n, off_t(at));
    while (k < 0 && errno == EINTR);
    return long(k);
}

long oscopyat(osfile &from, uint64_t at, osfile &to, size_t n, bool &unsupported)
{
    loff_t offset = loff_t(at);
    const ssize_t k = copy_file_range(from.fd, &offset, to.fd, nullptr, n, 0);
    unsupported = k < 0 && cannotcopyinkernel(errno);
    return long(k);
}

bool oswriteall(osfile &f, const char *p, size_t n)
{
    return writeall(f.fd, p, n);
}

namespace {

// The signal mask that osholdsignals replaced.
sigset_t heldmask;

}  // namespace

void osholdsignals()
{
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &heldmask);
}

void osrestoresignals()
{
    pthread_sigmask(SIG_SETMASK, &heldmask, nullptr);
}

// ==========================================================================
// 4. Names
// ==========================================================================

std::string osdirectoryof(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool ossamenewname(const std::string &a, const std::string &b)
{
    const size_t as = a.rfind('/'), bs = b.rfind('/');
    if (a.compare(as + 1, std::string::npos, b, bs + 1, std::string::npos) != 0)
        return false;
    struct stat ad, bd;
    return stat(osdirectoryof(a).c_str(), &ad) == 0 && stat(osdirectoryof(b).c_str(), &bd) == 0 &&
           idfrom(ad) == idfrom(bd);
}

namespace {

oskind kindfrom(const struct stat &st)
{
    return S_ISREG(st.st_mode) ? oskind::regular
           : S_ISDIR(st.st_mode) ? oskind::directory
                                 : oskind::other;
}

}  // namespace

bool oskindof(const std::string &name, oskind &kind)
{
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        kind = oskind::missing;
        return errno == ENOENT || failed();
    }
    kind = kindfrom(st);
    return true;
}

// Follows a chain of symbolic links to the file they finally name: the look
// at the last name tells what that file is.
bool osfinaltarget(const std::string &name, ostarget &target)
{
    target.name = name;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target.name.c_str(), &st) != 0) {
            target.kind = oskind::missing;
            return errno == ENOENT || failed();
        }
        if (!S_ISLNK(st.st_mode)) {
            target.kind = kindfrom(st);
            target.id = idfrom(st);
            return true;
        }
        std::vector<char> link(size_t(st.st_size) + 256);
        ssize_t k = readlink(target.name.c_str(), link.data(), link.size());
        if (k < 0)
            return failed();
        std::string to(link.data(), size_t(k));
        size_t slash = target.name.rfind('/');
        if ((!to.empty() && to[0] == '/') || slash == std::string::npos)
            target.name = to;
        else
            target.name = target.name.substr(0, slash + 1) + to;
    }
    errno = ELOOP;
    return failed();
}

// ==========================================================================
// 5. Run locks
// ==========================================================================

namespace {

// Why a file could not be opened for writing where it can still be opened
// for reading: no leave to write it, a filesystem mounted read-only, an
// immutable file, a running program, a lease that another holds.
bool readonlyopenmaywork(int err)
{
    return err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY || err == EWOULDBLOCK ||
           err == EISDIR;
}

// A write lock on the whole of fd's file by fcntl, the open file
// description's own where the kernel has such locks (no other descriptor's
// close lets it go), else the process's. 0, or -1 with errno (EWOULDBLOCK
// while another holds a lock on the file).
int byterangelock(int fd)
{
    struct flock whole;
    memset(&whole, 0, sizeof whole);
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
#ifdef F_OFD_SETLK
    int k = fcntl(fd, F_OFD_SETLK, &whole);
    if (k != 0 && errno == EINVAL)
        k = fcntl(fd, F_SETLK, &whole);  // a kernel without them
#else
    int k = fcntl(fd, F_SETLK, &whole);
#endif
    if (k != 0 && errno == EACCES)
        errno = EWOULDBLOCK;
    return k;
}

}  // namespace

osstream osopenforlock(const std::string &name, bool directory, bool &busy)
{
    busy = false;
    const int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = directory ? -1 : open(name.c_str(), O_RDWR | flags);
    if (fd < 0 && (directory || readonlyopenmaywork(errno)))
        fd = open(name.c_str(), O_RDONLY | flags);
    return opened(fd);
}

// Where flock is emulated by byte-range locks, it fails on a descriptor
// that is not open for writing (NFS: EBADF), or where the filesystem has no
// locks of its own (ENOLCK); fcntl's lock is what works there.
bool ostrylock(osfile &f, bool &locked)
{
    int k;
    do
        k = flock(f.fd, LOCK_EX | LOCK_NB);
    while (k != 0 && errno == EINTR);
    if (k != 0 && (errno == EBADF || errno == ENOLCK))
        k = byterangelock(f.fd);
    locked = k == 0;
    return locked || errno == EWOULDBLOCK || failed();
}

void ospause(unsigned milliseconds)
{
    struct timespec t = {time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// ==========================================================================
// 6. The environment, standard output and the processor
// ==========================================================================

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

bool osoutputisterminal()
{
    return isatty(STDOUT_FILENO) != 0;
}

// The C library's answer, found when the program started: asking the
// processor again (CPUID) stops a virtual machine each time, which cost a
// boot-sized run a sixth of its time.
bool osprocessorhasavx2()
{
#if defined(TALVIRE_GLIBC_CPU_FEATURES)
    return CPU_FEATURE_ACTIVE(AVX2);
#elif defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

// ==========================================================================
// 7. Signals
// ==========================================================================

namespace {

// The signals whose default action ends the process and that can be caught
// (SIGPIPE and SIGXFSZ aside, which are ignored: see
// installinterrupthandlers), and the real-time ones from SIGRTMIN on: none
// may end a run that leaves a new file behind.
const int endingsignals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF, SIGIO, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
};

// The set of them all.
sigset_t endingset()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : endingsignals)
        sigaddset(&set, sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(&set, sig);
#endif
    return set;
}

// The name of a replacement's new file while it is to be removed (see
// osnewfile), for the interrupt handler.
const char *volatile pendingnewfile = nullptr;

// The terminal's settings while keys are read unbuffered.
struct termios savedterminal;
volatile sig_atomic_t terminalchanged = 0;

void oninterrupt(int sig)
{
    if (const char *p = pendingnewfile)
        unlink(p);
    if (terminalchanged)
        tcsetattr(STDIN_FILENO, TCSANOW, &savedterminal);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Has every signal that ends a run call oninterrupt, once there is something
// for it to do (a named new file, a changed terminal): until then the
// default action does the same, without a call for each signal at the start
// of every run. A signal that is ignored or has another handler (a
// debugging tool's) keeps it.
void catchendingsignals()
{
    static bool caught = false;
    if (caught)
        return;
    caught = true;
    struct sigaction sa, was;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = oninterrupt;
    sa.sa_mask = endingset();  // one at a time: the first ends the run
    for (int sig = 1; sig < NSIG; ++sig)
        if (sigismember(&sa.sa_mask, sig) == 1 && sigaction(sig, &sa, &was) == 0 &&
            ((was.sa_flags & SA_SIGINFO) || was.sa_handler != SIG_DFL))
            sigaction(sig, &was, nullptr);
}

}  // namespace

void installinterrupthandlers()
{
    // Past a file-size limit a write fails (EFBIG), and into a closed pipe it
    // fails (EPIPE); each is reported, instead of the signal ending the run
    // without a word, and perhaps between a new file's creation and its rename.
    signal(SIGXFSZ, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
}

namespace {

// The signals that end a run held off for the life of this record.
class interruptsheld {
public:
    interruptsheld()
    {
        const sigset_t interrupts = endingset();
        sigprocmask(SIG_BLOCK, &interrupts, &before);
    }
    ~interruptsheld() { sigprocmask(SIG_SETMASK, &before, nullptr); }
    interruptsheld(const interruptsheld &) = delete;
    interruptsheld &operator=(const interruptsheld &) = delete;

private:
    sigset_t before;
};

}  // namespace

// ==========================================================================
// 8. Keys without echo
// ==========================================================================

namespace {

constexpr int esc = 0x1B;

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

void beginkeys()
{
    fflush(stdout);
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &savedterminal) != 0)
        return;
    struct termios raw = savedterminal;
    raw.c_lflag &= tcflag_t(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    catchendingsignals();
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
    if (c == esc && terminalchanged && bytewithin(50)) {
        skipescapesequence();
        return 0;  // a function or cursor key: no key of ours
    }
    return c;
}

// ==========================================================================
// 9. The new file beside its target
// ==========================================================================

// The new file of a replacement: its names, unnamed or not, begin with stem;
// named says that name is one of them and is still to be removed (noted for
// the interrupt handler meanwhile). While it has no name (O_TMPFILE), unnamed
// is a descriptor of it kept past the stream's close, which names it through
// /proc; else -1.
struct osnewfile {
    std::string stem;
    std::string name;
    bool named = false;
    int unnamed = -1;
};

namespace {

const char newmark[] = ".talvire-";
constexpr size_t uniquelength = 6;

// The longest name that dir takes (255 where it cannot be told).
size_t namelimit(const std::string &dir)
{
    struct statvfs fs;
    return statvfs(dir.c_str(), &fs) == 0 && fs.f_namemax > 0 ? size_t(fs.f_namemax) : 255;
}

// Cuts the part of stem (DIR/BASE.talvire-) taken from the target's name
// BASE, at the start of a UTF-8 character, so that a name made from it fits
// the directory's limit; false when it fits already. Asked only once a name
// has been too long, the limit costs nothing otherwise.
bool shortenstem(std::string &stem)
{
    const size_t slash = stem.rfind('/');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const size_t added = sizeof newmark - 1 + uniquelength;
    const size_t base = stem.size() - start - (sizeof newmark - 1);
    const size_t limit = namelimit(osdirectoryof(stem));
    size_t room = limit > added ? limit - added : 0;
    if (base <= room)
        return false;
    while (room > 0 && (stem[start + room] & 0xC0) == 0x80)
        --room;
    stem.erase(start + room, base - room);
    return true;
}

// Letters and digits that no one can foretell.
std::string uniquepart()
{
    static const char digits[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[uniquelength];
    if (getentropy(bytes, sizeof bytes) != 0) {
        // No randomness to be had (an old kernel): the clock's, since O_EXCL
        // and linkat keep a name that is taken from being ours anyway.
        struct timespec t;
        clock_gettime(CLOCK_REALTIME, &t);
        unsigned long v = static_cast<unsigned long>(t.tv_nsec) * 2654435761u ^
                          static_cast<unsigned long>(getpid());
        for (unsigned char &b : bytes) {
            b = static_cast<unsigned char>(v);
            v >>= 5;
        }
    }
    std::string part;
    for (unsigned char b : bytes)
        part += digits[b % (sizeof digits - 1)];
    return part;
}

// Makes the new file's name from its stem with make (an open with O_EXCL, a
// linkat) and notes it for the interrupt handler; another name while one is
// taken, a shorter one when it is too long. The caller holds interrupts off,
// so that one finds the name noted only once it is ours.
template <typename maker>
bool makenewname(osnewfile &made, maker make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = made.stem + uniquepart();
        if (make(name.c_str())) {
            made.name = name;
            made.named = true;
            pendingnewfile = made.name.c_str();
            return true;
        }
        const int err = errno;
        if (err != EEXIST && !(err == ENAMETOOLONG && shortenstem(made.stem))) {
            errno = err;
            return failed();
        }
    }
    return failed();
}

std::string procpath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Whether a file without a name can be given one later: by its descriptor
// as root, else (or where the kernel refuses that) through /proc. Only a
// user who may need /proc asks for it: a first look into a process's
// descriptors there costs a small run more than all its other looks.
bool nameableunnamed(int fd)
{
    return effectiveuser() == 0 || access(procpath(fd).c_str(), F_OK) == 0;
}

// A file without a name in dir, kept in made's unnamed as well; -1 with
// errno EOPNOTSUPP, EISDIR or EINVAL where there can be none (the
// filesystem, or no way to name it later), or on failure.
int createunnamed(osnewfile &made, const std::string &dir, mode_t mode)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    made.unnamed = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (made.unnamed >= 0 && nameableunnamed(made.unnamed))
        return fd;
    int err = made.unnamed < 0 ? errno : EOPNOTSUPP;
    close(fd);
    if (made.unnamed >= 0)
        close(made.unnamed);
    made.unnamed = -1;
    errno = err;
    return -1;
}

}  // namespace

osstream oscreatebeside(const ostarget &target, bool unnamedonly, osnewfilehold &made)
{
    made.reset(new osnewfile);
    // an existing target's protection is given once the new file is written
    const mode_t mode = target.kind != oskind::missing ? 0600 : 0666;
    made->stem = target.name + newmark;
    int fd = createunnamed(*made, osdirectoryof(target.name), mode);
    const bool cannotbeunnamed = fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL);
    if (cannotbeunnamed && unnamedonly) {
        errno = EOPNOTSUPP;
    } else if (cannotbeunnamed) {
        catchendingsignals();
        interruptsheld held;
        makenewname(*made, [&](const char *name) {
            fd = open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            return fd >= 0;
        });
    }
    osstream f = opened(fd);
    if (!f)
        made.reset();  // nothing made: nothing to remove
    return f;
}

namespace {

// What read (a listxattr or getxattr given a buffer and its size) gives, asked
// first for its size, and again while it grows meanwhile.
template <typename reader>
bool readsized(std::vector<char> &buf, reader read)
{
    for (;;) {
        ssize_t n = read(nullptr, 0);
        if (n > 0) {
            buf.resize(size_t(n));
            n = read(buf.data(), buf.size());
        }
        if (n >= 0) {
            buf.resize(size_t(n));
            return true;
        }
        if (errno != ERANGE)
            return false;
    }
}

// The names of a file's extended attributes, through list; none where its
// filesystem has none.
template <typename lister>
bool attributenames(std::vector<std::string> &names, lister list)
{
    std::vector<char> buf;
    if (!readsized(buf, list))
        return errno == ENOTSUP || failed();
    for (size_t at = 0; at < buf.size(); at += names.back().size() + 1)
        names.emplace_back(buf.data() + at);
    return true;
}

bool listed(const std::vector<std::string> &names, const std::string &name)
{
    for (const std::string &n : names)
        if (n == name)
            return true;
    return false;
}

// The new file's extended attributes that target lacks (an ACL it took from
// its directory's default ACL, say) removed.
bool dropattributesbesides(int fd, const std::vector<std::string> &kept)
{
    std::vector<std::string> names;
    if (!attributenames(names, [fd](char *b, size_t n) { return flistxattr(fd, b, n); }))
        return false;
    for (const std::string &name : names)
        if (!listed(kept, name) && fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA)
            return failed();
    return true;
}

// Each of target's extended attributes that can still be read, set on fd.
bool copyattributes(const std::string &target, const std::vector<std::string> &names, int fd)
{
    std::vector<char> value;
    for (const std::string &name : names) {
        if (!readsized(value, [&](char *b, size_t n) {
                return getxattr(target.c_str(), name.c_str(), b, n);
            })) {
            if (errno == ENODATA)
                continue;  // removed since it was listed
            return failed();
        }
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0)
            return failed();
    }
    return true;
}

// Root gives the new file target's owner and group; another user, who owns
// the new file, gives it target's group where it has another (any group of
// theirs may be given; the kernel refuses one that is not).
bool keepowner(int fd, const struct stat &old)
{
    if (effectiveuser() == 0)
        return fchown(fd, old.st_uid, old.st_gid) == 0 || failed();
    struct stat now;
    if (fstat(fd, &now) != 0)
        return failed();
    return now.st_gid == old.st_gid || fchown(fd, uid_t(-1), old.st_gid) == 0 || failed();
}

}  // namespace

// Writing to the new file would clear its setuid and setgid bits and its
// capabilities, so they come only now. A chown clears them too, and a chmod
// rewrites an ACL's mask: owner first, then the mode, then the attributes.
bool oskeepprotection(osfile &f, const std::string &target)
{
    struct stat old;
    if (stat(target.c_str(), &old) != 0)
        return errno == ENOENT || failed();
    std::vector<std::string> names;
    return attributenames(names,
                          [&](char *b, size_t n) { return listxattr(target.c_str(), b, n); }) &&
           keepowner(f.fd, old) && dropattributesbesides(f.fd, names) &&
           (fchmod(f.fd, old.st_mode & 07777) == 0 || failed()) &&
           copyattributes(target, names, f.fd);
}

// The name is given just before the rename, with no other call in between and
// interrupts held off: a kill at the rename is all that can leave the new file
// behind.
bool osrenameover(osnewfile &made, const std::string &target)
{
    interruptsheld held;
    if (made.unnamed >= 0) {
        // by its descriptor where that is allowed (root), a shorter way than /proc
        const std::string unnamed = procpath(made.unnamed);
        if (!makenewname(made, [&](const char *name) {
                return linkat(made.unnamed, "", AT_FDCWD, name, AT_EMPTY_PATH) == 0 ||
                       (errno == ENOENT &&
                        linkat(AT_FDCWD, unnamed.c_str(), AT_FDCWD, name, AT_SYMLINK_FOLLOW) == 0);
            }))
            return false;  // still without a name: dropping it lets it go
    }
    if (rename(made.name.c_str(), target.c_str()) != 0) {
        failed();
        // A name given only for the rename goes before interrupts come back,
        // which find no handler to remove it while there was none (see
        // catchendingsignals); dropping it lets the file go, or removes the
        // name it had from the start.
        if (made.unnamed >= 0) {
            unlink(made.name.c_str());
            made.named = false;
            pendingnewfile = nullptr;
        }
        return false;
    }
    made.named = false;
    pendingnewfile = nullptr;
    // Synced and closed through the stream already, the file rests on nothing
    // that this close could report.
    if (made.unnamed >= 0)
        close(made.unnamed);
    made.unnamed = -1;
    return true;
}

// An unnamed new file goes with its last descriptor.
void osnewfileremover::operator()(osnewfile *made) const
{
    if (made->unnamed >= 0)
        close(made->unnamed);
    if (made->named) {
        unlink(made->name.c_str());
        pendingnewfile = nullptr;
    }
    delete made;
}

bool ossyncdirectoryof(const std::string &path)
{
    int fd = open(osdirectoryof(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return failed();
    bool ok = fsync(fd) == 0 || failed();
    close(fd);
    return ok;
}
