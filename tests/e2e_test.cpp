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
#include <gtest/gtest.h>

#include "filebytes.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fcntl.h>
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

// Runs the program in dir with the case's arguments, environment and input.
outcome runprogram(const fs::path &casedir, const fs::path &dir)
{
    const std::string wrapper = fromenvironment("TALVIRE_E2E_WRAPPER");
    std::vector<std::string> args = {fromenvironment("TALVIRE_E2E_BIN", TALVIRE_BIN)};
    if (!wrapper.empty())
        args.insert(args.begin(), wrapper);
    if (fs::exists(casedir / "args")) {
        for (const std::string &a : readlines(casedir / "args"))
            args.push_back(a);
    } else {
        args.push_back("cmd");
    }
    std::vector<std::string> env;
    if (fs::exists(casedir / "env"))
        env = readlines(casedir / "env");
    for (const char *keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *v = getenv(keep))
            env.push_back(std::string(keep) + "=" + v);
    if (!wrapper.empty())
        for (const char *keep : {"WINEPREFIX", "WINEDEBUG", "HOME", "PATH"})
            if (const char *v = getenv(keep))
                env.push_back(std::string(keep) + "=" + v);

    fs::path outpath = dir.string() + ".stdout", errpath = dir.string() + ".stderr";
    fs::path inpath = fs::exists(casedir / "stdin") ? casedir / "stdin" : fs::path("/dev/null");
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

class Case : public testing::TestWithParam<std::string> {};

TEST_P(Case, Run)
{
    if (skipped(GetParam()))
        GTEST_SKIP() << "named in TALVIRE_E2E_SKIP";
    const fs::path casedir = casesdir / GetParam();
    std::string tmpl = (fs::temp_directory_path() / "talvire-case-XXXXXX").string();
    ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
    const fs::path dir = tmpl;
    if (fs::exists(casedir / "in"))
        fs::copy(casedir / "in", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    const auto before = snapshot(dir);

    std::string log;
    if (fs::exists(casedir / "setup")) {
        ASSERT_EQ(runsh(casedir / "setup", dir, log), 0) << log;
    }
    const outcome o = runprogram(casedir, dir);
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
        auto expected = before;
        for (const auto &[name, bytes] : snapshot(casedir / "out/files"))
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
    EXPECT_EQ("", o.stderrbytes);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

INSTANTIATE_TEST_SUITE_P(Cases, Case, testing::ValuesIn(casenames()),
                         [](const testing::TestParamInfo<std::string> &info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
