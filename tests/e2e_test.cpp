// End-to-end cases: each directory under cases/ runs the built program once
// in a fresh scratch directory and compares what it printed, its exit status
// and every file it left, byte for byte.
//
//   cases/NAME/in/         files placed in the scratch directory (the command file among them)
//   cases/NAME/args        arguments, one per line (default: the single argument "cmd")
//   cases/NAME/env         the whole environment, NAME=VALUE per line (default: empty)
//   cases/NAME/stdin       standard input (default: empty)
//   cases/NAME/setup       sh script run in the scratch directory before the run
//   cases/NAME/check       sh script run there after it; must exit 0
//   cases/NAME/out/stdout  expected standard output
//   cases/NAME/out/status  expected exit status
//   cases/NAME/out/files/  expected content of every file the run creates or changes;
//                          every other file must be left as in/ has it
//
// TALVIRE_REGEN=1 writes out/ from what the runs did, for review with git diff.
// TALVIRE_E2E_BIN runs another build of the program (such as talvire.exe) instead,
// under TALVIRE_E2E_WRAPPER if set (such as "wine", found on PATH, which then also
// gets WINEPREFIX, WINEDEBUG, HOME and PATH); TALVIRE_E2E_SKIP names cases to skip,
// comma-separated or in a file, one a line ("#" starts a comment).
//
// Cases that share their shape stand as rows of a table, cases/NAME.table,
// run as the directories are: each row begins with a line "== ROW", then
// blocks, each begun by a line:
//   -- args              arguments, one a line (default: the single argument "cmd")
//   -- cmd               the command file
//   -- in FILE           a file placed in the scratch directory
//   -- stdout            expected standard output
//   -- status N          expected exit status
//   -- out FILE          expected content of a file the run creates or changes
//   -- out FILE = OTHER  the same as the row's expected OTHER
// Every other file must be left as it was. Each line of a block ends in an
// LF, the last one none if it ends in "\c"; "\r" stands for a CR, "\\" for
// a backslash and "\xHH" for any byte. Lines between "== ROW" and its first
// block say what the row tests; lines before the first row, what the table
// does. TALVIRE_REGEN=1 writes each row's stdout, status and out blocks;
// TALVIRE_E2E_SKIP names a row NAME:ROW.
#include <gtest/gtest.h>

#include "filebytes.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

const fs::path casesdir = CASES_DIR;

void writebytes(const fs::path &p, const std::string &bytes)
{
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

std::vector<std::string> readlines(const fs::path &p)
{
    std::vector<std::string> lines;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// What a tree holds: each regular file's bytes, each link's target as "-> target".
std::map<std::string, std::string> snapshot(const fs::path &root)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(root))
        return files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // lexically: a link must keep its own name, not its target's
        std::string rel = it->path().lexically_relative(root).string();
        if (it->is_symlink())
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[rel] = readbytes(it->path());
    }
    return files;
}

struct outcome {
    std::string stdoutbytes;
    std::string stderrbytes;
    int status = -1;
};

int runsh(const fs::path &script, const fs::path &dir, std::string &output)
{
    std::string cmd = "cd '" + dir.string() + "' && sh '" + script.string() + "' 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char chunk[4096];
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;)
        output.append(chunk, n);
    return pclose(p);
}

std::string fromenvironment(const char *name, const char *otherwise = "")
{
    const char *v = getenv(name);
    return v && *v ? v : otherwise;
}

// Whether the case is named in TALVIRE_E2E_SKIP.
bool skipped(const std::string &name)
{
    std::string list = fromenvironment("TALVIRE_E2E_SKIP");
    if (!list.empty() && fs::is_regular_file(list))
        list = readbytes(list);
    std::istringstream in(list);
    for (std::string line; std::getline(in, line);) {
        line = line.substr(0, line.find('#'));
        std::istringstream names(line);
        for (std::string n; std::getline(names, n, ',');) {
            n.erase(0, n.find_first_not_of(" \t\r"));
            n.erase(n.find_last_not_of(" \t\r") + 1);
            if (n == name)
                return true;
        }
    }
    return false;
}

// How a case runs the program: its arguments, its environment, its input.
struct invocation {
    std::vector<std::string> args = {"cmd"};
    std::vector<std::string> env;
    fs::path input = "/dev/null";
};

// Runs the program in dir as the invocation says.
outcome runprogram(const invocation &how, const fs::path &dir)
{
    const std::string wrapper = fromenvironment("TALVIRE_E2E_WRAPPER");
    std::vector<std::string> args = {fromenvironment("TALVIRE_E2E_BIN", TALVIRE_BIN)};
    if (!wrapper.empty())
        args.insert(args.begin(), wrapper);
    args.insert(args.end(), how.args.begin(), how.args.end());
    std::vector<std::string> env = how.env;
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    if (!wrapper.empty())
        for (const char *keep : {"WINEPREFIX", "WINEDEBUG", "HOME", "PATH"})
            if (const char *v = getenv(keep))
                env.push_back(std::string(keep) + "=" + v);

    fs::path outpath = dir.string() + ".stdout", errpath = dir.string() + ".stderr";
    const fs::path &inpath = how.input;
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv, envp;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        for (std::string &e : env)
            envp.push_back(&e[0]);
        envp.push_back(nullptr);
        int in = open(inpath.c_str(), O_RDONLY);
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || chdir(dir.c_str()) != 0)
            _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // A run that writes on and on fails at this size, not when the disk is full.
        const rlimit most = {rlim_t(1) << 28, rlim_t(1) << 28};
        setrlimit(RLIMIT_FSIZE, &most);
        if (wrapper.empty())
            execve(argv[0], argv.data(), envp.data());
        else
            execvpe(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    outcome o;
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    o.stdoutbytes = readbytes(outpath);
    o.stderrbytes = readbytes(errpath);
    fs::remove(outpath);
    fs::remove(errpath);
    return o;
}

std::vector<std::string> casenames()
{
    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(casesdir))
        if (entry.is_directory())
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The invocation of a case directory: its args, env and stdin files.
invocation invocationof(const fs::path &casedir)
{
    invocation how;
    if (fs::exists(casedir / "args"))
        how.args = readlines(casedir / "args");
    if (fs::exists(casedir / "env"))
        how.env = readlines(casedir / "env");
    if (fs::exists(casedir / "stdin"))
        how.input = casedir / "stdin";
    return how;
}

// A fresh scratch directory.
fs::path scratchdirectory()
{
    std::string tmpl = (fs::temp_directory_path() / "talvire-case-XXXXXX").string();
    if (!mkdtemp(&tmpl[0]))
        ADD_FAILURE() << "no scratch directory";
    return tmpl;
}

// Compares what a run left (after) with what it found (before) and what
// was expected of it: expected files as they must be, every other one as it
// was, none new besides.
void expectfiles(const std::map<std::string, std::string> &before, const std::map<std::string, std::string> &out,
                 const std::map<std::string, std::string> &after)
{
    auto expected = before;
    for (const auto &[name, bytes] : out)
        expected[name] = bytes;
    for (const auto &[name, bytes] : expected) {
        auto got = after.find(name);
        if (got == after.end())
            ADD_FAILURE() << name << ": missing after the run";
        else
            EXPECT_EQ(bytes, got->second) << name << ": not as expected";
    }
    for (const auto &[name, bytes] : after)
        EXPECT_TRUE(expected.count(name)) << name << ": left by the run, not expected";
}

// What every case does last: nothing on standard error, its scratch
// directory removed.
void endcase(const outcome &o, const fs::path &dir)
{
    EXPECT_EQ("", o.stderrbytes);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

// A case's test name: its name, "-" and ":" as "_".
std::string testname(const testing::TestParamInfo<std::string> &info)
{
    std::string name = info.param;
    for (char &c : name)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

class Case : public testing::TestWithParam<std::string> {};

TEST_P(Case, Run)
{
    if (skipped(GetParam()))
        GTEST_SKIP() << "named in TALVIRE_E2E_SKIP";
    const fs::path casedir = casesdir / GetParam();
    const fs::path dir = scratchdirectory();
    if (fs::exists(casedir / "in"))
        fs::copy(casedir / "in", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto before = snapshot(dir);

    std::string log;
    if (fs::exists(casedir / "setup")) {
        ASSERT_EQ(runsh(casedir / "setup", dir, log), 0) << log;
    }
    const outcome o = runprogram(invocationof(casedir), dir);
    if (fs::exists(casedir / "check")) {
        EXPECT_EQ(runsh(casedir / "check", dir, log), 0) << "check failed:\n" << log;
    }
    auto after = snapshot(dir);

    if (getenv("TALVIRE_REGEN")) {
        fs::remove_all(casedir / "out");
        writebytes(casedir / "out/stdout", o.stdoutbytes);
        writebytes(casedir / "out/status", std::to_string(o.status) + "\n");
        for (const auto &[name, bytes] : after) {
            auto old = before.find(name);
            if (old == before.end() || old->second != bytes)
                writebytes(casedir / "out/files" / name, bytes);
        }
    } else {
        EXPECT_EQ(readbytes(casedir / "out/stdout"), o.stdoutbytes);
        EXPECT_EQ(std::stoi(readbytes(casedir / "out/status")), o.status);
        expectfiles(before, snapshot(casedir / "out/files"), after);
    }
    endcase(o, dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, Case, testing::ValuesIn(casenames()), testname);

// ---- Tables of cases ------------------------------------------------------

// A table as it stands: the lines before its first row, and each row's
// name, the lines that say what it tests, and its blocks, each a head line
// and the lines under it.
struct block {
    std::string head;
    std::vector<std::string> lines;
};
struct rowtext {
    std::string name;
    std::vector<std::string> about;
    std::vector<block> blocks;
};
struct tabletext {
    std::vector<std::string> preamble;
    std::vector<rowtext> rows;
};

bool beginsas(const std::string &line, const char *mark)
{
    return line.compare(0, 3, mark) == 0;
}

tabletext readtable(const fs::path &p)
{
    tabletext t;
    for (const std::string &line : readlines(p)) {
        if (beginsas(line, "== "))
            t.rows.push_back({line.substr(3), {}, {}});
        else if (t.rows.empty())
            t.preamble.push_back(line);
        else if (beginsas(line, "-- "))
            t.rows.back().blocks.push_back({line.substr(3), {}});
        else if (t.rows.back().blocks.empty())
            t.rows.back().about.push_back(line);
        else
            t.rows.back().blocks.back().lines.push_back(line);
    }
    return t;
}

void writetable(const fs::path &p, const tabletext &t)
{
    std::ofstream out(p, std::ios::binary);
    for (const std::string &line : t.preamble)
        out << line << "\n";
    for (const rowtext &row : t.rows) {
        out << "== " << row.name << "\n";
        for (const std::string &line : row.about)
            out << line << "\n";
        for (const block &b : row.blocks) {
            out << "-- " << b.head << "\n";
            for (const std::string &line : b.lines)
                out << line << "\n";
        }
    }
}

// A block's bytes from its lines (see the escapes at the top).
std::string decode(const std::vector<std::string> &lines)
{
    std::string bytes;
    for (const std::string &line : lines) {
        bool lf = true;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] != '\\' || i + 1 == line.size()) {
                bytes += line[i];
                continue;
            }
            const char e = line[++i];
            if (e == 'r') {
                bytes += '\r';
            } else if (e == '\\') {
                bytes += '\\';
            } else if (e == 'c' && i + 1 == line.size()) {
                lf = false;
            } else if (e == 'x' && i + 2 < line.size() && isxdigit(line[i + 1]) && isxdigit(line[i + 2])) {
                bytes += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                ADD_FAILURE() << "unknown escape in table line: " << line;
            }
        }
        if (lf)
            bytes += '\n';
    }
    return bytes;
}

// The lines of a block that give bytes: every byte below space but LF, from
// 0x7F up and a backslash escaped, and so are a line's trailing space and
// a first byte that would make it a head.
std::vector<std::string> encode(const std::string &bytes)
{
    std::vector<std::string> lines;
    std::string line;
    const auto finish = [&](bool lf) {
        if (beginsas(line, "== ") || beginsas(line, "-- "))
            line = (line[0] == '=' ? "\\x3D" : "\\x2D") + line.substr(1);
        if (!line.empty() && line.back() == ' ')
            line.replace(line.size() - 1, 1, "\\x20");
        lines.push_back(lf ? line : line + "\\c");
        line.clear();
    };
    for (const char c : bytes) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n') {
            finish(true);
        } else if (c == '\r') {
            line += "\\r";
        } else if (c == '\\') {
            line += "\\\\";
        } else if (u < 0x20 || u >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", u);
            line += hex;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        finish(false);
    return lines;
}

// A row as a case: how it runs, its files, what it must give.
struct tablecase {
    invocation how;
    std::map<std::string, std::string> in, out;
    std::string stdoutbytes;
    int status = -1;
};

tablecase caseofrow(const rowtext &row)
{
    tablecase c;
    for (const block &b : row.blocks) {
        const std::string bytes = decode(b.lines);
        if (b.head == "args") {
            c.how.args.clear();
            std::istringstream in(bytes);
            for (std::string a; std::getline(in, a);)
                c.how.args.push_back(a);
        } else if (b.head == "cmd") {
            c.in["cmd"] = bytes;
        } else if (beginsas(b.head, "in ")) {
            c.in[b.head.substr(3)] = bytes;
        } else if (b.head == "stdout") {
            c.stdoutbytes = bytes;
        } else if (b.head.compare(0, 7, "status ") == 0) {
            c.status = std::stoi(b.head.substr(7));
        } else if (b.head.compare(0, 4, "out ") == 0) {
            const std::string name = b.head.substr(4);
            const size_t same = name.find(" = ");
            if (same == std::string::npos)
                c.out[name] = bytes;
            else
                c.out[name.substr(0, same)] = c.out.at(name.substr(same + 3));
        } else {
            ADD_FAILURE() << "unknown block in row " << row.name << ": -- " << b.head;
        }
    }
    return c;
}

// Writes what the run gave as the row's expectations, under a lock: the
// rows of one table run in processes of their own at once.
void regeneraterow(const fs::path &table, const std::string &rowname, const outcome &o,
                   const std::map<std::string, std::string> &before, const std::map<std::string, std::string> &after)
{
    const int fd = open(table.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    tabletext t = readtable(table);
    for (rowtext &row : t.rows) {
        if (row.name != rowname)
            continue;
        std::vector<block> kept;
        for (const block &b : row.blocks)
            if (b.head != "stdout" && b.head.compare(0, 7, "status ") != 0 && b.head.compare(0, 4, "out ") != 0)
                kept.push_back(b);
        kept.push_back({"stdout", encode(o.stdoutbytes)});
        kept.push_back({"status " + std::to_string(o.status), {}});
        std::map<std::string, std::string> shown;
        for (const auto &[name, bytes] : after) {
            auto old = before.find(name);
            if (old != before.end() && old->second == bytes)
                continue;
            std::string head = "out " + name;
            for (const auto &[other, otherbytes] : shown)
                if (otherbytes == bytes) {
                    head += " = " + other;
                    break;
                }
            kept.push_back({head, head.find(" = ") == std::string::npos ? encode(bytes) : std::vector<std::string>()});
            shown[name] = bytes;
        }
        row.blocks = kept;
    }
    writetable(table, t);
    close(fd);
}

std::vector<std::string> tablerows()
{
    std::vector<std::string> rows;
    for (const auto &entry : fs::directory_iterator(casesdir))
        if (entry.path().extension() == ".table")
            for (const rowtext &row : readtable(entry.path()).rows)
                rows.push_back(entry.path().stem().string() + ":" + row.name);
    std::sort(rows.begin(), rows.end());
    return rows;
}

class Row : public testing::TestWithParam<std::string> {};

TEST_P(Row, Run)
{
    if (skipped(GetParam()))
        GTEST_SKIP() << "named in TALVIRE_E2E_SKIP";
    const size_t colon = GetParam().find(':');
    const fs::path table = casesdir / (GetParam().substr(0, colon) + ".table");
    const std::string rowname = GetParam().substr(colon + 1);
    const tabletext t = readtable(table);
    const auto row = std::find_if(t.rows.begin(), t.rows.end(), [&](const rowtext &r) { return r.name == rowname; });
    ASSERT_NE(row, t.rows.end());
    const tablecase c = caseofrow(*row);
    const fs::path dir = scratchdirectory();
    for (const auto &[name, bytes] : c.in)
        writebytes(dir / name, bytes);
    const auto before = snapshot(dir);
    const outcome o = runprogram(c.how, dir);
    const auto after = snapshot(dir);
    if (getenv("TALVIRE_REGEN")) {
        regeneraterow(table, rowname, o, before, after);
    } else {
        EXPECT_EQ(c.stdoutbytes, o.stdoutbytes);
        EXPECT_EQ(c.status, o.status);
        expectfiles(before, c.out, after);
    }
    endcase(o, dir);
}

INSTANTIATE_TEST_SUITE_P(Tables, Row, testing::ValuesIn(tablerows()), testname);

}  // namespace
