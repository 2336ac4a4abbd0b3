// The preview of a dry run: the INI pass writes its text to a scratch file
// of no name, and each INI command shows how its destination would change,
// as the unified diff that "diff -u" prints, instead of copying it back.
#include "talvire.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

constexpr size_t context = 3;
// The most changed lines the diff looks for a shortest way through at once;
// past that it is cut at lines that stand once in each text (see addedit),
// which bounds the time and memory it takes.
constexpr int mostchanges = 4000;

// The lines of a text, each with its end as it stands (the last may have none).
std::vector<std::string_view> linesof(std::string_view text)
{
    std::vector<std::string_view> lines;
    for (size_t at = 0; at < text.size();) {
        size_t lf = text.find('\n', at);
        size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

// The edit from one line list to another, one step a line: ' ' the line is
// in both, '-' only in the first, '+' only in the second.
using editscript = std::vector<char>;

// The shortest edit from a[0, n) to b[0, m) (Myers' greedy walk, keeping each
// round's furthest points to trace the way back); false past mostchanges.
bool shortestedit(const std::string_view *a, int n, const std::string_view *b, int m,
                  editscript &script)
{
    const int most = std::min(n + m, mostchanges);
    std::vector<int> furthest(size_t(2 * most + 3), 0);  // x on diagonal k, at k + most + 1
    std::vector<std::vector<int>> rounds;                 // furthest before round d, k in [-d, d]
    auto at = [&](int k) -> int & { return furthest[size_t(k + most + 1)]; };
    for (int d = 0; d <= most; ++d) {
        rounds.emplace_back(&at(-d), &at(d) + 1);
        for (int k = -d; k <= d; k += 2) {
            int x = (k == -d || (k != d && at(k - 1) < at(k + 1))) ? at(k + 1) : at(k - 1) + 1;
            int y = x - k;
            while (x < n && y < m && a[x] == b[y])
                ++x, ++y;
            at(k) = x;
            if (x < n || y < m)
                continue;
            // found: walk the rounds back from (n, m)
            editscript back;
            for (int e = d; e > 0; --e) {
                const std::vector<int> &before = rounds[size_t(e)];
                auto was = [&](int kk) { return before[size_t(kk + e)]; };
                const int kk = x - y;
                const bool down = kk == -e || (kk != e && was(kk - 1) < was(kk + 1));
                const int fromk = down ? kk + 1 : kk - 1;
                const int fromx = was(fromk), fromy = fromx - fromk;
                for (; x > (down ? fromx : fromx + 1); --x, --y)
                    back.push_back(' ');
                back.push_back(down ? '+' : '-');
                x = fromx;
                y = fromy;
            }
            back.insert(back.end(), size_t(x), ' ');
            script.insert(script.end(), back.rbegin(), back.rend());
            return true;
        }
    }
    return false;
}

// Which lines of each text an edit changes, with an unchanged line before
// the first and after the last (at -1 and size) so that runs can be scanned
// without bounds checks.
struct changedlines {
    std::vector<char> flags;
    explicit changedlines(size_t n) : flags(n + 2, 0) {}
    char &operator[](long i) { return flags[size_t(i + 1)]; }
};

// Slides each run of changed lines of one text over equal lines, as "diff"
// does: back to merge with a run before it, forward to merge with one after
// it or as far as it goes, and then back to meet a change in the other text.
// Every equally short edit can be told in these places, and readers expect
// them there.
void shiftboundaries(const std::vector<std::string_view> &lines, changedlines &changed,
                     changedlines &other)
{
    const long end = long(lines.size());
    long i = 0, j = 0;
    for (;;) {
        while (i < end && !changed[i]) {
            while (other[j++])
                ;
            ++i;
        }
        if (i == end)
            return;
        long start = i;
        while (changed[++i])
            ;
        while (other[j])
            ++j;
        long runlength, corresponding;
        do {
            runlength = i - start;
            while (start > 0 && lines[size_t(start - 1)] == lines[size_t(i - 1)]) {
                changed[--start] = 1;
                changed[--i] = 0;
                while (changed[start - 1])
                    --start;
                while (other[--j])
                    ;
            }
            corresponding = other[j - 1] ? i : end;
            while (i != end && lines[size_t(start)] == lines[size_t(i)]) {
                changed[start++] = 0;
                changed[i++] = 1;
                while (changed[i])
                    ++i;
                while (other[++j])
                    corresponding = i;
            }
        } while (runlength != i - start);
        while (corresponding < i) {
            changed[--start] = 1;
            changed[--i] = 0;
            while (other[--j])
                ;
        }
    }
}

// The edit with its runs of changes where "diff" puts them.
editscript shiftedit(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b,
                     const editscript &script)
{
    changedlines gone(a.size()), come(b.size());
    long i = 0, j = 0;
    for (char step : script) {
        if (step == '-')
            gone[i] = 1;
        if (step == '+')
            come[j] = 1;
        i += step != '+';
        j += step != '-';
    }
    shiftboundaries(a, gone, come);
    shiftboundaries(b, come, gone);
    editscript shifted;
    for (i = 0, j = 0; i < long(a.size()) || j < long(b.size());) {
        if (i < long(a.size()) && gone[i]) {
            shifted.push_back('-');
            ++i;
        } else if (j < long(b.size()) && come[j]) {
            shifted.push_back('+');
            ++j;
        } else {
            shifted.push_back(' ');
            ++i;
            ++j;
        }
    }
    return shifted;
}

// The lines that stand once in a[0, n) and once in b[0, m), as pairs of
// their places, the longest run of them that both texts have in the same
// order (patience sorting).
std::vector<std::pair<int, int>> uniqueanchors(const std::string_view *a, int n,
                                               const std::string_view *b, int m)
{
    struct places {
        int ina = 0, inb = 0;  // how often, up to 2
        int b = -1;
    };
    std::unordered_map<std::string_view, places> seen;
    for (int i = 0; i < n; ++i)
        seen[a[i]].ina = std::min(seen[a[i]].ina + 1, 2);
    for (int j = 0; j < m; ++j) {
        auto it = seen.find(b[j]);
        if (it != seen.end()) {
            it->second.inb = std::min(it->second.inb + 1, 2);
            it->second.b = j;
        }
    }
    std::vector<std::pair<int, int>> pairs;
    for (int i = 0; i < n; ++i) {
        const places &p = seen[a[i]];
        if (p.ina == 1 && p.inb == 1)
            pairs.emplace_back(i, p.b);
    }
    // piles[k]: the pair that ends the best run of length k + 1 so far
    std::vector<int> piles, before(pairs.size(), -1);
    for (int i = 0; i < int(pairs.size()); ++i) {
        auto pile = std::lower_bound(piles.begin(), piles.end(), pairs[size_t(i)].second,
                                     [&](int q, int bj) { return pairs[size_t(q)].second < bj; });
        if (pile != piles.begin())
            before[size_t(i)] = *(pile - 1);
        if (pile == piles.end())
            piles.push_back(i);
        else
            *pile = i;
    }
    std::vector<std::pair<int, int>> run;
    for (int i = piles.empty() ? -1 : piles.back(); i >= 0; i = before[size_t(i)])
        run.push_back(pairs[size_t(i)]);
    std::reverse(run.begin(), run.end());
    return run;
}

// Appends the edit from a[0, n) to b[0, m): common lines at both ends, and
// between them the shortest edit. Where that takes too many changes, the
// lines that stand once in each text hold the two together and the pieces
// between them are edited alike; with none, all of a's lines go and all of
// b's come.
void addedit(const std::string_view *a, int n, const std::string_view *b, int m,
             editscript &script)
{
    int head = 0, tail = 0;
    while (head < n && head < m && a[head] == b[head])
        ++head;
    while (tail < n - head && tail < m - head && a[n - 1 - tail] == b[m - 1 - tail])
        ++tail;
    script.insert(script.end(), size_t(head), ' ');
    a += head;
    b += head;
    n -= head + tail;
    m -= head + tail;
    if (!shortestedit(a, n, b, m, script)) {
        const std::vector<std::pair<int, int>> anchors = uniqueanchors(a, n, b, m);
        if (anchors.empty()) {
            script.insert(script.end(), size_t(n), '-');
            script.insert(script.end(), size_t(m), '+');
        }
        int i = 0, j = 0;
        for (const auto &[ai, bj] : anchors) {
            addedit(a + i, ai - i, b + j, bj - j, script);
            script.push_back(' ');
            i = ai + 1;
            j = bj + 1;
        }
        if (!anchors.empty())
            addedit(a + i, n - i, b + j, m - j, script);
    }
    script.insert(script.end(), size_t(tail), ' ');
}

// The edit from a to b, its runs of changes where "diff" puts them.
editscript editfrom(const std::vector<std::string_view> &a, const std::vector<std::string_view> &b)
{
    editscript script;
    addedit(a.data(), int(a.size()), b.data(), int(b.size()), script);
    return shiftedit(a, b, script);
}

// A hunk's range as "diff -u" gives it: its first line, and its length
// unless 1; an empty range starts at the line before it.
std::string range(size_t first, size_t count)
{
    std::string r = std::to_string(count == 0 ? first : first + 1);
    if (count != 1)
        r += "," + std::to_string(count);
    return r;
}

void addline(std::string &out, char mark, std::string_view line)
{
    out += mark;
    out.append(line.data(), line.size());
    if (line.empty() || line.back() != '\n')
        out += "\n\\ No newline at end of file\n";
}

// One hunk: the script's steps [from, to), which start at line a of the
// first text and b of the second; within each change the lines that go come
// before the lines that come, as "diff -u" shows them.
void addhunk(std::string &out, const editscript &script, size_t from, size_t to, size_t a,
             size_t b, const std::vector<std::string_view> &alines,
             const std::vector<std::string_view> &blines)
{
    const auto first = script.begin() + long(from), last = script.begin() + long(to);
    const size_t acount = size_t(std::count_if(first, last, [](char c) { return c != '+'; }));
    const size_t bcount = size_t(std::count_if(first, last, [](char c) { return c != '-'; }));
    out += "@@ -" + range(a, acount) + " +" + range(b, bcount) + " @@\n";
    for (size_t i = from; i < to;) {
        if (script[i] == ' ') {
            addline(out, ' ', alines[a++]);
            ++b;
            ++i;
            continue;
        }
        size_t end = i;
        while (end < to && script[end] != ' ')
            ++end;
        for (size_t j = i; j < end; ++j)
            if (script[j] == '-')
                addline(out, '-', alines[a++]);
        for (size_t j = i; j < end; ++j)
            if (script[j] == '+')
                addline(out, '+', blines[b++]);
        i = end;
    }
}

// Reads what is left of f into text. False on a failed read.
bool readall(osfile &f, std::string &text)
{
    char block[1 << 16];
    for (;;) {
        long k = osread(f, block, sizeof block);
        if (k <= 0)
            return k == 0;
        text.append(block, size_t(k));
    }
}

// The destination's current text: none for a file not there yet or for a
// device, a FIFO or a terminal, which are written in place and not read. A
// locked destination is read through its lock's descriptor, as copy-back
// reads it.
bool currenttext(const std::string &name, std::string &text)
{
    if (name.empty()) {
        G_oserror = ENOENT;  // no destination named, as a real run finds
        return false;
    }
    oskind kind;
    if (!oskindof(name, kind))
        return false;
    if (kind == oskind::missing || kind == oskind::other)
        return true;
    osfile *locked = lockeddestination();
    osstream f = locked ? osshare(*locked) : osopenread(name);
    return f && readall(*f, text);
}

}  // namespace

std::string unifieddiff(const std::string &name, std::string_view oldtext, std::string_view newtext)
{
    const std::vector<std::string_view> a = linesof(oldtext), b = linesof(newtext);
    const editscript script = editfrom(a, b);
    std::string out;
    // each change with up to three lines of context on either side; changes
    // whose contexts meet or overlap share a hunk
    size_t i = 0, aline = 0, bline = 0;
    while (i < script.size()) {
        size_t change = i;
        while (change < script.size() && script[change] == ' ')
            ++change;
        if (change == script.size())
            break;
        size_t from = change - std::min(context, change - i);
        size_t end = change;
        for (;;) {
            while (end < script.size() && script[end] != ' ')
                ++end;
            size_t same = end;
            while (same < script.size() && script[same] == ' ')
                ++same;
            if (same == script.size() || same - end > 2 * context) {
                end = std::min(same, end + context);
                break;
            }
            end = same;
        }
        aline += from - i;
        bline += from - i;
        if (out.empty())
            out = "--- " + name + "\n+++ " + name + "\n";
        addhunk(out, script, from, end, aline, bline, a, b);
        for (size_t j = from; j < end; ++j) {
            aline += script[j] != '+';
            bline += script[j] != '-';
        }
        i = end;
    }
    return out;
}

void openpreviewscratch()
{
    nameandopenscratch(TMP);
}

// Shows the change to slot 2's file that the pass's text in the scratch
// file would make, after the line counts a real run reports.
void previewdestination()
{
    filerec &tmp = G_file[TMP];
    filerec &dst = G_file[DST];
    std::string current, next;
    if (!currenttext(dst.fnam, current)) {
        printf("Error: Could not open file: %s\n", dst.fnam.c_str());
        reporterrorandexit();
    }
    // the pass has written out all it wrote; its stream reads it back
    if (!osrewind(textos(*tmp.fp)) || !readall(textos(*tmp.fp), next))
        failedread(TMP);
    closeslot(TMP);
    releaselocks();
    reportinicounts(tmp.linu);
    const std::string diff = unifieddiff(dst.fnam, current, next);
    fwrite(diff.data(), 1, diff.size(), stdout);
}
