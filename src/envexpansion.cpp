// "%NAME%" references in command lines, and the "envmaxlen" command that
// limits how much of a value they take.
#include "talvire.h"

#include <cstdio>

int16_t G_maxenvtranslationlen = 8;

namespace {

// Appends the value of the variable name (upper-cased), cut to the limit.
void expandreference(std::string &name, std::string &tgt)
{
    for (char &c : name)
        c = foldcase(c);
    std::string value;
    if (!lookupenvironment(name, value)) {
        printf("DOS Environment variable not found: (%s)\n", name.c_str());
        return;
    }
    tgt.append(value, 0, size_t(G_maxenvtranslationlen));
}

bool isdigit09(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Copies nonexp to tgt with every "%NAME%" replaced by its value and every
// "%%" by one "%". An unpaired "%" is kept with the rest of the line as
// written, so a value may hold one; true when that happened.
bool environmentexpansion(const std::string &nonexp, std::string &tgt)
{
    if (nonexp.find('%') == std::string::npos) {
        tgt = nonexp;  // the usual line: nothing to expand
        return false;
    }
    tgt.clear();
    std::string name;
    bool open = false;
    for (char c : nonexp) {
        if (c == '%' && !open) {
            open = true;
            name.clear();
        } else if (c == '%') {
            open = false;
            if (name.empty())
                tgt += '%';
            else
                expandreference(name, tgt);
        } else if (open) {
            name += c;
        } else {
            tgt += c;
        }
    }
    if (open)
        tgt.append(1, '%').append(name);
    return open;
}

// An "envmaxlen n" line: sets G_maxenvtranslationlen to n, which must be 1 to
// 99 once taken as a 16-bit number; anything else ends the run.
void setenvmaxlen(const std::string &buf, linecount linu)
{
    size_t i = skipspaces(buf, skipkeyword(buf, skipspaces(buf, 0)));
    char first = i < buf.size() ? buf[i] : '\0';
    if (!isdigit09(first)) {
        printf("Expected digit. Found %c [ in (%s) %lld\n", first, buf.c_str(), (long long)(linu));
        endrundirectly();
    }
    unsigned bits = 0;
    for (; i < buf.size() && isdigit09(buf[i]); ++i)
        bits = (bits * 10 + unsigned(buf[i] - '0')) & 0xFFFFu;
    int value = bits < 0x8000u ? int(bits) : int(bits) - 0x10000;
    G_maxenvtranslationlen = int16_t(value);
    if (value < 1 || value > 99) {
        printf("Expected number 1-99, not %d [ in (%s) %lld\n", value, buf.c_str(), (long long)(linu));
        endrundirectly();
    }
    if (G_debug)
        printf("Max environment translation length=%d\n", value);
}
