// The program with the text layer reading and writing line by line, every
// fast path off: the end-to-end cases run through it too, and must give the
// same bytes.
#include "talvire.h"

int main(int argc, char *argv[])
{
    textuselinebyline(true);
    return runtalvire(argc, argv);
}
