// The process's entry: the whole run is runtalvire, which a test or a fuzz
// target can call as well.
#include "talvire.h"

int main(int argc, char *argv[])
{
    bufferstandardoutput();
    return runtalvire(argc, argv);
}
